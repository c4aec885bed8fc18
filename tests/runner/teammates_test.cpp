/*
 * Checks what becomes of a message from one member to another: who receives it, whether it is
 * held, marked as news or copied to the boss, and whether it goes into a turn at work. Tests send
 * through message_teammate and read the receiver's queue, which stays filled because the project
 * is paused. A message's hop comes from the sender's run state, so set_hop plays the part of a
 * turn begun by a passed-on message. Deliveries into a turn are remembered in mid_turn until
 * end_mid_turn_deliveries and a delayed thread decide whether they must be queued after all.
 */
#include <stdlib.h>
#include <unistd.h>

#include "agents/parse_io.hpp"

#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "runner/teammates.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

// The common start is a team led by boss, with a limit of 3 hops and copies switched off; tests
// change single settings from there.
class TeammatesTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    // boss, a, b, c, d; the project is paused so messages stay in the queues to be read.
    add_team(*state, "t", {"boss", "a", "b", "c", "d"});
    change_team([](config::Team& t) {
      t.boss_id = "boss";
      t.max_hops = 3;
      t.cc_mode = "off";
    });
    runner::state_of(*state).paused.lock()->insert("t");
  }
  // The config stays locked while f runs, so f should touch only the project it is given.
  void change_team(const std::function<void(config::Team&)>& f) {
    auto cfg = facts_of(*state).config.lock();
    f(cfg->teams.at(0));
  }
  // Creates the run state if there is none. The value is the hop of the message being worked on;
  // what the member sends goes out one higher.
  void set_hop(const std::string& member, uint32_t hop) {
    (*runner::state_of(*state).runs.lock())["t/" + member].hop = hop;
  }
  // Uses find instead of operator[], so that looking at a queue does not create a run state. The
  // newest message is at the back.
  std::vector<runner::Inbox> queue(const std::string& member) {
    auto runs = runner::state_of(*state).runs.lock();
    auto it = runs->find("t/" + member);
    if (it == runs->end()) return {};
    return {it->second.queue.begin(), it->second.queue.end()};
  }
  std::vector<Json> events() { return read_log_tail(facts_of(*state).logs_dir, "t", 1000); }
  // Turns both results into one string. A held message is no error: its text comes back like any
  // reply, without the FAIL prefix.
  std::string send(const std::string& from, const std::string& to, const std::string& text, News news = News::no) {
    auto r = message_teammate(*state, "t", from, to, text, news);
    return r ? *r : "FAIL: " + r.error();
  }
};

// Each pass adds one: the boss's message arrives as hop 1, a's as 2 and b's as 3, which equals
// max_hops and is still delivered. The one from c would be 4 and is held.
TEST_F(TeammatesTest, HopChainIsHeldPastTheLimitButTheBossStillHearsIt) {
  EXPECT_EQ(send("boss", "a", "build the login"), "Sent to Name-a");
  EXPECT_EQ(queue("a").back().hop, 1u);
  // No turn really runs, so the receiver's hop is set by hand to the one its queued message
  // carried.
  set_hop("a", 1);
  EXPECT_EQ(send("a", "b", "do the form"), "Sent to Name-b");
  EXPECT_EQ(queue("b").back().hop, 2u);
  set_hop("b", 2);
  send("b", "c", "do the css");
  EXPECT_EQ(queue("c").back().hop, 3u);
  set_hop("c", 3);

  std::string held = send("c", "d", "do the icons");
  EXPECT_EQ(held,
            "The message is being held for the owner to review (messages have been passed between members more times "
            "than the set limit). Do not send it again; wait for the owner.");
  EXPECT_TRUE(queue("d").empty());
  auto last = events().back();
  // A held message is kept in the log, under its sender and with the hop that was too high.
  EXPECT_EQ(last["kind"], "held");
  EXPECT_EQ(last["agent"], "c");
  EXPECT_EQ(last["data"].dump(), R"({"from":"c","to":"d","hop":4,"steer":false,"news":false})");

  // To the boss and a held recipient at once: only the boss is named.
  EXPECT_EQ(send("c", "d, boss", "report"), "Sent to Name-boss");
  EXPECT_EQ(queue("boss").back().hop, 4u);
  EXPECT_TRUE(queue("d").empty());

  change_team([](config::Team& t) { t.autopilot = true; });
  // Under autopilot the message is held as well, but the reply no longer opens with the owner's
  // review.
  EXPECT_TRUE(send("c", "d", "again").starts_with("The message is being held: work has been passed"));
}

