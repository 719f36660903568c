// The lifecycle every long job shares, and the record of the jobs whose status is a `JobStatus`.
//
// The lifecycle: a kind is claimed (claim_job), its progress thread and its job thread are started
// (start_job), workers pass the pause gate between items (pause_gate), commands set stop and paused,
// and the job thread ends every run the same way: paused and running cleared, a last progress event,
// then the done event. Each kind keeps its own status record (`JobStatus` here, `ImportStatus` for
// the imports ...) with the atomics `running`, `stop` and `paused` and a `JobLog`; the lifecycle
// reaches them through `JobFlags` and the kind's progress payload.
//
// A JobState is shared (std::shared_ptr) by the holder, the job thread, the progress thread and the
// job's pool workers. Every member function may be called from any thread. The three texts each have
// their own lock; the counters and flags are atomics that jobs and commands read and write directly.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Sends one event with its JSON payload to the web view (Shell::emit has this shape). Any thread.
using EmitFn = std::function<void(const std::string& event, const std::string& payload_json)>;

// The log lines of a job waiting for its next progress event, under their own lock. With a limit,
// only the `limit` newest lines wait (the oldest are dropped); 0 keeps every line. Any thread.
class JobLog {
  public:
    explicit JobLog(std::size_t limit = 0) : m_limit(limit) {}
    JobLog(const JobLog&) = delete;
    JobLog& operator=(const JobLog&) = delete;

    // Appends "HH:MM:SS text" (local time).
    void push(std::string_view text);

    // Removes and returns every waiting line, oldest first; each line is taken exactly once.
    std::vector<std::string> take();

  private:
    const std::size_t m_limit;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The pause gate of every job's workers, between items: while paused and not stopped, sleeps `poll`
// and looks again; answers false when stop is set (stop takes precedence), else true. In the test
// build a job held by hold_job also waits here (below).
bool pause_gate(const std::atomic<bool>& paused, const std::atomic<bool>& stop,
                std::chrono::milliseconds poll);

// The test build's hold of a job at its gates, so that a test's stop or pause always finds the job
// still running, however fast it would end. A build without the test hooks keeps no hold: these
// functions do nothing there and the gates never wait for them.
//
// A job is known by its name (JobLaunch::name) while its job thread runs. hold_job arms the hold of a
// name: the job's workers pass `passes` more gates (pause_gate and the gates built on it), then each
// waits at its next gate, as while paused but without showing it, until the stop, a new hold_job
// (which gives it more passes) or release_job. A pause is honoured as usual meanwhile; once it ends,
// the hold waits again. An armed hold holds every later job of the name too, until released. Any
// thread.
void hold_job(std::string_view name, std::uint64_t passes);
void release_job(std::string_view name);

// The same hold for workers that put an item back for a later round rather than wait (as they do
// while paused): true when the hold keeps the item back now (no pass left); otherwise takes a pass
// if the job is held and answers false. Always false without the test hooks.
bool job_hold_defers(const std::atomic<bool>& stop);

// The hold of a name now: whether it is armed, the passes left and how many workers wait at it.
struct JobHoldState {
    bool armed = false;
    std::uint64_t passes = 0;
    std::size_t waiting = 0;
};
JobHoldState job_hold_state(std::string_view name);

// The lifecycle flags of one job record, and a hold on the record for the job's threads.
struct JobFlags {
    std::shared_ptr<void> holder;
    std::atomic<bool>* running = nullptr;
    std::atomic<bool>* stop = nullptr;
    std::atomic<bool>* paused = nullptr;
};

// The flags of any record with the atomics `running`, `stop` and `paused`.
template <class Job> JobFlags job_flags(const std::shared_ptr<Job>& job) {
    return JobFlags{job, &job->running, &job->stop, &job->paused};
}

// Claims the kind for a new job: sets running and answers false when it was set already (then
// nothing changes); otherwise clears stop and paused and answers true. Of two simultaneous calls
// exactly one succeeds. The caller then resets its record's own fields and calls start_job.
bool claim_job(const JobFlags& flags);

// Runs the function on a new detached thread; throws std::system_error when no thread can start.
using ThreadStarter = std::function<void(std::function<void()>)>;
void start_detached_thread(std::function<void()> body);

// What start_job runs for a claimed kind.
struct JobLaunch {
    // The job's name for the test build's hold (hold_job): the stem of progress_event ("sync" for
    // "sync-progress") when empty.
    std::string name;
    EmitFn emit;
    std::string progress_event; // e.g. "tool-progress"
    std::chrono::milliseconds period{300};
    // The progress payload now: the record's snapshot and the log lines taken from it. Any thread.
    std::function<std::string()> progress;
    // The job's own work, on the job thread; answers the payload of the done event. An exception
    // that leaves it ends the job with its error outcome (below).
    std::function<std::string()> work;
    std::string done_event; // e.g. "tool-done"
    // The error outcome, when the work throws or the job thread cannot start. `report` receives
    // "Erreur : REASON" / "Error: REASON" for the kind's log and status, before the last progress
    // event; the done event then carries error_done(REASON), or {"error":REASON} when it is unset.
    std::function<void(const std::string& line)> report;
    std::function<std::string(const std::string& reason)> error_done;
    // Runs between the last progress event and the done event, when set (the after-backup steps).
    std::function<void()> after_end;
    // Runs after the done event, when set and the work did not throw (a hand-over that must follow
    // the outcome the page shows).
    std::function<void()> after_done;
    ThreadStarter start_thread = start_detached_thread;
};

// Starts the progress thread, then the job thread, both detached, and returns at once.
// The progress thread emits `progress()` under progress_event every period until the job thread says
// the job ended. The job thread runs `work`, clears paused and running, ends the progress thread (once
// its event in flight, if any, went out; it sends none after that, however late the system runs it),
// emits the last progress event (running false), runs after_end (not after an error) and emits the
// done event: nothing of the job follows the done event. When a thread cannot start, the job is
// stopped and the kind left free (stop set, running cleared), the progress thread ended, the error is
// reported and the last progress and done events are sent from the calling thread, and the answer is
// the error. An emitter failure is ignored. Any thread.
Result<void> start_job(const JobFlags& flags, JobLaunch launch);

// The reason of an exception caught from a job's work: its text, "mémoire insuffisante" / "out of
// memory" for std::bad_alloc, "erreur inconnue" / "unknown error" for what is not a std::exception.
// Call it inside a catch block only.
std::string current_exception_reason();

// The body of the job thread that start_job starts (public for tests that run a job inline).
void run_job_thread(const JobFlags& flags, const JobLaunch& launch);

// What the interface sees of a job; written with its keys in declaration order.
struct JobStatus {
    std::string name;
    bool running = false;
    bool paused = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string status;

