/*
 * Checks the messages between members that are held back for someone to decide on: how they are
 * listed, named by short codes, sent on or discarded. A message is held by raising the sender's
 * hop count to the team's limit and then sending it. What is still waiting is read from the team's
 * log each time, so settling one means writing a further event that matches it. The owner settles
 * by sender, recipient and text through commands, the boss by code through a tool.
 */
#include "runner/held.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "runner/commands.hpp"
#include "runner/log.hpp"
#include "runner/send.hpp"
#include "runner/state.hpp"
#include "runner/teammates.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(HeldCodes, Base36AndIds) {
  // A code is the id in base 36, cut to its last five digits and padded with zeros, so it repeats
  // after 60466176 ids (36 to the power of 5). 123456789 is 21i3v9 in full and gives 1i3v9.
  EXPECT_EQ(base36_code(0), "00000");
  EXPECT_EQ(base36_code(60466176), "00000");
  EXPECT_EQ(base36_code(123456789), "1i3v9");
  EXPECT_EQ(base36_code(UINT64_MAX), "4sgsf");
  EXPECT_EQ(base36_code(1000000), "0lfls");
  EXPECT_EQ(parse_held_ids(Json("[AB12C], x1  y2")), (std::vector<std::string>{"ab12c", "x1", "y2"}));
  EXPECT_EQ(parse_held_ids(Json::array({"k1", 5, "", "[ ]"})), (std::vector<std::string>{"k1"}));
  EXPECT_TRUE(parse_held_ids(Json(5)).empty());

  // The two ids lie one full round apart and share the code 0lfls, so the code finds both. The
  // whole id in decimal tells them apart, and a part of a code finds nothing.
  std::vector<HeldMessage> held = {{"a", "b", "x", 1000000, 0}, {"a", "b", "y", 1000000 + 60466176, 0}};
  EXPECT_EQ(held_code_matches(held, "0lfls").size(), 2u);
  EXPECT_EQ(held_code_matches(held, "1000000").size(), 1u);
  EXPECT_TRUE(held_code_matches(held, "0lf").empty());
}

class HeldTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    app::testing::add_rows(*state, command_rows());
    add_team(*state, "t", {"boss", "a", "b"});
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].boss_id = "boss";
    cfg->teams[0].max_hops = 1;
    cfg->teams[0].cc_mode = "off";
    cfg->teams[0].autopilot = true;
    runner::state_of(*state).paused.lock()->insert("t");
  }
  void hold(const std::string& text) {
    (*runner::state_of(*state).runs.lock())["t/a"].hop = 1;
    ASSERT_TRUE(message_teammate(*state, "t", "a", "b", text, News::no));
  }
  std::vector<HeldMessage> held() { return read_held(facts_of(*state).logs_dir, "t"); }
  std::string serve(const std::string& who, Json args) {
    auto r = serve_held_messages(*state, "t", who, args);
    return r ? *r : "REFUSED: " + r.error();
  }
};

TEST_F(HeldTest, SettlingGoesByFromToAndText) {
  hold("same");
  clock.advance(1);
  hold("same");
  ASSERT_EQ(held().size(), 2u);
  uint64_t first = held()[0].id;
  // The command gets no id. Of two messages alike in sender, recipient and text it settles the
  // older, and only that one.
  ASSERT_TRUE(call(*state, "release_held", {{"team", "t"}, {"from", "a"}, {"to", "b"}, {"text", "same"}}));
  ASSERT_EQ(held().size(), 1u);
  EXPECT_NE(held()[0].id, first);  // the older one went
  auto q = runner::state_of(*state).runs.lock()->at("t/b").queue;
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].from, "Name-a");
  EXPECT_EQ(q[0].hop, 0u);
  auto rel = read_log_tail(facts_of(*state).logs_dir, "t", 1)[0];
  EXPECT_EQ(rel["data"].dump(), R"({"from":"a","to":"b","hop":0,"released":true})");

  // A "released" that is text settles nothing; a drop by the owner does.
  append_event(*state, "t", "a", "msg", "same", {{"from", "a"}, {"to", "b"}, {"released", "true"}});
  EXPECT_EQ(held().size(), 1u);
  ASSERT_TRUE(call(*state, "drop_held", {{"team", "t"}, {"from", "a"}, {"to", "gone"}, {"text", "same"}}));
  EXPECT_EQ(read_log_tail(facts_of(*state).logs_dir, "t", 1)[0]["text"], "Held message discarded (Name-a → gone)");
  EXPECT_EQ(held().size(), 1u);
  ASSERT_TRUE(call(*state, "drop_held", {{"team", "t"}, {"from", "a"}, {"to", "b"}, {"text", "same"}}));
  EXPECT_TRUE(held().empty());
  auto drop = read_log_tail(facts_of(*state).logs_dir, "t", 1)[0];
  // An empty agent stands for the owner here. The event's text is a sentence about the discard, so
  // the message itself has to go in held_text, where it can be matched.
  EXPECT_EQ(drop["agent"], "");
  EXPECT_EQ(drop["data"].dump(), R"({"from":"a","to":"b","dropped":true,"held_text":"same"})");
}

