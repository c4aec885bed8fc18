#pragma once
// A data directory with one project "t1" whose folder is a real git repository with one commit, a
// member "dev" named Dev and the boss "boss"; the provider stand-ins on the tool path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runner/repo_fixture.hpp"
#include "support/app_fixture.hpp"

namespace molvane::files::testing {

namespace fs = std::filesystem;

using app::testing::error_of;

inline const fs::path fakes_dir = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "fakes";

class SyncTest : public runner::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    facts_of(*state).tool_path.lock()->text = fakes_dir.string() + ":/usr/local/bin:/usr/bin:/bin";
    project = fs::canonical(project);
    auto cfg = facts_of(*state).config.lock();
    auto& t = cfg->teams[0];
    t.cwd = project.string();
    config::Agent boss = config::default_agent();
    boss.id = "boss";
    boss.name = "Boss";
    t.agents.push_back(boss);
    t.boss_id = "boss";
  }
  config::Agent dev() { return team().agents[0]; }
  fs::path worktree() { return dir / "worktrees" / "t1" / "Dev"; }
};

}  // namespace molvane::files::testing