    bool operator==(const JobStatus&) const = default;
};

ordered_json job_status_json(const JobStatus& status);

class JobState {
  public:
    JobState() = default;
    JobState(const JobState&) = delete;
    JobState& operator=(const JobState&) = delete;

    // Claims the state for a new job: false when a job already holds it (then nothing changes).
    // Otherwise clears stop and paused, zeroes the counters, sets the name and an empty status and
    // returns true. Pending log lines are kept. Of two simultaneous calls exactly one succeeds.
    bool begin(std::string_view name);

    void set_status(std::string text);

    // Appends "HH:MM:SS text" (local time) to the pending lines; no limit on their number.
    void log(std::string_view text) { m_log.push(text); }

    // Copies the record; consistent per field, not across fields.
    JobStatus snapshot() const;

    // Removes and returns every pending line, oldest first; each line is taken exactly once.
    std::vector<std::string> take_log() { return m_log.take(); }

    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};

  private:
    // Lock order: name before status; the log's lock is never held with another.
    mutable std::mutex m_name_mutex;
    mutable std::mutex m_status_mutex;
    std::string m_name;
    std::string m_status;
    JobLog m_log;
};

// How long item workers sleep between looks while a job is paused.
inline constexpr std::chrono::milliseconds kPausePoll{150};

// The item gate of a JobState's workers: the pause gate with kPausePoll, then false when stop is set
// (skip the item, uncounted), else adds 1 to done and answers true.
bool enter_item(JobState& job);

// The gate a job's walk asks before each folder and within a long one (TreeWalk::go_on), and its
// other long listings between pieces: the pause gate with kPausePoll, false once stop is set.
// `ended`, when given, is set when the gate said no (what was left was not listed).
std::function<bool()> walk_gate(JobState& job, bool* ended = nullptr);

// The progress payload of every kind: [its status record as a JSON object, [lines...]].
std::string job_progress_payload(const ordered_json& status, const std::vector<std::string>& lines);

// The progress payload of a JobStatus.
std::string job_progress_payload(const JobStatus& status, const std::vector<std::string>& lines);

// The progress payload of the job now: its snapshot, then the pending lines it takes.
std::string job_state_progress(JobState& job);

// The `report` of a JobState's launch: the line goes to its log and becomes its status.
std::function<void(const std::string&)> job_state_report(const std::shared_ptr<JobState>& job);

// Emits the progress payload under the event name; an emitter failure is ignored.
void emit_job_progress(const EmitFn& emit, const std::string& event, const JobStatus& status,
                       const std::vector<std::string>& lines);

// The body of a job's progress thread (the one start_job runs): reads running, emits the payload under
// the event name, ends when the running value it read was false, else sleeps the interval and repeats.
// So it always emits at least once, and its last event shows running false. An emitter failure is
// ignored.
void run_progress_ticker(const EmitFn& emit, const std::string& event, const std::atomic<bool>& running,
                         const std::function<std::string()>& payload, std::chrono::milliseconds interval);

// run_progress_ticker over a JobState's snapshot and pending lines.
void job_progress_ticker(const EmitFn& emit, const std::string& event, const std::shared_ptr<JobState>& job,
                         std::chrono::milliseconds interval);

} // namespace velmora
