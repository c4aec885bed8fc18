// Two-way Telegram chat: the owner's messages and button presses, read through getUpdates from a
// scripted Bot API peer on loopback, become actions and answers; a member's answer goes back into
// the chat when its turn ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "chat/chatin.hpp"
#include "chat/commands.hpp"
#include "chat/state.hpp"
#include "chat/telegram/telegram.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "fakes/chat_peer.hpp"
#include "frame/i18n.hpp"
#include "runner/approvals.hpp"
#include "runner/events.hpp"
#include "runner/log.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"
#include "shop_team.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/no_descriptors.hpp"
#include "support/test_copy.hpp"

using namespace molvane;
using app::testing::call;
using app::testing::error_of;
using molvane::testing::eventually;

namespace {

const std::string token = "123456789:" + std::string(30, 'a');
const std::string owner_chat = "5551234";
const std::string approval_id = "0123456789abcdef0123456789abcdef";

class TelegramChat : public test_support::TestCopy {
 protected:
  void SetUp() override {
    load_copy("molvane-chatin", clock);
    facts_of(*state).run_mode.telegram_url = peer.url();
    chat = std::make_shared<chat::State>();
    app::testing::add_rows(*state, chat::command_rows(chat));
    auto events = std::make_shared<runner::Events>();
    events->subscribe<runner::RecordLogged>([c = chat](app::AppState&, const runner::RecordLogged& e) {
      chat::relay_turn_end(*c, e.team, e.agent, e.kind, e.data);
    });
    facts_of(*state).runner_events = events;
    facts_of(*state).config.lock()->teams = {test_support::shop_team(dir)};
    auto r = call(*state, "notify_out_set",
                  {{"kind", "telegram"}, {"secret", token}, {"chat", owner_chat}, {"away", false}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(call(*state, "notify_in_set", {{"on", true}}));
  }
  int64_t now_s() const { return clock->now_ms() / 1000; }
  Json private_message(int64_t update, const std::string& text, int64_t date) {
    return Json{
        {"update_id", update},
        {"message", {{"chat", {{"id", std::stoll(owner_chat)}, {"type", "private"}}}, {"date", date}, {"text", text}}}};
  }
  void updates(Json list) {
    peer.script("/bot" + token + "/getUpdates", {.body = Json{{"ok", true}, {"result", std::move(list)}}.dump()});
  }
  // The bodies of every request to `method`, in order.
  std::vector<Json> sent_to(const std::string& method) {
    std::vector<Json> out;
    for (const auto& r : peer.requests())
      if (r.path == "/bot" + token + "/" + method) out.push_back(Json::parse(r.body, nullptr, false));
    return out;
  }

  test_support::ChatPeer peer;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<chat::State> chat;
};

TEST(ChatCommand, ReadsTheOwnersWords) {
  using K = chat::ChatCommand::Kind;
  struct Case {
    std::string text;
    std::optional<K> kind;
    std::string name, rest;
  } cases[] = {
      {"  /STATUS@SomeBot  ", K::status, "", ""},
      {"/Use 2", K::use, "", "2"},
      {"/nothing", K::help, "", ""},
      {"/", K::help, "", ""},
      {"/start", K::help, "", ""},
      {"/go", K::resume, "", ""},
      {"/stop", K::pause, "", ""},
      {"@Ana  fix it ", K::to_member, "Ana", "fix it"},
      {"@Ana", K::text, "", "@Ana"},
      {"hello there", K::text, "", "hello there"},
      {"   ", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto got = chat::parse_chat_command(c.text);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.text;
    EXPECT_EQ(got->name, c.name) << c.text;
    EXPECT_EQ(got->text, c.rest) << c.text;
  }
}

TEST(ChatButtons, TakeOnlyThreeFieldsWithAThirtyTwoDigitId) {
  auto allow = chat::parse_button_data("a:" + approval_id + ":y");
  ASSERT_TRUE(allow);
  EXPECT_EQ(allow->kind, chat::ChatButton::Kind::decide);
  EXPECT_TRUE(allow->allow);
  auto answer = chat::parse_button_data("q:" + approval_id + ":9");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->index, 9u);
  for (std::string bad : {"a:" + approval_id.substr(1) + ":y", "a:" + approval_id + "0:y", "a:" + approval_id + ":y:1",
                          "q:" + approval_id + ":10", "a:" + approval_id + ":yes", "x:" + approval_id + ":y",
                          std::string("a:0123456789abcdef-0123456789abcde:y")})
    EXPECT_FALSE(chat::parse_button_data(bad)) << bad;

  chat::State typed;
  *typed.last_choices.lock() = {"a:" + approval_id + ":y", "a:" + approval_id + ":n"};
  EXPECT_TRUE(chat::reply_to_choice(typed, " YES ")->allow);
  EXPECT_FALSE(chat::reply_to_choice(typed, "2")->allow);
  EXPECT_FALSE(chat::reply_to_choice(typed, "3"));
  EXPECT_FALSE(chat::reply_to_choice(typed, "+"));
}

TEST_F(TelegramChat, AFreshPrivateMessageIsAnsweredAndAStaleOneIsNot) {
  updates(Json::array({private_message(7, "/projects", now_s())}));
  int64_t offset = 0;
  EXPECT_EQ(chat::telegram_poll_once(*state, *chat, offset), 0);
  EXPECT_EQ(offset, 8);
  auto polls = sent_to("getUpdates");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].dump(), R"({"offset":0,"timeout":25,"allowed_updates":["message","callback_query"]})");
  auto said = sent_to("sendMessage");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["text"], "1. Shop");
  EXPECT_EQ(said[0]["chat_id"], owner_chat);

