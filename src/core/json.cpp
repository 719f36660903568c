#include "core/json.h"

#include <fmt/format.h>

#include <exception>
#include <set>
#include <vector>

namespace velmora {

namespace {

struct DuplicateKey : std::exception {
    std::string key;
    explicit DuplicateKey(std::string k) : key(std::move(k)) {}
};

bool has_bom(std::string_view text) {
    return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
}

} // namespace

Result<json> parse_strict(std::string_view text, Bom bom) {
    if (bom == Bom::refuse && has_bom(text))
        return fail("syntax error at byte 1: unexpected byte-order mark");
    std::vector<std::set<std::string>> keys;
    auto callback = [&keys](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            keys.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!keys.empty())
                keys.pop_back();
            break;
        case json::parse_event_t::key: {
            auto name = parsed.get<std::string>();
            if (!keys.empty() && !keys.back().insert(name).second)
                throw DuplicateKey(name);
            break;
        }
        default:
            break;
        }
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const DuplicateKey& e) {
        return fail("duplicate key `" + e.key + "`");
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

Result<json> parse_lenient(std::string_view text) {
    try {
        return json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

std::string dump_compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump_compact(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string dump_ascii(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
    // Printable ASCII other than quote and backslash stands as it is: most texts (paths, keys) need
    // no JSON value built for them.
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            out += dump_compact(json(std::string(text)));
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

std::string json_kind(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::number_integer:
        return value.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case json::value_t::number_unsigned:
        return "an integer";
    case json::value_t::number_float:
        return "a floating-point number";
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "an array";
    case json::value_t::object:
        return "an object";
    default:
        return "a value";
    }
}

std::string json_value_text(const json& v) {
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
        return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
        return fmt::format("string {}", json_string(v.get<std::string>()));
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

Error json_type_error(const json& v, std::string_view expected) {
    return Error{fmt::format("invalid type: {}, expected {}", json_value_text(v), expected)};
}

JsonRead<std::string> json_as_text(const json& v) {
    if (!v.is_string())
        return tl::unexpected(JsonMismatch{&v});
    return v.get<std::string>();
}

JsonRead<bool> json_as_flag(const json& v) {
    if (!v.is_boolean())
        return tl::unexpected(JsonMismatch{&v});
    return v.get<bool>();
}

JsonRead<std::uint64_t> json_as_u64(const json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto value = v.get<std::int64_t>();
        if (value >= 0)
            return static_cast<std::uint64_t>(value);
        return tl::unexpected(JsonMismatch{&v, false, true});
    }
    return tl::unexpected(JsonMismatch{&v});
}

JsonRead<std::vector<std::string>> json_as_texts(const json& v) {
    if (!v.is_array())
        return tl::unexpected(JsonMismatch{&v});
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json& item : v) {
        if (!item.is_string())
            return tl::unexpected(JsonMismatch{&item, true});
        out.push_back(item.get<std::string>());
    }
    return out;
}

} // namespace velmora
