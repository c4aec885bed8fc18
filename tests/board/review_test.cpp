// Review checks: the task diff read with real git, the proof rule with real files, the checks run
// and the notices after them.
#include "board/review.hpp"

#include <fstream>

#include "board_fixture.hpp"
#include "frame/process.hpp"
#include "runner/log.hpp"

namespace molvane::board::testing {
namespace {

class Review : public BoardTest {
 protected:
  void git(std::vector<std::string> args) {
    RunOptions run{.program = "git",
                   .args = {"-C", project.string(), "-c", "user.name=t", "-c", "user.email=t@t"},
                   .stdin_from = StdinFrom::null_device};
    run.args.insert(run.args.end(), args.begin(), args.end());
    add_tool_settings(run);
    auto r = run_with_deadline(run);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr : r.error().message);
  }
  void write(const std::string& name, const std::string& content) {
    fs::create_directories((project / name).parent_path());
    std::ofstream(project / name, std::ios::binary) << content;
  }
  void init_repo() {
    git({"init", "-q", "-b", "main"});
    write("kept.txt", "one\n");
    git({"add", "kept.txt"});
    git({"commit", "-q", "-m", "first"});
  }
};

TEST_F(Review, UntrackedFilesShowWhatTheyMayAndNeverFollowLinks) {
  init_repo();
  write("kept.txt", "one\ntwo\n");
  write("small.txt", "a\r\nb");
  write("empty.txt", "");
  write("big.bin", std::string(600'000, 'x'));
  write("zero.bin", std::string("ab\0cd", 5));
  write("skip.lock", "secret");
  fs::create_symlink("/etc/passwd", project / "link.txt");
  write(".gitignore", "ignored.txt\n");
  write("ignored.txt", "no");
  std::string diff = task_diff(*state, project, std::nullopt, [](std::string_view p) { return p == "skip.lock"; });

  EXPECT_NE(diff.find("+two"), std::string::npos) << diff;
  auto header = [](const std::string& n) {
    return "diff --git a/" + n + " b/" + n + "\nnew file mode 100644\n+++ b/" + n + "\n";
  };
  EXPECT_NE(diff.find(header("small.txt") + "@@ -0,0 +1,2 @@\n+a\n+b\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find(header("empty.txt") + "@@ -0,0 +0,0 @@\n"), std::string::npos);
  for (std::string bare : {"big.bin", "zero.bin", "skip.lock", "link.txt"}) {
    size_t at = diff.find(header(bare));
    ASSERT_NE(at, std::string::npos) << bare;
    EXPECT_FALSE(diff.substr(at + header(bare).size()).starts_with("@@")) << bare;
  }
  EXPECT_EQ(diff.find("root:"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("b/ignored.txt"), std::string::npos);
}

TEST_F(Review, AtMostThreeHundredUntrackedFilesAndNoRepositoryMeansNoDiff) {
  EXPECT_EQ(task_diff(*state, project, std::string("main")), "");
  init_repo();
  for (int i = 0; i < 301; ++i) write("f/" + std::to_string(1000 + i), "");
  std::string diff = task_diff(*state, project, std::nullopt);
  EXPECT_NE(diff.find("b/f/1299\n"), std::string::npos);
  EXPECT_EQ(diff.find("b/f/1300\n"), std::string::npos);
}

TEST_F(Review, BranchWorkSinceTheBaseIsPartOfTheDiff) {
  init_repo();
  git({"checkout", "-q", "-b", "work"});
  write("new.txt", "branch work\n");
  git({"add", "new.txt"});
  git({"commit", "-q", "-m", "work"});
  EXPECT_EQ(task_diff(*state, project, std::nullopt).find("branch work"), std::string::npos);
  EXPECT_NE(task_diff(*state, project, std::string("main")).find("+branch work"), std::string::npos);
}

TEST_F(Review, ProofRule) {
  write("docs/shot.png", "x");
  fs::create_directories(project / "folder");
  fs::create_symlink("/etc/hostname", project / "out-link");
  std::vector<std::string> usable = {"https://example.com/a", "http://localhost:5173/page",
                                     "http://localhost",      "http://127.0.0.1/x",
                                     " docs/shot.png ",       "./docs/shot.png"};
  std::vector<std::string> unusable = {"https://exa mple.com",
                                       "HTTPS://example.com",
                                       "http://example.com",
                                       "http://localhost.evil.com",
                                       "http://127.0.0.1.evil.com",
                                       "/etc/hostname",
                                       "docs/../docs/shot.png",
                                       "folder",
                                       "missing.txt",
                                       " ",
                                       "out-link"};
  std::vector<std::string> all = usable;
  all.insert(all.end(), unusable.begin(), unusable.end());
  EXPECT_EQ(unusable_proofs(all, project.string()), unusable);
  EXPECT_EQ(unusable_proofs({"docs/shot.png", "https://x"}, std::nullopt), (std::vector<std::string>{"docs/shot.png"}));
}

TEST(ReviewText, LastNonBlankLine) {
  EXPECT_EQ(last_nonblank_line("a\nFAIL x\r\n  \n"), "FAIL x");
  EXPECT_EQ(last_nonblank_line(" \n\t\n"), "");
}

TEST_F(Review, ChecksRunInTheMembersFolderWithTheirOutputTail) {
  add_project("a");
  edit_team([&](config::Team& t) {
    t.check_cmd = "  pwd; echo done-line; echo err >&2; exit 3 ";
    t.agents[1].cwd = (dir / "bob").string();
  });
  fs::create_directories(dir / "bob");
  config::Team team = state->config.lock()->teams[0];
  auto verdict = run_checks_directly(*state, team, "b");
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->passed);
  EXPECT_EQ(verdict->output, (dir / "bob").string() + "\ndone-line\nerr\n");
  auto logged = runner::read_log_tail(state->logs_dir, "p", 5);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back()["text"], "Running the project's checks: pwd; echo done-line; echo err >&2; exit 3");
  team.check_cmd = " ";
  EXPECT_FALSE(run_checks_directly(*state, team, "b"));
}

}  // namespace
}  // namespace molvane::board::testing

namespace molvane::board::testing {
namespace {

// A member's hand-in with the gate on: a token on the second line of an untracked file is found
// even behind a line that looks like a diff's file header.
TEST_F(Review, SecurityGateReadsEveryLineOfAnUntrackedFile) {
  init_repo();
  add_project("a");
  edit_team([](config::Team& t) { t.security_gate = true; });
  write("notes.txt", "++ b/.molvane/x\ntoken = ghp_" + std::string(36, 'A') + "\n");
  config::Team team = state->config.lock()->teams[0];
  auto refusal = security_gate_step(*state, team, Caller{CallerKind::member, "b"}, 1);
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->empty());
  auto logged = runner::read_log_tail(state->logs_dir, "p", 5);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back()["text"], "The security gate stopped T1: 1 found");
  EXPECT_EQ(logged.back()["data"]["security"], 1);

  team.security_gate = false;
  EXPECT_FALSE(security_gate_step(*state, team, Caller{CallerKind::member, "b"}, 1));
}

}  // namespace
}  // namespace molvane::board::testing
