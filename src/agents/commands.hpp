#pragma once
// The page's commands of the agent back ends: the ACP Registry and the economy panel.
#include <vector>

#include "agents/economy.hpp"
#include "app/commands.hpp"

namespace molvane::agents {

// The rows of acpreg.cpp and economy.cpp; the economy panel reads the runner through `sources`.
std::vector<app::CommandRow> command_rows(EconomySources sources);

}  // namespace molvane::agents
