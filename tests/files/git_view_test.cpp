// The code view's git commands against real repositories, and the fake gh for GitHub.
#include "files/git_view.hpp"

#include "files/github.hpp"
#include "files/sync_fixture.hpp"
#include "support/env.hpp"

namespace molvane::files {
namespace {

using test_support::ScopedEnv;
using testing::error_of;
using testing::SyncTest;

// Checks the parsing helpers on fixed text first, then the git and GitHub functions on
// repositories built by each test. Tests prepare a state with plain git commands, call the
// function with the team id t1, and compare its JSON, its error text or the files left on disk.
// Environment variables are replaced for a limited scope, so the results do not depend on the
// machine's own identity, trash or GitHub login.
TEST(GitViewParsing, PorcelainRowsAndNames) {
  apply_lang("en");
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, where a plain C string would end at the first. A rename
  // takes two fields, the new path and then the old one, so eight fields make six rows.
  std::string out = "R  new.txt\0old.txt\0AM added.txt\0UU both.txt\0?? dir/one.txt\0 R wt-new\0wt-old\0 D gone\0"s;
  Json rows = parse_porcelain_z(out);
  const Json want = Json::parse(
      R"j([{"path":"new.txt","status":"R","staged":true},)j"
      R"j({"path":"added.txt","status":"A","staged":true},{"path":"both.txt","status":"C","staged":true},)j"
      R"j({"path":"dir/one.txt","status":"U","staged":false},{"path":"wt-new","status":"M","staged":false},)j"
      R"j({"path":"gone","status":"D","staged":false}])j");
  EXPECT_EQ(rows, want);
  struct Case {
    const char* url;
    const char* name;
  };
  // A trailing slash and repeated .git endings are dropped, a colon also separates the name, and
  // an empty address falls back to project.
  for (const Case& c : {Case{"https://h.io/me/app.git/", "app"}, Case{"git@h.io:app.git", "app"}, Case{"", "project"},
                        Case{"x.git.git", "x"}})
    EXPECT_EQ(clone_folder_name(c.url), c.name) << c.url;
  for (const char* bad : {"", "/a", "a\\b", "a//b", "a/", "../a", "a/../b"})
    EXPECT_EQ(error_of(check_git_path(bad)), "The file name is not valid") << bad;
  EXPECT_TRUE(check_git_path("./a/b.txt"));
  // With two accounts on the line the first is taken.
  EXPECT_EQ(gh_user_of("x\n  ✓ Logged in to github.com account octo (keyring) account other\n"), "octo");
  EXPECT_EQ(gh_user_of("no one here"), nullptr);
}

TEST_F(SyncTest, ChangesOfARealRepository) {
  write(project / "old.txt", "rename me\n");
  write(project / "c.txt", "base\n");
  git(project, {"add", "-A"});
  git(project, {"commit", "-q", "-m", "files"});
  // main and side each change the same line of c.txt, so that the merge below ends in a conflict.
  git(project, {"checkout", "-q", "-b", "side"});
  write(project / "c.txt", "side\n");
  git(project, {"commit", "-q", "-m", "side", "c.txt"});
  git(project, {"checkout", "-q", "main"});
  write(project / "c.txt", "main\n");
  git(project, {"commit", "-q", "-m", "main", "c.txt"});
  // git ends with a nonzero code on a conflict, so this call passes false where the others keep
  // the default.
  git(project, {"merge", "-q", "side"}, false);
  // The blank in the new name shows that paths come back without git's quoting.
  git(project, {"mv", "old.txt", "new name.txt"});
  write(project / "added.txt", "x\n");
  git(project, {"add", "added.txt"});
  // Editing after the add gives AM, which must still be listed as A and staged.
  write(project / "added.txt", "changed\n");
  // Both files must be listed, not just their new folder as git status does by default.
  write(project / "folder" / "one.txt", "1\n");
  write(project / "folder" / "two.txt", "2\n");
  auto rows = git_changes(*state, "t1");
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, std::string> by_path;
  // Each row is folded into its letter and a sign, + for staged and - for not: a staged rename
  // reads R+.
  for (auto& r : *rows) by_path[r["path"]] = r["status"].get<std::string>() + (r["staged"] ? "+" : "-");
  EXPECT_EQ(by_path, (std::map<std::string, std::string>{{"new name.txt", "R+"},
                                                         {"added.txt", "A+"},
                                                         {"c.txt", "C+"},
                                                         {"folder/one.txt", "U-"},
                                                         {"folder/two.txt", "U-"}}));
}

TEST_F(SyncTest, InfoHeadFileDiscardAndActions) {
  Json info = git_info(*state, "t1");
  EXPECT_EQ(info["repo"], true);
  EXPECT_EQ(info["branch"], "main");
  EXPECT_EQ(info["remote"], nullptr);
  EXPECT_EQ(info["upstream"], false);
  EXPECT_EQ(info["commits"][0]["subject"], "first");
  // An unknown team gives an answer with folder false, not an error.
  EXPECT_EQ(git_info(*state, "nope"), (Json{{"repo", false}, {"folder", false}}));
  fs::create_directories(project / "sub");
  // The lock is a temporary and ends with this statement, so git_info can take the config
  // afterwards.
  facts_of(*state).config.lock()->teams[0].cwd = (project / "sub").string();
  // For a team folder below the top of a repository, inside names that top folder.
  EXPECT_EQ(git_info(*state, "t1")["inside"], project.string());
  EXPECT_EQ(*git_changes(*state, "t1"), Json::array());
  facts_of(*state).config.lock()->teams[0].cwd = project.string();

  write(project / "a.txt", "edited\n");
  EXPECT_EQ(*git_head_file(*state, "t1", "a.txt"), "one\n");
  // A path that the last commit does not have gives empty text, so a new file can be compared with
  // nothing.
  EXPECT_EQ(*git_head_file(*state, "t1", "none.txt"), "");
  ASSERT_TRUE(git_discard(*state, "t1", "a.txt"));
  EXPECT_EQ(read(project / "a.txt"), "one\n");

  // A new file, already added, leaves the index and goes to the trash (of a home of the test's own).
  fs::path home = dir / "home";
  fs::create_directories(home);
  Result<void> trashed;
  {
    ScopedEnv at_home("HOME", home.string());
    // The trash lies under XDG_DATA_HOME when that is set, so replacing HOME alone could still
    // reach the real one.
    ScopedEnv data_home("XDG_DATA_HOME", (home / "data").string());
    write(project / "new.txt", "new\n");
    git(project, {"add", "new.txt"});
    trashed = git_discard(*state, "t1", "new.txt");
  }
  ASSERT_TRUE(trashed) << trashed.error();
  EXPECT_FALSE(fs::exists(project / "new.txt"));
  // Empty status shows that new.txt left the index too and that a.txt is back as committed.
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "");

