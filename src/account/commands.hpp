#pragma once
// The page's commands of the owner's account: sign-in, recovery, the account and its devices, the
// workspace backup and its copies from any computer, team templates, feedback and problem reports.
#include <vector>

#include "app/commands.hpp"

namespace molvane::account {

std::vector<app::CommandRow> command_rows();

}  // namespace molvane::account
