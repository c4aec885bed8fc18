// Two-way chat on LINE: which deliveries are trusted and acted on, the hook and the bot check.
#include "poll_fixture.hpp"

namespace chat_poll {
namespace {

// Covers LINE chat from the raw delivery to the reply. The desk polls an account server for
// deliveries, each a base64 body with a signature, checks the signature with the channel secret
// and answers fresh events from the owner once, by their reply token. The order of setup matters:
// save the channel, connect the hook with its secret, then switch two-way on. The hook and bot
// check commands are tested for what they send out, what they refuse and what their errors may
// show.
TEST(LineDeliveries, TakeOnlyStrictBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {{"aGk=", "hi"},          {"aGk", std::nullopt},      {"aGl=", std::nullopt},
               {"aG k=", std::nullopt}, {"aGk=aGk=", std::nullopt}, {"", ""},
               {"YWJj", "abc"},         {"YW-j", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(chat::decode_base64_strict(c.text), c.bytes) << c.text;
}

// Starts each test with LINE fully connected and two-way on, so SetUp itself already makes one
// hook request to the peer. The helpers build events, sign them into deliveries and script the
// account server's answer.
class LineChat : public ChatPollers {
 protected:
  void SetUp() override {
    ChatPollers::SetUp();
    auto saved = call(*state, "notify_out_set",
                      {{"kind", "line"}, {"secret", line_token}, {"chat", line_user}, {"away", false}});
    ASSERT_TRUE(saved) << saved.error();
    // The spaces are there to be trimmed: the hook test finds the secret stored without them.
    auto hooked = call(*state, "line_hook", {{"secret", " " + channel_secret + " "}});
    ASSERT_TRUE(hooked) << hooked.error();
    auto on = call(*state, "notify_in_set", {{"on", true}});
    ASSERT_TRUE(on) << on.error();
  }
  // A positive age_ms puts the stamp in the past, a negative one ahead of the desk's clock. The
  // reply token is made from the id, so a reply shows which event it answers.
  Json event(const std::string& id, const std::string& text, int64_t age_ms = 0) {
    return Json{{"type", "message"},
                {"webhookEventId", id},
                {"timestamp", clock->now_ms() - age_ms},
                {"replyToken", "rt-" + id},
                {"source", {{"type", "user"}, {"userId", line_user}}},
                {"message", {{"type", "text"}, {"text", text}}}};
  }
  // The signature is taken over the raw body, before base64. Passing another key gives a delivery
  // that is well formed but wrongly signed.
  static Json delivery(const Json& events, const std::string& key = channel_secret) {
    const std::string body = Json{{"destination", "Ubot"}, {"events", events}}.dump();
    return Json{{"body", base64_encode(body)}, {"signature", base64_encode(hmac_sha256(key, body))}};
  }
  // The script keeps answering until it is replaced, so a later poll gets the same deliveries
  // again.
  void hand_out(Json deliveries) {
    peer.script("/api/v1/line/events", {.body = Json{{"events", std::move(deliveries)}}.dump()});
  }
};

// Uses the plain fixture, as LineChat would have stored the secret before the test began.
TEST_F(ChatPollers, LineTwoWayWaitsForTheChannelSecretItsPollerNeeds) {
  ASSERT_TRUE(
      call(*state, "notify_out_set", {{"kind", "line"}, {"secret", line_token}, {"chat", line_user}, {"away", false}}));
  EXPECT_EQ(error_of(call(*state, "notify_in_set", {{"on", true}})),
            "LINE's messages are not connected yet: enter the channel secret and press \"Connect LINE messages\" "
            "first");
  EXPECT_FALSE(facts_of(*state).config.lock()->settings.notify_in);
  // Two-way left on from before, with no secret: the page is told it is off, as nothing listens.
  facts_of(*state).config.lock()->settings.notify_in = true;
  EXPECT_EQ(call(*state, "notify_out_state")->at("two_way"), false);
  ASSERT_TRUE(call(*state, "line_hook", {{"secret", channel_secret}}));
  ASSERT_TRUE(call(*state, "notify_in_set", {{"on", true}}));
  EXPECT_EQ(call(*state, "notify_out_state")->at("two_way"), true);
}

TEST_F(LineChat, ASignedDeliveryIsAnsweredOnceAndAChangedOneNotAtAll) {
  Json changed = delivery(Json::array({event("e2", "/projects")}));
  std::string body;
  ASSERT_TRUE(base64_decode(changed["body"].get<std::string>(), body));
  // A trailing space leaves the JSON valid, so only the signature can give the change away.
  changed["body"] = base64_encode(body + " ");
  // Three deliveries: one changed after signing, one signed with another key, and a good one
  // holding e1 and the 121 seconds old e4. Only e1 earns a reply.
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
  // Three seconds later e1 is still fresh, so only the memory of having acted on it prevents a
  // second reply.
  EXPECT_EQ(chat::line_poll_once(*state, *chat), 3'000);
  EXPECT_EQ(to("/v2/bot/message/reply").size(), 1u);
}

TEST_F(LineChat, ADeliveryStampedAheadOfTheDesksClockIsStillActedOnOnce) {
  // LINE's clock runs a minute ahead: the event stays fresh until two minutes after its stamp.
  hand_out(Json::array({delivery(Json::array({event("ahead", "/projects", -60'000)}))}));
  // The polls come 0, 121 and 171 seconds after the first, when the event's age is -60, 61 and 111
  // seconds. It stays under the two minutes each time, so a memory kept for just two minutes from
  // receipt would let it be answered again.
  for (int64_t step : {0, 121'000, 50'000}) {
    clock->advance(step);
    EXPECT_EQ(chat::line_poll_once(*state, *chat), 3'000);
    EXPECT_EQ(to("/v2/bot/message/reply").size(), 1u) << "after " << step;
  }
}

TEST_F(LineChat, AButtonAndAGroupAndASticker) {
  // A press is answered even when its data fits no open choice. The group message and the sticker
  // get no reply, although both carry the owner's user id.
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
  // The request made in SetUp: the secret is in neither its body nor its head, and stays in the
  // desk's own store.
  EXPECT_EQ(hooks[0].method, "POST");
  EXPECT_EQ(hooks[0].body, "{}");
  EXPECT_NE(hooks[0].head.find("Authorization: Bearer member-token-1"), std::string::npos);
  EXPECT_EQ(hooks[0].head.find(channel_secret), std::string::npos);
  EXPECT_EQ(facts_of(*state).secrets.get("notify-line-secret"), channel_secret);
  // The first is one character short; the second has the full length but ends in "g", which is no
  // hexadecimal digit.
  for (std::string bad : {channel_secret.substr(1), channel_secret.substr(1) + "g"})
    EXPECT_EQ(error_of(call(*state, "line_hook", {{"secret", bad}})),
              "This is not a channel secret (32 characters, from the Basic settings tab)");
  peer.script("/api/v1/line/hook", {.status = 404, .body = "no"});
  EXPECT_EQ(error_of(call(*state, "line_hook", {{"secret", nullptr}})), "404 Not Found");

  // A fresh Asks knows no signed-in account, so the hook is refused and the poll returns 15'000
  // instead of its usual 3'000.
  chat->asks = std::make_shared<chat::Asks>();
  EXPECT_EQ(error_of(call(*state, "line_hook", Json::object())),
            "Sign in to your Molvane account first (LINE's messages come through our website)");
  EXPECT_EQ(chat::line_poll_once(*state, *chat), 15'000);
}

TEST_F(LineChat, TheBotCheckGivesTheFriendLinkOnlyForAWellFormedId) {
  struct Case {
    std::string basic;
    // A slash would add a path segment to the link, and an id must begin with "@". In both cases
    // the name still comes back, but without id or link.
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

}  // namespace
}  // namespace chat_poll
