// The streamed, verified download of one file with progress, pause and stop.
#pragma once

#include "core/job.h"
#include "core/result.h"
#include "media/http.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// Downloads the address into the destination (callers pass a name ending in ".part" and rename it
// after success). Sets the job's total to the expected size and its status to the text, then streams
// the body through a 256 KiB buffer into the file and a running SHA-256, storing the bytes written in
// done. Before each chunk it waits (150 ms steps) while the job is paused and not stopped; a stop is
// also seen within the client's check interval (100 ms) while no byte arrives. No byte for the
// client's stall limit (60 s) ends the transfer. A body without a Content-Length ends as soon as it
// holds a non-zero expected size (nothing after it is awaited), and the checks below judge it.
//
// Errors: the client's text or "HTTP {} on {}" (nothing created); the system's text when the file
// cannot be created; "Download larger than published: {} bytes received, {} expected" as soon as a
// non-zero expected size is passed (the bytes that arrived so far), and "Download larger than
// published: {} bytes announced, {} expected" when Content-Length says so (before the file is made);
// "Incomplete download: {} / {} bytes" when the body ends short; "Download cancelled" on stop;
// "Unexpected SHA-256 checksum, file rejected" when a non-empty expected digest differs (exact
// comparison with the lowercase hex digest). Nothing beyond the expected size is ever written, and
// every failure after the file was created deletes it (a network or disk error included). Blocks the
// calling job thread until the transfer ends.
Result<void> download_verified(JobState& job, const std::string& url,
                               const std::filesystem::path& destination, std::uint64_t expected_size,
                               const std::string& expected_sha256, std::string_view status_text);

// The same with the given client settings (tests use short time-outs and stall limits); the
// client's own `cancelled`, when set, is asked beside the job's stop and ends the transfer the same
// way.
Result<void> download_verified(const HttpClient& client, JobState& job, const std::string& url,
                               const std::filesystem::path& destination, std::uint64_t expected_size,
                               const std::string& expected_sha256, std::string_view status_text);

} // namespace velmora
