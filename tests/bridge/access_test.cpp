// The access guard over real folders: the levels, the read, write and shell branches, the places no
// read reaches, and the re-judging of pending approvals.
#include "bridge/access.hpp"

#include <gtest/gtest.h>

#include "bridge/guard_fixture.hpp"
#include "support/env.hpp"

using namespace molvane;
using namespace molvane::bridge;

namespace {

// The fixture holds one project, one member and the private places, on top of the folders that the
// base class makes. A test changes team.access, member.cwd or places first and then calls check(),
// which hands the current values to the guard on every call.
class AccessTest : public molvane::bridge::testing::GuardTree {
 protected:
  void SetUp() override {
    // Has to run first: proj and data, read below, belong to the base fixture.
    GuardTree::SetUp();
    team.id = "t1";
    team.cwd = proj.string();
    member.id = "m1";
    // The team keeps a copy of the member. A later change to member.cwd reaches the guard through
    // check(), but not through team.agents, which is what approvals_now_passing() gets.
    team.agents.push_back(member);
    places = guard_places(data);
  }
  bool check(std::string_view tool, const Json& args) {
    return check_tool_access(team, member, tool, args, home, places);
  }

  config::Team team;
  config::Agent member;
  GuardPlaces places;
};

// One judged call: passes is true when the guard lets it through without asking. The arguments may
// be null or hold values of the wrong type, as some rows below do.
struct Case {
  std::string tool;
  Json args;
  bool passes;
};

// The rows run from reads to writes to other tools. Reads may leave the working folder and stop
// only at private places and key files. Writes must stay within an allowed root and off the
// protected folders inside it. Shell commands, manage_team and the lower-case name "read" do not
// pass at this level.
TEST_F(AccessTest, FilesLevel) {
  team.access = "files";
  // Paths are judged after their dots are resolved: "src/../../outside.txt" goes into src, back to
  // the project, then above it, so the write is refused. Letter case is ignored for ".VSCode" and
  // "Prod.PEM", but not for "~/.SSH". The kinds "delete" and "move" turn down an edit of src/a
  // that would otherwise be allowed.
  const Case cases[] = {
      {"Read", {{"file_path", "src/main.rs"}}, true},
      {"Read", Json::object(), true},  // the working folder itself
      {"Read", nullptr, true},
      {"Read", {{"file_path", "secrets/.env.example"}}, true},  // names are not consulted inside
      {"Read", {{"file_path", "~/.ssh/id_rsa"}}, false},
      {"Read", {{"file_path", "~/.ssh/id_ed25519"}}, false},
      {"Read", {{"path", "~/.ssh"}}, false},
      {"Grep", {{"path", "~/.local/share/keyrings"}}, false},
      {"Read", {{"file_path", "~/.mozilla/firefox/x/cookies.sqlite"}}, false},
      {"Read", {{"file_path", "~/.SSH/x"}}, true},  // letter case counts below home
      {"Read", {{"file_path", (outside / "notes.txt").string()}}, true},
      {"Read", {{"file_path", (outside / "server.key").string()}}, false},
      {"Read", {{"file_path", (outside / "Prod.PEM").string()}}, false},
      {"Read", {{"file_path", (outside / "app.env").string()}}, true},
      {"Read", {{"file_path", (data / "config.json").string()}}, false},
      {"Read", {{"file_path", "/proc/self/environ"}}, false},
      {"Read", {{"file_path", 7}, {"path", "src/x"}}, true},  // the first key that is text
      {"Write", {{"file_path", "src/main.rs"}}, true},
      {"Write", {{"file_path", ".git/config"}}, false},
      {"Edit", {{"file_path", "docs/.VSCode/settings.json"}}, false},
      {"Write", {{"file_path", ".claude/worktrees/a"}}, true},
      {"Write", {{"file_path", ".claude/worktrees/a/src/x.ts"}}, true},
      {"Write", {{"file_path", ".claude/worktrees/a/.git/HEAD"}}, false},
      {"Write", {{"file_path", ".claude/settings.json"}}, false},
      {"Write", {{"file_path", "../sibling/x"}}, false},
      {"Write", {{"file_path", "src/../../outside.txt"}}, false},
      {"Write", {{"file_path", (tmp / "x").string()}}, true},
      {"MultiEdit", {{"file_path", "link/x"}}, false},
      {"NotebookEdit", {{"notebook_path", "a.ipynb"}}, true},
      {"Edit", {{"file_path", "src/a"}, {"kind", "delete"}}, false},
      {"Write", {{"file_path", "src/a"}, {"kind", "move"}}, false},
      {"Write", Json::object(), false},
      {"Bash", {{"command", "ls"}}, false},
      {"manage_team", {{"action", "list"}}, false},
      {"read", {{"file_path", "src/x"}}, false},
  };
  // The rows have no names, so a failure prints the tool and its arguments to tell which one
  // broke.
  for (const auto& c : cases) EXPECT_EQ(check(c.tool, c.args), c.passes) << c.tool << " " << c.args.dump();
}

TEST_F(AccessTest, EmptyLevelOrHomeAsksForEverything) {
  // SetUp leaves team.access untouched, so this call is judged at the level a new team starts
  // with.
  EXPECT_FALSE(check("Read", {{"file_path", "src/main.rs"}}));
  team.access = "work";
  // Calls the guard directly because check() always passes the fixture's home. The next line
  // repeats the call with a home, which shows that the empty one caused the refusal.
  EXPECT_FALSE(check_tool_access(team, member, "Read", {{"file_path", "src/main.rs"}}, "", places));
  EXPECT_TRUE(check("Read", {{"file_path", "src/main.rs"}}));
}

TEST_F(AccessTest, WorkLevelJudgesShellCommands) {
  team.access = "work";
  // A chain joined with && can pass, so the refusals below come from what each command holds. A
  // lone "ls" passes at this level too, which leaves the line break as the reason that "ls\nls"
  // does not.
  EXPECT_TRUE(check("Bash", {{"command", "cd sub && touch x"}}));
  EXPECT_FALSE(check("Bash", {{"command", "echo $(id)"}}));
  EXPECT_FALSE(check("Bash", {{"command", "ls\nls"}}));
  EXPECT_FALSE(check("Bash", {{"command", "cp x .git/hooks/a"}}));
  EXPECT_FALSE(check("Bash", {{"command", "npx cowsay"}}));
  // A command that is not text, or arguments that are not an object, must end in a refusal and not
  // in an exception.
  EXPECT_FALSE(check("Bash", {{"command", 5}}));
  EXPECT_FALSE(check("Bash", Json::array()));
  // Any other non-empty level acts like "files".
  team.access = "everything";
  EXPECT_TRUE(check("Write", {{"file_path", "src/a"}}));
  EXPECT_FALSE(check("Bash", {{"command", "ls"}}));
}

TEST_F(AccessTest, AMembersOwnFolderIsTheWorkingFolderAndARoot) {
  team.access = "files";
  // The member's folder is added to the project's and does not replace it: the relative name lands
  // in outside, while an absolute path in proj can still be written.
  member.cwd = outside.string();
  EXPECT_TRUE(check("Write", {{"file_path", "notes.txt"}}));
  // The write above would also pass if the name were resolved against proj, so the resolved path
  // is compared as well.
  EXPECT_EQ(normalise_tool_path("notes.txt", outside, home), outside / "notes.txt");
  EXPECT_TRUE(check("Write", {{"file_path", (proj / "src" / "a").string()}}));
}

TEST_F(AccessTest, TheDataFolderStaysPrivateEvenInsideTheTemporaryFolder) {
  // A test copy's data folder often lies in the temporary folder, which is an allowed root.
  const fs::path copy = tmp / "desk";
  fs::create_directories(copy);
  team.access = "work";
  // The places were worked out from data in SetUp and have to be built again for the new data
  // folder.
  places = guard_places(copy);
  EXPECT_FALSE(check("Read", {{"file_path", (copy / "config.json").string()}}));
  EXPECT_FALSE(check("Write", {{"file_path", (copy / "config.json").string()}}));
  EXPECT_FALSE(check("Bash", {{"command", "cat " + (copy / "secrets.json").string()}}));
  // A neighbour in the same temporary folder still passes, so the refusals above come from the
  // data folder alone.
  EXPECT_TRUE(check("Write", {{"file_path", (tmp / "other.txt").string()}}));
}

TEST_F(AccessTest, AWorkspaceInsideTheDataFolderIsItsMembersOwn) {
  const fs::path own = data / "worktrees" / "t1" / "bob";
  const fs::path other = data / "worktrees" / "t1" / "carol";
  fs::create_directories(own / "src");
  fs::create_directories(other);
  member.cwd = own.string();
  // The member works in data/worktrees/t1/bob. Three steps up lead through t1 and worktrees to
  // data, so "../../../config.json" is the private config file. Only bob's own folder is opened:
  // carol's, beside it, stays closed for both reads and writes.
  const Case cases[] = {
      {"Read", {{"file_path", "src/main.rs"}}, true},
      {"Read", Json::object(), true},
      {"Write", {{"file_path", "src/main.rs"}}, true},
      {"Write", {{"file_path", (own / "notes.md").string()}}, true},
      {"Write", {{"file_path", ".git"}}, false},
      {"Read", {{"file_path", (data / "config.json").string()}}, false},
      {"Read", {{"file_path", "../../../config.json"}}, false},
      {"Read", {{"file_path", (other / "x").string()}}, false},
      {"Write", {{"file_path", (other / "x").string()}}, false},
      {"Read", {{"path", data.string()}}, false},
  };
  team.access = "files";
  for (const auto& c : cases) EXPECT_EQ(check(c.tool, c.args), c.passes) << c.tool << " " << c.args.dump();
  team.access = "work";
  EXPECT_TRUE(check("Bash", {{"command", "touch src/new.rs && cat src/new.rs"}}));
  EXPECT_FALSE(check("Bash", {{"command", "cat " + (data / "config.json").string()}}));
  // The relative path is followed from bob's folder to data/worktrees/t1/carol/x, so leaving out
  // the absolute path does not help the command.
  EXPECT_FALSE(check("Bash", {{"command", "cat ../carol/x"}}));
  // A root equal to the data folder opens nothing of it.
  member.cwd = data.string();
  team.access = "files";
  EXPECT_FALSE(check("Read", {{"file_path", (data / "config.json").string()}}));
}

TEST_F(AccessTest, WithoutPlacesTheDataFolderComesFromTheEnvironment) {
  team.access = "files";
  {
    // The block ends this setting before the second half of the test looks for the folder in
    // another way.
    test_support::ScopedEnv dir("MOLVANE_DATA_DIR", data.string());
    EXPECT_FALSE(check_tool_access(team, member, "Read", {{"file_path", (data / "config.json").string()}}, home,
                                   guard_places_of(read_run_mode(), home)));
  }
  // Both variables are overridden so that the tester's own environment cannot decide the folder.
  // What remains is the default below home.
  test_support::ScopedEnv none("MOLVANE_DATA_DIR", nullptr);
  test_support::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  const fs::path own = home / ".local" / "share" / "com.molvane.desk";
  EXPECT_FALSE(check_tool_access(team, member, "Read", {{"file_path", (own / "logs" / "t1.jsonl").string()}}, home,
                                 guard_places_of(read_run_mode(), home)));
  // An ordinary read in the project passes with the same places, so the lookup does not simply
  // refuse everything.
  EXPECT_TRUE(
      check_tool_access(team, member, "Read", {{"file_path", "src/a"}}, home, guard_places_of(read_run_mode(), home)));
}

TEST_F(AccessTest, PendingApprovalsThatNowPass) {
  team.access = "files";
  const Json write_inside = {{"file_path", "src/a"}};
  // Most rows differ from a1 in one point that keeps them pending: clipped arguments, another
  // team, an unknown member, an id that is not text, or no tool. A missing "clipped" counts as not
  // clipped, as a7 shows.
  const std::vector<Json> pending = {
      {{"id", "a1"}, {"team", "t1"}, {"agent", "m1"}, {"tool", "Write"}, {"args", write_inside}, {"clipped", false}},
      {{"id", "a2"}, {"team", "t1"}, {"agent", "m1"}, {"tool", "Bash"}, {"args", {{"command", "ls"}}}},
      {{"id", "a3"}, {"team", "t1"}, {"agent", "m1"}, {"tool", "Write"}, {"args", write_inside}, {"clipped", true}},
      {{"id", "a4"}, {"team", "t2"}, {"agent", "m1"}, {"tool", "Write"}, {"args", write_inside}},
      {{"id", "a5"}, {"team", "t1"}, {"agent", "nobody"}, {"tool", "Write"}, {"args", write_inside}},
      {{"id", 6}, {"team", "t1"}, {"agent", "m1"}, {"tool", "Write"}, {"args", write_inside}},
      {{"id", "a7"}, {"team", "t1"}, {"agent", "m1"}, {"tool", "Read"}},  // no args: the working folder
      {{"id", "a8"}, {"team", "t1"}, {"agent", "m1"}, {"args", write_inside}},
      "not an object",
  };
  // The ids come back in the order of the pending list. The wider level below adds a2, the shell
  // command, in its place between the other two.
  EXPECT_EQ(approvals_now_passing(pending, team, home, places), (std::vector<std::string>{"a1", "a7"}));
  team.access = "work";
  EXPECT_EQ(approvals_now_passing(pending, team, home, places), (std::vector<std::string>{"a1", "a2", "a7"}));
  team.access = "";
  EXPECT_TRUE(approvals_now_passing(pending, team, home, places).empty());
}

}  // namespace
