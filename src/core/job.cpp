#include "core/job.h"

#include "core/lang.h"
#include "core/time.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace velmora {

void JobLog::push(std::string_view text) {
    std::string line = log_line(text);
    std::lock_guard lock(m_mutex);
    if (m_limit > 0 && m_lines.size() >= m_limit)
        m_lines.erase(m_lines.begin(),
                      m_lines.begin() + static_cast<std::ptrdiff_t>(m_lines.size() - m_limit + 1));
    m_lines.push_back(std::move(line));
}

std::vector<std::string> JobLog::take() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    lines.swap(m_lines);
    return lines;
}

#ifdef VELMORA_TEST_HOOKS
namespace {

struct JobHold {
    bool armed = false;
    std::uint64_t passes = 0;
    std::size_t waiting = 0;
};

// The holds by name (never erased, so a waiting worker's entry stays valid) and the names of the
// jobs whose job thread runs, by their stop flag (what the gates receive).
struct JobHolds {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, JobHold, std::less<>> holds;
    std::map<const std::atomic<bool>*, std::string> running;
    std::atomic<std::size_t> armed{0};
};

// Never destroyed: detached job threads may still pass a gate while the process exits.
JobHolds& job_holds() {
    static JobHolds* const holds = new JobHolds;
    return *holds;
}

// Names the job at the gates while its job thread runs.
class JobHoldEntry {
  public:
    JobHoldEntry(const JobFlags& flags, const JobLaunch& launch) : m_stop(flags.stop) {
        std::string name = launch.name;
        if (name.empty()) {
            const std::string_view event = launch.progress_event;
            const auto dash = event.rfind('-');
            name = std::string(event.substr(0, dash == std::string_view::npos ? event.size() : dash));
        }
        JobHolds& h = job_holds();
        std::lock_guard lock(h.mutex);
        h.running[m_stop] = std::move(name);
    }
    ~JobHoldEntry() {
        JobHolds& h = job_holds();
        std::lock_guard lock(h.mutex);
        h.running.erase(m_stop);
    }
    JobHoldEntry(const JobHoldEntry&) = delete;
    JobHoldEntry& operator=(const JobHoldEntry&) = delete;

  private:
    const std::atomic<bool>* m_stop;
};

// The armed hold of the running job with this stop flag, or null. Under the mutex.
JobHold* armed_hold(JobHolds& h, const std::atomic<bool>& stop) {
    const auto job = h.running.find(&stop);
    if (job == h.running.end())
        return nullptr;
    const auto found = h.holds.find(job->second);
    if (found == h.holds.end() || !found->second.armed)
        return nullptr;
    return &found->second;
}

// True when the worker may go through the gate (no hold, or a pass taken); false after a wait at the
// hold, so the caller looks at pause and stop again.
bool pass_job_hold(const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
    JobHolds& h = job_holds();
    if (h.armed.load() == 0)
        return true;
    std::unique_lock lock(h.mutex);
    JobHold* const found = armed_hold(h, stop);
    if (found == nullptr)
        return true;
    JobHold& hold = *found;
    if (hold.passes > 0) {
        --hold.passes;
        return true;
    }
    ++hold.waiting;
    h.changed.wait_for(lock, poll, [&hold] { return !hold.armed || hold.passes > 0; });
    --hold.waiting;
    return false;
}

void set_job_hold(std::string_view name, bool armed, std::uint64_t passes) {
    JobHolds& h = job_holds();
    {
        std::lock_guard lock(h.mutex);
        auto found = h.holds.find(name);
        if (found == h.holds.end())
            found = h.holds.emplace(std::string(name), JobHold{}).first;
        if (found->second.armed != armed) {
            if (armed)
                h.armed.fetch_add(1);
            else
                h.armed.fetch_sub(1);
        }
        found->second.armed = armed;
        found->second.passes = passes;
    }
    h.changed.notify_all();
}

} // namespace

bool job_hold_defers(const std::atomic<bool>& stop) {
    JobHolds& h = job_holds();
    if (h.armed.load() == 0)
        return false;
    std::lock_guard lock(h.mutex);
    JobHold* const hold = armed_hold(h, stop);
    if (hold == nullptr)
        return false;
    if (hold->passes == 0)
        return true;
    --hold->passes;
    return false;
}

void hold_job(std::string_view name, std::uint64_t passes) {
    set_job_hold(name, true, passes);
}

void release_job(std::string_view name) {
    set_job_hold(name, false, 0);
}

