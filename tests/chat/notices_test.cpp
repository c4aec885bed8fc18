// The owner's notices: the page's "say", the desktop notice, the waiting count and its attention
// request, and the one outside channel against a scripted service peer on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "chat/commands.hpp"
#include "chat/line/line.hpp"
#include "chat/notify.hpp"
#include "chat/outside.hpp"
#include "chat/state.hpp"
#include "coord/needs.hpp"
#include "core/files.hpp"
#include "fakes/chat_peer.hpp"
#include "frame/i18n.hpp"
#include "runner/state.hpp"
#include "shell/headless.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/test_copy.hpp"
#include "webui/context.hpp"

using namespace molvane;
using app::testing::call;
using app::testing::error_of;
using molvane::testing::eventually;
using runner::NoticeReply;

namespace {

// Follows an owner's notice to each place it can go: a recorded event for the page, a notice in
// the headless shell and a post to a local peer that plays the chat service. Checks of channel
// settings and built requests come first and need no fixture. The rest share one state, shell,
// peer and manual clock, so the gaps between notices are tested by moving the clock instead of
// sleeping. A channel must be saved before a post can be expected, and tests wait for posts, which
// may arrive after notify_owner has returned and in another order. Several tests also check that
// the channel's token shows up in no event or error.
const std::string token = "123456789:" + std::string(30, 'a');
// Serves as the id of questions as well as approvals. It is part of the button data the tests
// compare.
const std::string approval_id = "0123456789abcdef0123456789abcdef";

// Gives each test a copy of the app on a manual clock, with the chat commands added and Telegram's
// address pointed at the peer. No channel is saved yet: tests that want one call set_telegram or
// save their own.
class Notices : public test_support::TestCopy {
 protected:
  void SetUp() override {
    load_copy("molvane-chat", clock);
    facts_of(*state).run_mode.telegram_url = peer.url();
    facts_of(*state).config.lock()->settings.chime = false;  // no sound from the test machine
    notices = std::make_shared<chat::State>();
    // A plain pointer to the fixture's own shell, so notices may be used only while the fixture
    // lives.
    notices->shell = &shell;
    app::testing::add_rows(*state, chat::command_rows(notices));
  }
  // Two-way is written after the save and straight into the settings, so it holds the value asked
  // for whatever the save does to it.
  void set_telegram(const std::string& chat = "-100123", bool two_way = false) {
    auto r = call(*state, "notify_out_set", {{"kind", "telegram"}, {"secret", token}, {"chat", chat}, {"away", false}});
    ASSERT_TRUE(r) << r.error();
    facts_of(*state).config.lock()->settings.notify_in = two_way;
  }
  // Gives the body of the peer's request number i, counted from zero over all paths. It is null
  // when there is no such request, and a body that is not JSON gives a discarded value instead of
  // throwing.
  Json sent(size_t i) {
    auto all = peer.requests();
    return i < all.size() ? Json::parse(all[i].body, nullptr, false) : Json();
  }
  // Searches the serialised payloads, so a text nested at any depth is found. A text with quotes
  // or backslashes would be missed, as JSON escapes them.
  bool no_event_holds(const std::string& text) {
    for (const auto& e : recorder.events())
      if (e.payload.dump().find(text) != std::string::npos) return false;
    return true;
  }

