/*
 * Builds one command list: the team rows first, then the remote rows and the progress rows, each
 * group in its own order.
 */
#include "rooms/commands.hpp"

#include <algorithm>
#include <iterator>

#include "rooms/team_commands.hpp"

namespace molvane::rooms {

std::vector<app::CommandRow> command_rows() {
  std::vector<app::CommandRow> rows = team_command_rows();
  std::ranges::move(remote_command_rows(), std::back_inserter(rows));
  std::ranges::move(progress_command_rows(), std::back_inserter(rows));
  return rows;
}

}  // namespace molvane::rooms