// Taken literally, a limit of 0 would hold even a first message. Read as 1, it holds a's message,
// which is hop 2, while the boss still gets one at that hop.
TEST_F(TeammatesTest, HopLimitZeroReadsAsOne) {
  change_team([](config::Team& t) { t.max_hops = 0; });
  set_hop("a", 1);
  EXPECT_TRUE(send("a", "b", "x").starts_with("The message is being held"));
  EXPECT_EQ(send("a", "boss", "x"), "Sent to Name-boss");
  // A member without a run state starts at hop 1, which the limit allows.
  EXPECT_EQ(send("c", "b", "y"), "Sent to Name-b");
}

TEST_F(TeammatesTest, RecipientsByNameBossAndAll) {
  change_team([](config::Team& t) {
    config::Agent attempt = config::default_agent();
    attempt.id = "try1";
    attempt.name = "Try";
    // An attempt is left out of "all" but can still be reached by its id, as the send to try1
    // below shows.
    attempt.attempt = "T1";
    t.agents.push_back(attempt);
  });
  EXPECT_EQ(send("boss", "all", "hello"), "Sent to Name-a, Name-b, Name-c, Name-d");
  EXPECT_TRUE(queue("try1").empty());
  EXPECT_TRUE(queue("boss").empty());

  // Each part between the commas is trimmed, loses its @ and is compared without regard to case.
  EXPECT_EQ(send("a", " @NAME-B , BOSS", "hi"), "Sent to Name-b, Name-boss");
  EXPECT_EQ(send("a", "b,b", "twice"), "Sent to Name-b, Name-b");
  // Repeated names are not merged: one message from "all", one from the mixed-case list and two
  // from "b,b" make 4.
  EXPECT_EQ(queue("b").size(), 4u);

  size_t before = events().size();
  // One unknown name refuses the whole list before anything is queued or logged, so c gets nothing
  // although it is valid and comes first.
  EXPECT_EQ(send("a", "c, nobody", "x"),
            "FAIL: There is no member named 'nobody' in the team. Use list_team to see the names.");
  // The trailing comma leaves an empty last part, which is looked up like a name and not found.
  EXPECT_EQ(send("a", "c,", "x"), "FAIL: There is no member named '' in the team. Use list_team to see the names.");
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(queue("c").size(), 1u);  // only the "all" message

  // Writing to oneself is no error: the sender is dropped from the recipients, which leaves the
  // reply without a name.
  EXPECT_EQ(send("a", "Name-a", "me"), "Sent to ");
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(send("a", "try1", "an attempt by id"), "Sent to Try");

  EXPECT_EQ(send("zz", "a", "x"), "FAIL: Sender not found");
  EXPECT_EQ(message_teammate(*state, "nope", "a", "b", "x", News::no).error(), "Team not found");
}

// A plain report to the boss is marked as news with a delay of 120 seconds; one that asks
// something is queued as an ordinary message.
TEST_F(TeammatesTest, ReportsToTheBossWaitAsNews) {
  send("a", "boss", "The login page is done.");
  EXPECT_TRUE(queue("boss").back().news);
  EXPECT_EQ(queue("boss").back().news_secs, 120u);
  send("a", "boss", "The login page is done. Shall I deploy?");
  EXPECT_FALSE(queue("boss").back().news);
  send("a", "b", "fyi", News::yes);
  EXPECT_TRUE(queue("b").back().news);
  // News between teammates carries no delay; the report delay is for the boss.
  EXPECT_EQ(queue("b").back().news_secs, 0u);
  send("boss", "boss", "self");  // nothing

  // The setting is text: "0" switches the delay off, "+30" reads as 30, and "soon" or an empty
  // string falls back to 120.
  facts_of(*state).run_mode.report_s = "0";
  send("a", "boss", "done");
  EXPECT_EQ(queue("boss").back().news_secs, 0u);
  facts_of(*state).run_mode.report_s = "+30";
  EXPECT_EQ(report_delay_secs(facts_of(*state).run_mode), 30u);
  facts_of(*state).run_mode.report_s = "soon";
  EXPECT_EQ(report_delay_secs(facts_of(*state).run_mode), 120u);
  facts_of(*state).run_mode.report_s = "";
  EXPECT_EQ(report_delay_secs(facts_of(*state).run_mode), 120u);

  // With no gathering time a report is not marked as news, although report_s would still give 120.
  // The lock lasts for this statement only, so send can take it again.
  facts_of(*state).config.lock()->settings.gather_secs = 0;
  send("a", "boss", "done");
  EXPECT_FALSE(queue("boss").back().news);
}

