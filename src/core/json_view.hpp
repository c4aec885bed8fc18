#pragma once
// JSON read in place, without building the value: for hot paths that need a few fields of a record.
// A text is checked whole first (json_readable_in_place); views into it then read members, array
// elements and strings as parse_json's value would give them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace molvane {

// What a caller knows of a text's bytes: nothing, or that they are valid UTF-8 (a line a reader
// made whole already), which the check then does not read again.
enum class Utf8 { unchecked, known_valid };

// True when parse_json takes the text and views can read it: well-formed JSON in valid UTF-8,
// nested at most max_json_depth deep, with no member name written with an escape and no number a
// double cannot hold. False for some texts parse_json takes as well (a byte-order mark, an escaped
// member name, a number beyond a double's range): parse those the usual way.
bool json_readable_in_place(std::string_view text, class JsonIndex* index = nullptr, Utf8 utf8 = Utf8::unchecked);

// Where each object and array of a text json_readable_in_place accepted ends, and where each
// object's members are, filled by that check: views made with it step over a nested value at once
// and find a member without reading through the ones before it. Reusable (a
// new check replaces what it held); it names the text it was made for, which must stay alive.
class JsonIndex {
 public:
  // The end (past the closing bracket) of the object or array that opens at `open`; null when the
  // index does not know it.
  const char* end_of(const char* open) const;

 private:
  friend struct JsonCheck;
  friend class JsonView;
  static constexpr size_t none = SIZE_MAX;
  // An object or array: the offsets of its opening and its end; an object's members too.
  struct Span {
    size_t open = 0;
    size_t end = 0;
    size_t first = none;  // in members_, the first member and the last one so far
    size_t last = none;
    size_t after = 0;  // in spans_, the first span past this one's nested ones
  };
  // One member of an object: its name (no escapes: the check refuses them) and its value.
  struct Member {
    size_t name = 0;
    size_t name_size = 0;
    size_t value = 0;
    size_t value_end = 0;
    size_t span = none;  // in spans_, the value's own when it is an object or array
    size_t next = none;  // the object's next member
  };
  // The object of the view at `open` when the index knows it.
  const Span* span_at(const char* open) const;
  // spans_[at] when it is the one that opens at `open`: a view carries its span's place, checked
  // here so a view outliving its text's check is never read through another text's spans.
  const Span* span_of(size_t at, const char* open) const {
    return at < spans_.size() && text_ && text_ + spans_[at].open == open ? &spans_[at] : nullptr;
  }

  const char* text_ = nullptr;
  std::vector<Span> spans_;                    // by opening
  std::vector<Member> members_;                // each object's linked from its span; room kept
  size_t member_count_ = 0;                    // how many of members_ this text's are
  std::vector<std::pair<char, size_t>> open_;  // the check's open brackets and their spans
};

// One value inside a text that json_readable_in_place accepted: its exact span. A default view
// stands for an absent value.
class JsonView {
 public:
  JsonView() = default;
  // The value the whole text holds (blanks around it allowed); `index`, when given, is the one its
  // check filled.
  static JsonView of(std::string_view checked_text, const JsonIndex* index = nullptr);

  bool present() const { return !span_.empty(); }
  bool is_object() const { return present() && span_[0] == '{'; }
  bool is_array() const { return present() && span_[0] == '['; }
  bool is_string() const { return present() && span_[0] == '"'; }
  bool is_null() const { return span_ == "null"; }
  bool is_true() const { return span_ == "true"; }

  // The member named `key` (the last of a repeated name, the one the parser keeps); absent when
  // there is none or this is no object.
  JsonView member(std::string_view key) const;
  // Several members found in one pass over the object, in the order of their names.
  template <typename... Keys>
  std::array<JsonView, sizeof...(Keys)> members(Keys... keys) const {
    const std::array<std::string_view, sizeof...(Keys)> names{std::string_view(keys)...};
    std::array<JsonView, sizeof...(Keys)> out;
    find_members(names.data(), out.data(), names.size());
    return out;
  }
  // The string, unescaped; empty for any other value.
  std::string string() const;
  // Whether this is a string that reads `text` (compared in place when it holds no escape).
  bool string_is(std::string_view text) const;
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
    // The next nested object or array's place among the index's spans, when it has one.
    size_t nested = first_nested();
    for (;;) {
      JsonView element = next_element(i, nested);
      if (!element.present()) return;
      fn(element);
    }
  }

 private:
  JsonView(std::string_view span, const JsonIndex* index, size_t at = JsonIndex::none)
      : span_(span), index_(index), at_(at) {}
  void find_members(const std::string_view* keys, JsonView* out, size_t n) const;
  // This object or array's span in the index, found by its place when the view carries it.
  const JsonIndex::Span* own_span() const;
  // The place of the first span nested in this array (none without an index).
  size_t first_nested() const;
  // The array element at or after `i` (past a comma), moving `i` past it; absent at the end.
  // `nested` is the place of the next nested object or array, moved past the element's.
  JsonView next_element(size_t& i, size_t& nested) const;

  std::string_view span_;
  const JsonIndex* index_ = nullptr;
  size_t at_ = JsonIndex::none;  // the value's span in index_, when it is an object or array
};

}  // namespace molvane
