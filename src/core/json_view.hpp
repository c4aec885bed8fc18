#pragma once
// JSON read in place, without building the value: for hot paths that need a few fields of a record.
// A text is checked whole first (json_readable_in_place); views into it then read members, array
// elements and strings as parse_json's value would give them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace molvane {

// True when parse_json takes the text and views can read it: well-formed JSON in valid UTF-8,
// nested at most max_json_depth deep, with no member name written with an escape and no number a
// double cannot hold. False for some texts parse_json takes as well (a byte-order mark, an escaped
// member name, a number beyond a double's range): parse those the usual way.
bool json_readable_in_place(std::string_view text);

// One value inside a text that json_readable_in_place accepted: its exact span. A default view
// stands for an absent value.
class JsonView {
 public:
  JsonView() = default;
  // The value the whole text holds (blanks around it allowed).
  static JsonView of(std::string_view checked_text);

  bool present() const { return !span_.empty(); }
  bool is_object() const { return present() && span_[0] == '{'; }
  bool is_array() const { return present() && span_[0] == '['; }
  bool is_string() const { return present() && span_[0] == '"'; }
  bool is_null() const { return span_ == "null"; }
  bool is_true() const { return span_ == "true"; }

  // The member named `key` (the last of a repeated name, the one the parser keeps); absent when
  // there is none or this is no object.
  JsonView member(std::string_view key) const;
  // The string, unescaped; empty for any other value.
  std::string string() const;
  // A whole number written without sign that fits 64 bits, else 0 (what an integer count of the
  // parsed value reads).
  uint64_t count() const;
  // The value parsed (null when absent).
  Json value() const;
  std::string_view text() const { return span_; }

  // Calls fn(JsonView) for each element of an array, in order; nothing for any other value.
  template <typename Fn>
  void each(Fn&& fn) const {
    if (!is_array()) return;
    size_t i = 1;
    for (;;) {
      JsonView element = next_element(i);
      if (!element.present()) return;
      fn(element);
    }
  }

 private:
  explicit JsonView(std::string_view span) : span_(span) {}
  // The array element at or after `i` (past a comma), moving `i` past it; absent at the end.
  JsonView next_element(size_t& i) const;

  std::string_view span_;
};

}  // namespace molvane
