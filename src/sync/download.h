// The downloads of picked items: the rules each download follows (the address, the folder, which
// hosts may receive the access token, which failures are tried again) and the clean-up of part files
// that an interrupted run left behind. The free names and the writes are the backup writer's
// (backup/reserved.h).
//
// Any thread. The clean-up reads the file system; the rest is pure.
#pragma once

#include "core/endpoints.h"
#include "core/result.h"
#include "sync/picker.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The item is a video when its mimeType begins with "video/" (exact case).
bool is_video_item(const Item& item);

// The base address followed by "=dv" for a video, else "=d". Needs a baseUrl.
std::string download_address(const Item& item);

// The backup folder, then YYYY/MM of the date as written in the text's own offset (the item's
// createTime when present, else its file's creationTime); `unknown` when that is not an RFC 3339
// date and time.
std::filesystem::path item_folder(const std::filesystem::path& backup_dir, const Item& item);

// Whether the access token may go with a request to the address: the address's scheme, host and
// port are those of the Picker API or of one of the media origins, over https (or plain http on
// 127.0.0.1 when the endpoints allow it). Anything with user information, or that does not parse,
// gets no token.
bool token_allowed(std::string_view url, const Endpoints& ends);

// A failed download answer: "Erreur téléchargement : {status}{suffix}" / "Download error: ...", the
// suffix telling about an expired link for 401 and 403.
std::string download_status_error(long status);

// Statuses worth another attempt: 408, 429 and 500 or more.
bool status_retryable(long status);

// The wait after failed attempt k (1, 2, 3): 2 s, 5 s, 10 s.
std::chrono::milliseconds attempt_wait(int attempt);

// The part files of interrupted downloads under the backup folder, without following links and
// outside the service folders: files named "X.part" where X is a photo or video name, and in the
// folders the downloads write into (YYYY/MM and `unknown` under the backup folder) every "X.part"
// with a non-empty X (an item named after its id, a format such as DNG or AVIF). `go_on`, when set,
// is the run's stop gate, asked as a job's walk asks it (core/tree_walk.h): its no ends the walk with
// what was found so far.
std::vector<std::filesystem::path> leftover_part_files(const std::filesystem::path& backup_dir,
                                                       const std::function<bool()>& go_on = {});

} // namespace velmora
