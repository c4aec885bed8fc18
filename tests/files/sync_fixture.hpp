#pragma once
// A data directory with one project "t1" whose folder is a real git repository with one commit, and
// a member "dev" named Dev; git run the way a person would, for setting up and checking.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/runner_fixture.hpp"
#include "support/git_run.hpp"

namespace molvane::files::testing {

namespace fs = std::filesystem;

// The error text, or "<ok>" when it succeeded.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error();
}

inline const fs::path fakes_dir = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "fakes";

class SyncTest : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    state->tool_path.lock()->text = fakes_dir.string() + ":/usr/local/bin:/usr/bin:/bin";
    project = dir / "project";
    fs::create_directories(project);
    git(project, {"init", "-q", "-b", "main"});
    write(project / "a.txt", "one\n");
    git(project, {"add", "a.txt"});
    git(project, {"commit", "-q", "-m", "first"});
    project = fs::canonical(project);
    add_team(*state, "t1", {"dev", "boss"});
    auto cfg = state->config.lock();
    auto& t = cfg->teams[0];
    t.cwd = project.string();
    t.agents[0].name = "Dev";
    t.agents[1].name = "Boss";
    t.boss_id = "boss";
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
  config::Team team() { return state->config.lock()->teams[0]; }
  config::Agent dev() { return team().agents[0]; }
  std::vector<std::string> info_texts() {
    std::vector<std::string> out;
    for (auto& e : recorder.payloads("event"))
      if (e["kind"] == "info") out.push_back(e["text"].get<std::string>());
    return out;
  }
  fs::path worktree() { return dir / "worktrees" / "t1" / "Dev"; }
  fs::path project;
};

}  // namespace molvane::files::testing
