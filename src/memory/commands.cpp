/*
 * Joins the command rows of knowledge, owner facts, search and skills, in that order, into one
 * list handed back to the caller.
 */
#include "memory/commands.hpp"

#include "memory/knowledge.hpp"
#include "memory/owner.hpp"
#include "memory/search.hpp"
#include "memory/skills.hpp"

namespace molvane::memory {

std::vector<app::CommandRow> command_rows() {
  std::vector<app::CommandRow> rows;
  for (auto part : {knowledge_command_rows, owner_command_rows, search_command_rows, skills_command_rows})
    for (auto& row : part()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace molvane::memory
