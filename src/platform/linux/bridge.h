// The text side of the bridge between the page and the core: reading a message of the page and writing
// the scripts that answer it, send an event or hand over dropped files.
//
// page → core: window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({id, cmd, args}))
// core → page: window.__velmoraBridge.settle(id, ok, value), .emit(name, payload), .drop(paths), .drag(over)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "core/json.h"

namespace velmora {

// A message body above this size is refused without being parsed.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// A message nested deeper than this is refused without being parsed: copying or writing out a JSON
// value recurses once per level.
inline constexpr std::size_t kMaxMessageDepth = 256;

struct BridgeMessage {
    std::int64_t id = 0;
    std::string cmd;
    json args = json::object();
};

// Why a message was refused; `id` is set when the message named one (for a body that cannot be parsed:
// when it starts the way the page's bridge writes it), so the page's call can be answered with `text`.
struct BridgeRefusal {
    std::optional<std::int64_t> id;
    std::string text;
};

// Parses a message body strictly: a JSON object with an integer `id` (|id| < 2^53), a non-empty text
// `cmd` and `args`, an object (missing or null: an empty object). A duplicate key, a trailing character,
// a body above kMaxMessageBytes or one nested deeper than kMaxMessageDepth is refused.
tl::expected<BridgeMessage, BridgeRefusal> parse_bridge_message(std::string_view body);

// True when no array or object of the JSON text lies deeper than `max_depth` levels (brackets inside
// strings do not count). Reads the text only; it need not be valid JSON.
bool json_depth_within(std::string_view text, std::size_t max_depth);

// Rewrites a JSON text so that it holds only ASCII: every character above U+007F becomes a \uXXXX
// escape (a surrogate pair above U+FFFF), invalid UTF-8 becomes U+FFFD (core/utf8.h). Characters outside
// strings are ASCII in valid JSON, so the value is unchanged; U+2028 and U+2029 become safe in a script.
std::string ascii_json_text(std::string_view json_text);

// window.__velmoraBridge.settle(id, ok, value): value is the answer's JSON when ok (from 64 KiB on,
// as one string for JSON.parse), else its text as a JSON string.
std::string settle_script(std::int64_t id, const Answer& answer);

// window.__velmoraBridge.emit(name, payload): the payload's JSON, from 64 KiB on as one string for
// JSON.parse (a stopped check's issues).
std::string emit_script(std::string_view event, std::string_view payload_json);

// window.__velmoraBridge.drop(paths).
std::string drop_script(const std::vector<std::string>& paths);

// window.__velmoraBridge.drag(over): files are dragged over the window (true) or no longer (false).
std::string drag_state_script(bool over);

} // namespace velmora
