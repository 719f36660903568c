// JSON helpers over nlohmann-json: a strict decoder and compact/ordered output.
#pragma once

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

enum class Bom { refuse, allow };

// Every decoder below refuses arrays and objects nested deeper than this ("nesting deeper than 256
// levels"), the bridge's own limit for the page's messages; no document the program reads or
// receives comes near it. The decoders build the value in one pass over the text, in time and memory
// in proportion to its length, and never recurse.
inline constexpr std::size_t kJsonMaxDepth = 256;

// Parses one JSON value from the whole text (whitespace around it allowed). Refuses syntax errors,
// trailing characters, an empty text, a key that appears twice in one object and, with Bom::refuse,
// a leading UTF-8 byte-order mark. The error text is the JSON layer's own (English) words.
Result<json> parse_strict(std::string_view text, Bom bom = Bom::refuse);

// Parses leniently (a BOM is skipped, duplicate keys keep the last value); for peers' answers.
Result<json> parse_lenient(std::string_view text);

// A value read with parse_marking_repeats: each object that repeats a key, by the address of its
// members (which stays the same as long as the value is moved, never copied), with the keys it
// repeats. Move only.
struct MarkedJson {
    json value;
    std::map<const json::object_t*, std::set<std::string, std::less<>>> repeated;

    MarkedJson() = default;
    MarkedJson(MarkedJson&&) = default;
    MarkedJson& operator=(MarkedJson&&) = default;
    MarkedJson(const MarkedJson&) = delete;
    MarkedJson& operator=(const MarkedJson&) = delete;

    // Whether `object`, an object of `value`, repeats `key`.
    bool repeats(const json& object, std::string_view key) const;
};

// Parses like parse_lenient, except that a repeated key keeps its first value and is recorded, so a
// decoder refuses it only where the key matters to it; nesting deeper than `max_depth` (at most
// kJsonMaxDepth) is refused.
Result<MarkedJson> parse_marking_repeats(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// The events of one JSON value in the order of its text, for the readers that keep compact records
// of their own rather than a value. Each answers false to end the parse; the reader then knows why.
struct JsonEvents {
    virtual ~JsonEvents() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool value) = 0;
    virtual bool negative_integer(std::int64_t value) = 0;
    virtual bool unsigned_integer(std::uint64_t value) = 0;
    // A number with a fraction or an exponent, or an integer beyond 64 bits (a number beyond the
    // range of a double is refused, as parse_strict refuses it; one too small for it reads as zero).
    virtual bool number(double value) = 0;
    virtual bool string(std::string& value) = 0;
    virtual bool key(std::string& name) = 0;
    virtual bool start_object() = 0;
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;
};

// The text of a JSON value in pieces: writes up to `size` bytes into `buffer` and answers how many,
// 0 at the end; an error ends the parse with it.
using JsonPieces = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// Hands the events of the one JSON value the pieces hold to `events`, reading the text once, 64 KiB
// at a time, so that only what the reader keeps stays in memory. Strict as parse_strict (syntax,
// trailing characters, an empty text, a byte-order mark, nesting deeper than kJsonMaxDepth), except
// that a repeated key is left to the reader. The error is "syntax error at byte N: " followed by what
// was met there, "nesting deeper than 256 levels", the pieces' error, or "stopped by the reader" when
// an event answered false.
Result<void> parse_events(const JsonPieces& pieces, JsonEvents& events);

// Compact text; non-ASCII kept as UTF-8; invalid UTF-8 replaced rather than thrown.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);

// Compact text with every non-ASCII character escaped (\uXXXX), so that U+2028/U+2029 and quotes
// are safe inside a script literal.
std::string dump_ascii(const json& value);

// A JSON string literal for the text.
std::string json_string(std::string_view text);

// The same, added at the end of `out`.
void append_json_string(std::string& out, std::string_view text);

// A short English name for the kind of a JSON value ("a string", "null", "an array" ...).
std::string json_kind(const json& value);

// The value as the command decoders quote it in a type error ("string \"x\"", "integer `-1`",
// "boolean `true`", "sequence", "map" ...).
std::string json_value_text(const json& value);

// "invalid type: {the value's text}, expected {expected}".
Error json_type_error(const json& value, std::string_view expected);

// Typed reads of one JSON value, for every decoder of commands, requests and settings. Each answers
// the value when it is of the kind asked for, else a JsonMismatch that says what was found; the caller
// words the error (json_kind, json_value_text, json_type_error) in its own form.
struct JsonMismatch {
    const json* found = nullptr; // the value met; for a list, the item that is not of the kind
    bool item = false;           // `found` is an item of the list, not the list itself
    bool negative = false;       // an integer below zero where an unsigned one was asked for
};
template <class T> using JsonRead = tl::expected<T, JsonMismatch>;

JsonRead<std::string> json_as_text(const json& value);
JsonRead<bool> json_as_flag(const json& value);
// An unsigned or a non-negative signed integer; no floating-point number, even a whole one.
JsonRead<std::uint64_t> json_as_u64(const json& value);
// A list of strings.
JsonRead<std::vector<std::string>> json_as_texts(const json& value);

} // namespace velmora