  updates(Json::array({private_message(8, "/projects", now_s() - 121)}));
  chat::telegram_poll_once(*state, *chat, offset);
  EXPECT_EQ(offset, 9);
  EXPECT_EQ(sent_to("sendMessage").size(), 1u);
  EXPECT_EQ(sent_to("getUpdates")[1]["offset"], 8);
}

TEST_F(TelegramChat, AMessageFromAnotherChatOrAGroupIsLeftAlone) {
  Json group = private_message(1, "/projects", now_s());
  group["message"]["chat"]["type"] = "group";
  Json stranger = private_message(2, "/projects", now_s());
  stranger["message"]["chat"]["id"] = 999;
  updates(Json::array({group, stranger}));
  int64_t offset = 0;
  chat::telegram_poll_once(*state, *chat, offset);
  EXPECT_EQ(offset, 3);
  EXPECT_TRUE(sent_to("sendMessage").empty());
}

// The lines of `said` that begin with `what`.
size_t lines_about(const std::string& said, const std::string& what) {
  size_t n = 0;
  for (const auto& line : split(said, '\n'))
    if (line.starts_with(what)) ++n;
  return n;
}

// A folder at the write's temporary name makes every write of `file` fail until it goes.
void block_writes(const std::filesystem::path& file) {
  std::filesystem::create_directories(std::filesystem::path(file.string() + ".tmp") / "x");
}
void unblock_writes(const std::filesystem::path& file) { std::filesystem::remove_all(file.string() + ".tmp"); }

TEST_F(TelegramChat, AnOffsetThatCouldNotBeWrittenIsToldOnceAndWrittenByTheNextRound) {
  const auto file = dir / "telegram-offset.json";
  block_writes(file);
  ::testing::internal::CaptureStderr();
  updates(Json::array({private_message(7, "/projects", now_s() - 500)}));
  int64_t offset = 0;
  chat::telegram_poll_once(*state, *chat, offset);
  updates(Json::array());
  chat::telegram_poll_once(*state, *chat, offset);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_about(said, "telegram-offset.json: "), 1u) << said;
  EXPECT_EQ(offset, 8);
  EXPECT_FALSE(std::filesystem::exists(file));

  // Nothing new comes, yet the next round writes what the poller holds.
  unblock_writes(file);
  chat::telegram_poll_once(*state, *chat, offset);
  auto kept = read_file(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(Json::parse(*kept), (Json{{"bot", "123456789"}, {"offset", 8}}));
}

