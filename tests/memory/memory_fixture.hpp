/*
 * Gives the team-memory tests a project to work on and short ways to reach it. SetUp runs the
 * runner fixture first, because the folder and state used here come from it, then fills in the
 * project and adds the command rows. After that, tests run commands by name through call and read
 * the results back from disk.
 */
#pragma once
// A state with one project "p1" (members ann, the boss, and bob) whose folder is <data>/proj, and the
// team-memory commands registered.
#include "app/commands.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "memory/knowledge.hpp"
#include "memory/owner.hpp"
#include "memory/search.hpp"
#include "memory/skills.hpp"
#include "runner/runner_fixture.hpp"
#include "support/app_fixture.hpp"

namespace molvane::memory::testing {

class MemoryTest : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    project = dir / "proj";
    fs::create_directories(project);
    add_team(*state, "p1", {"ann", "bob"});
    {
      // The inner block releases the config before the rows are added and commands start to use
      // the state.
      auto cfg = facts_of(*state).config.lock();
      cfg->teams[0].cwd = project.string();
      cfg->teams[0].boss_id = "ann";
      cfg->teams[0].name = "Shop";
    }
    for (auto rows : {knowledge_command_rows, owner_command_rows, search_command_rows, skills_command_rows})
      app::testing::add_rows(*state, rows());
  }

  Result<Json> call(std::string_view name, Json args) { return app::testing::call(*state, name, std::move(args)); }
  // A failed read gives a marker text, so a comparison fails readably.
  std::string file_text(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<missing>");
  }
  fs::path knowledge_json() const { return project / ".molvane" / "knowledge.json"; }

  fs::path project;
};

}  // namespace molvane::memory::testing
