#include "mcp/json_read.hpp"

#include "core/swar.hpp"

namespace molvane::mcp {

Result<BoundedJson> read_json_bounded(std::string_view text, std::size_t max_depth) {
  BoundedJson out;
  // nlohmann's parser keeps its own stack on the heap; only the tree it builds could nest deeply,
  // and the callback keeps the deep parts out of it.
  auto keep = [&](int depth, Json::parse_event_t event, Json&) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth) {
      out.too_deep = true;
      return false;
    }
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), keep);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (out.value.is_discarded()) out.value = nullptr;
  return out;
}

Result<Json> read_json_strictly_bounded(std::string_view text, std::size_t max_depth) {
  auto read = TRY(read_json_bounded(text, max_depth));
  if (read.too_deep) return fail("the JSON nests more than " + std::to_string(max_depth) + " levels deep");
  return std::move(read.value);
}

namespace {

// A key longer than this is not "id", however it is escaped; an id longer than this is refused.
constexpr std::size_t max_key_bytes = 64;
constexpr std::size_t max_id_bytes = 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void RequestIdScan::feed(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size() && expect_ != Expect::none;) {
    // The long part of a long line is a string nobody keeps: skipped to its next quote or escape.
    if (in_string_ && !keeping_ && !escaped_) {
      i = swar::next_of<swar::Stop::quote_or_backslash>(bytes, i);
      if (i == bytes.size()) return;
    }
    step(bytes[i++]);
  }
}

void RequestIdScan::step(char c) {
  auto keep = [&] {
    if (!keeping_) return;
    if (kept_.size() >= (expect_ == Expect::key ? max_key_bytes : max_id_bytes)) {
      too_long_ = true;
      return;
    }
    kept_.push_back(c);
  };
  if (in_string_) {
    keep();
    if (escaped_)
      escaped_ = false;
    else if (c == '\\')
      escaped_ = true;
    else if (c == '"')
      string_ended();
    return;
  }
  if (expect_ == Expect::scalar) {
    if (is_blank(c) || c == ',' || c == '}') {
      scalar_ended();
    } else {
      keep();
      return;
    }
  }
  if (is_blank(c)) return;
  if (expect_ == Expect::object) {
    expect_ = c == '{' ? Expect::key : Expect::none;
    depth_ = 1;
    return;
  }
  if (depth_ > 1) {
    // Inside a member's value: only strings and nesting are followed.
    if (c == '"') in_string_ = true;
    if (c == '{' || c == '[') ++depth_;
    if ((c == '}' || c == ']') && --depth_ == 1) expect_ = Expect::next;
    return;
  }
  switch (expect_) {
    case Expect::key:
      if (c == '"') {
        in_string_ = true;
        keeping_ = true;
        too_long_ = false;
        kept_ = "\"";
      } else {
        expect_ = Expect::none;  // the object ended ("}"), or the text is no JSON
      }
      return;
    case Expect::colon:
      expect_ = c == ':' ? Expect::value : Expect::none;
      return;
    case Expect::value:
      keeping_ = is_id_;
      too_long_ = false;
      kept_.clear();
      if (c == '"') {
        in_string_ = true;
        if (keeping_) kept_.push_back(c);
      } else if (c == '{' || c == '[') {
        // An id is never an object or an array.
        if (is_id_) id_ = Json(nullptr);
        keeping_ = false;
        ++depth_;
      } else {
        expect_ = Expect::scalar;
        if (keeping_) kept_.push_back(c);
      }
      return;
    case Expect::next:
      if (c == ',')
        expect_ = Expect::key;
      else
        expect_ = Expect::none;  // the object ended, or the text is no JSON
      return;
    default:
      expect_ = Expect::none;
      return;
  }
}

void RequestIdScan::string_ended() {
  in_string_ = false;
  if (expect_ == Expect::key) {
    auto key = parse_json(kept_);
    is_id_ = !too_long_ && key && key->is_string() && key->get<std::string>() == "id";
    keeping_ = false;
    expect_ = Expect::colon;
  } else if (depth_ == 1 && expect_ == Expect::value) {
    scalar_ended();
  }
}

void RequestIdScan::scalar_ended() {
  if (is_id_) {
    id_ = too_long_ ? Json(nullptr) : parse_json(kept_).value_or(Json(nullptr));
  }
  keeping_ = false;
  kept_.clear();
  expect_ = Expect::next;
}

}  // namespace molvane::mcp
