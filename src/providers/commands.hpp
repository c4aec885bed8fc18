#pragma once
// The page's commands of the provider accounts, quotas, budgets and sign-ins.
#include <vector>

#include "app/commands.hpp"

namespace molvane::providers {

std::vector<app::CommandRow> command_rows();

}  // namespace molvane::providers
