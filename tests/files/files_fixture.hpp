/*
 * Gives each test a temporary data directory, a project folder and a loaded state holding the team
 * t1. Set-up points the environment at the directory before the state is loaded, and tear-down
 * stops the workers before the state and the folders go. Helpers add teams, write and read files,
 * and run git in the project folder.
 */
#pragma once
// A data directory with one project folder per test and the state on a manual clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/facts.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "support/app_fixture.hpp"
#include "support/emit_recorder.hpp"
#include "support/git_run.hpp"
#include "support/manual_clock.hpp"

namespace molvane::files::testing {

namespace fs = std::filesystem;

using app::testing::error_of;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical path has no symbolic links, so it can be compared as text with paths that
    // tools report.
    dir = fs::canonical(app::testing::make_temp_dir("molvane-files"));
    ::setenv("MOLVANE_DATA_DIR", dir.c_str(), 1);
    ::setenv("MOLVANE_HEADLESS", "1", 1);
    apply_lang("en");
    project = dir / "proj";
    fs::create_directories(project);
    state = load();
    add_team("t1", project);
  }
  void TearDown() override {
    // Workers must end before the state is dropped and the directory deleted under them. state is
    // null when loading failed.
    if (state) workers_of(*state).stop_and_join(std::chrono::seconds(10));
    state.reset();
    std::error_code ec;
    // With an error code a leftover file does not throw out of tear-down.
    fs::remove_all(dir, ec);
  }

  std::shared_ptr<app::AppState> load() {
    fs::create_directories(dir / "data");
    auto s = app::load_app_state(dir / "data", {.emitter = recorder.emitter(), .clock = clock, .launcher = nullptr});
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }

  void add_team(const std::string& id, const fs::path& cwd, const std::vector<fs::path>& member_cwds = {}) {
    // The lock is held until the function returns, so the team is added in one step.
    auto cfg = facts_of(*state).config.lock();
    config::Team t = config::default_team();
    t.id = id;
    t.cwd = cwd.string();
    for (size_t i = 0; i < member_cwds.size(); ++i) {
      config::Agent a = config::default_agent();
      // Members are numbered from zero: two folders give m0 and m1.
      a.id = "m" + std::to_string(i);
      a.name = a.id;
      a.cwd = member_cwds[i].string();
      t.agents.push_back(a);
    }
    cfg->teams.push_back(t);
  }

  void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(write_file_atomic(p, bytes, {.sync = false}));
  }
  std::string read(const fs::path& p) {
    auto r = read_file(p);
    // A failed read becomes a visible text, so that a comparison shows it.
    return r ? *r : std::string("<missing>");
  }
  // git as a person runs it, in the project folder; fails the test when it does not end with 0.
  void git(const std::vector<std::string>& args) {
    auto r = molvane::testing::run_test_git(project, args);
    ASSERT_TRUE(r && r->exit_code == 0) << join(args, " ") << ": " << (r ? r->stderr : r.error().message);
  }
  void git_init() { git({"init", "-q", "-b", "main"}); }

  fs::path dir;
  fs::path project;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  app::EmitRecorder recorder;
  std::shared_ptr<app::AppState> state;
};

}  // namespace molvane::files::testing