  test_support::ChatPeer peer;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  shell::HeadlessShell shell{webui::built_in_context(), shell::EvalAccess::refused};
  std::shared_ptr<chat::State> notices;
};

TEST(ChannelCheck, TellsWhatIsWrongWithTheSecretOrTheChat) {
  // The expected texts are the English ones, so the language is fixed first.
  apply_lang("en");
  const std::string bot_text = "This is not a bot token (BotFather gives one like 123456789:ABC…)";
  const std::string no_chat = "No chat with the bot yet: send the bot a message, then press \"Find my chat\"";
  const std::string webhook = "This is not a webhook address of that service";
  const std::string no_channel =
      "No channel yet: invite the bot to a channel, send a message there, then press \"Find my channel\"";
  const std::string line_token = std::string(100, 'A');
  const std::string line_user = "U" + std::string(32, 'f');
  // An empty error means the pair is accepted. Several rows sit on a limit: 15 characters after
  // "xoxb-" pass and 14 do not, and a LINE token of 100 passes where 99 does not. The host must
  // match as a whole, so a longer name that merely begins with Slack's is refused. Discord's bot
  // token needs a channel of digits, so "12a" is turned down.
  struct Case {
    std::string kind, secret, chat, error;
  } cases[] = {
      {"telegram", token, "-100123", ""},
      {"telegram", token, "100123", ""},
      {"telegram", token, "@me", no_chat},
      {"telegram", "1234:" + std::string(30, 'a'), "1", bot_text},
      {"telegram", "123456789" + std::string(30, 'a'), "1", bot_text},
      {"telegram", "12345:" + std::string(15, 'a') + " " + std::string(15, 'a'), "1", bot_text},
      {"slack", "xoxb-" + std::string(15, 'x'), "C1", ""},
      {"slack", "xoxb-" + std::string(14, 'x'), "C1", webhook},
      {"slack", "xoxb-" + std::string(40, 'x'), "", no_channel},
      {"slack", "https://hooks.slack.com/services/T/B/x", "", ""},
      {"slack", "https://hooks.slack.com.evil.example/services/x", "", webhook},
      {"discord", "https://discord.com/api/webhooks/1/x", "", ""},
      {"discord", "https://example.com/api/webhooks/1/x", "", webhook},
      {"discord", std::string(30, 't'), "12a", webhook},
      {"discord", std::string(30, 't'), "", no_channel},
      {"line", line_token, line_user, ""},
      {"line", std::string(99, 'A'), line_user,
       "This is not a channel access token: use the long-lived one from the "
       "Messaging API tab of the LINE Developers Console"},
      {"line", line_token, "u" + std::string(32, 'f'),
       "This is not a user ID: use \"Your user ID\" from the Basic settings tab (a U and 32 more characters)"},
      {"discord", "https://discord.com/api/webhooks/1/a\tb", "", webhook},
      {"fax", "x", "y", "Unknown channel"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(chat::check_channel(c.kind, c.secret, c.chat)), c.error.empty() ? "<ok>" : c.error)
        << c.kind << " " << c.secret << " " << c.chat;
}

// Builds requests without sending them, so it can compare address, credential and body for each
// service. Text from the notice must arrive as written, which takes different escapes for
// Discord's markdown and Slack's markup.
TEST(ChannelRequest, EachServiceGetsItsOwnTextAndEscapes) {
  chat::ServiceBases bases;
  auto discord = chat::build_notice_request(bases, "discord", std::string(30, 't'), "42", "a*b", "_c@d");
  ASSERT_TRUE(discord);
  EXPECT_EQ(discord->url, "https://discord.com/api/v10/channels/42/messages");
  EXPECT_EQ(discord->authorization, "Bot " + std::string(30, 't'));
  // The outer asterisks are the title's bold markers. The one inside "a*b" is escaped, or it would
  // end the bold early.
  EXPECT_EQ(discord->body["content"], "**a\\*b**\n\\_c\\@d");
  auto slack = chat::build_notice_request(bases, "slack", "https://hooks.slack.com/services/x", "", "T", "a&b <c>");
  ASSERT_TRUE(slack);
  EXPECT_EQ(slack->url, "https://hooks.slack.com/services/x");
  // A webhook's address is its own credential, so no bearer token goes with it.
  EXPECT_FALSE(slack->bearer);
  // The ampersand has to be escaped before the angle brackets: done after them, "<" would end up
  // as "&amp;lt;".
  EXPECT_EQ(slack->body["text"], "*T*\na&amp;b &lt;c&gt;");
  // One character too many in the title and a hundred too many in the body: they are cut to 120
  // and 900, each with its own "…".
  auto line = chat::build_notice_request(bases, "line", "tok", "U1", std::string(121, 't'), std::string(1000, 'b'));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->body["messages"][0]["text"], std::string(120, 't') + "…\n" + std::string(900, 'b') + "…");
  EXPECT_FALSE(chat::build_notice_request(bases, "fax", "x", "y", "t", "b"));
}

TEST(ChannelChoices, AQuestionOffersAtMostTenOptions) {
  NoticeReply question{.kind = NoticeReply::Kind::question, .id = approval_id};
  for (int i = 0; i < 12; ++i) question.options.push_back("o" + std::to_string(i));
  auto choices = chat::notice_choices(question);
  ASSERT_EQ(choices.size(), 10u);
  // Options are numbered from zero, so the tenth ends in 9. "o10" and "o11" get no button.
  EXPECT_EQ(choices.back().data, "q:" + approval_id + ":9");
  auto quick = chat::line_quick_reply(NoticeReply{.kind = NoticeReply::Kind::approval, .id = approval_id});
  ASSERT_EQ(quick["items"].size(), 2u);
  EXPECT_EQ(quick["items"][1]["action"]["data"], "a:" + approval_id + ":n");
}

TEST_F(Notices, ATelegramChannelNeedsANumericChatAndIsSavedWithoutItsToken) {
  auto refused =
      call(*state, "notify_out_set", {{"kind", "telegram"}, {"secret", token}, {"chat", "@me"}, {"away", false}});
  EXPECT_EQ(error_of(refused), "No chat with the bot yet: send the bot a message, then press \"Find my chat\"");
  // A refused save must leave no secret behind.
  EXPECT_FALSE(facts_of(*state).secrets.get("notify-out"));
  // Two-way is on before the save, and the state read after it reports it as off.
  facts_of(*state).config.lock()->settings.notify_in = true;
  auto saved =
      call(*state, "notify_out_set", {{"kind", "telegram"}, {"secret", token}, {"chat", "-100123"}, {"away", false}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, Json(nullptr));
  auto now = call(*state, "notify_out_state");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->dump(), R"({"kind":"telegram","chat":"-100123","away":false,"saved":true,"two_way":false})");
  // An event was sent for the save, so the search for the token on the next line has something to
  // look through.
  EXPECT_FALSE(recorder.payloads("config").empty());
  EXPECT_TRUE(no_event_holds(token));
}

// The error passes on the description from the service's JSON. Telegram's token is part of the
// request path, so an error that quoted the address would give it away.
TEST_F(Notices, TheTestNoticeGivesTheServicesWordsAndNeverTheToken) {
  EXPECT_EQ(error_of(call(*state, "notify_out_test")), "Not set up yet");
  set_telegram();
  peer.script("/bot" + token + "/sendMessage",
              {.status = 400, .body = R"({"ok":false,"description":"Bad Request: chat not found"})"});
  EXPECT_EQ(error_of(call(*state, "notify_out_test")), "The service answered 400: Bad Request: chat not found");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/bot" + token + "/sendMessage");
  EXPECT_EQ(sent(0)["chat_id"], "-100123");
  EXPECT_TRUE(no_event_holds(token));
}

TEST_F(Notices, APeerThatEchoesTheAddressGetsItsWordsWithoutTheToken) {
  set_telegram();
  // The part after the colon, 30 characters. It has to be hidden on its own too, as a peer may
  // write the colon in another form.
  const std::string key = token.substr(token.find(':') + 1);
  struct Case {
    int status;
    std::string body;
    // The first answer holds the token as it is, and the whole path around it goes. In the second
    // the colon is "%3A", so the full token never appears and only the key is cut out. The third
    // has just the key inside a JSON description.
    std::string said;
  } cases[] = {
      {404, "Cannot POST /bot" + token + "/sendMessage", "The service answered 404: Cannot POST …"},
      {302, "Moved to https://elsewhere/bot123456789%3A" + key + "/sendMessage",
       "The service answered 302: Moved to https://elsewhere/bot123456789%3A…/sendMessage"},
      {400, Json{{"ok", false}, {"description", "Bad token " + key}}.dump(), "The service answered 400: Bad token …"},
  };
  for (const auto& c : cases) {
    peer.script("/bot" + token + "/sendMessage", {.status = c.status, .body = c.body});
    const std::string error = error_of(call(*state, "notify_out_test"));
    EXPECT_EQ(error, c.said);
    // The first 16 characters are looked for as well, so a key that was only cut short would also
    // fail.
    EXPECT_EQ(error.find(key.substr(0, 16)), std::string::npos) << error;
  }
  EXPECT_TRUE(no_event_holds(key));
}

TEST_F(Notices, AnUnreachableServiceIsNamedWithoutItsAddress) {
  set_telegram();
  // Nothing is expected to listen on this port, so the connection itself fails. The address would
  // hold the token, and the error therefore names no address at all.
  facts_of(*state).run_mode.telegram_url = "http://127.0.0.1:1";
  EXPECT_EQ(error_of(call(*state, "notify_out_test")), "Could not reach the service");
}

TEST_F(Notices, ALongNoticeIsCutForThePageAndWholeForTheChannel) {
  set_telegram();
  // One character over the limit of 240: the page and the desktop get 240 and "…", while the
  // channel gets all 241 after the title.
  const std::string body = std::string(240, 'x') + "y";
  chat::notify_owner(*state, *notices, "Shop", body);
  auto says = recorder.payloads("say");
  ASSERT_EQ(says.size(), 1u);
  EXPECT_EQ(says[0]["body"], std::string(240, 'x') + "…");
  EXPECT_EQ(says[0]["title"], "Shop");
  auto shown = shell.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].second, std::string(240, 'x') + "…");
  // The post may still be under way when notify_owner returns, so the body is read only after the
  // peer has it.
  ASSERT_TRUE(peer.wait_for(1));
  EXPECT_EQ(sent(0)["text"], "Shop\n" + body);
}

