// Two-way chat on Slack, Discord and LINE against one scripted loopback peer and a manual clock:
// what a poll acts on, where its cursor stands, what the set-up commands store, and which LINE
// deliveries are trusted.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chat/asks.hpp"
#include "chat/chatin.hpp"
#include "chat/commands.hpp"
#include "chat/discord/discord.hpp"
#include "chat/line/line.hpp"
#include "chat/slack/slack.hpp"
#include "chat/state.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "fakes/chat_peer.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/stop.hpp"
#include "shop_team.hpp"
#include "support/app_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/test_copy.hpp"

using namespace molvane;
using app::testing::call;
using app::testing::error_of;

namespace {

const std::string slack_token = "xoxb-" + std::string(30, 'a');
const std::string discord_token = std::string(40, 'D');
const std::string line_token = std::string(120, 'L');
const std::string line_user = "U" + std::string(32, 'a');
const std::string channel_secret = "0123456789abcdef0123456789ABCDEF";
const std::string discord_channel = "112233445566778899";
const std::string history = "/api/conversations.history";
const std::string discord_messages = "/api/v10/channels/" + discord_channel + "/messages";

// The owner is signed in: the account server is the peer.
class PeerAccount final : public chat::Asks {
 public:
  explicit PeerAccount(std::string base) : base_(std::move(base)) {}
  Result<chat::Account> account(app::AppState&) const override { return chat::Account{"member-token-1", base_}; }
  Json status_snapshot(app::AppState&) const override {
    return Json{
        {"projects",
         Json::array({Json{{"name", "Shop"},
                           {"paused", true},
                           {"members", Json::array({Json{{"running", true}}, Json{{"running", false}}})},
                           {"board", {{"done", 2}, {"all", 5}}}},
                      Json{{"name", "Blog"}, {"paused", false}, {"members", nullptr}, {"board", Json::object()}}})},
        {"approvals", Json::array({Json::object()})},
        {"questions", Json::array()}};
  }

 private:
  std::string base_;
};

class ChatPollers : public test_support::TestCopy {
 protected:
  void SetUp() override {
    load_copy("molvane-chatpoll", clock);
    state->run_mode.slack_url = state->run_mode.discord_url = state->run_mode.line_url = peer.url();
    chat = std::make_shared<chat::State>();
    chat->asks = std::make_shared<PeerAccount>(peer.url());
    app::testing::add_rows(*state, chat::command_rows(chat));
    state->config.lock()->teams = {test_support::shop_team(dir)};
  }
  // The channel saved as the page saves it, with two-way chat on for `user`.
  void use(const std::string& kind, const std::string& secret, const std::string& chat_id, const std::string& user) {
    auto r = call(*state, "notify_out_set", {{"kind", kind}, {"secret", secret}, {"chat", chat_id}, {"away", false}});
    ASSERT_TRUE(r) << r.error();
    state->config.lock()->settings.notify_in_user = user;
    r = call(*state, "notify_in_set", {{"on", true}});
    ASSERT_TRUE(r) << r.error();
  }
  int64_t now_s() const { return clock->now_ms() / 1000; }
  std::string slack_ts(int64_t seconds, int micro = 100) {
    std::string m = std::to_string(micro);
    return std::to_string(seconds) + "." + std::string(6 - m.size(), '0') + m;
  }
  Json slack_message(const std::string& user, const std::string& text, const std::string& ts) {
    return Json{{"user", user}, {"text", text}, {"ts", ts}};
  }
  void slack_history(Json messages) {
    peer.script(history, {.body = Json{{"ok", true}, {"messages", std::move(messages)}}.dump()});
  }
  // A Discord id made at `ms` (Unix ms).
  static std::string snowflake(int64_t ms, int seq = 0) {
    return std::to_string(((static_cast<uint64_t>(ms) - 1'420'070'400'000ull) << 22) + static_cast<uint64_t>(seq));
  }
  std::vector<test_support::ChatPeer::Request> to(const std::string& path) {
    std::vector<test_support::ChatPeer::Request> out;
    for (auto& r : peer.requests())
      if (r.path.substr(0, r.path.find('?')) == path) out.push_back(r);
    return out;
  }
  // The `key` of every JSON body posted to `path`, in order.
  std::vector<std::string> posted(const std::string& path, const std::string& key) {
    std::vector<std::string> out;
    for (auto& r : to(path))
      if (r.method == "POST") out.push_back(Json::parse(r.body).at(key).get<std::string>());
    return out;
  }

