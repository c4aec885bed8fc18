/*
 * Joins the command rows into one list, the registry's first and the economy panel's after them.
 */
#include "agents/commands.hpp"

#include "agents/acpreg.hpp"

namespace molvane::agents {

std::vector<app::CommandRow> command_rows(EconomySources sources) {
  std::vector<app::CommandRow> rows = acpreg_command_rows();
  for (auto& row : economy_command_rows(std::move(sources))) rows.push_back(std::move(row));
  return rows;
}

}  // namespace molvane::agents