// The page words a keyed notice itself and takes it down by what it is about.
TEST_F(Notices, TheSayEventCarriesTheTextKeyAndWhatItIsAbout) {
  // The first notice has a key, values and an approval, the second only a text. The long tool name
  // shows that the limit of 240 holds for each value as it does for the body.
  chat::notify_owner(*state, *notices, "Shop", "a asks to use Bash",
                     {.kind = NoticeReply::Kind::approval, .id = approval_id},
                     {.key = "approvalAsks", .values = {{"name", "a"}, {"tool", std::string(300, 't')}}, .team = "t1"});
  chat::notify_owner(*state, *notices, "Shop", "said");
  auto says = recorder.payloads("say");
  ASSERT_EQ(says.size(), 2u);
  EXPECT_EQ(says[0]["key"], "approvalAsks");
  EXPECT_EQ(says[0]["values"]["name"], "a");
  EXPECT_EQ(says[0]["values"]["tool"], std::string(240, 't') + "…");
  EXPECT_EQ(says[0]["team"], "t1");
  EXPECT_EQ(says[0]["approval"], approval_id);
  // Fields that do not apply are left out, not sent as null, so the page can go by their presence.
  EXPECT_FALSE(says[0].contains("question"));
  EXPECT_FALSE(says[1].contains("key"));
  EXPECT_FALSE(says[1].contains("approval"));
}

