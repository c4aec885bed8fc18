// Two-way chat on Slack: what a poll of the channel's history acts on and where its cursor stands.
#include "poll_fixture.hpp"

namespace chat_poll {
namespace {

TEST_F(ChatPollers, SlackAnswersNothingOlderThanTheBridgeAndThenTheOwnersPause) {
  use("slack", slack_token, "C1&x=y", "U_OWNER");
  // An hour of the owner's messages waits when the bridge comes on: the first poll only takes the newest.
  slack_history(Json::array({slack_message("U_OWNER", "/pause", slack_ts(now_s() - 5))}));
  std::optional<std::string> cursor;
  EXPECT_EQ(chat::slack_poll_once(*state, *chat, cursor), 5'000);
  ASSERT_EQ(cursor, slack_ts(now_s() - 5));
  auto polls = to(history);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].path, history + "?channel=C1%26x%3Dy&limit=1");
  EXPECT_NE(polls[0].head.find("Authorization: Bearer " + slack_token), std::string::npos);
  EXPECT_TRUE(to("/api/chat.postMessage").empty());

  // Newest first, as Slack lists them: others, bots, edits and stale ones move the cursor only.
  Json bot = slack_message("U_OWNER", "/projects", slack_ts(now_s(), 7));
  bot["bot_id"] = "B1";
  Json edit = slack_message("U_OWNER", "/projects", slack_ts(now_s(), 6));
  edit["subtype"] = "message_changed";
  slack_history(Json::array({bot, edit, slack_message("U_OWNER", "/pause", slack_ts(now_s(), 5)),
                             slack_message("U_OTHER", "/projects", slack_ts(now_s(), 4)),
                             slack_message("U_OWNER", "/projects", slack_ts(now_s() - 120, 3)),
                             slack_message("U_OWNER", "/projects", slack_ts(now_s() - 121, 2))}));
  EXPECT_EQ(chat::slack_poll_once(*state, *chat, cursor), 5'000);
  EXPECT_EQ(cursor, slack_ts(now_s(), 7));
  EXPECT_EQ(to(history)[1].path, history + "?channel=C1%26x%3Dy&oldest=" + slack_ts(now_s() - 5) + "&limit=20");
  EXPECT_EQ(posted("/api/chat.postMessage", "text"), (std::vector<std::string>{"1. Shop", "Shop: paused"}));
  EXPECT_EQ(posted("/api/chat.postMessage", "channel"), (std::vector<std::string>{"C1&x=y", "C1&x=y"}));
  bool logged = false;
  for (const auto& e : runner::read_log_tail(facts_of(*state).logs_dir, "shop", 20))
    if (e["text"] == "Team paused from the chat") logged = true;
  EXPECT_TRUE(logged);
  EXPECT_EQ(runner::paused_teams(*state), std::vector<std::string>{"shop"});
}

TEST_F(ChatPollers, SlackKeepsItsCursorThroughAFailureAndForgetsItWhenOff) {
  use("slack", slack_token, "C1", "U_OWNER");
  peer.script(history, {.body = R"({"ok":false,"error":"not_in_channel"})"});
  std::optional<std::string> cursor;
  EXPECT_EQ(chat::slack_poll_once(*state, *chat, cursor), 10'000);
  EXPECT_FALSE(cursor);  // no "0": a refusal is not an empty channel
  slack_history(Json::array());
  chat::slack_poll_once(*state, *chat, cursor);
  EXPECT_EQ(cursor, "0");
  peer.script(history, {.status = 500, .body = "<html>"});
  EXPECT_EQ(chat::slack_poll_once(*state, *chat, cursor), 10'000);
  EXPECT_EQ(cursor, "0");
  ASSERT_TRUE(call(*state, "notify_in_set", {{"on", false}}));
  EXPECT_EQ(chat::slack_poll_once(*state, *chat, cursor), 5'000);
  EXPECT_FALSE(cursor);
}

}  // namespace
}  // namespace chat_poll