// An offset file that is there but does not read (a folder in its place, damaged text) is no offset
// of 0: the updates Telegram still holds would be acted on again. No poll goes out until it reads.
TEST_F(TelegramChat, AnOffsetFileThatDoesNotReadHoldsThePoll) {
  const auto file = dir / "telegram-offset.json";
  // No text: a folder in its place; then torn text, and offsets no update id can be.
  for (const char* text :
       {static_cast<const char*>(nullptr), R"({"bot":"123456789","offset":)",
        R"({"bot":"123456789","offset":18446744073709551615})", R"({"bot":"123456789","offset":-5})"}) {
    const bool folder = !text;
    SCOPED_TRACE(folder ? "a folder" : text);
    std::filesystem::remove_all(file);
    if (folder)
      std::filesystem::create_directory(file);
    else
      ASSERT_TRUE(write_file_atomic(file, text));
    updates(Json::array({private_message(7, "/projects", now_s())}));
    ::testing::internal::CaptureStderr();
    int64_t offset = 0;
    EXPECT_GT(chat::telegram_poll_once(*state, *chat, offset), 0);
    EXPECT_GT(chat::telegram_poll_once(*state, *chat, offset), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Said once while it does not read.
    EXPECT_EQ(lines_about(said, "telegram-offset.json could not be read ("), folder ? 1u : 0u) << said;
    EXPECT_EQ(offset, 0);
    EXPECT_TRUE(sent_to("getUpdates").empty());
    EXPECT_TRUE(sent_to("sendMessage").empty());
    EXPECT_EQ(folder, std::filesystem::is_directory(file));
  }
  ASSERT_TRUE(write_file_atomic(file, R"({"bot":"123456789","offset":8})"));
  updates(Json::array());
  int64_t offset = 0;
  chat::telegram_poll_once(*state, *chat, offset);
  ASSERT_EQ(sent_to("getUpdates").size(), 1u);
  EXPECT_EQ(sent_to("getUpdates")[0]["offset"], 8);
}

TEST_F(TelegramChat, RepliesOwedThatCouldNotBeWrittenAreToldOnceAndWrittenWithTheNextChange) {
  chat->owed_file = dir / "chat-replies.json";
  block_writes(chat->owed_file);
  ::testing::internal::CaptureStderr();
  chat::note_routine_reply(*chat, "shop", "b1", 5);
  chat::note_routine_reply(*chat, "shop", "m1", 6);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_about(said, "chat-replies.json: "), 1u) << said;
  EXPECT_EQ(chat->routine_replies.lock()->size(), 2u);

  unblock_writes(chat->owed_file);
  chat::note_routine_reply(*chat, "shop", "b1", 7);
  auto kept = read_file(chat->owed_file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(Json::parse(*kept).size(), 3u);
  // A later failure is a new run, told again.
  block_writes(chat->owed_file);
  ::testing::internal::CaptureStderr();
  chat::note_routine_reply(*chat, "shop", "m1", 8);
  EXPECT_EQ(lines_about(::testing::internal::GetCapturedStderr(), "chat-replies.json: "), 1u);
}

// Replies owed that did not read at the start (no descriptor left) are not written over: the next
// change reads them again and keeps them beside its own.
TEST_F(TelegramChat, RepliesOwedThatDidNotReadAreNotWrittenOver) {
  const auto owed = facts_of(*state).data_dir / "chat-replies.json";
  ASSERT_TRUE(write_file_atomic(owed, R"([{"team":"shop","member":"b1","since":5,"routine":true}])"));
  auto next = std::make_shared<chat::State>();
  ::testing::internal::CaptureStderr();
  {
    molvane::testing::NoFreeDescriptors none;
    ASSERT_TRUE(chat::start_chat_bridge(*state, next));
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("chat-replies.json could not be read"), std::string::npos) << said;
  EXPECT_TRUE(next->routine_replies.lock()->empty());
  chat::note_routine_reply(*next, "shop", "m1", 6);
  auto kept = parse_json(read_file(owed).value_or(""));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u) << kept->dump();
  EXPECT_EQ(next->routine_replies.lock()->size(), 2u);
}

