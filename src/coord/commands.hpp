#pragma once
// The page's commands of coordination: questions, looks, routines, hand-overs and deploys.
#include <vector>

#include "app/commands.hpp"

namespace molvane::coord {

// The rows of every coordination file, one list.
std::vector<app::CommandRow> command_rows();

}  // namespace molvane::coord
