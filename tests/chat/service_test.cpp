// The one table of chat services: each settings word chooses its service, and its find commands
// are the page's rows.
#include "chat/service.hpp"

#include <gtest/gtest.h>

#include <set>

#include "chat/commands.hpp"

namespace molvane::chat {
namespace {

// Checks each service against its row in the table, then that no service exists beyond the table.
TEST(ServiceFor, EachWordChoosesItsServiceAndOthersNone) {
  struct Case {
    std::string kind;
    std::string name;
    std::set<std::string> rows;  // its find commands
    bool buttons;
    bool needs_user;
  } cases[] = {
      {"telegram", "Telegram", {"telegram_find_chat"}, true, false},
      {"slack", "Slack", {"slack_find_chat"}, false, true},
      {"discord", "Discord", {"discord_find_chat"}, false, true},
      {"line", "LINE", {"line_check", "line_hook"}, true, false},
  };
  auto chat = std::make_shared<State>();
  std::set<std::string> all_rows;
  // Sets compare the names without regard to their order; each find command must also be among the
  // rows the page gets.
  for (const auto& row : command_rows(chat)) all_rows.emplace(row.name);
  for (const auto& c : cases) {
    const Service* service = service_for(c.kind);
    // Asserted rather than expected, because the lines below dereference it.
    ASSERT_NE(service, nullptr) << c.kind;
    EXPECT_EQ(service->kind(), c.kind);
    EXPECT_EQ(service->name(), c.name);
    EXPECT_EQ(service->has_buttons(), c.buttons) << c.kind;
    EXPECT_EQ(service->needs_user(), c.needs_user) << c.kind;
    std::set<std::string> rows;
    for (const auto& row : service->find_rows(chat)) rows.emplace(row.name);
    EXPECT_EQ(rows, c.rows) << c.kind;
    for (const auto& name : rows) EXPECT_TRUE(all_rows.contains(name)) << name;
  }
  // With each word above already found, an equal count means a new service has to be added to the
  // table here too.
  EXPECT_EQ(all_services().size(), std::size(cases));
  // The capital in "Telegram" shows that the match is on the exact settings word, not on the
  // display name.
  for (std::string_view unknown : {"", "Telegram", "whatsapp"}) EXPECT_EQ(service_for(unknown), nullptr);
}

// The form of the secret decides for Slack and Discord: a bot token can hold a two-way chat, a
// webhook address cannot.
TEST(ServiceFor, TwoWayNeedsABotWhereAWebhookIsAlsoTaken) {
  EXPECT_TRUE(service_for("slack")->two_way("xoxb-1"));
  EXPECT_FALSE(service_for("slack")->two_way("https://hooks.slack.com/services/x"));
  EXPECT_TRUE(service_for("discord")->two_way("bot-token"));
  EXPECT_FALSE(service_for("discord")->two_way("https://discord.com/api/webhooks/1/x"));
  EXPECT_FALSE(service_for("discord")->two_way(""));
  EXPECT_TRUE(service_for("telegram")->two_way(""));
  EXPECT_TRUE(service_for("line")->two_way(""));
}

}  // namespace
}  // namespace molvane::chat
