#include "core/json.h"

#include "core/text.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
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

// The library's parser, under the decoders of a whole text, takes a NUL byte for the end of the text:
// a value it accepted has none inside (JSON allows no raw control character), so a NUL that follows it
// is a byte after the value. The events' reader words such a byte the same way.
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

// The reader of parse_events: one pass over the pieces, 64 KiB at a time, handing each value to the
// events as it ends. Strings are copied in runs between the bytes that need a look (a quote, a
// backslash, a control byte, a byte of a multi-byte character); open arrays and objects are kept on
// a stack, never by recursion. Every error names the byte where the text went wrong, counted from 1.
class EventReader {
    // How much of a long token an error quotes, leaving room for the words around it.
    static constexpr std::size_t kQuotedTokenBytes = kShownTextBytes / 2;

  public:
    EventReader(const JsonPieces& pieces, JsonEvents& events) : m_pieces(pieces), m_events(events) {}

    Result<void> read() {
        if (!refuse_bom() || !read_value())
            return outcome();
        const int c = skip_space();
        if (c == 0)
            return tl::unexpected(nul_after_value(at()));
        if (c >= 0) {
            syntax_error(at(), fmt::format("unexpected {} after the value", met(c)));
            return outcome();
        }
        if (m_piece_error)
            return outcome();
        return {};
    }

  private:
    enum class Next { value, value_or_end, key_or_end, key, colon, comma_or_end };

    // The offset of the next byte in the text.
    std::size_t at() const { return m_before + m_pos; }

    // Reads the next piece once the buffer is used up; false at the end of the text or on a failure.
    bool refill() {
        if (m_done)
            return false;
        m_before += m_end;
        m_pos = 0;
        m_end = 0;
        Result<std::size_t> got = m_pieces(m_buffer.data(), m_buffer.size());
        if (!got) {
            m_piece_error = std::move(got.error());
            m_done = true;
            return false;
        }
        m_end = std::min(*got, m_buffer.size());
        m_done = m_end == 0;
        return m_end > 0;
    }

    // The next byte without taking it, or -1 at the end of the text (or when a piece failed).
    int peek() {
        if (m_pos == m_end && !refill())
            return -1;
        return static_cast<unsigned char>(m_buffer[m_pos]);
    }

    // The first byte that is not white space, not taken.
    int skip_space() {
        while (true) {
            while (m_pos < m_end) {
                const char c = m_buffer[m_pos];
                if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                    return static_cast<unsigned char>(c);
                ++m_pos;
            }
            if (!refill())
                return -1;
        }
    }

    // A byte-order mark is refused before anything else is read (it cannot start a value anyway).
    bool refuse_bom() {
        while (m_end < 3 && !m_done) {
            Result<std::size_t> got = m_pieces(m_buffer.data() + m_end, m_buffer.size() - m_end);
            if (!got) {
                m_piece_error = std::move(got.error());
                m_done = true;
                return false;
            }
            m_done = *got == 0;
            m_end += std::min(*got, m_buffer.size() - m_end);
        }
        if (std::string_view(m_buffer.data(), m_end).starts_with("\xEF\xBB\xBF")) {
            m_error = "syntax error at byte 1: unexpected byte-order mark";
            return false;
        }
        return true;
    }

    // What was met, for an error: a printable character quoted, any other byte by its value.
    static std::string met(int c) {
        if (c < 0)
            return "end of the text";
        if (c > 0x20 && c < 0x7F)
            return fmt::format("`{}`", static_cast<char>(c));
        return fmt::format("byte 0x{:02X}", c);
    }

    bool syntax_error(std::size_t where, std::string_view what) {
        if (m_error.empty())
            m_error = fmt::format("syntax error at byte {}: {}", where + 1, what);
        return false;
    }

    bool relay(bool going) {
        m_stopped = !going;
        return going;
    }

    Result<void> outcome() {
        // A piece that failed ends the text early: its error says more than what was missing.
        if (m_piece_error)
            return tl::unexpected(*m_piece_error);
        if (m_stopped)
            return fail("stopped by the reader");
        return fail(cut_text(m_error, kShownTextBytes));
    }

    bool open(bool object) {
        if (m_open.size() == kJsonMaxDepth) {
            m_error = fmt::format("nesting deeper than {} levels", kJsonMaxDepth);
            return false;
        }
        m_open.push_back(object);
        return relay(object ? m_events.start_object() : m_events.start_array());
    }

