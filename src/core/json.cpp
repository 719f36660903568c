#include "core/json.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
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
                error = "duplicate key `" + cut_text(name, kShownNameBytes) + "`";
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

// The parser takes a NUL byte for the end of the text: a value it accepted has none inside (JSON
// allows no raw control character), so a NUL that follows it is a byte after the value.
Error nul_after_value(std::size_t at) {
    return Error{fmt::format("syntax error at byte {}: unexpected NUL byte after the value", at + 1)};
}

Result<json> build(std::string_view text, Repeats repeats, std::size_t max_depth = kJsonMaxDepth,
                   std::map<const json::object_t*, std::set<std::string, std::less<>>>* marks = nullptr) {
    Builder builder(repeats, max_depth, marks);
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false))
        return fail(cut_text(builder.error, kShownTextBytes));
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        return tl::unexpected(nul_after_value(nul));
    return std::move(builder.root);
}

// The pieces as the parser's input: a character iterator over a buffer refilled as it runs out. The
// end is reached when the pieces end or fail (the failure is kept for the answer).
class PieceSource {
  public:
    explicit PieceSource(const JsonPieces& pieces) : m_pieces(pieces) {}

    // Whether a character is there, refilling the buffer when it ran out.
    bool ready() {
        if (m_at < m_end)
            return true;
        if (m_done)
            return false;
        Result<std::size_t> got = m_pieces(m_buffer.data(), m_buffer.size());
        if (!got) {
            error = std::move(got.error());
            m_done = true;
            return false;
        }
        m_at = 0;
        m_end = *got;
        m_done = *got == 0;
        return m_at < m_end;
    }
    char current() const { return m_buffer[m_at]; }
    void advance() {
        if (m_buffer[m_at] == '\0' && !nul_at)
            nul_at = m_taken;
        ++m_at;
        ++m_taken;
    }
    // The next `n` characters when they are there, without taking them (for the byte-order mark,
    // read before anything else).
    std::string_view peek(std::size_t n) {
        while (m_end - m_at < n && !m_done && m_at == 0 && m_end < m_buffer.size()) {
            Result<std::size_t> got = m_pieces(m_buffer.data() + m_end, m_buffer.size() - m_end);
            if (!got) {
                error = std::move(got.error());
                m_done = true;
                break;
            }
            m_end += *got;
            m_done = *got == 0;
        }
        return {m_buffer.data() + m_at, std::min(n, m_end - m_at)};
    }

    std::optional<Error> error;
    // Where the first NUL byte that the parser took stands in the text.
    std::optional<std::size_t> nul_at;

  private:
    const JsonPieces& m_pieces;
    std::size_t m_taken = 0;
    std::vector<char> m_buffer = std::vector<char>(std::size_t{64} << 10);
    std::size_t m_at = 0;
    std::size_t m_end = 0;
    bool m_done = false;
};

struct PieceIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    PieceSource* source = nullptr; // null: the end

    char operator*() const { return source->current(); }
    PieceIterator& operator++() {
        source->advance();
        return *this;
    }
    PieceIterator operator++(int) {
        PieceIterator before = *this;
        source->advance();
        return before;
    }
    bool at_end() const { return source == nullptr || !source->ready(); }
    friend bool operator==(const PieceIterator& a, const PieceIterator& b) {
        return a.at_end() == b.at_end();
    }
    friend bool operator!=(const PieceIterator& a, const PieceIterator& b) { return !(a == b); }
};

// The parser's events handed on to the reader's, with the depth checked before a level opens.
class EventRelay {
  public:
    explicit EventRelay(JsonEvents& events) : m_events(events) {}

    std::string error;

    bool null() { return relay(m_events.null()); }
    bool boolean(bool value) { return relay(m_events.boolean(value)); }
    bool number_integer(json::number_integer_t value) {
        return relay(value < 0 ? m_events.negative_integer(value)
                               : m_events.unsigned_integer(static_cast<std::uint64_t>(value)));
    }
    bool number_unsigned(json::number_unsigned_t value) { return relay(m_events.unsigned_integer(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) {
        return relay(m_events.number(value));
    }
    bool string(json::string_t& value) { return relay(m_events.string(value)); }
    bool binary(json::binary_t&) {
        error = "unexpected binary value";
        return false;
    }
    bool key(json::string_t& name) { return relay(m_events.key(name)); }
    bool start_object(std::size_t) { return open() && relay(m_events.start_object()); }
    bool end_object() {
        --m_depth;
        return relay(m_events.end_object());
    }
    bool start_array(std::size_t) { return open() && relay(m_events.start_array()); }
    bool end_array() {
        --m_depth;
        return relay(m_events.end_array());
    }
    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error = e.what();
        return false;
    }

  private:
    bool relay(bool going) {
        if (!going)
            error = "stopped by the reader";
        return going;
    }
    bool open() {
        if (++m_depth > kJsonMaxDepth) {
            error = "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
            return false;
        }
        return true;
    }

    JsonEvents& m_events;
    std::size_t m_depth = 0;
};

} // namespace

Result<json> parse_strict(std::string_view text, Bom bom) {
    if (bom == Bom::refuse && has_bom(text))
        return fail("syntax error at byte 1: unexpected byte-order mark");
    return build(text, Repeats::refuse);
}

Result<json> parse_lenient(std::string_view text) {
    return build(text, Repeats::keep_last);
}

Result<void> parse_events(const JsonPieces& pieces, JsonEvents& events) {
    PieceSource source(pieces);
    if (has_bom(source.peek(3)))
        return fail("syntax error at byte 1: unexpected byte-order mark");
    EventRelay relay(events);
    const bool parsed = json::sax_parse(PieceIterator{&source}, PieceIterator{}, &relay,
                                        json::input_format_t::json, true, false);
    // A piece that failed ends the text early: its error says more than the parser's.
    if (source.error)
        return tl::unexpected(*source.error);
    if (!parsed)
        return fail(cut_text(relay.error, kShownTextBytes));
    if (source.nul_at)
        return tl::unexpected(nul_after_value(*source.nul_at));
    return {};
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
        // A text given from outside may be of any length: the error shows its beginning.
        return fmt::format("string {}",
                           json_string(cut_text(v.get_ref<const std::string&>(), kShownTextBytes)));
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
