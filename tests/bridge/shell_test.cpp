// The shell analysis: which commands run at level "work" without asking, as a table of commands
// over a real project folder; the word splitter and the git and find rules on their own.
#include "bridge/shell.hpp"

#include <gtest/gtest.h>

#include "bridge/guard_fixture.hpp"

using namespace molvane::bridge;

namespace {

using ShellTest = molvane::bridge::testing::GuardTree;

struct Case {
  std::string command;
  bool passes;
};

TEST_F(ShellTest, CommandsThatPassAndCommandsThatAsk) {
  const auto r = roots();
  const std::string link_mode =
      "diff --git a/l b/l\nnew file mode 120000\nindex 0000000..1111111\n--- /dev/null\n+++ b/l\n";
  ASSERT_TRUE(
      molvane::write_file_atomic(proj / "fix.patch", "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n"));
  ASSERT_TRUE(molvane::write_file_atomic(proj / "link.patch", link_mode + "@@ -0,0 +1 @@\n+/etc\n"));
  ASSERT_TRUE(molvane::write_file_atomic(
      proj / "unlink.patch",
      "diff --git a/l b/l\ndeleted file mode 120000\n--- a/l\n+++ /dev/null\n@@ -1 +0,0 @@\n-/etc\n"));
  const std::vector<fs::path> private_folders = {data};
  const Case cases[] = {
      // everyday work
      {"ls -la src && git status", true},
      {"cat notes.txt", true},
      {"cat .git/config", true},  // relative operands are not tested
      {"make 2>&1 | tail -n 20", true},
      {"echo '$HOME'", true},
      {"cd sub && touch x", true},
      {"cd sub; ls || true", true},
      {"find . -name '*.rs'", true},
      {"./gradlew build", true},
      {"NODE_ENV=test npm test", true},
      {"FOO=1 make", true},
      {"npm install", true},
      {"pip install -r requirements.txt", true},
      {"go build ./...", true},
      {"git add -A", true},
      {"git commit -m 'a message'", true},
      {"git checkout -b feature", true},
      {"git branch", true},
      {"git stash", true},
      {"git remote -v", true},
      {"git worktree list", true},
      {"git config --get user.name", true},
      {"git -C sub status", true},
      {"echo x > /dev/null", true},
      {"npx vite build", true},  // the project's own copy
      {"npm exec -- vite", true},
      {"mkdir -p src/new && cp src/a src/new/b", true},
      {"pnpm dlx vite", true},
      // expansions, jobs and unreadable text
      {"echo $(id)", false},
      {"echo `id`", false},
      {"echo $HOME", false},
      {"echo \"$HOME\"", false},
      {"echo '$(id)'", false},
      {"ls\nrm -rf x", false},
      {"ls\r", false},
      {"cat <<EOF", false},
      {"diff <(ls) x", false},
      {"ls;", false},
      {"ls &&", false},
      {"sleep 5 &", false},
      {"echo 'open", false},
      {"echo x\\", false},
      {"", false},
      {"   ", false},
      {"cat {/etc/passwd,x}", false},
      {"mv {x,../y}", false},
      {"echo {1..3}", false},
      // paths outside the allowed places
      {"cat /etc/hosts", false},
      {"echo x > .git/config", false},
      {"cat < /etc/passwd", false},
      {"cd /elsewhere && ls", false},
      {"cat ~root/.ssh/id_rsa", false},
      {"cat ~+/x", false},
      {"cat ../outside/notes.txt", false},
      {"git -C /elsewhere status", false},
      {"git -C", false},
      {"cp x .git/hooks/pre-commit", false},
      {"cp x .git/hooks/a", false},
      {"mv src/a .molvane/b", false},
      {"ln -s x .claude/settings.json", false},
      {"touch link/x", false},
      {"cd link && touch x", false},
      {"cd && touch .bashrc", false},  // "cd" alone goes home
      {"cd - && touch x", false},
      {"find . -fprint0 list", false},
      {"git diff --output=.git/x", false},
      {"cat " + (data / "config.json").string(), false},
      {"cat /proc/self/environ", false},
      // command words
      {"curl http://x", false},
      {"rm -rf src", false},
      {"../tool/run.sh", false},
      {"/usr/bin/env", false},
      {"npx cowsay", false},
      {"npx -y vite", false},
      {"npm exec cowsay", false},
      {"npm x cowsay", false},
      {"pnpm dlx cowsay", false},
      {"yarn dlx cowsay", false},
      {"bun x cowsay", false},
      {"npm create vite", false},
      {"npm init vite", false},
      // variables that steer tools
      {"PATH=/x npm test", false},
      {"LD_PRELOAD=x ls", false},
      {"ALL_PROXY=x npm i", false},
      {"NPM_TOKEN=x npm i", false},
      {"CFLAGS=x make", false},
      {"FOO=1", false},
      // package tools
      {"npm publish", false},
      {"npm i -g some-tool", false},
      {"npm install --location=global x", false},
      {"npx publish", false},
      {"cargo install ripgrep", false},
      {"pip uninstall x", false},
      {"go install ./...", false},
      {"uv self update", false},
      // git
      {"git push", false},
      {"git reset --hard", false},
      {"git checkout main", false},
      {"git checkout -b x --force", false},
      {"git branch -D x", false},
      {"git stash drop", false},
      {"git config user.name x", false},
      {"git -c core.hooksPath=x commit", false},
      {"git remote add o u", false},
      {"git", false},
      {"git fetch origin", true},
      {"git fetch \"--upload-pack=touch /tmp/x\" origin", false},
      {"git fetch --upload=x origin", false},
      {"git pull --upload-pack x", false},
      {"git commit -cHEAD", false},
      {"git log --output out.txt", true},
      {"git log --output .git/x", false},
      {"git log --output=.git/x", false},
      {"git show HEAD --output .claude/settings.json", false},
      {"git apply fix.patch", true},
      {"git apply link.patch", false},
      {"git apply -R unlink.patch", false},
      {"git apply --check link.patch", true},
      {"git apply --stat --apply link.patch", false},
      {"git apply --directory=.git fix.patch", false},
      {"git apply", false},  // a patch from standard input is not read
      {"git apply missing.patch", false},
      // find
      {"find . -delete", false},
      {"find . -exec cat {} +", false},
      // options and operands that name a file written
      {"sort -o out.txt a", true},
      {"sort -k 2 -t , a", true},
      {"sort -o .git/x a", false},
      {"sort -o.git/x a", false},
      {"sort -ro .git/x a", false},
      {"sort -rk2 -o .git/x a", false},
      {"sort --output=.git/x a", false},
      {"sort --output .git/x a", false},
      {"sort --o=.git/x a", false},
      {"sort -o link/x a", false},
      {"sort --compress-program=sh a", false},
      {"uniq a", true},
      {"uniq a out.txt", true},
      {"uniq a .git/x", false},
      {"uniq -f 1 a .claude/x", false},
      {"uniq -- a .git/x", false},
      {"tree -o tree.txt", true},
      {"tree -o .git/x", false},
      {"tree -ofile .git/x", false},
      {"tsc --outDir .git/x", false},
      {"tsc --outDir dist", true},
      {"go build -o .git/hooks/pre-commit .", false},
      // the folder a cd reaches is a place written to
      {"cd sub && cp ../x .", true},
      {"cd .. && ls", false},
      {"cd .git/hooks && cp ../../x .", false},
      {"cd .git && ls", false},
      {"cd link && cp x .", false},
      {"cd link && make", false},
      {"cd -P sub && touch x", false},
      {"cd sub extra", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_shell_command(c.command, proj, r, home, private_folders), c.passes) << c.command;
}

// Patterns the shell expands to existing paths, folders glued to "-t", symbolic links whose targets
// are read from the link's own folder, and a few tools' output options.
TEST_F(ShellTest, PatternsGluedFoldersAndLinkTargets) {
  const auto r = roots();
  ASSERT_TRUE(molvane::write_file_atomic(proj / ".git" / "config", "x"));
  ASSERT_TRUE(molvane::write_file_atomic(proj / "src" / "a.rs", "x"));
  ASSERT_TRUE(molvane::write_file_atomic(
      proj / "settings.patch",
      "diff --git a/.claude/settings.json b/.claude/settings.json\nnew file mode 100644\n--- /dev/null\n"
      "+++ b/.claude/settings.json\n@@ -0,0 +1 @@\n+{}\n"));
  ASSERT_TRUE(molvane::write_file_atomic(
      proj / "rename.patch", "diff --git a/x b/y\nsimilarity index 100%\nrename from x\nrename to .molvane/y\n"));
  ASSERT_TRUE(molvane::write_file_atomic(proj / "empty.patch",
                                         "diff --git a/.claude/settings.json b/.claude/settings.json\n"
                                         "new file mode 100644\nindex 0000000..e69de29\n"));
  const Case cases[] = {
      {"cp x .gi?/", false},
      {"echo x > .g*/config", false},
      {"touch .[g]it/config", false},
      {"cp x li?k/", false},
      {"sort -o dang* a", false},  // a link that leads out, not there yet
      {"git -C li?k status", false},
      {"git log --output=li?k", false},
      {"cd .gi? && touch config", false},
      {"cd s?b && ls", false},  // a cd is followed only to a folder it names
      {"cp src/*.rs sub/", true},
      {"touch src/*.rs", true},
      {"cp x nomatch*/", true},  // no match: the word stays as written
      {"cp -t.git x", false},
      {"mv -t.git x", false},
      {"cp -at.git x", false},
      {"ln -st.claude x", false},
      {"cp -t sub x", true},
      {"cp -at sub x", true},
      {"cd sub && ln -s .. ../up && cd .. && touch up/x", false},
      {"cd sub && ln --symbolic .. ../up", false},
      {"cd sub && ln -sf -- .. ../up", false},
      {"cd sub && cp -rs .. ../up", false},
      {"ln -s src/a.rs sub/b.rs", true},
      {"ln -s x y", true},
      {"cd sub && ln ../x ../y", true},  // a hard link names files from where it runs
      {"git grep -Osh foo", false},
      {"git grep --open-files-in-pager=sh foo", false},
      {"git grep -n foo", true},
      {"eslint -o .git/x .", false},
      {"eslint -o report.txt .", true},
      {"tsc --declarationDir .git/x", false},
      {"pytest --junitxml=.git/x", false},
      {"git apply settings.patch", false},
      {"git apply rename.patch", false},
      {"git apply empty.patch", false},
      {"git mv x .git/hooks/pre-commit", false},
      {"git mv -k x .claude/settings.json", false},
      {"git mv src/a.rs src/b.rs", true},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_shell_command(c.command, proj, r, home), c.passes) << c.command;
}

TEST_F(ShellTest, LengthLimitIsCountedInBytes) {
  const auto r = roots();
  std::string at_limit = "echo " + std::string(1995, 'a');
  ASSERT_EQ(at_limit.size(), 2000u);
  EXPECT_TRUE(judge_shell_command(at_limit, proj, r, home));
  EXPECT_FALSE(judge_shell_command(at_limit + "a", proj, r, home));
}

TEST_F(ShellTest, CdMovesTheFolderLaterOperandsAreTakenFrom) {
  const auto r = roots();
  // From sub, ../x is the project's own x.
  EXPECT_TRUE(judge_shell_command("cd sub && touch ../x", proj, r, home));
  EXPECT_FALSE(judge_shell_command("cd sub && touch ../../x", proj, r, home));
  // A member's own folder is a root too.
  const auto with_member = allowed_roots(proj.string(), outside.string());
  EXPECT_TRUE(judge_shell_command("touch notes.txt", outside, with_member, home));
}

TEST(SplitWords, QuotesAndBackslashes) {
  using W = std::vector<std::string>;
  EXPECT_EQ(split_words("a 'b c' \"d\\\"e\" f\\ g"), (W{"a", "b c", "d\"e", "f g"}));
  EXPECT_EQ(split_words("x ''"), (W{"x", ""}));
  EXPECT_EQ(split_words(" \t "), W{});
  EXPECT_EQ(split_words("a\u00a0b"), (W{"a", "b"}));  // Unicode white space
  EXPECT_FALSE(split_words("'open").has_value());
  EXPECT_FALSE(split_words("\"a\\").has_value());
  EXPECT_FALSE(split_words("trailing\\").has_value());
}

TEST(GitArgs, TheTableOnItsOwn) {
  using W = std::vector<std::string>;
  EXPECT_TRUE(git_args_ok(W{"tag", "v1"}));
  EXPECT_FALSE(git_args_ok(W{"tag", "-d", "v1"}));
  EXPECT_TRUE(git_args_ok(W{"switch", "main"}));
  EXPECT_FALSE(git_args_ok(W{"switch", "-f", "main"}));
  EXPECT_FALSE(git_args_ok(W{"checkout", "-b", "x", "--", "f"}));
  EXPECT_FALSE(git_args_ok(W{"fetch", "--upload-pack", "x"}));
  EXPECT_FALSE(git_args_ok(W{"fetch", "--upload-pack=x"}));
  EXPECT_TRUE(git_args_ok(W{"log", "--color", "--cc"}));
  EXPECT_FALSE(git_args_ok(W{"worktree", "add", "x"}));
  EXPECT_FALSE(git_args_ok(W{"remote", "-v", "x"}));
  EXPECT_FALSE(git_args_ok(W{}));
  EXPECT_TRUE(find_args_risky(W{".", "-fprint", "x"}));
  EXPECT_FALSE(find_args_risky(W{".", "-name", "x"}));
  EXPECT_EQ(classify_command("pip3").kind, CommandClass::package_tool);
  EXPECT_EQ(classify_command("Git").kind, CommandClass::not_listed);
  EXPECT_EQ(classify_command("playwright").kind, CommandClass::free);
}

}  // namespace