  test_support::ChatPeer peer;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<chat::State> chat;
};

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
  for (const auto& e : runner::read_log_tail(state->logs_dir, "shop", 20))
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

TEST_F(ChatPollers, DiscordErrorSetsNoZeroCursorAndAFreshOwnerMessageIsAnswered) {
  use("discord", discord_token, discord_channel, "42");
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
  EXPECT_EQ(chat::discord_poll_once(*state, *chat, cursor), 5'000);
  EXPECT_EQ(cursor, last);
  EXPECT_EQ(to(discord_messages).size(), 2u);

  auto message = [](const std::string& id, const std::string& author, const std::string& content) {
    return Json{{"id", id}, {"author", {{"id", author}}}, {"content", content}};
  };
  Json bot = message(snowflake(now, 5), "42", "/projects");
  bot["author"]["bot"] = true;
  peer.script(discord_messages, {.body = Json::array({bot, message(snowflake(now, 4), "42", ""),
                                                      message(snowflake(now, 3), "7", "/projects"),
                                                      message(snowflake(now - 121'000, 2), "42", "/projects"),
                                                      message(snowflake(now - 120'000, 1), "42", "/projects")})
                                             .dump()});
  chat::discord_poll_once(*state, *chat, cursor);
  EXPECT_EQ(cursor, snowflake(now, 5));
  EXPECT_EQ(to(discord_messages)[2].path, discord_messages + "?after=" + last + "&limit=50");
  EXPECT_EQ(posted(discord_messages, "content"), std::vector<std::string>{"1. Shop"});

  // A longer id is the newer one, whatever its first digit.
  EXPECT_TRUE(chat::discord_id_after("10", "9"));
  EXPECT_FALSE(chat::discord_id_after("9", "10"));
  EXPECT_TRUE(chat::slack_ts_after("1700000000.000200", "1700000000.000100"));
}

TEST_F(ChatPollers, AFoundUserOtherThanTheStoredOneSwitchesTwoWayOff) {
  use("discord", discord_token, discord_channel, "42");
  struct Case {
    std::string author;
    bool stays_on;
  } cases[] = {{"42", true}, {"77", false}};
  for (const auto& c : cases) {
    state->config.lock()->settings.notify_in = true;
    Json bot{{"author", {{"id", "1"}, {"bot", true}}}};
    peer.script(discord_messages,
                {.body = Json::array({bot, Json{{"author", {{"id", c.author}, {"username", "ana"}}}}}).dump()});
    auto found = call(*state, "discord_find_chat", {{"token", ""}, {"channel", " " + discord_channel + " "}});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (Json{{"user", c.author}, {"name", "ana"}, {"channel", discord_channel}}));
    auto cfg = state->config.lock();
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
  Json joined{{"user", "U9"}, {"subtype", "channel_join"}};
  slack_history(Json::array({joined, Json{{"user", "U2"}, {"bot_id", nullptr}}}));
  auto found = call(*state, "slack_find_chat", {{"token", ""}, {"channel", "C&1"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (Json{{"user", "U2"}, {"channel", "C&1"}}));
  EXPECT_EQ(to(history).back().path, history + "?channel=C%261&limit=20");
  EXPECT_FALSE(state->config.lock()->settings.notify_in);
  EXPECT_EQ(error_of(call(*state, "slack_find_chat", {{"token", "xoxp-123456"}, {"channel", "C1"}})),
            "Slack two-way uses a bot token (xoxb-…)");
}

TEST(LineDeliveries, TakeOnlyStrictBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {{"aGk=", "hi"},          {"aGk", std::nullopt},      {"aGl=", std::nullopt},
               {"aG k=", std::nullopt}, {"aGk=aGk=", std::nullopt}, {"", ""},
               {"YWJj", "abc"},         {"YW-j", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(chat::decode_base64_strict(c.text), c.bytes) << c.text;
}

class LineChat : public ChatPollers {
 protected:
  void SetUp() override {
    ChatPollers::SetUp();
    use("line", line_token, line_user, "");
    auto hooked = call(*state, "line_hook", {{"secret", " " + channel_secret + " "}});
    ASSERT_TRUE(hooked) << hooked.error();
  }
  Json event(const std::string& id, const std::string& text, int64_t age_ms = 0) {
    return Json{{"type", "message"},
                {"webhookEventId", id},
                {"timestamp", clock->now_ms() - age_ms},
                {"replyToken", "rt-" + id},
                {"source", {{"type", "user"}, {"userId", line_user}}},
                {"message", {{"type", "text"}, {"text", text}}}};
  }
  static Json delivery(const Json& events, const std::string& key = channel_secret) {
    const std::string body = Json{{"destination", "Ubot"}, {"events", events}}.dump();
    return Json{{"body", base64_encode(body)}, {"signature", base64_encode(hmac_sha256(key, body))}};
  }
  void hand_out(Json deliveries) {
    peer.script("/api/v1/line/events", {.body = Json{{"events", std::move(deliveries)}}.dump()});
  }
};

TEST_F(LineChat, ASignedDeliveryIsAnsweredOnceAndAChangedOneNotAtAll) {
  Json changed = delivery(Json::array({event("e2", "/projects")}));
  std::string body;
  ASSERT_TRUE(base64_decode(changed["body"].get<std::string>(), body));
  changed["body"] = base64_encode(body + " ");
  hand_out(Json::array({changed, delivery(Json::array({event("e3", "/projects")}), std::string(32, 'f')),
                        delivery(Json::array({event("e1", "/projects"), event("e4", "/projects", 121'000)}))}));
  EXPECT_EQ(chat::line_poll_once(*state, *chat), 3'000);
  auto fetched = to("/api/v1/line/events");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_NE(fetched[0].head.find("Authorization: Bearer member-token-1"), std::string::npos);
  auto replies = to("/v2/bot/message/reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Json::parse(replies[0].body),
            (Json{{"replyToken", "rt-e1"}, {"messages", Json::array({Json{{"type", "text"}, {"text", "1. Shop"}}})}}));
  EXPECT_NE(replies[0].head.find("Authorization: Bearer " + line_token), std::string::npos);

  // The account server hands the same delivery out again: it was acted on already.
  clock->advance(3'000);
  EXPECT_EQ(chat::line_poll_once(*state, *chat), 3'000);
  EXPECT_EQ(to("/v2/bot/message/reply").size(), 1u);
}

TEST_F(LineChat, ADeliveryStampedAheadOfTheDesksClockIsStillActedOnOnce) {
  // LINE's clock runs a minute ahead: the event stays fresh until two minutes after its stamp.
  hand_out(Json::array({delivery(Json::array({event("ahead", "/projects", -60'000)}))}));
  for (int64_t step : {0, 121'000, 50'000}) {
    clock->advance(step);
    EXPECT_EQ(chat::line_poll_once(*state, *chat), 3'000);
    EXPECT_EQ(to("/v2/bot/message/reply").size(), 1u) << "after " << step;
  }
}

TEST_F(LineChat, AButtonAndAGroupAndASticker) {
  Json press = event("p1", "");
  press["type"] = "postback";
  press["postback"] = {{"data", "a:x:y"}};
  Json group = event("g1", "/projects");
  group["source"]["type"] = "group";
  Json sticker = event("s1", "");
  sticker["message"] = {{"type", "sticker"}};
  hand_out(Json::array({delivery(Json::array({press, group, sticker}))}));
  chat::line_poll_once(*state, *chat);
  EXPECT_EQ(posted("/v2/bot/message/reply", "replyToken"), std::vector<std::string>{"rt-p1"});
  EXPECT_EQ(Json::parse(to("/v2/bot/message/reply")[0].body)["messages"][0]["text"], "This button no longer works");
}

TEST_F(LineChat, TheHookKeepsTheSecretOnTheDeskAndChecksItsForm) {
  auto hooks = to("/api/v1/line/hook");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].method, "POST");
  EXPECT_EQ(hooks[0].body, "{}");
  EXPECT_NE(hooks[0].head.find("Authorization: Bearer member-token-1"), std::string::npos);
  EXPECT_EQ(hooks[0].head.find(channel_secret), std::string::npos);
  EXPECT_EQ(state->secrets.get("notify-line-secret"), channel_secret);
  for (std::string bad : {channel_secret.substr(1), channel_secret.substr(1) + "g"})
    EXPECT_EQ(error_of(call(*state, "line_hook", {{"secret", bad}})),
              "This is not a channel secret (32 characters, from the Basic settings tab)");
  peer.script("/api/v1/line/hook", {.status = 404, .body = "no"});
  EXPECT_EQ(error_of(call(*state, "line_hook", {{"secret", nullptr}})), "404 Not Found");

  chat->asks = std::make_shared<chat::Asks>();
  EXPECT_EQ(error_of(call(*state, "line_hook", Json::object())),
            "Sign in to your Molvane account first (LINE's messages come through our website)");
  EXPECT_EQ(chat::line_poll_once(*state, *chat), 15'000);
}

TEST_F(LineChat, TheBotCheckGivesTheFriendLinkOnlyForAWellFormedId) {
  struct Case {
    std::string basic;
    std::string add;
  } cases[] = {{"@abc-1._x", "https://line.me/R/ti/p/@abc-1._x"}, {"@ab/c", ""}, {"abc", ""}};
  for (const auto& c : cases) {
    peer.script("/v2/bot/info", {.body = Json{{"displayName", "Bot"}, {"basicId", c.basic}}.dump()});
    auto got = call(*state, "line_check", {{"token", ""}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (Json{{"name", "Bot"}, {"basic", c.add.empty() ? "" : c.basic}, {"add", c.add}})) << c.basic;
  }
  peer.script("/v2/bot/info", {.status = 401, .body = R"({"message":"Authentication failed"})"});
  EXPECT_EQ(error_of(call(*state, "line_check", {{"token", ""}})), "LINE 401: Authentication failed");
  // A service that echoes the token it was given: none of it comes back, its short parts included.
  const std::string slashed = std::string(60, 'A') + "/bbbbbbbb/" + std::string(60, 'C');
  peer.script("/v2/bot/info", {.status = 401, .body = Json{{"message", "Bad token " + slashed}}.dump()});
  EXPECT_EQ(error_of(call(*state, "line_check", {{"token", slashed}})), "LINE 401: Bad token …");
}

TEST_F(ChatPollers, StatusTellsEachProjectAndWhatWaits) {
  EXPECT_EQ(chat::handle_chat_command(*state, {chat::ChatCommand::Kind::status}, *chat),
            "• Shop: paused · 1 of 2 working · board 2/5 done\n"
            "• Blog: 0 of 0 working · board null/null done\n"
            "Waiting for you: 1 approval(s), 0 question(s)");
  chat::State none;
  EXPECT_EQ(chat::handle_chat_command(*state, {chat::ChatCommand::Kind::status}, none), "There is no project yet");
}

}  // namespace
