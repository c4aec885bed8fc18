/*
 * Joins the command rows of five coordination sources into one list, in the order written here,
 * moving each row out of its source's returned list.
 */
#include "coord/commands.hpp"

#include "coord/ask.hpp"
#include "coord/deploy.hpp"
#include "coord/handover_pause.hpp"
#include "coord/look.hpp"
#include "coord/routines.hpp"

namespace molvane::coord {

std::vector<app::CommandRow> command_rows() {
  std::vector<app::CommandRow> rows;
  for (auto part :
       {ask_command_rows, handover_pause_command_rows, routines_command_rows, look_command_rows, deploy_command_rows})
    for (auto& row : part()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace molvane::coord
