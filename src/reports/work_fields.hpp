#pragma once
// The few fields of a log record the work report reads, taken while the line is parsed instead of
// from a parsed document: a big log is a million records, and building each one's document was most
// of the report's time. A field reads as the document's reader (records.hpp) would read it, a key
// given twice counting as its last, and a line the document parser refuses gives none.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::reports {

struct WorkFields {
  uint64_t ts = 0;  // count_of(record, "ts")
  std::string kind, agent, text;
  bool turn = false;  // data.turn is an object
  uint64_t input = 0, output = 0, ms = 0;
  double cost = 0;  // data.turn.cost when a number
  // The text values of data.args.file_path, .path and .notebook_path.
  std::optional<std::string> file_path, path, notebook_path;
  // data.args.changes[i].path of each element that is an object, in their order, when the text.
  std::vector<std::optional<std::string>> change_paths;
};

// None when the line is not one JSON value (nested at most max_json_depth deep, as parse_json
// refuses deeper text) or not an object.
std::optional<WorkFields> read_work_fields(std::string_view line);

// Whether `text` holds one of `parts` (ASCII, lower case) with its ASCII letters in either case, as
// ascii_lower(text) would find it.
bool holds_any_ascii_nocase(std::string_view text, std::span<const std::string_view> parts);

}  // namespace molvane::reports
