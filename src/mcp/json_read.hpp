#pragma once
// JSON read from outside with a nesting limit: the values built from it stay shallow, so copying,
// writing and freeing them can never run out of stack.
#include <cstddef>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::mcp {

// Far deeper than any tool call or answer nests, far shallower than the stack allows.
inline constexpr std::size_t max_json_depth = 256;

struct BoundedJson {
  Json value;
  // Some array or object stood deeper than the limit; it was left out of `value` (an object loses
  // the member holding it, an array the item).
  bool too_deep = false;
};

// Parses `text`; arrays and objects nested more than `max_depth` levels are left out. The error is
// the parser's message when the text is not JSON.
Result<BoundedJson> read_json_bounded(std::string_view text, std::size_t max_depth = max_json_depth);

// The value, or an error when the text is not JSON or nests too deeply.
Result<Json> read_json_strictly_bounded(std::string_view text, std::size_t max_depth = max_json_depth);

}  // namespace molvane::mcp