JobHoldState job_hold_state(std::string_view name) {
    JobHolds& h = job_holds();
    std::lock_guard lock(h.mutex);
    const auto found = h.holds.find(name);
    if (found == h.holds.end())
        return {};
    return JobHoldState{found->second.armed, found->second.passes, found->second.waiting};
}
#else
namespace {

// Without the test hooks nothing names a job at its gates and no gate is held.
struct JobHoldEntry {
    JobHoldEntry(const JobFlags&, const JobLaunch&) {}
};

constexpr bool pass_job_hold(const std::atomic<bool>&, std::chrono::milliseconds) {
    return true;
}

} // namespace

bool job_hold_defers(const std::atomic<bool>&) {
    return false;
}

void hold_job(std::string_view, std::uint64_t) {}

void release_job(std::string_view) {}

JobHoldState job_hold_state(std::string_view) {
    return {};
}
#endif

bool pause_gate(const std::atomic<bool>& paused, const std::atomic<bool>& stop,
                std::chrono::milliseconds poll) {
    for (;;) {
        while (paused.load() && !stop.load())
            std::this_thread::sleep_for(poll);
        if (stop.load())
            return false;
        if (pass_job_hold(stop, poll))
            return true;
    }
}

bool claim_job(const JobFlags& flags) {
    if (flags.running->exchange(true))
        return false;
    *flags.stop = false;
    *flags.paused = false;
    return true;
}

void start_detached_thread(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

namespace {

void emit_quietly(const EmitFn& emit, const std::string& event, const std::string& payload) {
    if (!emit)
        return;
    try {
        emit(event, payload);
    } catch (...) {
        // A failed emit never stops the job.
    }
}

} // namespace

std::string current_exception_reason() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return msg("mémoire insuffisante", "out of memory");
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return msg("erreur inconnue", "unknown error");
    }
}

namespace {

// Reports the reason into the kind's record and answers the done payload of the error outcome.
// Never throws: a failure here (out of memory again) still leaves a payload.
std::string error_outcome(const JobLaunch& launch, const std::string& reason) {
    try {
        if (launch.report)
            launch.report(msgf("Erreur : {}", "Error: {}", reason));
    } catch (...) {
        // The done event still goes out.
    }
    try {
        if (launch.error_done)
            return launch.error_done(reason);
        json payload = json::object();
        payload["error"] = reason;
        return dump_compact(payload);
    } catch (...) {
        return R"({"error":"?"})";
    }
}

void emit_progress_quietly(const JobLaunch& launch) {
    try {
        if (launch.progress)
            emit_quietly(launch.emit, launch.progress_event, launch.progress());
    } catch (...) {
        // The done event goes out whatever happened before it.
    }
}

// How the job thread and its progress thread end together. The progress thread makes and sends each
// event under the mutex and only while `ended` is false; the job thread sets `ended` under the same
// mutex, so it waits for an event in flight, and no event of the progress thread can follow: nothing
// of the job is sent after its done event, however late the progress thread runs.
struct TickerEnd {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
};

// The progress thread of start_job: emits while the job has not ended, sleeping the period between
// events or until the job thread says the job ended.
void run_job_ticker(const JobLaunch& launch, TickerEnd& end) {
    try {
        std::unique_lock lock(end.mutex);
        while (!end.ended) {
            emit_quietly(launch.emit, launch.progress_event, launch.progress());
            end.changed.wait_for(lock, launch.period, [&end] { return end.ended; });
        }
    } catch (...) {
        // The ticker only reports; the job goes on.
    }
}

// Tells the progress thread that the job ended, once its event in flight (if any) went out.
void end_ticker(TickerEnd* ticker) {
    if (ticker == nullptr)
        return;
    {
        std::lock_guard lock(ticker->mutex);
        ticker->ended = true;
    }
    ticker->changed.notify_all();
}

void end_job_thread(const JobFlags& flags, const JobLaunch& launch, TickerEnd* ticker) {
    std::string done;
    bool ok = false;
    try {
        const JobHoldEntry held_by_name(flags, launch);
        done = launch.work();
        ok = true;
    } catch (...) {
        done = error_outcome(launch, current_exception_reason());
    }
    *flags.paused = false;
    *flags.running = false;
    end_ticker(ticker);
    emit_progress_quietly(launch);
    if (ok && launch.after_end) {
        try {
            launch.after_end();
        } catch (...) {
            // The done event goes out whatever happened before it.
        }
    }
    emit_quietly(launch.emit, launch.done_event, done);
    if (ok && launch.after_done) {
        try {
            launch.after_done();
        } catch (...) {
            // Nothing is left to report to.
        }
    }
}

} // namespace

void run_job_thread(const JobFlags& flags, const JobLaunch& launch) {
    end_job_thread(flags, launch, nullptr);
}

