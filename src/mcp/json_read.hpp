#pragma once
// JSON read from outside with a nesting limit: the values built from it stay shallow, so copying,
// writing and freeing them can never run out of stack.
#include <cstddef>
#include <optional>
#include <string>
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

// The top-level "id" of a JSON object text fed piece by piece, holding only the key being read and
// the id's own text: how a request line too long to keep is still answered under its id. Nothing
// else of the text is checked.
class RequestIdScan {
 public:
  void feed(std::string_view bytes);
  // The last top-level "id" seen so far: its value, or null when that value was not a short string,
  // number, boolean or null; none when the text is no object or has no such member (yet).
  std::optional<Json> id() const { return id_; }

 private:
  enum class Expect { object, key, colon, value, scalar, next, none };
  void step(char c);
  void string_ended();
  void scalar_ended();

  Expect expect_ = Expect::object;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool keeping_ = false;  // the string or scalar being read is kept in `kept_`
  bool is_id_ = false;    // the member being read is "id"
  bool too_long_ = false;
  std::string kept_;
  std::optional<Json> id_;
};

}  // namespace molvane::mcp
