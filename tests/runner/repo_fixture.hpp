#pragma once
// A runner test whose project "t1" is a real git repository with one commit ("first", holding
// a.txt) and whose first member "dev" is named Dev; git run the way a person would, for setting up
// and checking.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/runner_fixture.hpp"
#include "support/git_run.hpp"

namespace molvane::runner::testing {

class RepoTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    project = dir / "project";
    fs::create_directories(project);
    git(project, {"init", "-q", "-b", "main"});
    write(project / "a.txt", "one\n");
    git(project, {"add", "a.txt"});
    git(project, {"commit", "-q", "-m", "first"});
    add_team(*state, "t1", {"dev"});
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].cwd = project.string();
    cfg->teams[0].agents[0].name = "Dev";
  }
  // git as a person runs it; `ok` false expects a failure.
  std::string git(const fs::path& folder, std::vector<std::string> args, bool ok = true) {
    auto r = molvane::testing::run_test_git(folder, args);
    EXPECT_EQ(r && r->exit_code == 0, ok) << join(args, " ") << ": " << (r ? r->stderr : r.error().message);
    return r ? std::string(trim(r->stdout)) : std::string();
  }
  void write(const fs::path& p, std::string_view text) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    ASSERT_TRUE(write_file_atomic(p, text).has_value());
  }
  config::Team team() { return facts_of(*state).config.lock()->teams[0]; }
  std::vector<std::string> info_texts() { return recorder.log_texts("info"); }

  fs::path project;
};

}  // namespace molvane::runner::testing