TEST_F(TelegramChat, TheBridgeOffOrARefusedPollWaits) {
  facts_of(*state).config.lock()->settings.notify_in = false;
  int64_t offset = 4;
  EXPECT_EQ(chat::telegram_poll_once(*state, *chat, offset), 5'000);
  EXPECT_TRUE(peer.requests().empty());
  facts_of(*state).config.lock()->settings.notify_in = true;
  peer.script("/bot" + token + "/getUpdates", {.status = 401, .body = R"({"ok":false,"description":"Unauthorized"})"});
  EXPECT_EQ(chat::telegram_poll_once(*state, *chat, offset), 10'000);
  EXPECT_EQ(offset, 4);
}

TEST_F(TelegramChat, AnAnswerTooDeepTooLargeOrNotJsonIsAFailedPoll) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string pad(5 << 20, 'x');
  const std::string bodies[] = {
      R"({"ok":true,"result":)" + deep + "}",
      R"({"ok":true,"result":[{"update_id":9,"pad":")" + pad + R"("}]})",
      "<html>busy</html>",
  };
  for (const auto& body : bodies) {
    peer.script("/bot" + token + "/getUpdates", {.body = body});
    int64_t offset = 4;
    EXPECT_EQ(chat::telegram_poll_once(*state, *chat, offset), 10'000) << body.substr(0, 40);
    EXPECT_EQ(offset, 4);
  }
}

TEST_F(TelegramChat, AnAnswerWithoutUpdatesWaitsBeforeTheNextPoll) {
  struct Case {
    std::string result;
    int64_t wait_ms;
  } cases[] = {{"null", 10'000}, {"{}", 10'000}, {"[]", 1'000}};
  for (const auto& c : cases) {
    peer.script("/bot" + token + "/getUpdates", {.body = R"({"ok":true,"result":)" + c.result + "}"});
    int64_t offset = 4;
    EXPECT_EQ(chat::telegram_poll_once(*state, *chat, offset), c.wait_ms) << c.result;
    EXPECT_EQ(offset, 4);
  }
}

TEST_F(TelegramChat, AnUpdateActedOnBeforeARestartIsNotActedOnAgain) {
  updates(Json::array({private_message(7, "/projects", now_s())}));
  int64_t offset = 0;
  chat::telegram_poll_once(*state, *chat, offset);
  ASSERT_EQ(sent_to("sendMessage").size(), 1u);
  // The desk stops before its next poll, the one that tells Telegram update 7 was taken: the next
  // start's first poll tells it, or Telegram would hand update 7 out again.
  int64_t after_restart = 0;
  chat::telegram_poll_once(*state, *chat, after_restart);
  auto polls = sent_to("getUpdates");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1]["offset"], 8);

  // The offset is the bot's: another bot starts from 0.
  const std::string other = "987654321:" + std::string(30, 'b');
  ASSERT_TRUE(
      call(*state, "notify_out_set", {{"kind", "telegram"}, {"secret", other}, {"chat", owner_chat}, {"away", false}}));
  peer.script("/bot" + other + "/getUpdates", {.body = R"({"ok":true,"result":[]})"});
  int64_t fresh = 0;
  chat::telegram_poll_once(*state, *chat, fresh);
  auto asked = peer.requests().back();
  ASSERT_EQ(asked.path, "/bot" + other + "/getUpdates");
  EXPECT_EQ(Json::parse(asked.body)["offset"], 0);
}

TEST_F(TelegramChat, AButtonPressDecidesTheApprovalAndAnswersTheCallback) {
  Json press{{"update_id", 3},
             {"callback_query",
              {{"id", "cb1"},
               {"from", {{"id", std::stoll(owner_chat)}}},
               {"message", {{"chat", {{"id", std::stoll(owner_chat)}}}}},
               {"data", "a:" + approval_id + ":y"}}}};
  updates(Json::array({press}));
  // No approval waits with that id: the press says so.
  int64_t offset = 0;
  chat::telegram_poll_once(*state, *chat, offset);
  auto answers = sent_to("answerCallbackQuery");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].dump(), R"({"callback_query_id":"cb1","text":"This request is no longer waiting"})");

  Json garbled = press;
  garbled["callback_query"]["data"] = "a:x:y";
  updates(Json::array({garbled}));
  chat::telegram_poll_once(*state, *chat, offset);
  EXPECT_EQ(sent_to("answerCallbackQuery")[1]["text"], "This button no longer works");
}