// Each of the two conditions is tried alone: "one" goes out with notices off, "two" with them on
// but the main window focused. Both still reach the page as say events.
TEST_F(Notices, WithNotifyOffOrTheWindowFocusedNoDesktopNoticeIsShown) {
  facts_of(*state).config.lock()->settings.notify = false;
  chat::notify_owner(*state, *notices, "Shop", "one");
  facts_of(*state).config.lock()->settings.notify = true;
  ASSERT_TRUE(shell.open_window({.label = "main"}));
  ASSERT_TRUE(shell.focus("main"));
  chat::notify_owner(*state, *notices, "Shop", "two");
  EXPECT_EQ(recorder.payloads("say").size(), 2u);
  EXPECT_TRUE(shell.notifications().empty());
}

// Each choice has its own keyboard row. The button's data holds the kind, the id and y or n, so a
// press names the approval it answers.
TEST_F(Notices, AnApprovalWithTwoWayTelegramCarriesItsButtons) {
  set_telegram("-100123", true);
  chat::notify_owner(*state, *notices, "Shop", "a asks to use Bash",
                     {.kind = NoticeReply::Kind::approval, .id = approval_id});
  ASSERT_TRUE(peer.wait_for(1));
  const Json keyboard = sent(0)["reply_markup"]["inline_keyboard"];
  ASSERT_EQ(keyboard.size(), 2u);
  EXPECT_EQ(keyboard[0][0]["callback_data"], "a:" + approval_id + ":y");
  EXPECT_EQ(keyboard[1][0]["callback_data"], "a:" + approval_id + ":n");
  EXPECT_EQ(keyboard[0][0]["text"], "✅ Allow");
}

