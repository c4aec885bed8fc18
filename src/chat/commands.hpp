#pragma once
// The page's commands of the owner notices and the outside chat channel.
#include <memory>
#include <vector>

#include "app/commands.hpp"
#include "chat/state.hpp"

namespace molvane::chat {

std::vector<app::CommandRow> command_rows(std::shared_ptr<State> chat);

}  // namespace molvane::chat
