/*
 * Reads the page's JSON messages and writes the JavaScript calls that answer them.
 * parse_bridge_message checks size and nesting before parsing, then reads id, cmd and args. It
 * tries to recover an id for every refusal so the page's pending call can still be settled. In the
 * other direction, settle_script, emit_script and drop_script wrap JSON in a
 * window.__velmoraBridge call. They pass it through ascii_json_text so the script is pure ASCII,
 * and from 64 KiB on hand it over as a string for JSON.parse.
 */
#include "platform/linux/bridge.h"

#include <cmath>

#include "core/utf8.h"

namespace velmora {

namespace {

// 2^53 - 1 is the largest integer a JavaScript number holds exactly.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

// For a body that cannot be parsed: the id, when the body starts the way the page's bridge writes it.
std::optional<std::int64_t> leading_id(std::string_view body) {
    // Matches only the exact prefix that JSON.stringify writes, with no whitespace. Example:
    // {"id":42,"cmd"... gives 42, but {"id":42} gives nothing, since a ',' must follow the digits.
    const std::string_view head = R"({"id":)";
    if (body.substr(0, head.size()) != head)
        return std::nullopt;
    std::size_t i = head.size();
    bool negative = false;
    if (i < body.size() && body[i] == '-') {
        negative = true;
        ++i;
    }
    std::int64_t value = 0;
    std::size_t digits = 0;
    // Reading at most 16 digits keeps value below 10^16, so it cannot overflow before the
    // kMaxSafeInteger check. A 17th digit sits where the ',' must be, so the id is refused.
    while (i < body.size() && body[i] >= '0' && body[i] <= '9' && digits < 16) {
        value = value * 10 + (body[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || i >= body.size() || body[i] != ',' || value > kMaxSafeInteger)
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::int64_t> read_id(const json& value) {
    // The parser may store a number as signed, unsigned or floating. Each form is accepted when it
    // is an integer in the safe range: 3.0 gives 3, while 3.5 and 1e300 are refused.
    if (value.is_number_integer()) {
        const auto id = value.get<std::int64_t>();
        if (id >= -kMaxSafeInteger && id <= kMaxSafeInteger)
            return id;
        return std::nullopt;
    }
    if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        if (id <= static_cast<std::uint64_t>(kMaxSafeInteger))
            return static_cast<std::int64_t>(id);
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double id = value.get<double>();
        if (std::isfinite(id) && std::trunc(id) == id &&
            std::fabs(id) <= static_cast<double>(kMaxSafeInteger))
            return static_cast<std::int64_t>(id);
    }
    return std::nullopt;
}

void append_escape(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    out.push_back(kHex[(unit >> 12) & 15]);
    out.push_back(kHex[(unit >> 8) & 15]);
    out.push_back(kHex[(unit >> 4) & 15]);
    out.push_back(kHex[unit & 15]);
}

} // namespace

tl::expected<BridgeMessage, BridgeRefusal> parse_bridge_message(std::string_view body) {
    // Checks run in the order size, depth, syntax, so an oversized or deeply nested body never
    // reaches the parser. Refusals here can only carry an id found by leading_id.
    if (body.size() > kMaxMessageBytes)
        return tl::unexpected(BridgeRefusal{leading_id(body), "message too large"});
    if (!json_depth_within(body, kMaxMessageDepth))
        return tl::unexpected(BridgeRefusal{leading_id(body), "message nested too deeply"});
    auto parsed = parse_strict(body);
    if (!parsed)
        return tl::unexpected(
            BridgeRefusal{leading_id(body), "malformed message: " + parsed.error().message});
    const json& value = *parsed;
    // Refusals made before a valid id is read carry none; later ones carry the parsed id.
    if (!value.is_object())
        return tl::unexpected(BridgeRefusal{std::nullopt, "malformed message: not an object"});
    const auto id_it = value.find("id");
    if (id_it == value.end())
        return tl::unexpected(BridgeRefusal{std::nullopt, "malformed message: missing id"});
    const auto id = read_id(*id_it);
    if (!id)
        return tl::unexpected(BridgeRefusal{std::nullopt, "malformed message: id must be an integer"});
    BridgeMessage message;
    message.id = *id;
    const auto cmd_it = value.find("cmd");
    if (cmd_it == value.end() || !cmd_it->is_string() || cmd_it->get_ref<const std::string&>().empty())
        return tl::unexpected(BridgeRefusal{id, "malformed message: cmd must be a non-empty string"});
    message.cmd = cmd_it->get<std::string>();
    const auto args_it = value.find("args");
    // Missing or null args leave the default empty object.
    if (args_it != value.end() && !args_it->is_null()) {
        if (!args_it->is_object())
            return tl::unexpected(BridgeRefusal{id, "malformed message: args must be an object"});
        message.args = *args_it;
    }
    return message;
}

bool json_depth_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash skips the next character, so \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

namespace {
constexpr std::size_t kLiteralAnswerLimit = 64 * 1024;
} // namespace

std::string ascii_json_text(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    for (std::size_t i = 0; i < json_text.size();) {
        const auto c = static_cast<unsigned char>(json_text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Decodes a non-ASCII byte as one UTF-8 sequence; the loop advances by the decoded length.
        const Utf8Char read = next_utf8_char(json_text, i);
        const char32_t cp = read.cp;
        i += read.length;
        // Above U+FFFF a surrogate pair is written. Example: U+1F600 gives v = 0xF600, high 0xD800
        // + 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_escape(out, 0xD800 + (v >> 10));
            append_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_escape(out, cp);
        }
    }
    return out;
}

namespace {

// A JSON value as the script hands it to the page: a small one as it is, a large one (the gallery's
// list, a check's issues) as one string for JSON.parse, since the script parser takes seconds over
// megabytes of object literal and JSON.parse a fraction of that.
std::string script_value(std::string_view json_text) {
    // Under kLiteralAnswerLimit bytes the JSON is inlined as a literal; from there on json_string
    // first wraps it as a JSON string.
    if (json_text.size() < kLiteralAnswerLimit)
        return ascii_json_text(json_text);
    return "JSON.parse(" + ascii_json_text(json_string(json_text)) + ")";
}

} // namespace

std::string settle_script(std::int64_t id, const Answer& answer) {
    std::string value;
    // A failed answer's text is a message, sent as a JSON string; an ok answer with empty text
    // becomes null. Example: id 7, ok, text "[1]" gives window.__velmoraBridge.settle(7,true,[1]);
    if (!answer.ok)
        value = ascii_json_text(json_string(answer.text));
    else if (answer.text.empty())
        value = "null";
    else
        value = script_value(answer.text);
    return "window.__velmoraBridge.settle(" + std::to_string(id) + "," + (answer.ok ? "true" : "false") +
           "," + value + ");";
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
    // The event name is quoted as a JSON string; the payload follows the same size rule as
    // answers.
    return "window.__velmoraBridge.emit(" + ascii_json_text(json_string(event)) + "," +
           script_value(payload_json) + ");";
}

std::string drop_script(const std::vector<std::string>& paths) {
    // Building a JSON array lets the JSON writer quote and escape each path.
    json list = json::array();
    for (const std::string& path : paths)
        list.push_back(path);
    return "window.__velmoraBridge.drop(" + ascii_json_text(dump_compact(list)) + ");";
}

std::string drag_state_script(bool over) {
    return over ? "window.__velmoraBridge.drag(true);" : "window.__velmoraBridge.drag(false);";
}

} // namespace velmora
