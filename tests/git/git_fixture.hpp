#pragma once
// A project folder on a fresh data directory, the restore points' rows, the runner's restore-point
// questions answered by this area (as the desk wires them), real git, and a launcher that runs
// everything for real unless the test gives a rule (a timed-out git, for instance).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "git/checkpoint.hpp"
#include "git/commands.hpp"
#include "runner/log.hpp"
#include "runner/runner_fixture.hpp"
#include "support/fake_launcher.hpp"
#include "support/git_run.hpp"

namespace molvane::git::testing {

namespace fs = std::filesystem;
using app::testing::call;
using app::testing::error_of;

class GitTest : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    // A state of its own, on the launcher that runs for real unless told otherwise.
    state.reset();
    auto s = app::load_app_state(dir, {.emitter = recorder.emitter(), .clock = clock_owner, .launcher = launcher});
    ASSERT_TRUE(s.has_value());
    state = *s;
    facts_of(*state).runner_asks = asks;
    facts_of(*state).runner_events = events;
    facts_of(*state).runner_seams = seams;
    app::testing::add_rows(*state, command_rows());
    asks->answers.take_restore_point = [](app::AppState& s, const config::Team& team, const config::Agent& member,
                                          const fs::path& folder) {
      return checkpoint_before_turn(s, team, member, folder);
    };
    asks->answers.restore_point_changes = [](app::AppState& s, const runner::RestorePoint& point,
                                             const fs::path& folder) { return turn_changes(s, point, folder); };
    project = dir / "project";
    fs::create_directories(project);
    add_team(*state, "t", {"a"});
    facts_of(*state).config.lock()->teams[0].cwd = project.string();
  }

  void put(const std::string& rel, std::string_view bytes) {
    fs::create_directories((project / rel).parent_path());
    ASSERT_TRUE(write_file_atomic(project / rel, bytes));
  }
  PointRepo repo() {
    auto r = checkpoint_repo(*state, "t", "");
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : PointRepo{};
  }
  std::string point(const std::string& label = "test") {
    auto id = take_checkpoint(*state, repo(), Json{{"label", label}});
    EXPECT_TRUE(id) << error_of(id);
    return id ? *id : std::string();
  }
  // git on the restore-point repository, as a person would look into it.
  std::string shadow(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--git-dir=" + repo().git_dir.string(), "--work-tree=" + project.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto r = molvane::testing::run_test_git(project, all);
    return r && r->exit_code == 0 ? r->stdout : std::string("<failed>");
  }
  std::vector<Json> log_records() { return runner::read_log_tail(facts_of(*state).logs_dir, "t", 1000); }

  std::shared_ptr<molvane::testing::FakeLauncher> launcher =
      std::make_shared<molvane::testing::FakeLauncher>(molvane::testing::FakeLauncher::Unmatched::run_for_real);
  fs::path project;
};

}  // namespace molvane::git::testing