TEST_F(HeldTest, ListTextAges) {
  uint64_t now = clock.now_ms();
  std::vector<HeldMessage> list;
  // Ages on both sides of each change of unit, in milliseconds. Whole units are counted and the
  // rest is dropped, and hours go on to 47 before two days take over.
  for (uint64_t age : {59999ull, 60000ull, 3599999ull, 3600000ull, 172799999ull, 172800000ull})
    list.push_back({"a", "b", "  hi\n there ", 7, now - age});
  // A time ahead of now must not wrap round in an unsigned subtraction, so it counts as under a
  // minute. The 230 letters are cut to 220 and an ellipsis.
  list.push_back({"a", "b", std::string(230, 'x'), 7, now + 5000});
  std::string text = held_list_text(*state, "t", list, 40, now);
  EXPECT_EQ(text,
            "- [00007] Name-a → Name-b · <1m: hi there\n"
            "- [00007] Name-a → Name-b · 1m: hi there\n"
            "- [00007] Name-a → Name-b · 59m: hi there\n"
            "- [00007] Name-a → Name-b · 1h: hi there\n"
            "- [00007] Name-a → Name-b · 47h: hi there\n"
            "- [00007] Name-a → Name-b · 2d: hi there\n"
            "- [00007] Name-a → Name-b · <1m: " +
                std::string(220, 'x') + "…\n");
  std::vector<HeldMessage> many(45, HeldMessage{"a", "b", "m", 1, now});
  std::string listed = held_list_text(*state, "t", many, 40, now);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 41);
  EXPECT_TRUE(listed.ends_with("(+5 more: call `held_messages` with action \"list\")\n"));
}

TEST_F(HeldTest, BossToolRefusalsAndSettling) {
  // The refusals come in a fixed order: not the boss, then autopilot off, then an unknown action.
  // That is why nonsense is answered in two ways. A missing action is not refused.
  EXPECT_EQ(serve("a", {{"action", "list"}}), "REFUSED: Only the boss settles held messages. Tell the boss instead.");
  facts_of(*state).config.lock()->teams[0].autopilot = false;
  EXPECT_TRUE(serve("boss", {{"action", "nonsense"}}).starts_with("REFUSED: Held messages are the owner's to decide"));
  facts_of(*state).config.lock()->teams[0].autopilot = true;
  EXPECT_EQ(serve("boss", {{"action", "nonsense"}}), "REFUSED: action must be \"list\", \"send\" or \"discard\"");
  EXPECT_EQ(serve("boss", Json::object()), "No held messages.");

  hold("one");
  hold("two");
  hold("three");
  auto list = held();
  EXPECT_EQ(serve("boss", {{"action", "list"}}).substr(0, 10), "- [" + base36_code(list[0].id) + "] ");
  EXPECT_EQ(serve("boss", {{"action", "send"}}), "REFUSED: Say which: ids = the codes from the list, or \"all\".");

  std::string code = base36_code(list[1].id);
  EXPECT_EQ(serve("boss", {{"action", "discard"}, {"ids", "[" + upper(code) + "], zzzzz"}}),
            "Discarded 1 held message(s); 2 still waiting. Not found (already settled, or not a code from the list): "
            "zzzzz.");
  EXPECT_EQ(read_log_tail(facts_of(*state).logs_dir, "t", 1)[0]["text"],
            "Name-boss discarded a held message (Name-a → Name-b)");

  // The release limit refuses and nothing is sent.
  asks->answers.held_release_refusal = [](app::AppState&, const std::string&,
                                          uint32_t limit) -> std::optional<std::string> {
    // Refuses only for a limit of 20, so the check below also proves which limit the tool asks
    // with.
    return limit == 20 ? std::optional<std::string>("limit reached") : std::nullopt;
  };
  EXPECT_EQ(serve("boss", {{"action", "send"}, {"ids", "all"}}), "REFUSED: limit reached");
  EXPECT_EQ(held().size(), 2u);
  asks->answers.held_release_refusal = nullptr;

  // A recipient that left is discarded instead.
  {
    auto cfg = facts_of(*state).config.lock();
    auto& agents = cfg->teams[0].agents;
    agents.erase(agents.begin() + 2);
  }
  // The word all at the head of the list outweighs what follows it. The two discarded messages are
  // also counted in the 2 sent on.
  EXPECT_EQ(serve("boss", {{"action", "send"}, {"ids", Json::array({"all", "ignored"})}}),
            "Sent on 2 held message(s); 0 still waiting. (2 of them discarded instead: the member they were for is no "
            "longer in the team.)");
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(serve("boss", {{"action", "send"}, {"ids", "all"}}), "No held messages.");
}

}  // namespace
}  // namespace molvane::runner::testing