TEST_F(Notices, PlainNoticesAreSpacedTwoSecondsApartButChoicesAlwaysPass) {
  set_telegram("-100123", true);
  chat::notify_owner(*state, *notices, "P", "first");
  clock->advance(1500);
  chat::notify_owner(*state, *notices, "P", "dropped");
  clock->advance(100);
  chat::notify_owner(*state, *notices, "P", "asks", {.kind = NoticeReply::Kind::approval, .id = approval_id});
  clock->advance(2500);
  chat::notify_owner(*state, *notices, "P", "later");
  ASSERT_TRUE(peer.wait_for(3));
  std::vector<std::string> texts;
  for (size_t i = 0; i < peer.requests().size(); ++i) texts.push_back(sent(i)["text"]);
  // The posts may reach the peer in any order, so the texts are sorted before they are compared.
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"P\nasks", "P\nfirst", "P\nlater"}));
}

// A question or approval has to reach the owner even where the chat cannot answer it. The two
// kinds each get a turn, which makes four posts in all.
TEST_F(Notices, WithTwoWayOffANoticeCarryingChoicesStillPassesTheGate) {
  set_telegram("-100123", false);
  NoticeReply question{.kind = NoticeReply::Kind::question, .id = approval_id, .options = {"Yes", "No"}};
  const NoticeReply asks[] = {{.kind = NoticeReply::Kind::approval, .id = approval_id}, question};
  for (const auto& reply : asks) {
    // Far more than the two seconds, so the plain notice passes and the ask 0.7 seconds after it
    // is the one that tests the gate.
    clock->advance(5'000);
    chat::notify_owner(*state, *notices, "P", "said");
    clock->advance(700);  // the member asks at once, and waits on the owner
    chat::notify_owner(*state, *notices, "P", "asks", reply);
  }
  ASSERT_TRUE(peer.wait_for(4));
  std::vector<std::string> texts;
  for (size_t i = 0; i < peer.requests().size(); ++i) {
    texts.push_back(sent(i)["text"]);
    EXPECT_FALSE(sent(i).contains("reply_markup")) << "no buttons the chat cannot answer";
  }
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"P\nasks", "P\nasks", "P\nsaid", "P\nsaid"}));
}

TEST_F(Notices, ABotChannelOffersAReplyLineAndKeepsItsChoices) {
  // The fixture points only Telegram at the peer, so Slack's address has to be set here before
  // anything is sent.
  facts_of(*state).run_mode.slack_url = peer.url();
  auto r = call(*state, "notify_out_set",
                {{"kind", "slack"}, {"secret", "xoxb-" + std::string(20, 'x')}, {"chat", "C1"}, {"away", false}});
  ASSERT_TRUE(r) << r.error();
  facts_of(*state).config.lock()->settings.notify_in = true;
  chat::notify_owner(*state, *notices, "P", "asks", {.kind = NoticeReply::Kind::approval, .id = approval_id});
  ASSERT_TRUE(peer.wait_for(1));
  EXPECT_EQ(peer.requests()[0].path, "/api/chat.postMessage");
  EXPECT_EQ(sent(0)["text"], "*P*\nasks\nReply 1) ✅ Allow  2) ❌ Deny");
  // Kept in the order of the numbers in the text, so 1 stands for allow and 2 for deny.
  EXPECT_EQ(*notices->last_choices.lock(),
            (std::vector<std::string>{"a:" + approval_id + ":y", "a:" + approval_id + ":n"}));
}

