#include "core/job.h"

#include "core/time.h"

#include <thread>

namespace velmora {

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
    if (running.exchange(true))
        return false;
    stop = false;
    paused = false;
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

void JobState::log(std::string_view text) {
    std::lock_guard lock(m_log_mutex);
    m_log.push_back(log_line(text));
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

std::vector<std::string> JobState::take_log() {
    std::lock_guard lock(m_log_mutex);
    std::vector<std::string> lines;
    lines.swap(m_log);
    return lines;
}

bool enter_item(JobState& job) {
    while (job.paused.load() && !job.stop.load())
        std::this_thread::sleep_for(kPausePoll);
    if (job.stop.load())
        return false;
    job.done.fetch_add(1);
    return true;
}

std::string job_progress_payload(const JobStatus& status, const std::vector<std::string>& lines) {
    ordered_json payload = ordered_json::array();
    payload.push_back(job_status_json(status));
    ordered_json texts = ordered_json::array();
    for (const auto& line : lines)
        texts.push_back(line);
    payload.push_back(std::move(texts));
    return dump_compact(payload);
}

void emit_job_progress(const EmitFn& emit, const std::string& event, const JobStatus& status,
                       const std::vector<std::string>& lines) {
    if (!emit)
        return;
    try {
        emit(event, job_progress_payload(status, lines));
    } catch (...) {
        // A failed emit never stops the job.
    }
}

void job_progress_ticker(const EmitFn& emit, const std::string& event, const std::shared_ptr<JobState>& job,
                         std::chrono::milliseconds interval) {
    for (;;) {
        const bool was_running = job->running.load();
        const JobStatus status = job->snapshot();
        emit_job_progress(emit, event, status, job->take_log());
        if (!was_running)
            return;
        std::this_thread::sleep_for(interval);
    }
}

} // namespace velmora