// In passive mode the boss gets a shortened copy that does not wake him, unless the text reports
// being blocked.
TEST_F(TeammatesTest, CopiesForTheBoss) {
  change_team([](config::Team& t) { t.cc_mode = "passive"; });
  send("a", "b", "first line\n\nsecond line");
  auto boss = queue("boss");
  ASSERT_EQ(boss.size(), 1u);
  EXPECT_EQ(boss[0].from, "CC: Name-a → Name-b");
  // Only the first line is copied, and the dots show that more followed.
  EXPECT_EQ(boss[0].text, "first line …");
  EXPECT_FALSE(boss[0].wake);
  EXPECT_FALSE(boss[0].news);

  send("a", "b", "I am Blocked on the schema\nmore");
  boss = queue("boss");
  // Here the text is kept whole, second line included, and the copy wakes the boss even in passive
  // mode.
  EXPECT_EQ(boss.back().text, "I am Blocked on the schema\nmore");
  EXPECT_TRUE(boss.back().wake);

  std::string long_line(200, 'x');
  send("a", "b", long_line);
  // Of the 200 characters 140 are kept. The short text below is only trimmed and gets no dots, as
  // nothing was cut.
  EXPECT_EQ(queue("boss").back().text, std::string(140, 'x') + " …");
  send("a", "b", "  short  ");
  EXPECT_EQ(queue("boss").back().text, "short");

  size_t n = queue("boss").size();
  send("a", "boss", "to the boss itself");  // no copy of a message to the boss
  // The one added entry is the message itself; a copy on top would make it n + 2.
  EXPECT_EQ(queue("boss").size(), n + 1);
  send("boss", "a", "from the boss");
  EXPECT_EQ(queue("boss").size(), n + 1);

  change_team([](config::Team& t) { t.cc_mode = "wake"; });
  send("a", "b", "plain");
  EXPECT_TRUE(queue("boss").back().wake);
  change_team([](config::Team& t) { t.cc_mode = "off"; });
  n = queue("boss").size();
  send("a", "b", "plain");
  EXPECT_EQ(queue("boss").size(), n);
}

// Follows a delivery to both of its ends: b does nothing with the first one, which is then queued,
// and answers after the second, which is dropped.
TEST_F(TeammatesTest, MidTurnDeliveryIsNotDeliveredTwice) {
  std::vector<std::string> delivered;
  // Returning true means that the running turn took the text; on false the message goes to the
  // queue.
  seams->deliver_into_turn = [&](app::AppState&, const std::string&, const std::string& agent,
                                 const std::string& text) {
    if (agent != "b") return false;
    delivered.push_back(text);
    return true;
  };
  EXPECT_EQ(send("a", "b", "  use the blue theme "), "Sent to Name-b");
  ASSERT_EQ(delivered.size(), 1u);
  // What enters the turn is trimmed and framed with the sender's name. The requeued message
  // further down has the original text, spaces included.
  EXPECT_EQ(delivered[0],
            "Name-a sends you this while you work: read it and use it in the work in progress, without stopping "
            "it\n\n[From Name-a] use the blue theme");
  EXPECT_TRUE(queue("b").empty());
  EXPECT_EQ(events().back()["data"]["steer"], true);
  // The delivery is remembered here, so that the end of the turn can check whether b acted on it.
  EXPECT_EQ(runner::state_of(*state).mid_turn.lock()->at("t/b").size(), 1u);

  // Only spaces: never into the turn, queued instead.
  EXPECT_EQ(send("a", "b", "   "), "Sent to Name-b");
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(queue("b").size(), 1u);
  runner::state_of(*state).runs.lock()->at("t/b").queue.clear();

  // The turn ends without b acting on it: queued once, 2 seconds later; a second end finds nothing.
  end_mid_turn_deliveries(*state, "t", "b");
  end_mid_turn_deliveries(*state, "t", "b");
  EXPECT_EQ(spawned_count(ThreadKind::requeue_unread), 1u);
  // Moves the test clock well past the delay before the thread's body runs, so no real time is
  // spent waiting.
  clock.advance(10);
  run_spawned(ThreadKind::requeue_unread);
  auto q = queue("b");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].text, "  use the blue theme ");
  EXPECT_EQ(q[0].from, "Name-a");
  EXPECT_TRUE(q[0].wake);
  EXPECT_FALSE(q[0].news);
  EXPECT_EQ(q[0].hop, 1u);
  runner::state_of(*state).runs.lock()->at("t/b").queue.clear();

  // This time b answers after the delivery: dropped.
  send("a", "b", "one more", News::yes);
  // Gives b's answer a later time than the delivery.
  clock.advance(5);
  append_event(*state, "t", "b", "text", "ok, blue it is");
  end_mid_turn_deliveries(*state, "t", "b");
  run_spawned(ThreadKind::requeue_unread);
  EXPECT_TRUE(queue("b").empty());
}

