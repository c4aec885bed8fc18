#include "mcp/json_read.hpp"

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

}  // namespace molvane::mcp
