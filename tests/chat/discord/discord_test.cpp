// Two-way chat on Discord: a failed poll, a fresh owner message, and the user a find stores.
#include "poll_fixture.hpp"

namespace chat_poll {
namespace {

// Drives the Discord poller and the find commands against scripted answers, and checks both the
// requests sent and the settings left behind. A poll is handed a cursor that the caller keeps
// between polls: the first good one only places it, and later ones ask for what came after it and
// answer the owner. The find commands read a channel's latest messages for a person's id and store
// it, which two-way chat needs before it can be switched on. Slack's find and its timestamp order
// are checked here too.
TEST_F(ChatPollers, DiscordErrorSetsNoZeroCursorAndAFreshOwnerMessageIsAnswered) {
  use("discord", discord_token, discord_channel, "42");
  // With no cursor the poll asks for one message. The refusal must leave the cursor unset: a zero
  // in its place would make the next poll read old messages as new ones.
  peer.script(discord_messages, {.status = 403, .body = R"({"message":"Missing Access","code":50001})"});
  std::optional<std::string> cursor;
  EXPECT_EQ(chat::discord_poll_once(*state, *chat, cursor), 10'000);
  EXPECT_FALSE(cursor);
  ASSERT_EQ(to(discord_messages).size(), 1u);
  EXPECT_EQ(to(discord_messages)[0].path, discord_messages + "?limit=1");
  EXPECT_NE(to(discord_messages)[0].head.find("Authorization: Bot " + discord_token), std::string::npos);

  const int64_t now = clock->now_ms();
  const std::string last = snowflake(now - 60'000);
  peer.script(discord_messages,
              {.body = Json::array({Json{{"id", last}, {"author", {{"id", "42"}}}, {"content", "/pause"}}}).dump()});
  // The owner's "/pause" was there before the first good poll, so it sets the cursor and is not
  // acted on: the second request is the poll itself, and no reply follows.
  EXPECT_EQ(chat::discord_poll_once(*state, *chat, cursor), 5'000);
  EXPECT_EQ(cursor, last);
  EXPECT_EQ(to(discord_messages).size(), 2u);

  auto message = [](const std::string& id, const std::string& author, const std::string& content) {
    return Json{{"id", id}, {"author", {{"id", author}}}, {"content", content}};
  };
  Json bot = message(snowflake(now, 5), "42", "/projects");
  bot["author"]["bot"] = true;
  // Newest first, and only the last one is answered: the others include a bot's, user 7's and one
  // 121 seconds old, while an age of exactly 120 seconds still counts as fresh.
  peer.script(discord_messages, {.body = Json::array({bot, message(snowflake(now, 4), "42", ""),
                                                      message(snowflake(now, 3), "7", "/projects"),
                                                      message(snowflake(now - 121'000, 2), "42", "/projects"),
                                                      message(snowflake(now - 120'000, 1), "42", "/projects")})
                                             .dump()});
  chat::discord_poll_once(*state, *chat, cursor);
  // The cursor moves to the newest id even though that message is a bot's and gets no answer, so
  // skipped messages are not fetched again.
  EXPECT_EQ(cursor, snowflake(now, 5));
  EXPECT_EQ(to(discord_messages)[2].path, discord_messages + "?after=" + last + "&limit=50");
  EXPECT_EQ(posted(discord_messages, "content"), std::vector<std::string>{"1. Shop"});

  // A longer id is the newer one, whatever its first digit.
  EXPECT_TRUE(chat::discord_id_after("10", "9"));
  EXPECT_FALSE(chat::discord_id_after("9", "10"));
  // Two stamps of the same second are ordered by the digits after the dot.
  EXPECT_TRUE(chat::slack_ts_after("1700000000.000200", "1700000000.000100"));
}

TEST_F(ChatPollers, DiscordTwoWayWaitsForTheFoundUserItsPollerReads) {
  ASSERT_TRUE(call(*state, "notify_out_set",
                   {{"kind", "discord"}, {"secret", discord_token}, {"chat", discord_channel}, {"away", false}}));
  EXPECT_EQ(error_of(call(*state, "notify_in_set", {{"on", true}})),
            "Your user isn't known yet: press \"Find my channel\" first");
  EXPECT_FALSE(facts_of(*state).config.lock()->settings.notify_in);
  // The author of this message is stored as the owner, which is what lets the same notify_in_set
  // call pass below.
  peer.script(discord_messages, {.body = Json::array({Json{{"author", {{"id", "42"}, {"username", "ana"}}}}}).dump()});
  ASSERT_TRUE(call(*state, "discord_find_chat", {{"token", ""}, {"channel", discord_channel}}));
  ASSERT_TRUE(call(*state, "notify_in_set", {{"on", true}}));
  EXPECT_TRUE(facts_of(*state).config.lock()->settings.notify_in);
}

TEST_F(ChatPollers, AFoundUserOtherThanTheStoredOneSwitchesTwoWayOff) {
  use("discord", discord_token, discord_channel, "42");
  struct Case {
    std::string author;
    bool stays_on;
  } cases[] = {{"42", true}, {"77", false}};
  for (const auto& c : cases) {
    // Switched on again for each case, so the result comes from this find alone: finding 42 again
    // keeps two-way on, finding 77 turns it off.
    facts_of(*state).config.lock()->settings.notify_in = true;
    // The bot's message comes first and must be passed over for the person behind it.
    Json bot{{"author", {{"id", "1"}, {"bot", true}}}};
    peer.script(discord_messages,
                {.body = Json::array({bot, Json{{"author", {{"id", c.author}, {"username", "ana"}}}}}).dump()});
    // Spaces around the channel are trimmed, as the reply shows, but a space inside it, as in "12
    // 34" below, is refused.
    auto found = call(*state, "discord_find_chat", {{"token", ""}, {"channel", " " + discord_channel + " "}});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (Json{{"user", c.author}, {"name", "ana"}, {"channel", discord_channel}}));
    auto cfg = facts_of(*state).config.lock();
    EXPECT_EQ(cfg->settings.notify_in_user, c.author);
    EXPECT_EQ(cfg->settings.notify_in, c.stays_on) << c.author;
  }
  EXPECT_EQ(error_of(call(*state, "discord_find_chat", {{"token", ""}, {"channel", "12 34"}})),
            "Enter the channel ID (numbers) first");
  EXPECT_EQ(error_of(call(*state, "discord_find_chat",
                          {{"token", "https://discord.com/api/webhooks/1/x"}, {"channel", "1"}})),
            "Discord two-way uses a bot token (not a webhook)");
  peer.script(discord_messages, {.status = 401, .body = R"({"message":"401: Unauthorized"})"});
  EXPECT_EQ(error_of(call(*state, "discord_find_chat", {{"token", ""}, {"channel", discord_channel}})),
            "Discord: 401: Unauthorized");

  ASSERT_TRUE(
      call(*state, "notify_out_set", {{"kind", "slack"}, {"secret", slack_token}, {"chat", "C&1"}, {"away", false}}));
  // A join notice is not something a person wrote, so U9 is passed over. U2's null bot_id counts
  // as no bot.
  Json joined{{"user", "U9"}, {"subtype", "channel_join"}};
  slack_history(Json::array({joined, Json{{"user", "U2"}, {"bot_id", nullptr}}}));
  auto found = call(*state, "slack_find_chat", {{"token", ""}, {"channel", "C&1"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (Json{{"user", "U2"}, {"channel", "C&1"}}));
  // The "&" in the channel is sent as %26, or it would start a new query parameter.
  EXPECT_EQ(to(history).back().path, history + "?channel=C%261&limit=20");
  // The last Discord case left two-way off, and finding a Slack user does not turn it on.
  EXPECT_FALSE(facts_of(*state).config.lock()->settings.notify_in);
  EXPECT_EQ(error_of(call(*state, "slack_find_chat", {{"token", "xoxp-123456"}, {"channel", "C1"}})),
            "Slack two-way uses a bot token (xoxb-…)");
}

}  // namespace
}  // namespace chat_poll