    bool close() {
        const bool object = m_open.back();
        m_open.pop_back();
        return relay(object ? m_events.end_object() : m_events.end_array());
    }

    // The one value of the text, with the arrays and objects it holds.
    bool read_value() {
        Next next = Next::value;
        while (true) {
            const int c = skip_space();
            bool ended = false; // a value (or a level) just ended
            switch (next) {
            case Next::value_or_end:
            case Next::value:
                if (next == Next::value_or_end && c == ']') {
                    ++m_pos;
                    if (!close())
                        return false;
                    ended = true;
                } else if (c == '{' || c == '[') {
                    ++m_pos;
                    if (!open(c == '{'))
                        return false;
                    next = c == '{' ? Next::key_or_end : Next::value_or_end;
                } else {
                    if (!read_scalar(c))
                        return false;
                    ended = true;
                }
                break;
            case Next::key_or_end:
            case Next::key:
                if (next == Next::key_or_end && c == '}') {
                    ++m_pos;
                    if (!close())
                        return false;
                    ended = true;
                    break;
                }
                if (c != '"')
                    return syntax_error(at(), fmt::format("unexpected {}; expected {}", met(c),
                                                          next == Next::key ? "a key" : "a key or `}`"));
                ++m_pos;
                if (!read_string() || !relay(m_events.key(m_text)))
                    return false;
                next = Next::colon;
                break;
            case Next::colon:
                if (c != ':')
                    return syntax_error(at(), fmt::format("unexpected {}; expected `:`", met(c)));
                ++m_pos;
                next = Next::value;
                break;
            case Next::comma_or_end: {
                const bool object = m_open.back();
                if (c == ',') {
                    ++m_pos;
                    next = object ? Next::key : Next::value;
                } else if (c == (object ? '}' : ']')) {
                    ++m_pos;
                    if (!close())
                        return false;
                    ended = true;
                } else {
                    return syntax_error(
                        at(), fmt::format("unexpected {}; expected `,` or `{}`", met(c), object ? '}' : ']'));
                }
                break;
            }
            }
            if (ended) {
                if (m_open.empty())
                    return true;
                next = Next::comma_or_end;
            }
        }
    }

