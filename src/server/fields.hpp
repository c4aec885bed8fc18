#pragma once

// Reading members of the account server's documents, whose shape the server decides: a missing
// member, or a document that is not an object, reads as null.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace molvane::server {

inline const Json& field(const Json& doc, std::string_view key) {
  static const Json no_value = nullptr;
  if (doc.is_object())
    if (auto it = doc.find(key); it != doc.end()) return *it;
  return no_value;
}

// The member as text, "" when it is not text.
inline std::string text_field(const Json& doc, std::string_view key) {
  const Json& v = field(doc, key);
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace molvane::server
