// The economy panel: the two settings with their bounds, and each member's context size from its
// run state or, failing that, its newest "usage" record.
#include "runner/economy.hpp"

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

using namespace molvane;
using namespace molvane::runner;

namespace {

// For the cap, 0 is a value of its own and isn't raised, while 1 goes up to the minimum of 50000.
// The gather time has only an upper bound: 500 becomes 120, and 0 and 5 stay.
TEST(EconomyBounds, CapAndGatherAreClamped) {
  struct Case {
    uint64_t in, out;
  };
  for (auto c : {Case{0, 0}, Case{1, 50000}, Case{50000, 50000}, Case{50001, 50001}})
    EXPECT_EQ(clamp_context_cap(c.in), c.out) << c.in;
  for (auto c : {Case{0, 0}, Case{5, 5}, Case{120, 120}, Case{500, 120}})
    EXPECT_EQ(clamp_gather_secs(c.in), c.out) << c.in;
}

class Economy : public app::testing::DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    state = load();
    auto cfg = facts_of(*state).config.lock();
    config::Team t = config::default_team();
    t.id = "p1";
    // Names differ from ids, so the answers show which field each came from. Only bob is moved to
    // Codex; the others keep the default provider.
    for (const char* id : {"ann", "bob", "cy"}) {
      config::Agent a = config::default_agent();
      a.id = id;
      a.name = std::string("N-") + id;
      t.agents.push_back(a);
    }
    t.agents[1].provider = config::Provider::codex;
    cfg->teams.push_back(t);
  }
  // The context size sits in data.turn. An empty turn gives a usage record without a size.
  static Json usage(std::string agent, Json turn) {
    return Json{{"kind", "usage"}, {"agent", agent}, {"data", {{"usage", Json::object()}, {"turn", turn}}}};
  }
  // The lambdas read the fixture's members when called, so a test may fill cached and log before
  // or after taking the sources. A member missing from cached gives 0, which means no size is
  // known and the log must be asked.
  EconomySources sources() {
    return {.cached_context = [this](app::AppState&, std::string_view, std::string_view m) -> uint64_t {
              auto it = cached.find(std::string(m));
              return it == cached.end() ? 0 : it->second;
            },
            .log_tail =
                [this](app::AppState&, std::string_view team, uint64_t limit) {
                  ++log_reads;
                  EXPECT_EQ(team, "p1");
                  EXPECT_EQ(limit, 2000u);
                  return log;
                }};
  }
  std::shared_ptr<app::AppState> state;
  std::map<std::string, uint64_t> cached;
  std::vector<Json> log;
  int log_reads = 0;
};

// The values are checked in memory, in the event to the page and in the saved file. A negative cap
// is refused, not clamped to the minimum, and so is a call that lacks gather; neither changes what
// is stored.
TEST_F(Economy, SetStoresTheClampedValuesSavesAndTellsThePage) {
  app::testing::add_rows(*state, economy_command_rows(sources()));
  auto r = app::testing::call(*state, "economy_set", {{"cap", 1}, {"gather", 500}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(facts_of(*state).config.lock()->settings.context_cap, 50000u);
  EXPECT_EQ(facts_of(*state).config.lock()->settings.gather_secs, 120u);
  EXPECT_EQ(recorder.payloads("config").size(), 1u);
  auto saved = parse_json(read(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["settings"]["context_cap"], 50000);
  EXPECT_EQ((*saved)["settings"]["gather_secs"], 120);
  EXPECT_FALSE(app::testing::call(*state, "economy_set", {{"cap", -1}, {"gather", 5}}));
  EXPECT_FALSE(app::testing::call(*state, "economy_set", {{"cap", 1}}));
  EXPECT_EQ(facts_of(*state).config.lock()->settings.context_cap, 50000u);
}

// Ann's cached 1234 wins over the 9 in the log, and bob has only the log's 777. Cy's newest usage
// record has no size, so the answer is 0 and not the older 555; the text record between them is
// passed over. One read of the log serves both bob and cy.
TEST_F(Economy, ContextFromTheRunStateElseTheNewestUsageRecord) {
  cached["ann"] = 1234;
  log = {usage("ann", {{"context", 9}}), usage("bob", {{"context", 777}}), usage("cy", {{"context", 555}}),
         Json{{"kind", "text"}, {"agent", "cy"}}, usage("cy", Json::object())};
  Json answer = economy_get(*state, sources(), "p1");
  EXPECT_EQ(answer.dump(),
            R"({"cap":200000,"gather":5,"members":[{"id":"ann","name":"N-ann","provider":"claude","context":1234},)"
            R"({"id":"bob","name":"N-bob","provider":"codex","context":777},)"
            R"({"id":"cy","name":"N-cy","provider":"claude","context":0}]})");
  EXPECT_EQ(log_reads, 1);
}

// With a size cached for each member the log isn't touched. An unknown team is no error: it gets
// the two settings and an empty member list.
TEST_F(Economy, TheLogIsReadOnlyWhenARunStateLacksASize) {
  cached = {{"ann", 1}, {"bob", 2}, {"cy", 3}};
  Json answer = economy_get(*state, sources(), "p1");
  EXPECT_EQ(answer["members"][2]["context"], 3);
  EXPECT_EQ(log_reads, 0);
  Json none = economy_get(*state, sources(), "nope");
  EXPECT_EQ(none.dump(), R"({"cap":200000,"gather":5,"members":[]})");
}

}  // namespace
