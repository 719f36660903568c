/*
 * Decodes the Picker API's answers into the records of sync/picker.h and sends the session and
 * list requests. Each decode_* parses the text once with the depth-bounded reader that marks
 * repeated keys. It then walks the value from the top through the *_at functions: each takes its
 * fields from record_fields, by key or by position, and converts every field with a typed helper
 * that fails with an "invalid type" error. Each request builds its address from the endpoints in
 * force and carries the bearer header. picker_call turns an answer outside 2xx into
 * picker_error_text before any decoding. poll_interval_ms turns a session's duration text into a
 * bounded wait.
 */
#include "sync/picker.h"

#include "core/endpoints.h"
#include "core/json.h"
#include "core/lang.h"
#include "media/http.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <span>

namespace velmora {

namespace {

// The deepest nesting read in an answer: a page of picked items, the deepest record, nests 5 levels
// (page, list, item, media file, metadata), or 6 with an unknown object inside its metadata.
constexpr std::size_t kAnswerMaxDepth = 16;

// The answer's value and the objects that repeat a key (the value kept is the first); parsed with
// the bounded decoder of core/json, in memory in proportion to the text.
using Answer = MarkedJson;

// Every decoder goes through here, so the depth limit and the repeat marks hold for all records
// alike.
Result<Answer> read_answer(std::string_view text) {
    return parse_marking_repeats(text, kAnswerMaxDepth);
}

// The message reads "invalid type: KIND, expected WHAT", with KIND from json_kind and WHAT as
// given by the caller, such as "a string".
Error invalid_type(const json& value, std::string_view expected) {
    return Error{"invalid type: " + json_kind(value) + ", expected " + std::string(expected)};
}

// The values of a record's fields in field order (nullptr: absent), from an object by key or from
// an array by position.
template <std::size_t N>
Result<std::array<const json*, N>> record_fields(const Answer& answer, const json& value,
                                                 std::string_view record,
                                                 const std::array<std::string_view, N>& names) {
    // Fields start as nullptr, so an absent key, or a position past the end of a short array,
    // leaves that field absent.
    std::array<const json*, N> fields{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            // The repeat check runs only for the record's own names, so an unknown key given twice
            // never fails. It runs before the lookup because find would silently return the kept
            // first value.
            if (answer.repeats(value, names[i]))
                return fail("duplicate field `" + std::string(names[i]) + "`");
            const auto found = value.find(std::string(names[i]));
            if (found != value.end())
                fields[i] = &*found;
        }
        return fields;
    }
    if (value.is_array()) {
        // A longer array is refused and a shorter one is accepted. For Item (N = 3), ["a", "t"]
        // gives id "a", createTime "t" and no mediaFile.
        if (value.size() > N)
            return fail("invalid length " + std::to_string(value.size()) + ", expected " +
                        std::string(record) + " with " + std::to_string(N) + " elements");
        for (std::size_t i = 0; i < value.size(); ++i)
            fields[i] = &value[i];
        return fields;
    }
    // Anything else where a record is expected, such as a string or a number, is refused with the
    // record's name as the expected kind.
    return tl::unexpected(invalid_type(value, record));
}

// Absent and JSON null both give nullopt. Any other non-string value is an error rather than being
// dropped.
Result<std::optional<std::string>> optional_text(const json* value) {
    if (value == nullptr || value->is_null())
        return std::optional<std::string>{};
    if (!value->is_string())
        return tl::unexpected(invalid_type(*value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

// Only a missing key gives the empty string. A JSON null here is not a string, so it fails with
// "invalid type".
Result<std::string> text_or_empty(const json* value) {
    if (value == nullptr)
        return std::string();
    if (!value->is_string())
        return tl::unexpected(invalid_type(*value, "a string"));
    return value->get<std::string>();
}

// As with text_or_empty, only a missing key gives false, and a JSON null is refused.
Result<bool> bool_or_false(const json* value) {
    if (value == nullptr)
        return false;
    if (!value->is_boolean())
        return tl::unexpected(invalid_type(*value, "a boolean"));
    return value->get<bool>();
}

Result<PollingConfig> polling_config_at(const Answer& answer, const json& value) {
    static constexpr std::array<std::string_view, 1> names{"pollInterval"};
    ASSIGN_OR_RETURN(auto fields, record_fields(answer, value, "struct PollingConfig", names));
    PollingConfig config;
    // A pollInterval that is present but not a string fails the whole session, not just this
    // field.
    ASSIGN_OR_RETURN(config.pollInterval, optional_text(fields[0]));
    return config;
}

Result<FileMetadata> file_metadata_at(const Answer& answer, const json& value) {
    static constexpr std::array<std::string_view, 1> names{"creationTime"};
    ASSIGN_OR_RETURN(auto fields, record_fields(answer, value, "struct FileMetadata", names));
    FileMetadata metadata;
    ASSIGN_OR_RETURN(metadata.creationTime, optional_text(fields[0]));
    return metadata;
}

Result<MediaFile> media_file_at(const Answer& answer, const json& value) {
    static constexpr std::array<std::string_view, 4> names{"baseUrl", "mimeType", "filename",
                                                           "mediaFileMetadata"};
    ASSIGN_OR_RETURN(auto fields, record_fields(answer, value, "struct MediaFile", names));
    MediaFile file;
    ASSIGN_OR_RETURN(file.baseUrl, optional_text(fields[0]));
    ASSIGN_OR_RETURN(file.mimeType, optional_text(fields[1]));
    ASSIGN_OR_RETURN(file.filename, optional_text(fields[2]));
    // The nested record is read only when it is present and not null. A null mediaFileMetadata
    // leaves the optional empty instead of holding an empty record.
    if (fields[3] != nullptr && !fields[3]->is_null()) {
        ASSIGN_OR_RETURN(file.mediaFileMetadata, file_metadata_at(answer, *fields[3]));
    }
    return file;
}

Result<Item> item_at(const Answer& answer, const json& value) {
    static constexpr std::array<std::string_view, 3> names{"id", "createTime", "mediaFile"};
    ASSIGN_OR_RETURN(auto fields, record_fields(answer, value, "struct Item", names));
    Item item;
    ASSIGN_OR_RETURN(item.id, text_or_empty(fields[0]));
    ASSIGN_OR_RETURN(item.createTime, optional_text(fields[1]));
    // A null or missing mediaFile leaves the item without one. download_item then fails that item
    // for lack of a baseUrl.
    if (fields[2] != nullptr && !fields[2]->is_null()) {
        ASSIGN_OR_RETURN(item.mediaFile, media_file_at(answer, *fields[2]));
    }
    return item;
}

Result<Session> session_at(const Answer& answer, const json& value) {
    static constexpr std::array<std::string_view, 5> names{"id", "pickerUri", "pollingConfig",
                                                           "mediaItemsSet", "expireTime"};
    ASSIGN_OR_RETURN(auto fields, record_fields(answer, value, "struct Session", names));
    Session session;
    ASSIGN_OR_RETURN(session.id, text_or_empty(fields[0]));
    ASSIGN_OR_RETURN(session.pickerUri, optional_text(fields[1]));
    if (fields[2] != nullptr && !fields[2]->is_null()) {
        ASSIGN_OR_RETURN(session.pollingConfig, polling_config_at(answer, *fields[2]));
    }
    // A missing mediaItemsSet reads as false, so run_sync keeps polling until the service sets it.
    ASSIGN_OR_RETURN(session.mediaItemsSet, bool_or_false(fields[3]));
    ASSIGN_OR_RETURN(session.expireTime, optional_text(fields[4]));
    return session;
}

Result<Page> page_at(const Answer& answer, const json& value) {
    static constexpr std::array<std::string_view, 2> names{"mediaItems", "nextPageToken"};
    ASSIGN_OR_RETURN(auto fields, record_fields(answer, value, "struct Page", names));
    Page page;
    // A missing list gives an empty page, which run_sync treats as the end. A null list is not an
    // array, so it is refused as "a sequence".
    if (fields[0] != nullptr) {
        if (!fields[0]->is_array())
            return tl::unexpected(invalid_type(*fields[0], "a sequence"));
        page.mediaItems.reserve(fields[0]->size());
        for (std::size_t i = 0; i < fields[0]->size(); ++i) {
            // The first item that fails to decode fails the whole page, and the items read before
            // it are discarded.
            ASSIGN_OR_RETURN(Item item, item_at(answer, (*fields[0])[i]));
            page.mediaItems.push_back(std::move(item));
        }
    }
    ASSIGN_OR_RETURN(page.nextPageToken, optional_text(fields[1]));
    return page;
}

// "+5", "2.5", "inf", "nan" (any case) as a double; nullopt for anything else, blanks included.
std::optional<double> decimal_number(std::string_view text) {
    // from_chars does not accept a leading '+', so one is removed here. A second '+' or a leading
    // blank is then refused by the next check.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == ' ')
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A magnitude too large for a double, such as "1e400", becomes the infinity of its sign
    // instead of a failure. poll_interval_ms then clamps it.
    if (ec == std::errc::result_out_of_range)
        return text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();
    // Trailing characters are refused, so "2.5x" or "2 " gives nullopt rather than 2.5 or 2.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

// Each decoder reads the text, then starts the walk at the top value with the record it names. A
// parse error comes back with the reader's text.
Result<Session> decode_session(std::string_view text) {
    ASSIGN_OR_RETURN(Answer answer, read_answer(text));
    return session_at(answer, answer.value);
}

Result<Page> decode_page(std::string_view text) {
    ASSIGN_OR_RETURN(Answer answer, read_answer(text));
    return page_at(answer, answer.value);
}

Result<Item> decode_item(std::string_view text) {
    ASSIGN_OR_RETURN(Answer answer, read_answer(text));
    return item_at(answer, answer.value);
}

// Absent optionals are left out. A present mediaFileMetadata is written even without a
// creationTime, as {}, so decode_item gives it back present and empty.
std::string encode_item(const Item& item) {
    ordered_json out = ordered_json::object();
    out["id"] = item.id;
    if (item.createTime)
        out["createTime"] = *item.createTime;
    if (item.mediaFile) {
        const MediaFile& file = *item.mediaFile;
        ordered_json media = ordered_json::object();
        if (file.baseUrl)
            media["baseUrl"] = *file.baseUrl;
        if (file.mimeType)
            media["mimeType"] = *file.mimeType;
        if (file.filename)
            media["filename"] = *file.filename;
        if (file.mediaFileMetadata) {
            ordered_json metadata = ordered_json::object();
            if (file.mediaFileMetadata->creationTime)
                metadata["creationTime"] = *file.mediaFileMetadata->creationTime;
            media["mediaFileMetadata"] = std::move(metadata);
        }
        out["mediaFile"] = std::move(media);
    }
    return dump_compact(out);
}

std::string picker_error_text(std::string_view context, long status, std::string_view body) {
    return msgf("Erreur Picker API {} : {} {}", "Picker API error {}: {} {}", context, status_text(status),
                body);
}

namespace {

// The base is read from endpoints() at each call, so a change of endpoints applies from the next
// request.
std::string api_base() {
    return endpoints().picker_base + "/v1";
}

// The third field, true, marks the header as sensitive, as the header file says of every Picker
// request.
std::vector<HttpHeader> bearer(const std::string& token) {
    return {HttpHeader{"Authorization", "Bearer " + token, true}};
}

std::string path_segment(const std::string& id) {
    // A session id from the service or the settings must stay one path segment.
    return form_urlencode_component(id);
}

// A transport failure is passed on unchanged. A status outside 200..299 is stored in
// refused_status and turned into picker_error_text. Only a 2xx body is decoded. refused_status is
// left untouched on success and on transport failure, so callers must set it to 0 first.
template <class Record, class Decode>
Result<Record> picker_call(const Result<HttpResponse>& sent, std::string_view context, Decode decode,
                           long* refused_status = nullptr) {
    if (!sent)
        return tl::unexpected(sent.error());
    if (sent->status < 200 || sent->status > 299) {
        if (refused_status != nullptr)
            *refused_status = sent->status;
        return fail(picker_error_text(context, sent->status, sent->body));
    }
    return decode(sent->body);
}

} // namespace

Result<Session> create_session(const std::string& token, const HttpClient& api) {
    // The item limit goes out as the JSON string "2000", the same count that run_sync's block
    // message shows.
    const auto sent = http_post_json(api, api_base() + "/sessions",
                                     R"({"pickingConfig":{"maxItemCount":"2000"}})", bearer(token));
    return picker_call<Session>(sent, msg("création de session", "session creation"), decode_session);
}

Result<Session> get_session(const std::string& token, const HttpClient& api, const std::string& session_id,
                            long* refused_status) {
    // The session id is encoded as one path segment, so a '/' or '?' in it cannot change the
    // address.
    const auto sent = http_get(api, api_base() + "/sessions/" + path_segment(session_id), bearer(token));
    return picker_call<Session>(sent, "session", decode_session, refused_status);
}

// The first page has an empty token and sends no pageToken field at all. Each value is
// form-encoded by form_urlencode.
std::string media_items_url(std::string_view picker_base, const std::string& session_id,
                            const std::string& page_token) {
    std::vector<std::pair<std::string, std::string>> fields{{"sessionId", session_id}, {"pageSize", "100"}};
    if (!page_token.empty())
        fields.emplace_back("pageToken", page_token);
    return std::string(picker_base) + "/v1/mediaItems?" + form_urlencode(fields);
}

Result<Page> list_media_items(const std::string& token, const HttpClient& api, const std::string& session_id,
                              const std::string& page_token) {
    const auto sent =
        http_get(api, media_items_url(endpoints().picker_base, session_id, page_token), bearer(token));
    return picker_call<Page>(sent, msg("liste des médias", "media list"), decode_page);
}

// The answer and any error are discarded. Callers have already forgotten the session, or are about
// to replace it.
void delete_session(const std::string& token, const HttpClient& api, const std::string& session_id) {
    (void)http_delete(api, api_base() + "/sessions/" + path_segment(session_id), bearer(token));
}

// Every trailing 's' is stripped, then the text is read as seconds. Examples: "2.5s" gives 2500
// ms. "0.3s" gives 300 ms, raised to 1000. "30s" gives 10000. "abc", "0s" and "-1s" give the 2000
// fallback. "0.0004s" rounds down to 0 ms and also gives 2000, not 1000.
std::uint64_t poll_interval_ms(const std::optional<std::string>& poll_interval) {
    constexpr std::uint64_t fallback = 2000;
    if (!poll_interval)
        return fallback;
    std::string_view text = *poll_interval;
    while (!text.empty() && text.back() == 's')
        text.remove_suffix(1);
    const auto seconds = decimal_number(text);
    if (!seconds)
        return fallback;
    const double product = *seconds * 1000.0;
    std::uint64_t millis = 0;
    // NaN and non-positive products become 0, which leads to the fallback. The bound 2^64 keeps
    // the cast defined: "inf" gives the maximum, clamped to 10000.
    if (std::isnan(product) || product <= 0)
        millis = 0;
    else if (product >= 18446744073709551616.0)
        millis = std::numeric_limits<std::uint64_t>::max();
    else
        millis = static_cast<std::uint64_t>(product);
    if (millis == 0)
        return fallback;
    return std::clamp<std::uint64_t>(millis, 1000, 10000);
}

// A session without a pollingConfig takes the same 2000 ms fallback as a missing pollInterval.
std::uint64_t poll_interval_ms(const Session& session) {
    if (!session.pollingConfig)
        return poll_interval_ms(std::optional<std::string>{});
    return poll_interval_ms(session.pollingConfig->pollInterval);
}

} // namespace velmora
