// JSON helpers over nlohmann-json: a strict decoder and compact/ordered output.
#pragma once

#include "core/result.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmora {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

enum class Bom { refuse, allow };

// Parses one JSON value from the whole text (whitespace around it allowed). Refuses syntax errors,
// trailing characters, an empty text, a key that appears twice in one object and, with Bom::refuse,
// a leading UTF-8 byte-order mark. The error text is the JSON layer's own (English) words.
Result<json> parse_strict(std::string_view text, Bom bom = Bom::refuse);

// Parses leniently (a BOM is skipped, duplicate keys keep the last value); for peers' answers.
Result<json> parse_lenient(std::string_view text);

// Compact text; non-ASCII kept as UTF-8; invalid UTF-8 replaced rather than thrown.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);

// Compact text with every non-ASCII character escaped (\uXXXX), so that U+2028/U+2029 and quotes
// are safe inside a script literal.
std::string dump_ascii(const json& value);

// A JSON string literal for the text.
std::string json_string(std::string_view text);

// A short English name for the kind of a JSON value ("a string", "null", "an array" ...).
std::string json_kind(const json& value);

// The value as the command decoders quote it in a type error ("string \"x\"", "integer `-1`",
// "boolean `true`", "sequence", "map" ...).
std::string json_value_text(const json& value);

// "invalid type: {the value's text}, expected {expected}".
Error json_type_error(const json& value, std::string_view expected);

} // namespace velmora
