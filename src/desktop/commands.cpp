#include "desktop/commands.hpp"

#include "desktop/desktop.hpp"
#include "desktop/summon.hpp"

namespace molvane::desktop {

std::vector<app::CommandRow> command_rows(shell::Shell& shell) {
  std::vector<app::CommandRow> rows = desktop_command_rows();
  for (auto& row : summon_command_rows(shell)) rows.push_back(std::move(row));
  return rows;
}

}  // namespace molvane::desktop
