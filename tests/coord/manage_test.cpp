/*
 * Runs the project management calls against a real configuration and a fake owner. A test seeds
 * project "p", sends a Json body through serve_manage and then checks both the reply text and the
 * stored teams. A request is checked once on arrival, then the owner is asked, and what it depends
 * on is checked again before it is applied. The LeversTest fixture answers inside the notice
 * event, running before_decision first and then giving decision, so a test must set these before
 * its call. Refusals come back as errors whose exact wording is compared.
 */
#include "coord/manage.hpp"

#include "coord/folders.hpp"
#include "levers_fixture.hpp"
#include "runner/state.hpp"

namespace molvane::coord::testing {
namespace {

// Adds to the fixture the shortcuts for calling and reading back project "p", the one add_team
// sets up.
class Manage : public LeversTest {
 protected:
  // The caller is a member id, not a name, and defaults to "boss". Tests whose boss has another
  // id, such as "m0", must pass it or the call is refused.
  Result<std::string> manage(Json body, const std::string& caller = "boss") {
    return serve_manage(*state, "p", caller, body);
  }
  // Returns the team by value because the configuration copy it is looked up in is a temporary
  // that ends with this statement. The lookup is dereferenced unchecked, so the project must
  // exist.
  config::Team team() { return *config::find_team(facts_of(*state).config.copy().teams, "p"); }
  // The one reply for every conflict found after the owner has allowed the request. Problems found
  // before asking have their own, more precise texts.
  std::string changed = "The team changed while waiting for approval. Try again.";
};

// Outer blanks go and an inner run of blanks becomes one underscore. A name of only blanks ends up
// empty, which the callers can then refuse.
TEST(ManageNames, CleanedNamesAndEfforts) {
  EXPECT_EQ(clean_member_name("  two  words "), "two_words");
  // The ellipsis is added on top of the 40 characters kept, so 45 letters give 41 characters.
  EXPECT_EQ(clean_member_name(std::string(45, 'a')), std::string(40, 'a') + "…");
  EXPECT_EQ(clean_member_name(" \t "), "");
  // The empty effort is valid. The check itself neither trims nor ignores case, so callers must
  // trim first, as update_member does with " high ".
  for (const char* e : {"", "low", "medium", "high", "xhigh", "max"}) EXPECT_TRUE(valid_effort(e)) << e;
  for (const char* e : {"High", "huge", " low"}) EXPECT_FALSE(valid_effort(e)) << e;
}

// Follows an allowed request all the way: the reply, the team in memory, the file on disk and the
// log entry.
TEST_F(Manage, AddMemberApprovedGoesToConfigWithThePaletteColour) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  edit_team([](config::Team& t) {
    // Both seeded colours count as used, so the new member gets #38e0c8. A comparison that
    // respected case would see #4FB3FF and #4fb3ff as different and could hand out the second one
    // again.
    t.agents[0].color = "#ff4fa3";
    t.agents[1].color = "#4FB3FF";  // the palette is compared ignoring case
  });
  auto r = manage({{"action", "add_member"}, {"name", "Q  A"}, {"role", "tests"}, {"provider", "codex"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Member added: Q_A. It takes effect from each member's next turn.");
  config::Team t = team();
  ASSERT_EQ(t.agents.size(), 3u);
  const config::Agent& a = t.agents.back();
  EXPECT_EQ(a.name, "Q_A");
  EXPECT_EQ(a.provider, config::Provider::codex);
  // The permission depends on the provider: a codex member starts with "workspace-write", without
  // the request naming one.
  EXPECT_EQ(a.permission, "workspace-write");
  EXPECT_EQ(a.color, "#38e0c8");
  EXPECT_EQ(a.id.size(), 8u);
  // The change must also reach the file, or it would be lost at the next start.
  EXPECT_NE(read(dir / "config.json").find("Q_A"), std::string::npos);
  auto info = log_of("info");
  ASSERT_FALSE(info.empty());
  // The log entry holds the action alone. Comparing the whole object makes the test fail if the
  // member's name or role were added to it.
  EXPECT_EQ(info.back()["data"], Json({{"manage", "add_member"}}));
}

// Each body must fail the first round of checks with its own message and leave the team as it was.
TEST_F(Manage, RefusalsBeforeTheOwnerIsAsked) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  struct Case {
    Json body;
    std::string caller;
    std::string error;
  };
  // Shared by two kinds of clash. "ALL" matches no member here and is refused as reserved, while
  // "name-DEV" is the existing Name-dev in other capitals.
  std::string taken = "That name is already in use or reserved. Choose another.";
  // Values of an unsupported kind are dropped, not reported. Provider "acp", the string "true" and
  // the fraction 2.5 therefore count as absent, and the reply is that nothing to change was given.
  std::vector<Case> cases = {
      {{{"action", "add_member"}, {"name", "x"}, {"role", "r"}},
       "dev",
       "Only the boss can change the team and its settings. Tell the boss instead."},
      {{{"action", "fire"}},
       "boss",
       "action must be add_member, update_member, remove_member, update_project, new_project or move_project"},
      {{{"action", "add_member"}, {"role", "r"}}, "boss", "Give the member a name (name)"},
      {{{"action", "add_member"}, {"name", "Boss"}, {"role", "r"}}, "boss", taken},
      {{{"action", "add_member"}, {"name", "ALL"}, {"role", "r"}}, "boss", taken},
      {{{"action", "add_member"}, {"name", "name-DEV"}, {"role", "r"}}, "boss", taken},
      {{{"action", "add_member"}, {"name", "x"}}, "boss", "Say what the member's role is (role)"},
      {{{"action", "add_member"}, {"name", "x"}, {"role", "r"}, {"effort", "High"}},
       "boss",
       "effort must be low, medium, high, xhigh or max"},
      {{{"action", "update_member"}, {"member", "nobody"}, {"name", "y"}}, "boss", "No member with that name"},
      {{{"action", "update_member"}, {"member", "name-dev"}, {"provider", "acp"}},
       "boss",
       "Nothing to change was given (name, role, provider, model or effort)"},
      {{{"action", "remove_member"}, {"member", "Name-boss"}}, "boss", "The boss cannot be removed"},
      {{{"action", "update_project"}, {"work_until_done", "true"}, {"max_rounds", 2.5}},
       "boss",
       "Nothing to change was given (brief, rules, work_until_done or max_rounds)"},
  };
  for (const auto& c : cases) {
    auto r = manage(c.body, c.caller);
    ASSERT_FALSE(r) << c.body.dump();
    EXPECT_EQ(r.error(), c.error) << c.body.dump();
  }
  EXPECT_TRUE(runner::list_approvals(*state).empty());
  EXPECT_EQ(team().agents.size(), 2u);
}

// The branch carries the member's name (molvane/Name-dev), so a rename would part the two. It is
// refused until the separate workspace is switched off.
TEST_F(Manage, AMemberInItsOwnWorkspaceKeepsItsName) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  // Sets the state directly in the configuration. No real worktree is needed, since the refusal
  // comes before any work on folders.
  edit_team([](config::Team& t) {
    t.agents[1].isolated = true;
    t.agents[1].cwd = "/tmp/worktrees/p/name-dev";
  });
  auto r = manage({{"action", "update_member"}, {"member", "name-dev"}, {"name", "coder"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Name-dev works in a separate workspace on branch molvane/Name-dev. Merge its work and switch the separate "
            "workspace off before renaming it.");
  EXPECT_TRUE(runner::list_approvals(*state).empty());
  EXPECT_EQ(team().agents[1].name, "Name-dev");
}

// The limit is 12. With 11 members the request passes the first check, but the late arrival makes
// 12 before the owner's answer is applied, so the second check refuses it.
TEST_F(Manage, TheTeamSizeIsCheckedBeforeAndAfterTheOwnerDecides) {
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < 11; ++i) members.push_back({"m" + std::to_string(i), "r"});
  add_team(members, "m0");
  // While the owner decides, a twelfth member arrives.
  before_decision = [&] {
    // Writes to the configuration without going through serve_manage, as a change from elsewhere
    // would.
    edit_team([](config::Team& t) {
      config::Agent a = config::default_agent();
      a.id = "late";
      a.name = "late";
      t.agents.push_back(a);
    });
  };
  auto r = manage({{"action", "add_member"}, {"name", "twelve"}, {"role", "r"}}, "m0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), changed);
  // The twelve are m0 to m10 and "late"; "twelve" was not added.
  EXPECT_EQ(team().agents.size(), 12u);
  before_decision = nullptr;
  // The team is now full on arrival, so the reply names the limit instead of saying that the team
  // changed.
  r = manage({{"action", "add_member"}, {"name", "thirteen"}, {"role", "r"}}, "m0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The team already has the maximum number of members");
}

// The three requests share one team and build on each other: the boss set by one hook is still the
// boss when the next request starts. Their order matters.
TEST_F(Manage, TheApplyStepChecksAgainWhatChangedWhileWaiting) {
  add_team({{"boss", "lead"}, {"dev", "code"}, {"qa", "tests"}}, "boss");
  // A rename that now clashes with a name given meanwhile.
  before_decision = [&] { edit_team([](config::Team& t) { t.agents[2].name = "Kim"; }); };
  // "kim" was free when the request arrived. The hook then names the third member "Kim", and names
  // clash regardless of case.
  auto r = manage({{"action", "update_member"}, {"member", "Name-dev"}, {"name", "kim"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), changed);
  // A member made boss meanwhile is not removed.
  before_decision = [&] { edit_team([](config::Team& t) { t.boss_id = "dev"; }); };
  // The earlier rename was refused, so the member is still found as Name-dev.
  r = manage({{"action", "remove_member"}, {"member", "Name-dev"}}, "boss");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), changed);
  EXPECT_EQ(team().agents.size(), 3u);
  // The caller is no longer the boss.
  before_decision = [&] { edit_team([](config::Team& t) { t.boss_id = "qa"; }); };
  // The previous hook made "dev" the boss, so this caller passes the first check and loses the
  // role only while the owner decides.
  r = manage({{"action", "update_project"}, {"brief", "x"}}, "dev");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), changed);
  EXPECT_EQ(team().brief, "");
}

// Covers the limits on max_rounds, then an owner who says no.
TEST_F(Manage, ProjectSettingsAndTheOwnersDenial) {
  add_team({{"boss", "lead"}}, "boss");
  struct Case {
    Json rounds;
    uint32_t stored;
  };
  // Rounds are clamped to 1 to 200 instead of refused: 0 becomes 1, 500 becomes 200 and 7 stays.
  for (const auto& c : std::vector<Case>{{0, 1}, {500, 200}, {7, 7}}) {
    auto r = manage({{"action", "update_project"}, {"max_rounds", c.rounds}, {"work_until_done", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Project settings updated. It takes effect from each member's next turn.");
    EXPECT_EQ(team().autopilot_max, c.stored);
    EXPECT_TRUE(team().autopilot);
  }
  decision = "deny";
  decision_note = "not now";
  auto r = manage({{"action", "update_project"}, {"brief", "new"}});
  // The owner's note is passed on word for word as the error, so the caller learns the reason.
  EXPECT_EQ(r.error(), "not now");
  EXPECT_EQ(team().brief, "");
}

TEST_F(Manage, UpdateAndRemoveMembers) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  // The new name differs from the old one only in capitals. The clash check must therefore leave
  // out the member being renamed, or it would collide with itself.
  auto r = manage({{"action", "update_member"}, {"member", "NAME-DEV"}, {"name", "name-Dev"}, {"effort", " high "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Member updated: name-Dev. It takes effect from each member's next turn.");
  EXPECT_EQ(team().agents[1].effort, "high");
  // Here the member is given by id. The reply still uses the current name, name-Dev.
  r = manage({{"action", "remove_member"}, {"member", "dev"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Member removed: name-Dev. It takes effect from each member's next turn.");
  EXPECT_EQ(team().agents.size(), 1u);
}

// No folder is given, so one is made under Molvane in the home folder, which the fixture has
// pointed at a temporary directory.
TEST_F(Manage, NewProjectInTheDefaultFolderSendsTheFirstTaskToItsBoss) {
  add_team({{"boss", "lead"}}, "boss");
  // The boss is matched regardless of case, so "BOB" picks bob, the second member.
  auto r = manage({{"action", "new_project"},
                   {"project", "Shop: v2"},
                   {"members", Json::array({Json{{"name", "ann"}, {"role", "build"}},
                                            Json{{"name", "bob"}, {"role", "lead\nmore"}, {"provider", "codex"}}})},
                   {"boss", "BOB"},
                   {"first_task", "make the shop"}});
  ASSERT_TRUE(r) << r.error();
  // The colon is replaced only in the folder name; the project keeps "Shop: v2" as its name.
  fs::path folder = home / "Molvane" / "Shop- v2";
  EXPECT_TRUE(fs::is_directory(folder));
  auto teams = facts_of(*state).config.copy().teams;
  ASSERT_EQ(teams.size(), 2u);
  const config::Team& made = teams[1];
  EXPECT_EQ(made.name, "Shop: v2");
  EXPECT_EQ(made.cwd, folder.string());
  EXPECT_EQ(made.max_hops, 12u);
  EXPECT_EQ(made.autopilot_max, 20u);
  ASSERT_EQ(made.agents.size(), 2u);
  EXPECT_EQ(made.boss_id, made.agents[1].id);
  EXPECT_EQ(made.agents[1].permission, "workspace-write");
  EXPECT_EQ(made.agents[1].color, "#4fb3ff");
  EXPECT_EQ(*r, "Project “Shop: v2” created in " + folder.string() +
                    " · members: ann, bob. The first task went to bob, the new project's boss. That team works apart "
                    "from this one: you cannot message its members; the owner opens it from the project list.");
  // Runs are keyed by team id and agent id joined with a slash. The lock is held to the end of the
  // test, which keeps the iterator valid.
  auto runs = runner::state_of(*state).runs.lock();
  auto it = runs->find(made.id + "/" + made.agents[1].id);
  ASSERT_NE(it, runs->end());
  // The message may still be queued or already be in the batch of a started run. Counting both
  // makes the check independent of timing and still proves that it was sent just once.
  std::vector<runner::Inbox> got(it->second.batch.begin(), it->second.batch.end());
  got.insert(got.end(), it->second.queue.begin(), it->second.queue.end());
  ASSERT_EQ(got.size(), 1u);
  // The task arrives from "you", not from the boss who asked for the project.
  EXPECT_EQ(got[0].from, "you");
  EXPECT_EQ(got[0].text, "make the shop");
}

// First the refusals, then a project whose team is copied from the current one.
TEST_F(Manage, NewProjectFolderAndTeamRules) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  fs::path own = home / "Projects" / "proj";
  // The folder gives the clash case something to hit, and the bypassing permission is there for
  // the copy at the end.
  edit_team([&](config::Team& t) {
    t.cwd = own.string();
    t.agents[1].permission = "bypassPermissions";
  });
  std::string refused = "That folder cannot be a project folder. Choose a folder of its own, e.g. ~/Projects/name";
  struct Case {
    Json body;
    std::string error;
  };
  // The name may come as "project" or "name". It is trimmed and compared regardless of case, so "
  // proj " meets the existing "Proj". The folder inside dir is refused because that is where the
  // program keeps its own data.
  std::vector<Case> cases = {
      {{{"action", "new_project"}}, "Give the project a name (project)"},
      {{{"action", "new_project"}, {"project", " proj "}},
       "A project with that name already exists. Choose another name."},
      {{{"action", "new_project"}, {"name", "x"}, {"folder", (dir / "inside").string()}}, refused},
      {{{"action", "new_project"}, {"name", "x"}, {"folder", "/usr/x"}},
       "That folder cannot be a project folder: it lies in /usr, a system folder (the system folders are /bin, /boot, "
       "/dev, /etc, /lib…, /opt, /proc, /root, /run, /sbin, /snap, /sys, /usr, /var). Choose a folder of its own, "
       "e.g. ~/Projects/name"},
      {{{"action", "new_project"}, {"name", "x"}, {"folder", own.string()}},
       "That folder is already the folder of the project “Proj”"},
      {{{"action", "new_project"},
        {"name", "x"},
        {"members", Json::array({Json{{"name", "qa"}, {"role", "r"}}, Json{{"name", "QA"}, {"role", "r"}}})}},
       "The member name “QA” is repeated or reserved"},
      {{{"action", "new_project"}, {"name", "x"}, {"members", Json::array({Json{{"name", "Owner"}, {"role", "r"}}})}},
       "The member name “Owner” is repeated or reserved"},
      {{{"action", "new_project"},
        {"name", "x"},
        {"members", Json::array({Json{{"name", "boss"}, {"role", "r"}}})},
        {"boss", "zed"}},
       "boss must be one of the members' names"},
  };
  for (const auto& c : cases) {
    auto r = manage(c.body);
    ASSERT_FALSE(r) << c.body.dump();
    EXPECT_EQ(r.error(), c.error) << c.body.dump();
  }
  Json thirteen = Json::array();
  // Thirteen is one more than the limit of 12 that add_member also keeps.
  for (int i = 0; i < 13; ++i) thirteen.push_back(Json{{"name", "m" + std::to_string(i)}, {"role", "r"}});
  EXPECT_EQ(manage({{"action", "new_project"}, {"name", "x"}, {"members", thirteen}}).error(),
            "More members than a team can have");
  // A copied team: the boss of this project leads, a bypassing permission becomes the default.
  edit_team([](config::Team& t) { t.boss_id = "dev"; });
  // Without a members list the current team is copied along with its boss, so the unknown boss
  // name is no error here, unlike "zed" above.
  auto r = manage({{"action", "new_project"}, {"name", "copy"}, {"boss", "ignored"}}, "dev");
  ASSERT_TRUE(r) << r.error();
  // With no first task the reply ends by leaving it to the owner to give the project work.
  EXPECT_NE(r->find("the owner opens it from the project list and gives it work."), std::string::npos);
  const config::Team made = facts_of(*state).config.copy().teams.back();
  EXPECT_EQ(made.cwd, (home / "Molvane" / "copy").string());
  ASSERT_EQ(made.agents.size(), 2u);
  // Compared by position: dev was second and led the old team, so the second copy must lead the
  // new one.
  EXPECT_EQ(made.boss_id, made.agents[1].id);
  EXPECT_EQ(made.agents[1].permission, "acceptEdits");
}

// Commands, sessions and member folders belong to the old place and must not be carried into the
// new one.
TEST_F(Manage, MoveProjectClearsTheOldFoldersSettings) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  fs::path old = home / "Projects" / "proj";
  fs::create_directories(old);
  edit_team([&](config::Team& t) {
    t.cwd = old.string();
    t.run_cmd = "npm start";
    t.check_cmd = "make test";
    t.deploy.live_cmd = "deploy";
    t.agents[1].session_id = "s1";
    t.agents[1].cwd = (old / "sub").string();
  });
  // The tilde is expanded before comparing, so this is recognised as the current folder.
  auto same = manage({{"action", "move_project"}, {"folder", "~/Projects/proj"}});
  EXPECT_EQ(same.error(), "This project already works in that folder");
  auto r = manage({{"action", "move_project"}, {"folder", "~/Work/next"}});
  ASSERT_TRUE(r) << r.error();
  config::Team t = team();
  EXPECT_EQ(t.cwd, (home / "Work" / "next").string());
  // The target did not exist before; the move creates it.
  EXPECT_TRUE(fs::is_directory(home / "Work" / "next"));
  EXPECT_EQ(t.run_cmd, "");
  EXPECT_EQ(t.check_cmd, "");
  EXPECT_EQ(t.deploy.live_cmd, "");
  EXPECT_EQ(t.agents[1].session_id, "");
  EXPECT_EQ(t.agents[1].cwd, "");
  // The old folder is left in place, since only the project's settings move.
  EXPECT_TRUE(fs::is_directory(old));
}

// The set grows with each round, so every new id is checked against all the earlier ones.
TEST(ShortIds, EightHexDigitsNotInUse) {
  std::set<std::string> taken;
  for (int i = 0; i < 50; ++i) {
    std::string id = new_short_id(taken);
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(taken.contains(id));
    taken.insert(id);
  }
}

}  // namespace
}  // namespace molvane::coord::testing