    // A string, a number or a literal, starting with `c`.
    bool read_scalar(int c) {
        if (c == '"') {
            ++m_pos;
            return read_string() && relay(m_events.string(m_text));
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return read_number();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return read_literal();
        return syntax_error(at(), fmt::format("unexpected {}; expected a value", met(c)));
    }

    // true, false or null: the run of letters and digits that starts here, quoted in part when it is
    // none of them.
    bool read_literal() {
        const std::size_t start = at();
        m_token.clear();
        for (int c = peek(); (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
             c = peek()) {
            if (m_token.size() <= kQuotedTokenBytes)
                m_token.push_back(static_cast<char>(c));
            ++m_pos;
        }
        if (m_token == "true" || m_token == "false")
            return relay(m_events.boolean(m_token == "true"));
        if (m_token == "null")
            return relay(m_events.null());
        return syntax_error(
            start, fmt::format("unexpected `{}`; expected a value", cut_text(m_token, kQuotedTokenBytes)));
    }

    bool number_error(int c, std::string_view after) {
        return syntax_error(at(), fmt::format("unexpected {} {} in the number `{}`", met(c), after,
                                              cut_text(m_token, kQuotedTokenBytes)));
    }

    // Takes the digits that follow into the token; answers how many.
    std::size_t take_digits() {
        std::size_t count = 0;
        for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
            m_token.push_back(static_cast<char>(c));
            ++m_pos;
            ++count;
        }
        return count;
    }

    // A number by the JSON grammar: an integer that fits in 64 bits as one, any other as a double; a
    // number beyond the range of a double is refused.
    bool read_number() {
        const std::size_t start = at();
        m_token.clear();
        const bool negative = peek() == '-';
        if (negative) {
            m_token.push_back('-');
            ++m_pos;
        }
        // The integer part: one zero, or digits that start with another.
        std::size_t int_digits = 0;
        if (peek() == '0') {
            m_token.push_back('0');
            ++m_pos;
            if (const int c = peek(); c >= '0' && c <= '9')
                return number_error(c, "after a leading zero");
        } else {
            int_digits = take_digits();
            if (int_digits == 0)
                return number_error(peek(), "where a digit belongs");
        }
        bool whole = true;
        std::size_t fraction_zeros = 0; // zeros that start the fraction
        bool nonzero = int_digits > 0;
        if (peek() == '.') {
            whole = false;
            m_token.push_back('.');
            ++m_pos;
            const std::size_t fraction_start = m_token.size();
            if (take_digits() == 0)
                return number_error(peek(), "where a digit belongs");
            const std::size_t first = m_token.find_first_not_of('0', fraction_start);
            nonzero = nonzero || first != std::string::npos;
            fraction_zeros = (first == std::string::npos ? m_token.size() : first) - fraction_start;
        }
        std::int64_t exponent = 0;
        if (const int e = peek(); e == 'e' || e == 'E') {
            whole = false;
            m_token.push_back(static_cast<char>(e));
            ++m_pos;
            bool exponent_negative = false;
            if (const int sign = peek(); sign == '+' || sign == '-') {
                exponent_negative = sign == '-';
                m_token.push_back(static_cast<char>(sign));
                ++m_pos;
            }
            const std::size_t exponent_start = m_token.size();
            if (take_digits() == 0)
                return number_error(peek(), "where a digit belongs");
            // Far past any double's range either way, and small enough never to overflow below.
            constexpr std::int64_t kFar = std::int64_t{1} << 40;
            for (std::size_t i = exponent_start; i < m_token.size() && exponent < kFar; ++i)
                exponent = exponent * 10 + (m_token[i] - '0');
            if (exponent_negative)
                exponent = -exponent;
        }
        if (whole) {
            const char* digits = m_token.data() + (negative ? 1 : 0);
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(digits, m_token.data() + m_token.size(), value);
            if (error == std::errc()) {
                constexpr std::uint64_t kLeast = std::uint64_t{1} << 63; // the magnitude of INT64_MIN
                if (!negative || value == 0)
                    return relay(m_events.unsigned_integer(value));
                if (value < kLeast)
                    return relay(m_events.negative_integer(-static_cast<std::int64_t>(value)));
                if (value == kLeast)
                    return relay(m_events.negative_integer(std::numeric_limits<std::int64_t>::min()));
            }
        }
        double value = 0;
        const auto [end, error] = std::from_chars(m_token.data(), m_token.data() + m_token.size(), value);
        if (error == std::errc::result_out_of_range) {
            // The number is 0.d… × 10^magnitude with a first digit d that is not zero: from 1 up it
            // is too large for a double, below 1 too small, and then it is zero.
            const auto magnitude = static_cast<std::int64_t>(int_digits > 0 ? int_digits : 0) -
                                   static_cast<std::int64_t>(int_digits > 0 ? 0 : fraction_zeros) + exponent;
            if (nonzero && magnitude > 0)
                return syntax_error(start, fmt::format("number `{}` beyond the range of a double",
                                                       cut_text(m_token, kQuotedTokenBytes)));
            value = negative ? -0.0 : 0.0;
        } else if (error != std::errc()) {
            return syntax_error(start,
                                fmt::format("unreadable number `{}`", cut_text(m_token, kQuotedTokenBytes)));
        }
        return relay(m_events.number(value));
    }

    // The string whose opening quote was taken, into m_text.
    bool read_string() {
        m_text.clear();
        while (true) {
            if (m_pos == m_end && !refill())
                return syntax_error(at(), "unexpected end of the text in a string");
            const char* from = m_buffer.data() + m_pos;
            const char* stop = find_special(from, m_buffer.data() + m_end);
            m_text.append(from, stop);
            m_pos = static_cast<std::size_t>(stop - m_buffer.data());
            if (m_pos == m_end)
                continue;
            const auto c = static_cast<unsigned char>(*stop);
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c == '\\') {
                if (!read_escape())
                    return false;
            } else if (c < 0x20) {
                return syntax_error(at(), fmt::format("control character U+{:04X} in a string, where it "
                                                      "must be escaped",
                                                      static_cast<unsigned>(c)));
            } else if (!read_character(c)) {
                return false;
            }
        }
    }

