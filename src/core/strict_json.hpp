#pragma once
// A strict JSON reader for documents people edit by hand: it keeps every object member in order (a
// repeated key included, with its position), tells integers from numbers written with a fraction or
// exponent (12 vs 12.0 and 1e1), refuses trailing commas and text after the value, and gives line
// and column with every error.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace molvane {

// 1-based line and column (in characters); line 0 means "no position" (a value not read from text).
struct JsonPos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  bool operator==(const JsonPos&) const = default;
};

struct StrictMember;

struct StrictNode {
  enum class Kind { null, boolean, number, string, array, object };
  // How a number was written: a whole number without sign, a negative whole number, or anything with
  // a fraction or exponent (also a whole number too large for 64 bits).
  enum class Number { unsigned_int, negative_int, floating };

  Kind kind = Kind::null;
  JsonPos pos;  // where the value starts
  bool boolean = false;
  Number number = Number::unsigned_int;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  std::string number_text;  // the number as written (or as printed, for a converted value)
  std::string string;
  std::vector<StrictNode> items;
  std::vector<StrictMember> members;  // in document order, repeated keys kept

  bool is_null() const { return kind == Kind::null; }
  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  // The first member with that key, or null.
  const StrictNode* find(std::string_view key) const;
};

struct StrictMember {
  std::string key;
  JsonPos key_pos;
  StrictNode value;
};

enum class StrictErrorKind {
  syntax,               // anything malformed, an unfinished document included
  trailing_comma,       // a comma before "]" or "}"
  trailing_characters,  // text after the value
  duplicate_key,        // only with Duplicates::reject
  too_deep,             // nesting beyond the limit
};

struct StrictJsonError {
  StrictErrorKind kind = StrictErrorKind::syntax;
  std::string message;  // without the position
  JsonPos pos;
  // "message at line L column C"
  std::string text() const;
};

enum class Duplicates { keep, reject };

struct StrictOptions {
  Duplicates duplicates = Duplicates::reject;
  std::size_t max_depth = max_json_depth;
};

// Parses exactly one JSON value (blanks around it allowed). Text must be valid UTF-8.
std::expected<StrictNode, StrictJsonError> parse_strict_json(std::string_view text, StrictOptions options = {});

// The same tree for an already parsed value (no positions; number kinds follow nlohmann's).
StrictNode strict_from_json(const Json& value);
// Back to a Json value; for repeated keys the first one wins.
Json strict_to_json(const StrictNode& node);

}  // namespace molvane
