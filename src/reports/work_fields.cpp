/*
 * Turns one line of JSON into a WorkFields without building a document. read_work_fields hands a
 * Reader to the library's event parser, which calls it for each key, value, opening and closing in
 * text order. The Reader keeps a stack of the places it has entered and one slot for the value
 * expected next: a key sets the slot through slot_of, the value fills the field, and the slot is
 * emptied again. Objects and arrays that matter to no field are counted and passed over, yet still
 * parsed and checked for depth. The text search at the end stands apart from the Reader.
 */
#include "reports/work_fields.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"

namespace molvane::reports {

namespace {

// Where a value lies among the objects the report reads; anything else is passed over whole.
enum class At : uint8_t { top, data, turn, args, changes, change };

// What the value after a key (or an element of changes) is.
enum class Slot : uint8_t {
  none,
  ts,
  kind,
  agent,
  text,
  data,
  turn,
  args,
  input,
  output,
  ms,
  cost,
  file_path,
  path,
  notebook_path,
  changes,
  change_path
};

// A key has meaning only in its place: "path" directly in args gives Slot::path, in an element of
// changes Slot::change_path, and at the top nothing.
Slot slot_of(At at, std::string_view key) {
  switch (at) {
    case At::top:
      if (key == "ts") return Slot::ts;
      if (key == "kind") return Slot::kind;
      if (key == "agent") return Slot::agent;
      if (key == "text") return Slot::text;
      if (key == "data") return Slot::data;
      return Slot::none;
    case At::data:
      if (key == "turn") return Slot::turn;
      if (key == "args") return Slot::args;
      return Slot::none;
    case At::turn:
      if (key == "input") return Slot::input;
      if (key == "output") return Slot::output;
      if (key == "ms") return Slot::ms;
      if (key == "cost") return Slot::cost;
      return Slot::none;
    case At::args:
      if (key == "file_path") return Slot::file_path;
      if (key == "path") return Slot::path;
      if (key == "notebook_path") return Slot::notebook_path;
      if (key == "changes") return Slot::changes;
      return Slot::none;
    case At::change:
      return key == "path" ? Slot::change_path : Slot::none;
    case At::changes:
      return Slot::none;
  }
  return Slot::none;
}

// The parser's events become the fields. A key given again replaces what its first value gave, as
// the document's object keeps the last.
class Reader {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Reader(WorkFields& f) : f_(f) {}
  bool object() const { return object_; }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t v) {
    // A negative count is not stored, so the field keeps the 0 that clear gave it; a negative cost
    // is taken as it is.
    if (v >= 0) set_count(static_cast<uint64_t>(v));
    if (slot_ == Slot::cost) f_.cost = static_cast<double>(v);
    return scalar();
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    set_count(v);
    if (slot_ == Slot::cost) f_.cost = static_cast<double>(v);
    return scalar();
  }
  bool number_float(Json::number_float_t v, const string_t&) {
    if (slot_ == Slot::cost) f_.cost = v;
    return scalar();
  }
  bool string(string_t& v) {
    switch (slot_) {
      case Slot::kind:
        f_.kind = v;
        break;
      case Slot::agent:
        f_.agent = v;
        break;
      case Slot::text:
        f_.text = v;
        break;
      case Slot::file_path:
        f_.file_path = v;
        break;
      case Slot::path:
        f_.path = v;
        break;
      case Slot::notebook_path:
        f_.notebook_path = v;
        break;
      case Slot::change_path:
        f_.change_paths.back() = v;
        break;
      default:
        break;
    }
    return scalar();
  }
  bool binary(binary_t&) { return scalar(); }

