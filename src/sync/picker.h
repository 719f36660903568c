// The Photos Picker service: its records (sessions, pages of picked items), their strict decoding,
// the refusal text of an answer outside 2xx and the poll interval of a session.
//
// Pure functions; any thread. The decoders work on answers already read in memory, whose size the
// API client bounds.
#pragma once

#include "core/result.h"
#include "media/http.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct PollingConfig {
    std::optional<std::string> pollInterval;
};

struct Session {
    std::string id;
    std::optional<std::string> pickerUri;
    std::optional<PollingConfig> pollingConfig;
    bool mediaItemsSet = false;
    std::optional<std::string> expireTime;
};

struct FileMetadata {
    std::optional<std::string> creationTime;
};

struct MediaFile {
    std::optional<std::string> baseUrl;
    std::optional<std::string> mimeType;
    std::optional<std::string> filename;
    std::optional<FileMetadata> mediaFileMetadata;
};

// One picked photo or video, kept whole in the sync's failures list for a retry.
struct Item {
    std::string id;
    std::optional<std::string> createTime;
    std::optional<MediaFile> mediaFile;
};

struct Page {
    std::vector<Item> mediaItems;
    std::optional<std::string> nextPageToken;
};

// Each record is read from a JSON object (unknown keys ignored, a null optional read as absent, a
// known key given twice refused with "duplicate field `KEY`") or from an array of its values in the
// order of its fields. An answer nested deeper than 16 levels is refused ("nesting deeper than 16
// levels"). The error is the JSON reader's (English) text.
Result<Session> decode_session(std::string_view text);
Result<Page> decode_page(std::string_view text);
Result<Item> decode_item(std::string_view text);

// The item as an object with every field that is present (the inverse of decode_item).
std::string encode_item(const Item& item);

// "Erreur Picker API {context} : {status} {body}" / "Picker API error {context}: {status} {body}",
// the status with its reason phrase.
std::string picker_error_text(std::string_view context, long status, std::string_view body);

// The requests to the Picker API (base address of the endpoints in force plus /v1), each with the
// access token as a sensitive bearer header, through the API client. Errors: the client's text,
// picker_error_text for a status outside 2xx, the JSON reader's text for a body that is not the
// record. Blocking; any thread.
Result<Session> create_session(const std::string& token, const HttpClient& api);
// `refused_status`, when given, receives the status of an answer outside 2xx (else stays 0).
Result<Session> get_session(const std::string& token, const HttpClient& api, const std::string& session_id,
                            long* refused_status = nullptr);
Result<Page> list_media_items(const std::string& token, const HttpClient& api, const std::string& session_id,
                              const std::string& page_token);
// Whatever happens is dropped.
void delete_session(const std::string& token, const HttpClient& api, const std::string& session_id);

// The list address: /v1/mediaItems?sessionId=..&pageSize=100[&pageToken=..], form-encoded.
std::string media_items_url(std::string_view picker_base, const std::string& session_id,
                            const std::string& page_token);

// The wait between two polls of a session: 2000 ms without a usable `pollInterval`, else its
// seconds ("5s", "2.5s") in whole milliseconds, kept within 1000..10000.
std::uint64_t poll_interval_ms(const Session& session);
std::uint64_t poll_interval_ms(const std::optional<std::string>& poll_interval);

} // namespace velmora
