#pragma once
// The page's commands of the owner's account: sign-in, recovery, the account and its devices, the
// workspace backup, feedback and problem reports.
#include <vector>

#include "app/commands.hpp"

namespace molvane::cloud {

std::vector<app::CommandRow> command_rows();

}  // namespace molvane::cloud
