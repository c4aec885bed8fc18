#pragma once
// Many documents fix their key order, so the ordered form is used everywhere.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace molvane {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects taken from outside: printing, copying and comparing a value
// recurse once per level, so a much deeper one would overflow the stack.
inline constexpr std::size_t max_json_depth = 512;

// Parses text as JSON; the error is the parser's message. Text nested deeper than max_json_depth is
// refused before it is parsed.
Result<Json> parse_json(std::string_view text);
// Whether the arrays and objects of text nest at most max_depth deep (brackets inside strings don't
// count); the error says so when they nest deeper. Malformed text is left to the parser.
Result<void> check_json_depth(std::string_view text, std::size_t max_depth = max_json_depth);

// Compact form, as written into logs and request bodies (UTF-8 kept as is, invalid bytes replaced).
std::string dump_compact(const Json& value);
// Appends the text as a JSON string, byte for byte as dump_compact writes one.
void append_json_string(std::string& out, std::string_view text);
// Indented form with two blanks, as the settings documents are written.
std::string dump_pretty(const Json& value);

// Small readers for documents of unknown shape.
std::string json_str(const Json& obj, std::string_view key, std::string_view fallback = "");
std::optional<std::string> json_opt_str(const Json& obj, std::string_view key);

}  // namespace molvane