// Checks two things apart: the count goes out whenever there is a main window, while the request
// for attention also needs a new item and a window without focus.
TEST_F(Notices, ANewItemAsksForAttentionUnlessTheWindowHasTheFocus) {
  (void)shell.close_window("main");
  chat::alert_waiting(*state, *notices, runner::WaitingAlert::new_item);
  EXPECT_TRUE(recorder.payloads("waiting").empty());  // no main window
  webui::WindowDef main;
  main.label = "main";
  // Opened without the focus, or the new item below would ask for no attention.
  main.focus = false;
  ASSERT_TRUE(shell.open_window(main));
  chat::alert_waiting(*state, *notices, runner::WaitingAlert::recount);
  EXPECT_TRUE(shell.attention_requests().empty());
  chat::alert_waiting(*state, *notices, runner::WaitingAlert::new_item);
  EXPECT_EQ(shell.attention_requests(), std::vector<std::string>{"main"});
  ASSERT_TRUE(shell.focus("main"));
  chat::alert_waiting(*state, *notices, runner::WaitingAlert::new_item);
  // Still the one request from before: with the focus on the window, the new item adds none.
  EXPECT_EQ(shell.attention_requests().size(), 1u);
  auto counts = recorder.payloads("waiting");
  // One recount and two new items since the window opened. The call made before that sent nothing.
  ASSERT_EQ(counts.size(), 3u);
  // The alert only reports what waits, and nothing does here: being told of a new item does not
  // raise the count by itself.
  EXPECT_EQ(counts[0], Json(0));
}

// The count must agree with owner_need_count. Two failed runs and one limit make 3, with no
// approval or question among them.
TEST_F(Notices, TheWaitingCountIsTheDotsCount) {
  ASSERT_TRUE(shell.open_window({.label = "main"}));
  // Two members stopped on an error and a parked account wait for the owner as an approval does.
  runner::state_of(*state).runs.lock()->operator[]("shop/lead").failed = true;
  runner::state_of(*state).runs.lock()->operator[]("shop/api").failed = true;
  runner::Limit parked;
  parked.provider = "claude";
  runner::state_of(*state).limits.lock()->emplace("claude:", parked);
  chat::alert_waiting(*state, *notices, runner::WaitingAlert::recount);
  auto counts = recorder.payloads("waiting");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0], Json(3));
  EXPECT_EQ(counts[0], Json(coord::owner_need_count(*state)));
}

TEST_F(Notices, HeadlessRunsShowNoDesktopNoticeAndCountNothing) {
  facts_of(*state).run_mode.headless = true;
  // With the window open, the missing count can only come from the headless mode. The channel is
  // saved for the same reason.
  ASSERT_TRUE(shell.open_window({.label = "main"}));
  set_telegram();
  chat::notify_owner(*state, *notices, "P", "x");
  chat::alert_waiting(*state, *notices, runner::WaitingAlert::new_item);
  EXPECT_EQ(recorder.payloads("say").size(), 1u);
  EXPECT_TRUE(recorder.payloads("waiting").empty());
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_TRUE(shell.attention_requests().empty());
  EXPECT_TRUE(peer.requests().empty());
}