TEST_F(TelegramChat, AWaitingApprovalIsAllowedFromItsButton) {
  std::thread asking([&] { (void)runner::ask_approval(*state, "shop", "Ana", "Bash", Json{{"command", "ls"}}); });
  std::string id;
  eventually([&] {
    const Json waiting = runner::list_approvals(*state);
    if (waiting.is_array() && !waiting.empty()) id = waiting[0]["id"];
    return !id.empty();
  });
  ASSERT_EQ(id.size(), 32u) << id;
  updates(Json::array({Json{{"update_id", 1},
                            {"callback_query",
                             {{"id", 77},
                              {"from", {{"id", std::stoll(owner_chat)}}},
                              {"message", {{"chat", {{"id", std::stoll(owner_chat)}}}}},
                              {"data", "a:" + id + ":y"}}}}}));
  const size_t approvals_before = recorder.payloads("approvals").size();
  int64_t offset = 0;
  chat::telegram_poll_once(*state, *chat, offset);
  asking.join();
  auto answers = sent_to("answerCallbackQuery");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["text"], "Allowed");
  EXPECT_EQ(answers[0]["callback_query_id"], 77);
  EXPECT_GT(recorder.payloads("approvals").size(), approvals_before);
  EXPECT_TRUE(runner::list_approvals(*state).empty());
}

TEST_F(TelegramChat, AMessageGoesToTheBossAndItsLastAnswerComesBackAtTheTurnEnd) {
  ASSERT_TRUE(chat::start_chat_bridge(*state, chat));
  updates(Json::array({private_message(1, "please look", now_s())}));
  int64_t offset = 0;
  chat::telegram_poll_once(*state, *chat, offset);
  auto said = sent_to("sendMessage");
  ASSERT_EQ(said.size(), 1u) << Json(said).dump();
  EXPECT_EQ(said[0]["text"], "Sent to Ana (Shop). The answer comes back here.");
  bool logged = false;
  for (const auto& e : runner::read_log_tail(facts_of(*state).logs_dir, "shop", 50))
    if (e["kind"] == "user" && e["text"] == "please look" && e["data"]["via"] == "telegram") logged = true;
  EXPECT_TRUE(logged);

  // The turn takes the message, answers twice and ends.
  runner::clear_queue(*state, "shop", "b1");
  ASSERT_TRUE(runner::member_idle(*state, "shop", "b1"));
  clock->advance(1000);
  runner::append_event(*state, "shop", "b1", "text", "looking", Json::object());
  runner::append_event(*state, "shop", "b1", "text", "all fine", Json::object());
  runner::append_event(*state, "shop", "b1", "status", "", Json{{"running", true}});
  EXPECT_EQ(chat->chat_replies.lock()->size(), 1u);  // a turn still going owes it still
  runner::append_event(*state, "shop", "b1", "status", "", Json{{"running", false}});
  eventually([&] { return sent_to("sendMessage").size() >= 2; });
  said = sent_to("sendMessage");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1]["text"], "Ana: all fine");
  EXPECT_TRUE(chat->chat_replies.lock()->empty());
}

