// The shared record of one long job, its snapshot for the interface and its progress events.
//
// A JobState is shared (std::shared_ptr) by the holder, the job thread, the progress thread and the
// job's pool workers. Every member function may be called from any thread. The three texts each have
// their own lock; the counters and flags are atomics that jobs and commands read and write directly.
#pragma once

#include "core/json.h"

#include <atomic>
#include <chrono>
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

    // Appends "HH:MM:SS text" (local time) to the pending lines.
    void log(std::string_view text);

    // Copies the record; consistent per field, not across fields.
    JobStatus snapshot() const;

    // Removes and returns every pending line, oldest first; each line is taken exactly once.
    std::vector<std::string> take_log();

    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};

  private:
    // Lock order: name before status; log is never held with another.
    mutable std::mutex m_name_mutex;
    mutable std::mutex m_status_mutex;
    mutable std::mutex m_log_mutex;
    std::string m_name;
    std::string m_status;
    std::vector<std::string> m_log;
};

// How long item workers sleep between looks while a job is paused.
inline constexpr std::chrono::milliseconds kPausePoll{150};

// The item gate of every job's workers: while paused and not stopped, sleeps kPausePoll and looks
// again; then answers false when stop is set (skip the item, uncounted), else adds 1 to done and
// answers true.
bool enter_item(JobState& job);

// The progress payload: [status object, [lines...]].
std::string job_progress_payload(const JobStatus& status, const std::vector<std::string>& lines);

// Emits the progress payload under the event name; an emitter failure is ignored.
void emit_job_progress(const EmitFn& emit, const std::string& event, const JobStatus& status,
                       const std::vector<std::string>& lines);

// The body of a job's progress thread: reads running, emits a snapshot and the pending lines under
// the event name, ends when the running value it read was false, else sleeps the interval and repeats.
// So it always emits at least once, and its last event shows running false.
void job_progress_ticker(const EmitFn& emit, const std::string& event, const std::shared_ptr<JobState>& job,
                         std::chrono::milliseconds interval);

} // namespace velmora