    // The first byte at or after `from` that a string cannot copy as it stands: a quote, a backslash,
    // a control byte or a byte of a multi-byte character; `end` when there is none.
    static const char* find_special(const char* from, const char* end) {
        if constexpr (std::endian::native == std::endian::little) {
            // Eight bytes at a time: the top bit of a byte of `hit` is set where the byte is one
            // sought, or above such a byte (a borrow), so the lowest one set marks the first.
            constexpr std::uint64_t ones = 0x0101010101010101;
            constexpr std::uint64_t tops = 0x8080808080808080;
            while (end - from >= 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, from, sizeof word);
                const std::uint64_t hit = (((word ^ (ones * '"')) - ones) | ((word ^ (ones * '\\')) - ones) |
                                           (word - ones * 0x20) | word) &
                                          tops;
                if (hit != 0)
                    return from + std::countr_zero(hit) / 8;
                from += 8;
            }
        }
        while (from < end) {
            const auto c = static_cast<unsigned char>(*from);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                return from;
            ++from;
        }
        return end;
    }

    // One character of two to four bytes, whose first byte `lead` is next, checked as RFC 3629 has
    // it: no overlong form, no surrogate, nothing above U+10FFFF.
    bool read_character(unsigned char lead) {
        std::size_t length = 0;
        unsigned char low = 0x80; // the range of the second byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return syntax_error(at(), fmt::format("invalid UTF-8 byte 0x{:02X} in a string", lead));
        }
        char bytes[4] = {static_cast<char>(lead)};
        ++m_pos;
        for (std::size_t i = 1; i < length; ++i) {
            const int c = peek();
            if (c < low || c > high)
                return syntax_error(at(), c < 0 ? std::string("unexpected end of the text in a string")
                                                : fmt::format("invalid UTF-8 byte 0x{:02X} in a string", c));
            bytes[i] = static_cast<char>(c);
            ++m_pos;
            low = 0x80;
            high = 0xBF;
        }
        m_text.append(bytes, length);
        return true;
    }

    // Four hexadecimal digits after `\u`, into `unit`.
    bool read_hex(std::size_t escape_at, std::uint32_t& unit) {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = peek();
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return syntax_error(escape_at, fmt::format("unexpected {} in a `\\u` escape, where a "
                                                           "hexadecimal digit belongs",
                                                           met(c)));
            unit = unit * 16 + digit;
            ++m_pos;
        }
        return true;
    }

    // An escape whose backslash is next.
    bool read_escape() {
        const std::size_t escape_at = at();
        ++m_pos;
        const int c = peek();
        char plain = 0;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            plain = static_cast<char>(c);
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            break;
        case -1:
            return syntax_error(at(), "unexpected end of the text in a string");
        default:
            return syntax_error(escape_at,
                                fmt::format("invalid escape `\\` followed by {} in a string", met(c)));
        }
        ++m_pos;
        if (c != 'u') {
            m_text.push_back(plain);
            return true;
        }
        std::uint32_t unit = 0;
        if (!read_hex(escape_at, unit))
            return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return syntax_error(escape_at, fmt::format("lone surrogate `\\u{:04X}` in a string", unit));
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate stands only before a low one, escaped too.
            const std::size_t low_at = at();
            std::uint32_t low = 0;
            if (peek() != '\\')
                return syntax_error(escape_at, fmt::format("lone surrogate `\\u{:04X}` in a string", unit));
            ++m_pos;
            if (peek() != 'u')
                return syntax_error(escape_at, fmt::format("lone surrogate `\\u{:04X}` in a string", unit));
            ++m_pos;
            if (!read_hex(low_at, low))
                return false;
            if (low < 0xDC00 || low > 0xDFFF)
                return syntax_error(escape_at, fmt::format("lone surrogate `\\u{:04X}` in a string", unit));
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(m_text, unit);
        return true;
    }

    const JsonPieces& m_pieces;
    JsonEvents& m_events;
    std::vector<char> m_buffer = std::vector<char>(std::size_t{64} << 10);
    std::size_t m_before = 0; // bytes of the text before the buffer's first
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_done = false;
    std::optional<Error> m_piece_error;
    bool m_stopped = false;
    std::string m_error;
    std::vector<bool> m_open; // the open levels, true for an object
    std::string m_text;       // the string being read
    std::string m_token;      // the number or literal being read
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
    return EventReader(pieces, events).read();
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