TEST_F(TelegramChat, AnAnswerOwedWhenTheDeskStopsIsSentOnceAfterTheNextStart) {
  ASSERT_TRUE(chat::start_chat_bridge(*state, chat));
  updates(Json::array({private_message(1, "please look", now_s())}));
  int64_t offset = 0;
  chat::telegram_poll_once(*state, *chat, offset);
  ASSERT_EQ(sent_to("sendMessage").size(), 1u);

  // The desk stops mid-turn; the next start has a chat state of its own that hears the turn's end.
  auto next = std::make_shared<chat::State>();
  auto events = std::make_shared<runner::Events>();
  events->subscribe<runner::RecordLogged>([next](app::AppState&, const runner::RecordLogged& e) {
    chat::relay_turn_end(*next, e.team, e.agent, e.kind, e.data);
  });
  facts_of(*state).runner_events = events;
  ASSERT_TRUE(chat::start_chat_bridge(*state, next));
  EXPECT_EQ(next->chat_replies.lock()->size(), 1u);
  runner::clear_queue(*state, "shop", "b1");
  clock->advance(1000);
  runner::append_event(*state, "shop", "b1", "text", "all fine", Json::object());
  runner::append_event(*state, "shop", "b1", "status", "", Json{{"running", false}});
  const auto owed = facts_of(*state).data_dir / "chat-replies.json";
  eventually([&] { return read_file(owed).value_or("") == "[]"; });
  auto said = sent_to("sendMessage");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1]["text"], "Ana: all fine");
  EXPECT_EQ(read_file(owed).value_or(""), "[]");  // sent, it is owed no more
}

TEST_F(TelegramChat, TwoWayNeedsACapableChannelAndFindChatNamesTheNewest) {
  auto find = [&] { return call(*state, "telegram_find_chat", {{"token", ""}}); };
  peer.script("/bot" + token + "/getUpdates",
              {.body = R"({"ok":true,"result":[{"message":{"chat":{"id":1,"first_name":"Old"}}},)"
                       R"({"message":{"chat":{"id":-42,"first_name":"Bo","last_name":"Lee"}}},{"edited":1}]})"});
  auto found = find();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->dump(), R"({"id":"-42","name":"Bo Lee"})");
  peer.script("/bot" + token + "/getUpdates", {.body = R"({"ok":true,"result":[]})"});
  EXPECT_EQ(error_of(find()), "The bot has no message yet: open it in Telegram and send it a message first");
  peer.script("/bot" + token + "/getUpdates", {.status = 401, .body = R"({"ok":false,"description":"Unauthorized"})"});
  EXPECT_EQ(error_of(find()), "Telegram: Unauthorized");
  EXPECT_EQ(error_of(call(*state, "telegram_find_chat", {{"token", "nope"}})),
            "This is not a bot token (BotFather gives one like 123456789:ABC…)");
  for (const auto& e : recorder.events()) EXPECT_EQ(e.payload.dump().find(token), std::string::npos) << e.name;

  facts_of(*state).config.lock()->settings.notify_out = "slack";
  EXPECT_EQ(error_of(call(*state, "notify_in_set", {{"on", true}})),
            "Two-way works with Telegram, LINE, or Slack set up with a bot token (not a webhook)");
  EXPECT_TRUE(call(*state, "notify_in_set", {{"on", false}}));
  EXPECT_FALSE(facts_of(*state).config.lock()->settings.notify_in);
}

TEST_F(TelegramChat, ARoutinesAnswerIsANoticeTitledWithTheProject) {
  ASSERT_TRUE(chat::start_chat_bridge(*state, chat));
  chat::note_routine_reply(*chat, "shop", "b1", static_cast<uint64_t>(clock->now_ms()));
  runner::append_event(*state, "shop", "b1", "text", "report ready", Json::object());
  runner::append_event(*state, "shop", "b1", "status", "", Json::object());  // no "running": no turn end
  EXPECT_EQ(chat->routine_replies.lock()->size(), 1u);
  runner::append_event(*state, "shop", "b1", "status", "", Json{{"running", false}});
  eventually([&] { return !sent_to("sendMessage").empty(); });
  auto said = sent_to("sendMessage");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["text"], "Shop\nAna: report ready");
  EXPECT_TRUE(chat->routine_replies.lock()->empty());
}

