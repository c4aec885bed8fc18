#pragma once
// Many documents fix their key order, so the ordered form is used everywhere.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace molvane {

using Json = nlohmann::ordered_json;

// Parses text as JSON; the error is the parser's message.
Result<Json> parse_json(std::string_view text);

// Compact form, as written into logs and request bodies (UTF-8 kept as is, invalid bytes replaced).
std::string dump_compact(const Json& value);
// Indented form with two blanks, as the settings documents are written.
std::string dump_pretty(const Json& value);

// Small readers for documents of unknown shape.
std::string json_str(const Json& obj, std::string_view key, std::string_view fallback = "");
std::optional<std::string> json_opt_str(const Json& obj, std::string_view key);

}  // namespace molvane