  // A new file in a folder that links outside the project is never sent to the trash.
  fs::path outside = dir / "outside";
  write(outside / "keep.txt", "mine\n");
  // By its name link/keep.txt is in the project; its real place shows only once the link is
  // followed.
  fs::create_directory_symlink(outside, project / "link");
  EXPECT_EQ(error_of(git_discard(*state, "t1", "link/keep.txt")), "The file is outside the project folder");
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // A message of blanks counts as empty.
  EXPECT_EQ(error_of(git_action(*state, "t1", "commit", "  ", "")), "Enter a commit message first");
  EXPECT_EQ(error_of(git_action(*state, "t1", "dance", "", "")), "unknown git action");
  ASSERT_TRUE(git_action(*state, "t1", "remote", "https://example.invalid/a.git", ""));
  // Setting the remote twice replaces the address, where a plain git remote add would fail on an
  // existing origin.
  ASSERT_TRUE(git_action(*state, "t1", "remote", "https://example.invalid/b.git", ""));
  EXPECT_EQ(git(project, {"remote", "get-url", "origin"}), "https://example.invalid/b.git");
}

// Without a name and e-mail the commit is refused in words the page recognises, before anything is
// staged; once the identity is set for the repository it commits.
TEST_F(SyncTest, ACommitWithoutAnIdentityAsksForIt) {
  // useConfigOnly keeps git from making up an identity out of the user and host names, which could
  // let the commit through.
  write(dir / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
  ScopedEnv global("GIT_CONFIG_GLOBAL", (dir / "gitconfig").string());
  ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");
  // git also takes an identity from these variables, so each is unset for the test.
  ScopedEnv no_email("EMAIL", nullptr);
  ScopedEnv author_name("GIT_AUTHOR_NAME", nullptr);
  ScopedEnv author_email("GIT_AUTHOR_EMAIL", nullptr);
  ScopedEnv committer_name("GIT_COMMITTER_NAME", nullptr);
  ScopedEnv committer_email("GIT_COMMITTER_EMAIL", nullptr);
  write(project / "a.txt", "edited\n");
  const std::string refused = error_of(git_action(*state, "t1", "commit", "Edit a", ""));
  EXPECT_EQ(refused, std::string(no_identity_prefix) + "Git needs your name and e-mail to commit");
  EXPECT_EQ(git(project, {"diff", "--cached", "--name-only"}), "");
  // For this action the two text arguments carry the name and the e-mail.
  ASSERT_TRUE(git_action(*state, "t1", "identity", "Ann Lee", "ann@example.invalid"));
  auto done = git_action(*state, "t1", "commit", "Edit a", "");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(git(project, {"log", "-1", "--format=%an <%ae> %s"}), "Ann Lee <ann@example.invalid> Edit a");
}

TEST_F(SyncTest, DiscardIsForOneFileNeverAFolder) {
  write(project / "sub" / "b.txt", "two\n");
  write(project / "gone" / "c.txt", "three\n");
  git(project, {"add", "-A"});
  git(project, {"commit", "-q", "-m", "more"});
  write(project / "a.txt", "edited a\n");
  write(project / "sub" / "b.txt", "edited b\n");
  fs::remove_all(project / "gone");  // a folder of the last commit, no longer on disk
  // gone is no longer on disk, so a look at the disk cannot tell that it was a folder. The name
  // check comes first: ./sub/./ ends with a slash and gets its message instead.
  for (const char* folder : {".", "./.", "sub", "sub/.", "./sub/./", "gone", "./gone"})
    EXPECT_EQ(error_of(git_discard(*state, "t1", folder)),
              std::string_view(folder).ends_with("/") ? "The file name is not valid"
                                                      : "Changes are thrown away one file at a time: this is a folder")
        << folder;
  // Git would accept a folder and restore everything below it, so the edits must survive each
  // refusal.
  EXPECT_EQ(read(project / "a.txt"), "edited a\n");
  EXPECT_EQ(read(project / "sub" / "b.txt"), "edited b\n");
  EXPECT_FALSE(fs::exists(project / "gone"));
  // Dot segments inside a path are accepted, and one file is restored while the edit of a.txt
  // stays.
  ASSERT_TRUE(git_discard(*state, "t1", "./sub/./b.txt"));
  EXPECT_EQ(read(project / "sub" / "b.txt"), "two\n");
  EXPECT_EQ(read(project / "a.txt"), "edited a\n");
}

TEST_F(SyncTest, CloneKeepsTheAddressFromBeingAnOption) {
  fs::path parent = dir / "clones";
  fs::create_directories(parent);
  // A local folder serves as the address, so the clone needs no network.
  auto cloned = git_clone(*state, project.string(), parent.string());
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_EQ(*cloned, (parent / "project").string());
  EXPECT_TRUE(fs::exists(parent / "project" / "a.txt"));
  // The same clone again must stop at the existing folder.
  EXPECT_EQ(error_of(git_clone(*state, project.string(), parent.string())),
            "The folder " + (parent / "project").string() + " already exists");
  // Read as an option, this address would run a command.
  auto bad = git_clone(*state, "--upload-pack=touch " + (dir / "ran").string(), parent.string());
  EXPECT_FALSE(bad);
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_EQ(error_of(git_clone(*state, "x", (dir / "nope").string())), "Destination folder not found");
}

TEST_F(SyncTest, GitHubThroughTheFakeTool) {
  fs::path log = dir / "gh.log";
  // The optionals let a variable be changed or given back before the test ends.
  std::optional<ScopedEnv> fake_log(std::in_place, "GH_FAKE_LOG", log.string());
  std::optional<ScopedEnv> fake_user(std::in_place, "GH_FAKE_USER", nullptr);
  EXPECT_EQ(gh_status(*state), (Json{{"installed", true}, {"logged_in", false}, {"user", nullptr}}));
  // emplace destroys the old value before building the new one, so the two replacements do not
  // overlap.
  fake_user.emplace("GH_FAKE_USER", "octo");
  EXPECT_EQ(gh_status(*state), (Json{{"installed", true}, {"logged_in", true}, {"user", "octo"}}));
  for (const char* bad : {"-x", "a b", "", "naïve"})
    EXPECT_EQ(error_of(gh_create(*state, "t1", bad, false)), "A repo name may only use a-z 0-9 - _ .") << bad;
  // Blanks around the name are trimmed before it is checked, and the false argument leads to
  // --public in the logged command.
  auto made = gh_create(*state, "t1", "  app-2.0 ", false);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, "https://github.com/someone/app-2.0");
  // Only the end is compared, since the log may hold earlier calls.
  EXPECT_TRUE(ends_with(read(log), "repo create app-2.0 --public --source . --remote origin --push\n")) << read(log);
  fake_user.reset();
  fake_log.reset();
  // With no gh to be found on the tool path, the answer leaves out user altogether instead of
  // giving null.
  facts_of(*state).tool_path.lock()->text = "/nonexistent";
  EXPECT_EQ(gh_status(*state), (Json{{"installed", false}, {"logged_in", false}}));
}

}  // namespace
}  // namespace molvane::files