Result<void> start_job(const JobFlags& flags, JobLaunch launch) {
    auto ticker = std::make_shared<TickerEnd>();
    const auto leave_free = [&flags, &ticker](const JobLaunch& failed,
                                              const std::system_error& e) -> Result<void> {
        // No thread: the kind must not stay busy until the next start of the program, and the page
        // that follows it sees the job end with its error.
        const std::string reason =
            msgf("impossible de démarrer le travail ({})", "cannot start the job ({})", e.what());
        const std::string done = error_outcome(failed, reason);
        *flags.stop = true;
        *flags.paused = false;
        *flags.running = false;
        // A progress thread that did start sends nothing more.
        end_ticker(ticker.get());
        emit_progress_quietly(failed);
        emit_quietly(failed.emit, failed.done_event, done);
        return fail(reason);
    };
    const ThreadStarter start_thread = launch.start_thread;
    auto shared = std::make_shared<const JobLaunch>(std::move(launch));
    try {
        // The copy of `flags` holds the job's record while the progress thread runs.
        start_thread([flags, shared, ticker] { run_job_ticker(*shared, *ticker); });
    } catch (const std::system_error& e) {
        return leave_free(*shared, e);
    }
    try {
        start_thread([flags, shared, ticker] { end_job_thread(flags, *shared, ticker.get()); });
    } catch (const std::system_error& e) {
        return leave_free(*shared, e);
    }
    return {};
}

void run_progress_ticker(const EmitFn& emit, const std::string& event, const std::atomic<bool>& running,
                         const std::function<std::string()>& payload, std::chrono::milliseconds interval) {
    for (;;) {
        const bool was_running = running.load();
        emit_quietly(emit, event, payload());
        if (!was_running)
            return;
        std::this_thread::sleep_for(interval);
    }
}

ordered_json job_status_json(const JobStatus& status) {
    ordered_json object = ordered_json::object();
    object["name"] = status.name;
    object["running"] = status.running;
    object["paused"] = status.paused;
    object["done"] = status.done;
    object["total"] = status.total;
    object["status"] = status.status;
    return object;
}

bool JobState::begin(std::string_view name) {
    if (!claim_job(JobFlags{nullptr, &running, &stop, &paused}))
        return false;
    done = 0;
    total = 0;
    {
        std::lock_guard lock(m_name_mutex);
        m_name = std::string(name);
    }
    set_status(std::string());
    return true;
}

void JobState::set_status(std::string text) {
    std::lock_guard lock(m_status_mutex);
    m_status = std::move(text);
}

JobStatus JobState::snapshot() const {
    JobStatus result;
    std::lock_guard name_lock(m_name_mutex);
    result.name = m_name;
    result.running = running.load();
    result.paused = paused.load();
    result.done = done.load();
    result.total = total.load();
    std::lock_guard status_lock(m_status_mutex);
    result.status = m_status;
    return result;
}

bool enter_item(JobState& job) {
    if (!pause_gate(job.paused, job.stop, kPausePoll))
        return false;
    job.done.fetch_add(1);
    return true;
}

std::function<bool()> walk_gate(JobState& job, bool* ended) {
    return [&job, ended] {
        if (pause_gate(job.paused, job.stop, kPausePoll))
            return true;
        if (ended != nullptr)
            *ended = true;
        return false;
    };
}

std::string job_state_progress(JobState& job) {
    const JobStatus status = job.snapshot();
    return job_progress_payload(status, job.take_log());
}

std::function<void(const std::string&)> job_state_report(const std::shared_ptr<JobState>& job) {
    return [job](const std::string& line) {
        job->log(line);
        job->set_status(line);
    };
}

std::string job_progress_payload(const JobStatus& status, const std::vector<std::string>& lines) {
    return job_progress_payload(job_status_json(status), lines);
}

std::string job_progress_payload(const ordered_json& status, const std::vector<std::string>& lines) {
    ordered_json payload = ordered_json::array();
    payload.push_back(status);
    ordered_json texts = ordered_json::array();
    for (const auto& line : lines)
        texts.push_back(line);
    payload.push_back(std::move(texts));
    return dump_compact(payload);
}

void emit_job_progress(const EmitFn& emit, const std::string& event, const JobStatus& status,
                       const std::vector<std::string>& lines) {
    emit_quietly(emit, event, job_progress_payload(status, lines));
}

void job_progress_ticker(const EmitFn& emit, const std::string& event, const std::shared_ptr<JobState>& job,
                         std::chrono::milliseconds interval) {
    run_progress_ticker(
        emit, event, job->running, [&job] { return job_state_progress(*job); }, interval);
}

} // namespace velmora
