/*
 * Exercises the commands that list a member's waiting messages and that move, rewrite or remove
 * one of them by id. Each test starts from a queue of A, B, C and D for one member, built directly
 * in the run state so that no turn starts. Commands go through the registered rows, and results
 * are read back from the queue, from the reply or from the saved file.
 */
#include "runner/queue_edit.hpp"

#include <fmt/format.h>

#include "frame/i18n.hpp"
#include "runner/commands.hpp"
#include "runner/send.hpp"
#include "runner/state.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

class QueueEditTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    app::testing::add_rows(*state, command_rows());
    add_team(*state, "t", {"a"});
    refill();
  }
  // Builds fresh messages with new ids, so an id fetched before a refill no longer matches
  // anything; ask id_of again afterwards.
  void refill() {
    auto runs = runner::state_of(*state).runs.lock();
    auto& q = (*runs)["t/a"].queue;
    q.clear();
    for (std::string t : {"A", "B", "C", "D"}) {
      runner::Inbox m = new_inbox(*state, "you", t, Wake::yes);
      // Each attachment is named after its message, which shows whether it travels with it.
      m.attachments = {"f-" + t};
      q.push_back(m);
    }
  }
  std::string order() {
    std::string out;
    for (const auto& m : runner::state_of(*state).runs.lock()->at("t/a").queue) out += m.text;
    return out;
  }
  uint64_t id_of(size_t i) { return runner::state_of(*state).runs.lock()->at("t/a").queue.at(i).id; }
  Result<Json> change(Json args) {
    args["team"] = "t";
    args["agent"] = "a";
    return call(*state, "queue_change", std::move(args));
  }
};

TEST_F(QueueEditTest, MovesRewritesAndRemoves) {
  struct Case {
    uint64_t to;
    const char* want;
  };
  // The target is a position counted after the message is taken out: B leaves ACD, and 2 puts it
  // between C and D as ACBD. 99 is past the end and lands last, like 3.
  for (Case c : std::vector<Case>{{0, "BACD"}, {2, "ACBD"}, {3, "ACDB"}, {99, "ACDB"}}) {
    refill();
    ASSERT_TRUE(change({{"id", id_of(1)}, {"to", c.to}})) << c.to;
    EXPECT_EQ(order(), c.want) << c.to;
  }
  refill();
  // Text and place together; the sender and attachments stay.
  ASSERT_TRUE(change({{"id", id_of(1)}, {"text", "\u3000 new B \n"}, {"to", 3}}));
  // Outer blanks are trimmed, the wide U+3000 space and the newline included, while the space
  // inside stays.
  EXPECT_EQ(order(), "ACDnew B");
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t/a").queue.back().attachments, std::vector<std::string>{"f-B"});
  EXPECT_NE(read(dir / "pending.json").find("new B"), std::string::npos);

  // Remove ignores an empty text.
  ASSERT_TRUE(change({{"id", id_of(0)}, {"remove", true}, {"text", "   "}}));
  EXPECT_EQ(order(), "CDnew B");
}

TEST_F(QueueEditTest, Failures) {
  auto empty = change({{"id", id_of(1)}, {"text", " \t "}, {"to", 0}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "A message cannot be empty: take it out of the queue instead");
  // The refusal is total: the valid move to 0 sent along with the blank text is not carried out.
  EXPECT_EQ(order(), "ABCD");

  EXPECT_EQ(change({{"id", 12345}}).error(), "That message is no longer waiting (the member may have started on it)");
  EXPECT_EQ(change({{"id", 0}}).error(), "That message is no longer waiting (the member may have started on it)");
  auto nobody = call(*state, "queue_change", {{"team", "t"}, {"agent", "zz"}, {"id", 1}});
  EXPECT_EQ(nobody.error(), "That message is no longer waiting");
}

TEST_F(QueueEditTest, ListingGivesStableIdsToOldMessages) {
  {
    auto runs = runner::state_of(*state).runs.lock();
    for (auto& m : (*runs)["t/a"].queue) m.id = 0;  // as read from an old pending.json
  }
  auto first = call(*state, "queue_list", {{"team", "t"}, {"agent", "a"}});
  auto second = call(*state, "queue_list", {{"team", "t"}, {"agent", "a"}});
  ASSERT_TRUE(first && second);
  // Ids given out by the first listing must be stored in the queue, or the second would differ.
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(first->size(), 4u);
  EXPECT_NE((*first)[0]["id"], 0);
  // Comparing the whole text also fixes the key order.
  EXPECT_EQ((*first)[0].dump(),
            fmt::format(R"({{"id":{},"from":"you","text":"A","at":{},"wake":true,"task":0,"attachments":["f-A"]}})",
                        (*first)[0]["id"].get<uint64_t>(), clock.now_ms()));
  EXPECT_EQ(*call(*state, "queue_list", {{"team", "t"}, {"agent", "nobody"}}), Json::array());
}

}  // namespace
}  // namespace molvane::runner::testing