TEST_F(TelegramChat, AnAnswerStillHeldInTheReadersBatchIsSent) {
  ASSERT_TRUE(chat::start_chat_bridge(*state, chat));
  chat::note_routine_reply(*chat, "shop", "b1", static_cast<uint64_t>(clock->now_ms()));
  runner::LogBatch batch(*state);  // the agent's reader writes its lines in one go later
  runner::append_event(*state, "shop", "b1", "text", "held answer", Json::object());
  runner::append_event(*state, "shop", "b1", "status", "", Json{{"running", false}});
  eventually([&] { return !sent_to("sendMessage").empty(); });
  auto said = sent_to("sendMessage");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["text"], "Shop\nAna: held answer");
}

TEST_F(TelegramChat, EachServiceGetsTheChatReplyCutAndPlain) {
  facts_of(*state).run_mode.slack_url = facts_of(*state).run_mode.discord_url = facts_of(*state).run_mode.line_url =
      peer.url();
  const std::string answer = std::string(3999, 'x') + "*";
  struct Case {
    std::string kind, chat, path, auth;
  } cases[] = {
      {"slack", "C1", "/api/chat.postMessage", "Authorization: Bearer tok"},
      {"discord", "12/3", "/api/v10/channels/12%2F3/messages", "Authorization: Bot tok"},
      {"line", "U1", "/v2/bot/message/push", "Authorization: Bearer tok"},
  };
  for (const auto& c : cases) {
    {
      auto cfg = facts_of(*state).config.lock();
      cfg->settings.notify_out = c.kind;
      cfg->settings.notify_out_chat = c.chat;
    }
    ASSERT_TRUE(facts_of(*state).secrets.set("notify-out", " tok "));
    const size_t before = peer.requests().size();
    runner::append_event(*state, "shop", "b1", "text", answer, Json::object());
    chat::deliver_reply(*state, *chat, {"shop", "b1", 0, false});
    auto all = peer.requests();
    ASSERT_EQ(all.size(), before + 1) << c.kind;
    EXPECT_EQ(all.back().path, c.path);
    EXPECT_NE(all.back().head.find(c.auth), std::string::npos) << all.back().head;
    const Json body = Json::parse(all.back().body);
    const std::string cut = "Ana: " + std::string(3495, 'x') + "…";
    if (c.kind == "slack") EXPECT_EQ(body["text"], cut);
    if (c.kind == "discord") EXPECT_EQ(body["content"], cut);
    if (c.kind == "line") EXPECT_EQ(body["messages"][0]["text"], cut);
  }
}

TEST_F(TelegramChat, TheCommandsChooseThePausePausesAndAnUnknownNameIsSaid) {
  auto answer = [&](const std::string& text) {
    return chat::handle_chat_command(*state, *chat::parse_chat_command(text), *chat);
  };
  EXPECT_EQ(answer("/pause"), "Shop: paused");
  bool logged = false;
  for (const auto& e : runner::read_log_tail(facts_of(*state).logs_dir, "shop", 50))
    if (e["kind"] == "info" && e["text"] == "Team paused from the chat" && e["data"]["remote"] == true) logged = true;
  EXPECT_TRUE(logged);
  EXPECT_EQ(answer("/resume"), "Shop: going on");
  EXPECT_EQ(answer("@Nobody hi"), "No member named Nobody in Shop");
  {
    auto cfg = facts_of(*state).config.lock();
    config::Team other = cfg->teams[0];
    other.id = "shop2";
    other.name = "Workshop";
    cfg->teams.push_back(other);
  }
  const std::string several = "There are several projects: choose one with /projects, then /use and its number or name";
  EXPECT_EQ(answer("hello"), several);
  EXPECT_EQ(answer("/use 0"), "No such project: see the list with /projects");
  EXPECT_EQ(answer("/use work"), "Messages now go to Workshop");
  EXPECT_EQ(answer("/use 1"), "Messages now go to Shop");
  EXPECT_EQ(answer("/projects"), "1. Shop ✓\n2. Workshop");
  EXPECT_EQ(facts_of(*state).config.lock()->settings.notify_in_team, "shop");
}

}  // namespace
