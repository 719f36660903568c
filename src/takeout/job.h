// The state of one import kind, the shared Importers and the start request.
//
// An ImportJob is shared (std::shared_ptr) by the command handlers, the job thread, the progress
// thread and the copy workers; it runs on the shared job lifecycle (core/job.h). Counters and flags
// are atomics read and written directly; the status text and the waiting log lines each have their
// own lock, never held together nor during work.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/job.h"
#include "core/json.h"
#include "core/result.h"

namespace velmora {

// At most this many log lines wait for the next progress event; older ones are dropped.
inline constexpr std::size_t kImportLogLimit = 5000;

// The snapshot of an ImportJob; written with its keys in declaration order.
struct ImportStatus {
    bool running = false;
    bool paused = false;
    bool dryRun = false;
    std::string status;
    std::uint64_t total = 0;
    std::uint64_t processed = 0;
    std::uint64_t copied = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes = 0;

    bool operator==(const ImportStatus&) const = default;
};

ordered_json import_status_json(const ImportStatus& status);

class ImportJob {
  public:
    ImportJob() = default;
    ImportJob(const ImportJob&) = delete;
    ImportJob& operator=(const ImportJob&) = delete;

    // Appends "HH:MM:SS text" (local time); keeps the newest kImportLogLimit lines. Any thread.
    void log(std::string_view text) { m_log.push(text); }

    // Replaces the status text. Any thread.
    void set_status(std::string text);

    // The flags, then the status text, then the counters; consistent per field only. Any thread.
    ImportStatus snapshot() const;

    // Removes and returns every waiting log line, oldest first.
    std::vector<std::string> take_log() { return m_log.take(); }

    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> copied{0};
    std::atomic<std::uint64_t> skipped{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> dryRun{false};

  private:
    mutable std::mutex m_status_mutex;
    std::string m_status;
    JobLog m_log{kImportLogLimit};
};

// The two import kinds, created once at start-up.
struct Importers {
    std::shared_ptr<ImportJob> takeout = std::make_shared<ImportJob>();
    std::shared_ptr<ImportJob> folder = std::make_shared<ImportJob>();
};

// The kind's job for "takeout" or "folder" (exact, case-sensitive); nullptr for any other text.
std::shared_ptr<ImportJob> import_job_of(const Importers& importers, std::string_view kind);

// "type d'import inconnu : {}" / "unknown import type: {}", the kind cut to kShownNameBytes (cut_text).
std::string unknown_kind_text(std::string_view kind);

// The start request of an import.
struct ImportRequest {
    std::vector<std::string> sources;
    std::string downloadDir;
    bool includeEdited = false;
    bool dryRun = false;
    std::uint64_t threads = 0;
    bool folderMode = false;
};

// Decodes the request from a JSON object (unknown keys ignored, folderMode optional) or an array of
// five or six values in field order. The error is the reason in the JSON reader's words
// ("missing field `threads`", "invalid type: ..."), without the command's frame; a source or
// backup folder holding a NUL character is refused (check_path_text).
Result<ImportRequest> decode_import_request(const json& value);

} // namespace velmora
