#include "core/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

namespace {

bool has_bom(std::string_view text) {
    return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
}

enum class Repeats { refuse, keep_last, keep_first_and_mark };

// Builds the value from the parser's events with a stack of the open arrays and objects, so memory
// follows the text's length and the depth is checked before a level is opened. A value dropped (after
// a repeated key kept first) is read through without being built.
class Builder {
  public:
    Builder(Repeats repeats, std::size_t max_depth,
            std::map<const json::object_t*, std::set<std::string, std::less<>>>* marks)
        : m_repeats(repeats), m_max_depth(std::min(max_depth, kJsonMaxDepth)), m_marks(marks) {}

    json root;
    std::string error;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool value) { return put(json(value)); }
    bool number_integer(json::number_integer_t value) { return put(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
    bool string(json::string_t& value) { return put(json(std::move(value))); }
    bool binary(json::binary_t& value) { return put(json(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        if (m_skipped > 0)
            return true;
        auto& members = m_open.back()->get_ref<json::object_t&>();
        auto [at, added] = members.try_emplace(name);
        if (!added) {
            switch (m_repeats) {
            case Repeats::refuse:
                error = "duplicate key `" + name + "`";
                return false;
            case Repeats::keep_last:
                break;
            case Repeats::keep_first_and_mark:
                (*m_marks)[&members].insert(name);
                m_drop_next = true;
                return true;
            }
        }
        m_slot = &at->second;
        return true;
    }

    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error = e.what();
        return false;
    }

  private:
    // Where a new value goes: the root, the end of the open array, or the member of the last key.
    json* place(json&& value) {
        if (m_open.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *m_open.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }

    bool put(json&& value) {
        if (m_skipped > 0)
            return true;
        if (m_drop_next) {
            m_drop_next = false;
            return true;
        }
        place(std::move(value));
        return true;
    }

    bool open(json&& container) {
        if (++m_depth > m_max_depth) {
            error = "nesting deeper than " + std::to_string(m_max_depth) + " levels";
            return false;
        }
        if (m_skipped > 0 || m_drop_next) {
            m_drop_next = false;
            ++m_skipped;
            return true;
        }
        m_open.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        --m_depth;
        if (m_skipped > 0)
            --m_skipped;
        else
            m_open.pop_back();
        return true;
    }

    Repeats m_repeats;
    std::size_t m_max_depth;
    std::map<const json::object_t*, std::set<std::string, std::less<>>>* m_marks;
    std::vector<json*> m_open;
    json* m_slot = nullptr;
    std::size_t m_depth = 0;
    std::size_t m_skipped = 0; // open levels of a dropped value
    bool m_drop_next = false;
};

Result<json> build(std::string_view text, Repeats repeats, std::size_t max_depth = kJsonMaxDepth,
                   std::map<const json::object_t*, std::set<std::string, std::less<>>>* marks = nullptr) {
    Builder builder(repeats, max_depth, marks);
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false))
        return fail(builder.error);
    return std::move(builder.root);
}

// The text of a JsonSource as the parser's input: one byte at a time out of the piece in hand, the
// next piece read when it is used up. Every copy of the iterator walks the same cursor; an iterator
// equals the end once no byte is left (or the source failed).
struct SourceCursor {
    static constexpr std::size_t kPiece = std::size_t{256} << 10;

    const JsonSource* source = nullptr;
    std::vector<char> buffer = std::vector<char>(kPiece);
    std::size_t at = 0;
    std::size_t end = 0;
    bool finished = false;
    std::optional<std::string> read_error;

    // Reads until `want` bytes are in hand from the start of the text, or the text ends (for a look
    // at its first bytes, whatever the size of the source's pieces).
    void fill_start(std::size_t want) {
        while (end < want && !finished) {
            auto got = (*source)(buffer.data() + end, buffer.size() - end);
            if (!got)
                read_error = got.error().message;
            if (!got || *got == 0)
                finished = true;
            else
                end += *got;
        }
    }

    bool exhausted() {
        if (at < end)
            return false;
        if (finished)
            return true;
        auto got = (*source)(buffer.data(), buffer.size());
        at = 0;
        end = got ? *got : 0;
        if (!got)
            read_error = got.error().message;
        finished = end == 0;
        return finished;
    }
};

class SourceIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    SourceIterator() = default;
    explicit SourceIterator(SourceCursor* cursor) : m_cursor(cursor) {}

    const char& operator*() const { return m_cursor->buffer[m_cursor->at]; }
    SourceIterator& operator++() {
        ++m_cursor->at;
        return *this;
    }
    SourceIterator operator++(int) {
        SourceIterator before = *this;
        ++m_cursor->at;
        return before;
    }
    friend bool operator==(const SourceIterator& a, const SourceIterator& b) {
        return a.at_end() == b.at_end();
    }
    friend bool operator!=(const SourceIterator& a, const SourceIterator& b) { return !(a == b); }

  private:
    bool at_end() const { return m_cursor == nullptr || m_cursor->exhausted(); }
    SourceCursor* m_cursor = nullptr;
};

// Hands the events on, refusing nesting deeper than kJsonMaxDepth before a level is opened, and keeps
// the JSON layer's words for a syntax error.
class DepthGuard {
  public:
    explicit DepthGuard(JsonEvents& inner) : m_inner(inner) {}

