// The program runner against real programs.
#include <gtest/gtest.h>

#include "files/cli.hpp"
#include "files/files_fixture.hpp"

namespace molvane::files::testing {
namespace {

// Starts real programs through run_cli and checks the ok flag and the one output string that come
// back. The fixture supplies the state and the project folder they run in. git_output is checked
// for how it tells a missing repository from an empty answer.
class CliTest : public FilesTest {};

TEST_F(CliTest, RunCliJoinsAndTrimsOutputs) {
  auto missing = run_cli(*state, project, "no-such-program-here", {}, 10);
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.output.starts_with("Could not run no-such-program-here: ")) << missing.output;

  // Output and error text are joined with nothing between them: a and b give ab.
  auto both = run_cli(*state, project, "sh", {"-c", "printf a; printf b >&2"}, 10);
  EXPECT_TRUE(both.ok);
  EXPECT_EQ(both.output, "ab");
  // Text on the error stream alone does not make a run fail. The blanks and echo's newline are
  // trimmed.
  auto only_err = run_cli(*state, project, "sh", {"-c", "echo '  warn  ' >&2"}, 10);
  EXPECT_TRUE(only_err.ok);
  EXPECT_EQ(only_err.output, "warn");
  auto failed = run_cli(*state, project, "sh", {"-c", "echo no; exit 3"}, 10);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.output, "no");

  // sh exists here, but a working folder that does not also counts as a failure to start.
  auto bad_folder = run_cli(*state, dir / "gone", "sh", {"-c", "true"}, 10);
  EXPECT_FALSE(bad_folder.ok);
  EXPECT_TRUE(bad_folder.output.starts_with("Could not run sh: ")) << bad_folder.output;
}

TEST_F(CliTest, GitAloneGetsTheMonitorSwitchedOff) {
  // A script named git on the tool PATH prints what it was given.
  fs::path bin = dir / "bin";
  // An unset variable prints as an empty field between the bars.
  write(bin / "git",
        "#!/bin/sh\necho \"$GIT_CONFIG_COUNT|$GIT_CONFIG_KEY_0|$GIT_CONFIG_VALUE_0|$GIT_TERMINAL_PROMPT|$LC_ALL\"\n");
  fs::copy_file(bin / "git", bin / "gh");
  fs::permissions(bin / "git", fs::perms::owner_all);
  fs::permissions(bin / "gh", fs::perms::owner_all);
  // bin comes first, so the scripts are found before an installed git or gh.
  facts_of(*state).tool_path.lock()->text = bin.string() + ":/usr/bin:/bin";
  EXPECT_EQ(run_cli(*state, project, "git", {}, 10).output, "1|core.fsmonitor|false|0|C");
  EXPECT_EQ(run_cli(*state, project, "gh", {}, 10).output, "|||0|C");
}

TEST_F(CliTest, LimitEndsTheWholeGroup) {
  // A limit of 0 runs out at once, and the message replaces whatever sh had printed.
  auto r = run_cli(*state, project, "sh", {"-c", "echo started; sleep 30"}, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.output,
      "Took longer than 0 seconds (it may be waiting for a password — set up GitHub access on this machine first)");
}

TEST_F(CliTest, GitOutputIsNoneOutsideARepository) {
  EXPECT_FALSE(git_output(*state, project, {"status", "--porcelain"}).has_value());
  git_init();
  auto status = git_output(*state, project, {"status", "--porcelain"});
  ASSERT_TRUE(status.has_value());
  // An empty string means git ran and found nothing, unlike the missing value above.
  EXPECT_EQ(*status, "");
}

}  // namespace
}  // namespace molvane::files::testing