  bool start_object(std::size_t) {
    // Counted before anything is passed over, so text nested too deep inside an ignored value is
    // refused as well.
    if (++nesting_ > max_json_depth) return false;
    // The root object has no parent in at_, so open is asked only from the second level on.
    if (skipped_ > 0 || (depth_ > 0 && !open(true))) {
      ++skipped_;
      return true;
    }
    if (depth_ == 0) {
      object_ = true;
      at_[depth_++] = At::top;
    }
    slot_ = Slot::none;
    return true;
  }
  bool key(string_t& k) {
    if (skipped_ > 0) return true;
    slot_ = slot_of(at_[depth_ - 1], k);
    // Clearing at the key, before the value is known, lets a later value of the wrong type wipe an
    // earlier good one: {"ts":5,"ts":"x"} ends with ts 0.
    clear(slot_);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (++nesting_ > max_json_depth) return false;
    // A root array is passed over whole and object_ stays false, which makes read_work_fields
    // return none.
    if (skipped_ > 0 || depth_ == 0 || !open(false)) {
      ++skipped_;
      return true;
    }
    slot_ = Slot::none;
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value's slot is filled (or left cleared) and the next one waits for its key; an element of
  // changes that is not an object takes no place.
  bool scalar() {
    slot_ = Slot::none;
    return true;
  }
  void set_count(uint64_t v) {
    switch (slot_) {
      case Slot::ts:
        f_.ts = v;
        break;
      case Slot::input:
        f_.input = v;
        break;
      case Slot::output:
        f_.output = v;
        break;
      case Slot::ms:
        f_.ms = v;
        break;
      default:
        break;
    }
  }
  // The slot's old value goes, whatever the new one is.
  void clear(Slot s) {
    switch (s) {
      case Slot::ts:
        f_.ts = 0;
        break;
      case Slot::kind:
        f_.kind.clear();
        break;
      case Slot::agent:
        f_.agent.clear();
        break;
      case Slot::text:
        f_.text.clear();
        break;
      // A second "data" replaces the whole object, so everything gathered below the first one goes
      // too.
      case Slot::data:
        clear(Slot::turn);
        clear(Slot::args);
        break;
      case Slot::turn:
        f_.turn = false;
        f_.input = f_.output = f_.ms = 0;
        f_.cost = 0;
        break;
      case Slot::input:
        f_.input = 0;
        break;
      case Slot::output:
        f_.output = 0;
        break;
      case Slot::ms:
        f_.ms = 0;
        break;
      case Slot::cost:
        f_.cost = 0;
        break;
      case Slot::file_path:
        f_.file_path.reset();
        break;
      case Slot::path:
        f_.path.reset();
        break;
      case Slot::notebook_path:
        f_.notebook_path.reset();
        break;
      case Slot::changes:
        f_.change_paths.clear();
        break;
      case Slot::change_path:
        // An element is entered only after open has appended its entry, so back() is the entry of
        // the current element.
        f_.change_paths.back().reset();
        break;
      case Slot::args:
        f_.file_path.reset();
        f_.path.reset();
        f_.notebook_path.reset();
        f_.change_paths.clear();
        break;
      case Slot::none:
        break;
    }
  }
  // Whether the object or array opening now is one the report reads into; if so it is entered.
  bool open(bool is_object) {
    const At parent = at_[depth_ - 1];
    At inner = At::top;
    if (parent == At::changes) {
      if (!is_object) return false;
      // The entry is added before the path is seen, so an object without one still keeps its
      // place: [{"path":"a"},3,{}] gives two entries, "a" and an empty one.
      f_.change_paths.emplace_back();
      inner = At::change;
    } else if (is_object && slot_ == Slot::data) {
      inner = At::data;
    } else if (is_object && slot_ == Slot::turn) {
      f_.turn = true;
      inner = At::turn;
    } else if (is_object && slot_ == Slot::args) {
      inner = At::args;
    } else if (!is_object && slot_ == Slot::changes) {
      inner = At::changes;
    } else {
      // Without this reset, the values inside a passed-over container would land in the slot it
      // was opened for: "text":["a"] would set text to "a".
      slot_ = Slot::none;
      return false;
    }
    at_[depth_++] = inner;
    return true;
  }
  bool close() {
    --nesting_;
    // Passed-over levels lie inside the entered ones, so they close first; depth_ falls only when
    // none is left.
    if (skipped_ > 0)
      --skipped_;
    else if (depth_ > 0)
      --depth_;
    slot_ = Slot::none;
    return true;
  }

  WorkFields& f_;
  bool object_ = false;
  // The deepest path entered is top, data, args, changes, change: five places, within the six
  // here. A new level in At must still fit.
  std::array<At, 6> at_{};
  size_t depth_ = 0;    // the objects and arrays entered, at_[0 .. depth_)
  size_t skipped_ = 0;  // how deep inside a value that is passed over
  size_t nesting_ = 0;  // all the objects and arrays open, for the document parser's depth limit
  Slot slot_ = Slot::none;
};

}  // namespace

std::optional<WorkFields> read_work_fields(std::string_view line) {
  WorkFields fields;
  Reader reader(fields);
  try {
    // The parser also refuses text left over after the first value. Fields filled before an error
    // are dropped with the local object.
    if (!Json::sax_parse(line.begin(), line.end(), &reader)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!reader.object()) return std::nullopt;
  return fields;
}

bool holds_any_ascii_nocase(std::string_view text, std::span<const std::string_view> parts) {
  // An empty part is found in any text, even an empty one; answering here also keeps part.front()
  // below from meeting an empty view.
  if (std::ranges::any_of(parts, [](std::string_view p) { return p.empty(); })) return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = lower(text[i]);
    for (std::string_view part : parts) {
      // The length test keeps text[i + k] inside the text. Only the text is lowered, so a part
      // with a capital letter would never match.
      if (part.front() != c || part.size() > text.size() - i) continue;
      size_t k = 1;
      while (k < part.size() && lower(text[i + k]) == part[k]) ++k;
      if (k == part.size()) return true;
    }
  }
  return false;
}

}  // namespace molvane::reports
