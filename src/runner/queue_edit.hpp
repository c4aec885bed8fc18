#pragma once
// The owner's view of a busy member's waiting messages: list them, rewrite one, move it, or take it
// out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::runner {

// The member's queue, front first, as [{id, from, text, at, wake, task, attachments}]. A message
// without an id gets the next one, which it keeps.
Json queue_list(app::AppState& state, std::string_view team, std::string_view agent);

struct QueueChange {
  uint64_t id = 0;
  std::optional<std::string> text;
  bool remove = false;
  std::optional<uint64_t> to;  // new place, counted from the front of the other messages
};
// Takes out, rewrites and/or moves one waiting message, then saves pending.json. Call without
// holding the registry lock.
Result<void> queue_change(app::AppState& state, std::string_view team, std::string_view agent,
                          const QueueChange& change);

// The rows of queue_list and queue_change.
std::vector<app::CommandRow> queue_edit_command_rows();

}  // namespace molvane::runner
