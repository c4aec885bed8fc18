/*
 * Sends owner messages through the send_user command and checks where each one ends up: in the
 * team's log, in the member's batch or queue, and in pending.json. The correction note is checked
 * on its own first, then as part of a sent message. The fixture's spawner only keeps thread
 * bodies, and no test here runs them, so a turn that starts stays running and its batch can be
 * examined at leisure.
 */
#include "runner/send.hpp"
#include "frame/i18n.hpp"
#include "runner/commands.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

class SendTest : public RunnerTest {
 protected:
  void SetUp() override {
    // The base has to run first: it loads the state that add_rows dereferences. Without the
    // command rows call() would have no send_user to reach.
    RunnerTest::SetUp();
    apply_lang("en");
    app::testing::add_rows(*state, command_rows());
  }
};

TEST(CorrectionNote, Phrases) {
  apply_lang("en");
  struct Case {
    const char* text;
    bool note;
  };
  // Case is ignored ("DO NOT", "Wrong"), and "stop" alone is not enough: "stop it now" earns a
  // note, while "please stop" and "stopwatch" do not.
  std::vector<Case> cases = {
      {"please don't touch the api", true},
      {"DO NOT rename it", true},
      {"don\u2019t rename it", false},  // typographic apostrophe
      {"that is Wrong", true},
      {"please stop", false},
      {"please stop.", false},
      {"where is my stopwatch", false},
      {"stop it now", true},
      {"ไม่ดีเลย", false},
      {"ลองทำใหม่อีกครั้ง", true},
      {"ดูตัวอย่างนี้", true},  // "อย่าง" holds "อย่า"
      {"looks great, ship it", false},
  };
  for (const auto& c : cases) EXPECT_EQ(correction_note(c.text).has_value(), c.note) << c.text;
  EXPECT_TRUE(correction_note("wrong")->starts_with("[Molvane: if this puts right something you did"));
}

TEST_F(SendTest, OwnerMessageIsLoggedWithoutNoteAndQueuedWithIt) {
  add_team(*state, "t", {"a"});
  std::vector<std::string> cleared;
  events->subscribe<runner::GoalReset>([&](app::AppState&, const runner::GoalReset& reset) {
    const std::string& team = reset.team;
    cleared.push_back(team);
  });

  ASSERT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", "No, that is wrong"}}).has_value());
  EXPECT_EQ(cleared, std::vector<std::string>{"t"});

  // This local hides the fixture's event bus of the same name, so the subscription has to come
  // before it.
  auto events = read_log_tail(facts_of(*state).logs_dir, "t", 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "user");
  EXPECT_EQ(events[0]["agent"], "a");
  EXPECT_EQ(events[0]["text"], "No, that is wrong");
  // Comparing the dump pins the key order as well, and shows that nothing about the note reaches
  // the log record.
  EXPECT_EQ(events[0]["data"].dump(), R"({"to":"a","attachments":[]})");

  // The kick took the message into a batch at once (owner messages are due now).
  auto runs = runner::state_of(*state).runs.lock();
  const auto& run = runs->at("t/a");
  ASSERT_EQ(run.batch.size(), 1u);
  EXPECT_EQ(run.batch[0].from, "you");
  EXPECT_TRUE(run.batch[0].wake);
  EXPECT_TRUE(run.batch[0].attachments.empty());
  // The member gets the owner's words, a blank line, then the note. The note does not vary with
  // the message, so the one for "wrong" serves for comparison.
  EXPECT_EQ(run.batch[0].text, "No, that is wrong\n\n" + *correction_note("wrong"));
}

// The turn has taken the first message but not yet logged its start when the second is logged, so
// the log reads user, user; the member's status still names only the second as queued.
TEST_F(SendTest, AMessageToABusyMemberIsQueuedByItsLogRecord) {
  add_team(*state, "t", {"a"});
  ASSERT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", "first"}}));
  // The first send left the member running with its worker body unrun, so this message finds it
  // busy and waits in the queue instead of joining the batch.
  ASSERT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", "second"}}));
  auto events = read_log_tail(facts_of(*state).logs_dir, "t", 10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["kind"], "user");
  auto runs = runner::state_of(*state).runs.lock();
  const auto& run = runs->at("t/a");
  ASSERT_TRUE(run.running);
  ASSERT_EQ(run.batch.size(), 1u);
  EXPECT_EQ(run.batch[0].record, events[0]["id"].get<uint64_t>());
  EXPECT_EQ(member_status_json(run)["queued_records"].dump(), Json::array({events[1]["id"]}).dump());
}

TEST_F(SendTest, AttachmentsAndEmptyTextStillResetTheGoal) {
  add_team(*state, "t", {"a"});
  int cleared = 0;
  events->subscribe<runner::GoalReset>([&](app::AppState&, const runner::GoalReset&) { ++cleared; });
  runner::state_of(*state).paused.lock()->insert("t");  // keep it queued so the queue can be read
  ASSERT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", ""}, {"attachments", {"x.png"}}}));
  EXPECT_EQ(cleared, 1);
  auto events = read_log_tail(facts_of(*state).logs_dir, "t", 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["attachments"], Json::array({"x.png"}));
  {
    // The lock is confined to this block, so it is released before another command is sent.
    auto runs = runner::state_of(*state).runs.lock();
    ASSERT_EQ(runs->at("t/a").queue.size(), 1u);
    EXPECT_EQ(runs->at("t/a").queue[0].attachments, std::vector<std::string>{"x.png"});
    EXPECT_EQ(runs->at("t/a").queue[0].text, "");
  }
  EXPECT_NE(read(dir / "pending.json").find("x.png"), std::string::npos);

  // Arguments are the dispatcher's to check.
  auto bad = call(*state, "send_user", {{"team", "t"}, {"agent", "a"}});
  // A missing text is refused with an error naming the argument, whereas the empty text above was
  // accepted.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("text"), std::string::npos);
}

}  // namespace
}  // namespace molvane::runner::testing
