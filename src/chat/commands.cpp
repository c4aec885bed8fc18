/*
 * Builds the page's command table by joining the notice, channel and chat rows with each service's
 * find_rows, so a service listed in all_services() brings its own commands.
 */
#include "chat/commands.hpp"

#include "chat/chatin.hpp"
#include "chat/notify.hpp"
#include "chat/outside.hpp"
#include "chat/service.hpp"

namespace molvane::chat {

std::vector<app::CommandRow> command_rows(std::shared_ptr<State> chat) {
  auto rows = notice_command_rows(chat);
  for (auto& row : channel_command_rows()) rows.push_back(std::move(row));
  for (auto& row : chat_in_command_rows()) rows.push_back(std::move(row));
  for (const Service* service : all_services())
    for (auto& row : service->find_rows(chat)) rows.push_back(std::move(row));
  return rows;
}

}  // namespace molvane::chat