// If no thread can be had for the delay, the message is queued at once, as it would otherwise be
// lost.
TEST_F(TeammatesTest, ThreadRefusedStillRequeues) {
  seams->deliver_into_turn = [](app::AppState&, const std::string&, const std::string&, const std::string&) {
    return true;
  };
  send("a", "b", "note");
  refuse_threads = true;
  end_mid_turn_deliveries(*state, "t", "b");
  EXPECT_EQ(queue("b").size(), 1u);
}

TEST_F(TeammatesTest, RosterAndLookups) {
  change_team([](config::Team& t) {
    t.name = "Web";
    // Only the first line of a role is listed, and the carriage return before the line break must
    // not be left on it.
    t.agents[1].role = "Frontend\r\nlikes css";
    t.agents[2].provider = config::Provider::codex;
    // This is c, an attempt: it is missing from the roster that a sees, but finds itself in its
    // own.
    t.agents[3].attempt = "T2";
  });
  (*runner::state_of(*state).runs.lock())["t/b"].running = true;
  EXPECT_EQ(list_team(*state, "t", "a"),
            "Team Web\n"
            "- Name-boss (boss) [Claude] idle: \n"
            "- Name-a (you) [Claude] idle: Frontend\n"
            "- Name-b [ChatGPT/Codex] working: \n"
            "- Name-d [Claude] idle: \n");
  EXPECT_NE(list_team(*state, "t", "c").find("- Name-c (you)"), std::string::npos);
  EXPECT_EQ(list_team(*state, "zz", "a"), "Team not found");

  // The lock is held to the end of the test because agents refers into the config.
  auto cfg = facts_of(*state).config.lock();
  const auto& agents = cfg->teams[0].agents;
  EXPECT_EQ(find_member_named(agents, "  @@name-B ")->id, "b");
  EXPECT_EQ(find_member_named(agents, "c")->id, "c");
  EXPECT_EQ(find_member_named(agents, "C")->id, "c");  // the name is lower-cased before the id compares
  // Part of a name is not enough; without a full match the result is null.
  EXPECT_EQ(find_member_named(agents, "Name"), nullptr);
  // Neither this text nor the Thai one has a question mark, so the check cannot rest on
  // punctuation alone.
  EXPECT_TRUE(asks_for_answer("can you look"));
  EXPECT_TRUE(asks_for_answer("ช่วยดูหน่อย"));
  EXPECT_FALSE(asks_for_answer("done."));
}

}  // namespace
}  // namespace molvane::runner::testing

namespace molvane::runner::testing {
namespace {

// A pipe stands in for the stdin of a running agent. Deliveries find it through live_stdin under
// the member's key, so a member without an entry, like c, cannot be reached.
TEST_F(TeammatesTest, DeliveryWritesAStreamJsonLineToTheLiveInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd reader(fds[0]);
  auto input = std::make_shared<agents::SharedStdin>(UniqueFd(fds[1]));
  (*runner::state_of(*state).live_stdin.lock())["t/b"] = input;
  EXPECT_FALSE(deliver_into_turn(*state, "t", "b", "  "));
  EXPECT_TRUE(deliver_into_turn(*state, "t", "b", "hi \"b\""));
  char buf[256] = {};
  ssize_t n = ::read(reader.get(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi \"b\""}]}})"
            "\n");
  // A reader that went away: the write fails, the input is closed, and later deliveries fail too.
  reader.reset();
  // Such a write raises SIGPIPE unless the signal is ignored or blocked, so getting past this line
  // also shows that the program survives it.
  EXPECT_FALSE(deliver_into_turn(*state, "t", "b", "again"));
  EXPECT_FALSE(input->is_open());
  // With the live input closed, the message takes the way through the queue.
  EXPECT_EQ(send("a", "b", "queued instead"), "Sent to Name-b");
  EXPECT_EQ(queue("b").size(), 1u);
  EXPECT_FALSE(deliver_into_turn(*state, "t", "c", "not running"));
}

}  // namespace
}  // namespace molvane::runner::testing
