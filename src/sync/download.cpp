/*
 * Helpers for downloading picked media items. They give the address to fetch, the YYYY/MM or
 * unknown folder under the backup folder, and whether an address may receive the access token.
 * They also word and retry HTTP failures, and find the .part files under the backup folder that
 * belong to downloads. token_allowed parses addresses with origin_of and compares scheme, host and
 * port against the picker base and the media origin patterns of the endpoints in force.
 * leftover_part_files relies on the same folder layout that item_folder produces.
 */
#include "sync/download.h"

#include "core/lang.h"
#include "core/text.h"
#include "core/time.h"
#include "media/http.h"
#include "media/kinds.h"
#include "media/walk.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

// The scheme, host and port of an absolute address (port from the scheme when not written);
// nullopt for anything else, an address with user information included.
std::optional<Origin> origin_of(std::string_view url) {
    // "://" at position 0 means no scheme, so the address is not absolute.
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    Origin origin;
    origin.scheme = lower_ascii(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    // The authority runs up to the first "/", "?" or "#", or to the end.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    // A host beginning with "[" keeps all its colons and no port is split off.
    if (const auto at = authority.rfind(':'); at != std::string_view::npos && authority.front() != '[') {
        host = authority.substr(0, at);
        port = authority.substr(at + 1);
    }
    if (host.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    origin.host = lower_ascii(host);
    if (port.empty())
        origin.port = origin.scheme == "https" ? "443" : origin.scheme == "http" ? "80" : "";
    else
        origin.port = std::string(port);
    return origin;
}

// The pattern's host may begin with "*." for every host under that domain (not the domain itself).
bool origin_matches(const Origin& target, std::string_view pattern) {
    const auto allowed = origin_of(pattern);
    if (!allowed || allowed->scheme != target.scheme || allowed->port != target.port)
        return false;
    // For "*.example.com" the suffix is ".example.com": "a.example.com" matches, while
    // "example.com" and "badexample.com" do not.
    if (allowed->host.starts_with("*.")) {
        const std::string_view domain = std::string_view(allowed->host).substr(1);
        return target.host.size() > domain.size() && target.host.ends_with(domain);
    }
    return allowed->host == target.host;
}

} // namespace

bool is_video_item(const Item& item) {
    return item.mediaFile && item.mediaFile->mimeType && item.mediaFile->mimeType->starts_with("video/");
}

std::string download_address(const Item& item) {
    std::string address =
        item.mediaFile && item.mediaFile->baseUrl ? *item.mediaFile->baseUrl : std::string();
    // A missing baseUrl leaves the address as just the suffix.
    return address + (is_video_item(item) ? "=dv" : "=d");
}

fs::path item_folder(const fs::path& backup_dir, const Item& item) {
    // createTime is preferred; creationTime is used only when createTime is absent, and an
    // unparsable createTime sends the item to unknown even when creationTime would parse.
    std::optional<std::string> date = item.createTime;
    if (!date && item.mediaFile && item.mediaFile->mediaFileMetadata)
        date = item.mediaFile->mediaFileMetadata->creationTime;
    // A parsed RFC 3339 text begins with its own calendar date, YYYY-MM-DD.
    if (!date || !parse_rfc3339(*date))
        return backup_dir / "unknown";
    // Characters 0 to 3 of the date give the year folder and characters 5 and 6 the month folder.
    return backup_dir / date->substr(0, 4) / date->substr(5, 2);
}

bool token_allowed(std::string_view url, const Endpoints& ends) {
    const auto target = origin_of(url);
    if (!target)
        return false;
    const bool secure = target->scheme == "https" ||
                        (ends.allow_loopback_http && target->scheme == "http" && target->host == "127.0.0.1");
    if (!secure)
        return false;
    if (origin_matches(*target, ends.picker_base))
        return true;
    return std::ranges::any_of(ends.media_origins, [&target](const std::string& pattern) {
        return origin_matches(*target, pattern);
    });
}

std::string download_status_error(long status) {
    // Only 401 and 403 add the new-selection hint.
    const std::string suffix = status == 401 || status == 403
                                   ? msg(" (lien expiré ou accès refusé : refaites une sélection)",
                                         " (link expired or access denied: make a new selection)")
                                   : std::string();
    return msgf("Erreur téléchargement : {}{}", "Download error: {}{}", status_text(status), suffix);
}

// 408, 429 and every status of 500 or more are retried; other statuses fail at once.
bool status_retryable(long status) {
    return status == 408 || status == 429 || status >= 500;
}

// The waits are 2 s and then 5 s, and 10 s for attempt 3 and later, as for any number outside 1
// and 2.
std::chrono::milliseconds attempt_wait(int attempt) {
    switch (attempt) {
    case 1:
        return std::chrono::milliseconds(2000);
    case 2:
        return std::chrono::milliseconds(5000);
    default:
        return std::chrono::milliseconds(10000);
    }
}

namespace {

bool all_digits(const std::string& text, std::size_t size) {
    return text.size() == size && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A folder the downloads write into (item_folder): YYYY/MM or `unknown`, right under the backup folder.
bool download_folder(const fs::path& file, const fs::path& backup_dir) {
    std::vector<std::string> parts;
    // lexically_relative works on the text alone; a folder outside backup_dir gives ".." parts or
    // an empty path and fails both tests below.
    for (const fs::path& part : file.parent_path().lexically_relative(backup_dir))
        parts.push_back(path_text(part));
    if (parts.size() == 1)
        return parts[0] == "unknown";
    // backup/1234/56/x.part passes, as only the digit counts are checked, while
    // backup/1234/5/x.part and a file deeper than two levels do not.
    return parts.size() == 2 && all_digits(parts[0], 4) && all_digits(parts[1], 2);
}

} // namespace

std::vector<fs::path> leftover_part_files(const fs::path& backup_dir, const std::function<bool()>& go_on) {
    std::vector<fs::path> found;
    for (const fs::path& file : list_media_tree_gated(backup_dir, go_on)) {
        const std::string name = path_text(file.filename());
        if (!name.ends_with(".part"))
            continue;
        // Drops the five characters of ".part" to get the media file's name.
        const std::string_view media_name = std::string_view(name).substr(0, name.size() - 5);
        // A download's name is the item's file name or its id, of any extension or none, so in the
        // download folders every part file is one; a kept file never ends with ".part" (sanitize_name).
        if (is_photo(media_name) || is_video(media_name) ||
            (!media_name.empty() && download_folder(file, backup_dir)))
            found.push_back(file);
    }
    return found;
}

} // namespace velmora