    std::string error;

    bool null() { return m_inner.null(); }
    bool boolean(bool value) { return m_inner.boolean(value); }
    bool number_integer(json::number_integer_t value) { return m_inner.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return m_inner.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return m_inner.number_float(value, text);
    }
    bool string(json::string_t& value) { return m_inner.string(value); }
    bool binary(json::binary_t& value) { return m_inner.binary(value); }
    bool key(json::string_t& name) { return m_inner.key(name); }
    bool start_object(std::size_t count) { return open() && m_inner.start_object(count); }
    bool start_array(std::size_t count) { return open() && m_inner.start_array(count); }
    bool end_object() {
        --m_depth;
        return m_inner.end_object();
    }
    bool end_array() {
        --m_depth;
        return m_inner.end_array();
    }
    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error = e.what();
        return false;
    }

  private:
    bool open() {
        if (++m_depth <= kJsonMaxDepth)
            return true;
        error = "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
        return false;
    }
    JsonEvents& m_inner;
    std::size_t m_depth = 0;
};

} // namespace

Result<void> parse_json_events(const JsonSource& source, JsonEvents& events) {
    SourceCursor cursor;
    cursor.source = &source;
    // The first bytes are in hand before the parser starts: a byte-order mark is refused as
    // parse_strict refuses it.
    cursor.fill_start(3);
    if (cursor.read_error)
        return fail(*cursor.read_error);
    if (has_bom(std::string_view(cursor.buffer.data(), cursor.end)))
        return fail("syntax error at byte 1: unexpected byte-order mark");
    DepthGuard guard(events);
    const bool parsed = json::sax_parse(SourceIterator(&cursor), SourceIterator(), &guard,
                                        json::input_format_t::json, true, false);
    if (cursor.read_error)
        return fail(*cursor.read_error);
    if (parsed)
        return {};
    return fail(!guard.error.empty() ? guard.error : std::string("stopped by the decoder"));
}

Result<json> parse_strict(std::string_view text, Bom bom) {
    if (bom == Bom::refuse && has_bom(text))
        return fail("syntax error at byte 1: unexpected byte-order mark");
    return build(text, Repeats::refuse);
}

Result<json> parse_lenient(std::string_view text) {
    return build(text, Repeats::keep_last);
}

bool MarkedJson::repeats(const json& object, std::string_view key) const {
    const auto* members = object.get_ptr<const json::object_t*>();
    if (members == nullptr)
        return false;
    const auto found = repeated.find(members);
    return found != repeated.end() && found->second.contains(key);
}

Result<MarkedJson> parse_marking_repeats(std::string_view text, std::size_t max_depth) {
    MarkedJson out;
    ASSIGN_OR_RETURN(out.value, build(text, Repeats::keep_first_and_mark, max_depth, &out.repeated));
    return out;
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
