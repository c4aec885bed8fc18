// Page commands that name a project the configuration does not hold: nothing is written for it.
#include "frame/i18n.hpp"
#include "runner/commands.hpp"
#include "runner/send.hpp"
#include "runner/state.hpp"
#include "runner/stop.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

// Names, sizes and modification times of everything under a folder.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto size = e.is_regular_file() ? e.file_size() : 0;
    out[fs::relative(e.path(), dir).string()] = {size, e.last_write_time()};
  }
  return out;
}

class UnknownProject : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    app::testing::add_rows(*state, command_rows());
    add_team(*state, "t", {"a"});
    app::persist_config(*state);
  }
};

TEST_F(UnknownProject, CommandsWriteNothingForIt) {
  struct Case {
    const char* cmd;
    Json args;
    Result<Json> answer;
  };
  const std::vector<Case> cases = {
      {"send_user", {{"team", "nope"}, {"agent", "a"}, {"text", "hi"}}, fail("Project not found")},
      {"reset_session", {{"team", "nope"}, {"agent", "a"}}, Json(nullptr)},
      {"fresh_session", {{"team", "nope"}, {"agent", "a"}}, Json(nullptr)},
      {"set_paused", {{"team", "nope"}, {"paused", true}}, Json(nullptr)},
      {"stop_agent", {{"team", "nope"}, {"agent", "a"}}, Json(nullptr)},
      {"release_held", {{"team", "nope"}, {"from", "a"}, {"to", "b"}, {"text", "x"}}, Json(nullptr)},
      {"drop_held", {{"team", "nope"}, {"from", "a"}, {"to", "b"}, {"text", "x"}}, Json(nullptr)},
      {"clear_log", {{"team", "nope"}}, Json(nullptr)},
      {"queue_list", {{"team", "nope"}, {"agent", "a"}}, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto before = snapshot(dir);
    size_t events = recorder.payloads("event").size();
    auto shown = [](const Result<Json>& r) { return r ? r->dump() : "error: " + r.error(); };
    EXPECT_EQ(shown(call(*state, c.cmd, c.args)), shown(c.answer));
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_EQ(recorder.payloads("event").size(), events);
    EXPECT_FALSE(runner::state_of(*state).runs.lock()->contains("nope/a"));
    EXPECT_FALSE(runner::state_of(*state).paused.lock()->contains("nope"));
  }
}

// The same commands on a project that is there still do their work.
TEST_F(UnknownProject, AKnownProjectStillGetsTheMessage) {
  ASSERT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", "hi"}}));
  EXPECT_TRUE(fs::exists(dir / "logs" / "t.jsonl"));
  {
    auto runs = runner::state_of(*state).runs.lock();
    EXPECT_EQ(runs->at("t/a").queue.size() + runs->at("t/a").batch.size(), 1u);  // queued, or taken up at once
  }
  // A member the project does not have is still written to, as before.
  ASSERT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", "zz"}, {"text", "hi"}}));
  EXPECT_TRUE(runner::state_of(*state).runs.lock()->contains("t/zz"));
}

}  // namespace
}  // namespace molvane::runner::testing
