#pragma once
// The pieces of the board's JSON form that its journal's lines are made of too (board.cpp): the
// strict readers, where every key is optional and each value is of its own type, and the history.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace molvane::board::form {

using Node = StrictNode;

Result<void> wrong(std::string_view key);

template <typename T>
Result<void> read_uint(const Node& v, std::string_view key, T& out) {
  if (v.kind != Node::Kind::number || v.number != Node::Number::unsigned_int ||
      v.unsigned_value > std::numeric_limits<T>::max())
    return wrong(key);
  out = static_cast<T>(v.unsigned_value);
  return ok();
}

Result<void> read_text(const Node& v, std::string_view key, std::string& out);

// Each member of an object through `field`; a value that is no object refuses.
template <typename F>
Result<void> each_member(const Node& n, std::string_view what, F&& field) {
  if (!n.is_object()) return wrong(what);
  for (const auto& m : n.members) TRY(field(m.key, m.value));
  return ok();
}

template <typename T, typename F>
Result<void> read_list(const Node& v, std::string_view key, std::vector<T>& out, F&& read_one) {
  if (!v.is_array()) return wrong(key);
  out.clear();
  for (const auto& item : v.items) out.push_back(TRY(read_one(item)));
  return ok();
}

// A task and a finished task, as board_from_json reads them.
Result<Task> read_task(const Node& n);
Result<Finished> read_finished(const Node& n);

Json history_json(const std::vector<Finished>& list);

}  // namespace molvane::board::form
