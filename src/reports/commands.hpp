#pragma once
// The page's commands of the reports read from the event logs.
#include <memory>
#include <vector>

#include "app/commands.hpp"
#include "reports/asks.hpp"

namespace molvane::reports {

std::vector<app::CommandRow> command_rows(std::shared_ptr<const Asks> asks);

}  // namespace molvane::reports