// The turn is free at the start, refused after 5 seconds and given again at exactly 20. The
// refused try does not restart the wait, or the third call would find only 15 seconds gone.
TEST_F(Notices, ThePhonePushWaitsTwentySecondsAfterTheLastOne) {
  EXPECT_TRUE(chat::take_phone_push_turn(*state, *notices));
  clock->advance(5'000);
  EXPECT_FALSE(chat::take_phone_push_turn(*state, *notices));
  clock->advance(15'000);
  EXPECT_TRUE(chat::take_phone_push_turn(*state, *notices));
  clock->advance(-60'000);  // a clock gone back counts as no time passed
  EXPECT_FALSE(chat::take_phone_push_turn(*state, *notices));
}

// The test notice tries the desktop and the channel and succeeds if either takes it. Ways that
// failed are told in the answer too: in brackets after a success, or as the reasons why it went
// nowhere. Unlike an ordinary notice, it goes to the channel in headless mode as well.
TEST_F(Notices, TheTestNoticeSaysWhereItWentWhateverTheSettings) {
  facts_of(*state).config.lock()->settings.notify = false;
  const std::string no_screen = "this desk runs without a screen";
  const std::string no_service = "the desktop has no notification service";
  const std::string no_channel = "no chat channel is set up";
  struct Case {
    bool headless, service, channel;
    int status;  // what Telegram answers
    std::string answer;
    size_t shown;
  } cases[] = {
      {true, true, false, 200, "The test notice went nowhere: " + no_screen + "; " + no_channel, 0},
      {false, false, false, 200, "The test notice went nowhere: " + no_service + "; " + no_channel, 0},
      {false, true, false, 200, "<ok> The test notice went to the desktop's notification service (" + no_channel + ")",
       1},
      {true, true, true, 200, "<ok> The test notice went to Telegram (" + no_screen + ")", 0},
      {false, true, true, 200, "<ok> The test notice went to the desktop's notification service, Telegram", 1},
      {true, true, true, 400,
       "The test notice went nowhere: " + no_screen +
           "; Telegram: The service answered 400: Bad Request: chat not found",
       0},
  };
  for (const auto& c : cases) {
    facts_of(*state).run_mode.headless = c.headless;
    shell.set_notice_service(c.service);
    // Nothing removes the channel again, so the rows without one have to stand before the rows
    // with one.
    if (c.channel) set_telegram();
    // The body is the same for each status, so a 200 counts as delivered although it says "ok" is
    // false.
    peer.script("/bot" + token + "/sendMessage",
                {.status = c.status, .body = R"({"ok":false,"description":"Bad Request: chat not found"})"});
    // The shell and the peer keep what earlier rows sent, so each row is judged by what it adds.
    const size_t before = shell.notifications().size();
    const size_t posts = peer.requests().size();
    auto answer = call(*state, "notify_test");
    EXPECT_EQ(answer ? "<ok> " + answer->get<std::string>() : answer.error(), c.answer);
    EXPECT_EQ(shell.notifications().size() - before, c.shown) << c.answer;
    EXPECT_EQ(peer.requests().size() - posts, c.channel ? 1u : 0u) << c.answer;
  }
  ASSERT_FALSE(shell.notifications().empty());
  EXPECT_EQ(shell.notifications()[0], (std::pair<std::string, std::string>{"Molvane", "Notifications are working"}));
  EXPECT_EQ(call(*state, "notify_state")->dump(), R"({"off":null})");
}

// A desktop settings program that writes down how it was started.
std::filesystem::path fake_program(const std::filesystem::path& dir, const std::string& name) {
  const auto path = dir / name;
  // The script writes its arguments to a file beside itself, named after it with ".started" added.
  // This lets the test see both that it ran and how.
  std::ofstream(path) << "#!/bin/sh\necho \"$@\" > \"$0.started\"\n";
  // Without the execute permission the script could not be started.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST_F(Notices, TheSettingsButtonOpensTheDesktopsOwnProgramElseSaysWhatToOpen) {
  const auto gnome = fake_program(dir, "gnome-settings").string();
  const auto xfce = fake_program(dir, "xfce-settings").string();
  const auto missing = (dir / "not-installed").string();
  // The first GNOME program does not exist, so the search has to go on to the next row for the
  // same desktop.
  const std::vector<chat::SettingsProgram> table = {
      {{"GNOME"}, missing, {"notifications"}},
      {{"GNOME"}, gnome, {"notifications"}},
      {{"XFCE"}, xfce, {}},
  };
  // The desktop's name may be a list split by colons, and one matching part is enough.
  ASSERT_TRUE(chat::open_notice_settings(table, "ubuntu:GNOME"));
  ASSERT_TRUE(chat::open_notice_settings(table, "XFCE"));
  auto started = [](const std::string& program) {
    // The shell makes the file before echo writes its line: waited for until the line is whole.
    eventually([&] { return read_file(program + ".started").value_or("").ends_with('\n'); });
    return read_file(program + ".started").value_or("<not started>");
  };
  EXPECT_EQ(started(gnome), "notifications\n");
  // Started without arguments, echo writes only the line's end.
  EXPECT_EQ(started(xfce), "\n");
  // The old record is removed, or it would pass for the start that comes next.
  std::filesystem::remove(gnome + ".started");
  // Another desktop takes the first program there is.
  ASSERT_TRUE(chat::open_notice_settings(table, "LXQt"));
  EXPECT_EQ(started(gnome), "notifications\n");
  // With no program left to start, the error tells the owner what to look for by hand.
  EXPECT_EQ(error_of(chat::open_notice_settings({{{"GNOME"}, missing, {}}}, "GNOME")),
            "No settings program of this desktop was found: open the system's settings and look for \"Notifications\"");
}

}  // namespace
