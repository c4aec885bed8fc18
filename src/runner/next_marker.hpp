#pragma once
// The "[[next: …]]" line an agent ends an answer to the owner with: the owner's likely next order.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace molvane::runner {

struct NextMarker {
  std::string before;  // the text before the marker, trailing white space removed
  std::string next;    // the suggestion, at most 120 characters; empty when unusable
};

// The trailing marker of `text`, or none when the text does not end with one.
std::optional<NextMarker> split_next_marker(std::string_view text);

}  // namespace molvane::runner
