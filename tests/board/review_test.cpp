// Review checks: the task diff read with real git, the proof rule with real files, the checks run
// and the notices after them.
#include "board/review.hpp"

#include <fstream>

#include "board_fixture.hpp"
#include "frame/process.hpp"
#include "runner/log.hpp"
#include "runner/workspace.hpp"

namespace molvane::board::testing {
namespace {

class Review : public BoardTest {
 protected:
  // Scans what differs from HEAD. With a base, the three-dot range adds what the branch committed
  // since it left that base, which a diff against HEAD cannot show.
  GateScan scan_work(const fs::path& folder, const std::optional<std::string>& base = std::nullopt,
                     const ScanExempt& exempt = bridge::is_scan_exempt) {
    GateSources sources{.diffs = {"HEAD"}};
    if (base) sources.diffs.push_back(*base + "...HEAD");
    return scan_work_for_secrets(*state, folder, sources, exempt);
  }
  // The identity travels with each command, so commits work on a machine where git has no user set
  // up, and the null stdin keeps git from waiting for input. A failing ASSERT here ends this
  // helper, not the test that called it.
  void git(std::vector<std::string> args) {
    RunOptions run{.program = "git",
                   .args = {"-C", project.string(), "-c", "user.name=t", "-c", "user.email=t@t"},
                   .stdin_from = StdinFrom::null_device};
    run.args.insert(run.args.end(), args.begin(), args.end());
    add_tool_settings(run);
    auto r = run_with_deadline(run);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr : r.error().message);
  }
  // Binary mode keeps "\r\n" and zero bytes exactly as given, on which the line counts in the
  // tests rely. An existing file is replaced whole.
  void write(const std::string& name, const std::string& content) {
    fs::create_directories((project / name).parent_path());
    std::ofstream(project / name, std::ios::binary) << content;
  }
  // The branch is named outright because tests pass "main" as the base, whatever default git is
  // set to. The commit gives HEAD something to be compared with.
  void init_repo() {
    git({"init", "-q", "-b", "main"});
    write("kept.txt", "one\n");
    git({"add", "kept.txt"});
    git({"commit", "-q", "-m", "first"});
  }
};

std::string token(char c) { return "ghp_" + std::string(36, c); }

// What the gate finds, as "file:line" in order.
std::vector<std::string> places_of(const GateScan& scan) {
  std::vector<std::string> out;
  for (const auto& f : scan.findings) out.push_back(f.file + ":" + std::to_string(f.line));
  return out;
}

using Places = std::vector<std::string>;

TEST_F(Review, TheGateReadsEveryUntrackedFileWholeAndNeverFollowsLinks) {
  init_repo();
  write("kept.txt", "one\ntoken = " + token('A') + "\n");
  write("small.txt", "a\r\nkey " + token('B'));
  write("empty.txt", "");
  // Past 512 KiB, after a zero byte, and across the edge of a piece read without a line end.
  write("big.bin", std::string(600'000, 'x') + "\n" + token('C') + "\n");
  write("zero.bin", std::string("ab\0cd\n", 6) + token('D') + "\n");
  // The token is 40 characters long and starts 20 before the edge, so each piece holds half of it.
  // A search of each piece on its own would miss it.
  const size_t edge = bridge::SecretStream::piece_bytes - 20;
  write("one-line.txt", std::string(edge, ' ') + token('E') + std::string(200'000, ' '));
  write("skip.lock", token('F'));
  write(std::string("odd-\xff-name.txt"), token('G') + "\n");
  // Followed, the link would show up as link.txt:2, because kept.txt has a token on that line.
  fs::create_symlink(project / "kept.txt", project / "link.txt");
  write(".gitignore", "ignored.txt\n");
  write("ignored.txt", token('H'));
  auto scan = scan_work(project, std::nullopt, [](std::string_view p) { return p == "skip.lock"; });
  EXPECT_TRUE(scan.unscanned.empty());
  // The tracked kept.txt comes first, from the diff; the untracked files follow in name order. The
  // byte \xff is not valid UTF-8 and is reported as U+FFFD.
  EXPECT_EQ(places_of(scan), (Places{"kept.txt:2", "big.bin:2", "odd-\uFFFD-name.txt:1", "one-line.txt:1",
                                     "small.txt:2", "zero.bin:2"}));
}

TEST_F(Review, EveryUntrackedFilePastTheThreeHundredthToo) {
  EXPECT_TRUE(scan_work(project, std::string("main")).passes());  // no repository: nothing to read
  init_repo();
  // Names run from f/1000 to f/1300 and the one token is in the last, so a limit of 300 files
  // would let it through.
  for (int i = 0; i < 301; ++i) write("f/" + std::to_string(1000 + i), i == 300 ? token('A') : "");
  EXPECT_EQ(places_of(scan_work(project)), (Places{"f/1300:1"}));
}

TEST_F(Review, TrackedFilesMarkedNotToDiffAreReadAsText) {
  init_repo();
  // For such files a plain git diff says only that binary files differ and shows no lines. The
  // attributes are committed first so that the later edits are changes to tracked files.
  write(".gitattributes", "*.dat -diff\nsecret.bin binary\n");
  write("a.dat", "x\n");
  write("secret.bin", "x\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "attributes"});
  write("a.dat", "x\ntoken = " + token('A') + "\n");
  write("secret.bin", "key: " + token('B') + "\n");
  EXPECT_EQ(places_of(scan_work(project)), (Places{"a.dat:2", "secret.bin:1"}));
}

TEST_F(Review, BranchWorkSinceTheBaseIsPartOfTheScan) {
  init_repo();
  git({"checkout", "-q", "-b", "work"});
  write("new.txt", "branch work " + token('A') + "\n");
  git({"add", "new.txt"});
  git({"commit", "-q", "-m", "work"});
  // The work is committed, so nothing differs from HEAD and the scan passes; the next line finds
  // the same token once the base is named.
  EXPECT_TRUE(scan_work(project).passes());
  EXPECT_EQ(places_of(scan_work(project, std::string("main"))), (Places{"new.txt:1"}));
  // A base git cannot read is not a pass.
  auto unknown = scan_work(project, std::string("no-such-branch"));
  EXPECT_EQ(unknown.unscanned, (std::vector<std::string>{"git diff no-such-branch...HEAD (git gave no diff)"}));
  EXPECT_NE(gate_refusal(unknown).find("The security gate could not read all of these, so it does not pass:\n- git "
                                       "diff no-such-branch...HEAD"),
            std::string::npos);
}

TEST_F(Review, BeforeTheFirstCommitTheIndexIsTheWork) {
  git({"init", "-q", "-b", "main"});
  write("staged.txt", token('A') + "\n");
  git({"add", "staged.txt"});
  // Token A is now in the index alone and token B in the folder alone. Both must be found, since a
  // commit would take the first and the next add the second.
  write("staged.txt", "ok\n" + token('B') + "\n");
  write("new.txt", token('C') + "\n");
  auto scan = scan_work(project);
  // gtest evaluates the streamed part only when the check fails, so the index is not read on an
  // empty list.
  EXPECT_TRUE(scan.unscanned.empty()) << scan.unscanned[0];
  EXPECT_EQ(places_of(scan), (Places{"staged.txt:1", "staged.txt:2", "new.txt:1"}));
}

// A clean filter the project configures would run a program of its own on every read of the work.
TEST_F(Review, TheProjectsFiltersNeverRunOnTheDesksReads) {
  init_repo();
  const fs::path marker = dir / "filter-ran";
  // The second filter has "=" in its own name, the character that also parts key and value in
  // git's -c settings.
  write(".gitattributes", "*.txt filter=x\n*.md filter=a=b\n");
  git({"add", ".gitattributes"});
  git({"commit", "-q", "-m", "attributes"});
  // The touch leaves the trace the test looks for, and cat hands the content on unchanged.
  const std::string touch = "touch '" + marker.string() + "'; cat";
  git({"config", "filter.x.clean", touch});
  git({"config", "filter.x.smudge", touch});
  // With required set, git treats a filter that is missing or fails as an error. A read that
  // merely dropped the command would therefore fail, which the ok checks below would show.
  git({"config", "filter.x.required", "true"});
  git({"config", "filter.a=b.clean", touch});
  git({"config", "filter.a=b.process", touch});
  write("kept.txt", "changed " + token('A') + "\n");
  write("notes.md", "x\n");
  // Clears a marker the set-up may have left, so that from here on it speaks for the reads alone.
  fs::remove(marker);
  add_project("a");
  edit_team([](config::Team& t) { t.security_gate = true; });
  config::Team team = facts_of(*state).config.lock()->teams[0];
  EXPECT_TRUE(security_gate_step(*state, team, Caller{CallerKind::member, "b"}, 1));
  auto status = runner::run_git(*state, project, {"status", "--porcelain"}, 30);
  EXPECT_TRUE(status.ok) << status.output;
  EXPECT_TRUE(runner::run_git(*state, project, {"-c", "core.quotePath=false", "diff", "HEAD"}, 30).ok);
  EXPECT_FALSE(fs::exists(marker));
  // The filter is the project's to use on its own writes.
  EXPECT_EQ(runner::git_filters_off(*state, project).size(), 8u);
  // Also the proof that the filter is wired up: without this run, the missing marker above could
  // just mean that it never worked.
  EXPECT_TRUE(runner::run_git(*state, project, {"add", "kept.txt"}, 30).ok);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Review, ProofRule) {
  write("docs/shot.png", "x");
  fs::create_directories(project / "folder");
  fs::create_symlink("/etc/hostname", project / "out-link");
  // https is taken for a host elsewhere, http just for localhost and 127.0.0.1. Spaces around an
  // entry and a leading "./" do not matter.
  std::vector<std::string> usable = {"https://example.com/a", "http://localhost:5173/page",
                                     "http://localhost",      "http://127.0.0.1/x",
                                     " docs/shot.png ",       "./docs/shot.png"};
  // The two evil.com entries begin with an allowed host, so comparing prefixes would let them in.
  // "docs/../docs/shot.png" leads to a real file in the project and is still refused for its "..",
  // as is the link, whose target lies outside.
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
  // Refused entries come back as they were written and in their order, the lone blank included.
  EXPECT_EQ(unusable_proofs(all, project.string()), unusable);
  // Without a project folder a file cannot be looked up, so a path that was usable above is
  // refused while the https address still counts.
  EXPECT_EQ(unusable_proofs({"docs/shot.png", "https://x"}, std::nullopt), (std::vector<std::string>{"docs/shot.png"}));
}

TEST(ReviewText, LastNonBlankLine) {
  EXPECT_EQ(last_nonblank_line("a\nFAIL x\r\n  \n"), "FAIL x");
  EXPECT_EQ(last_nonblank_line(" \n\t\n"), "");
}

TEST_F(Review, ChecksRunInTheMembersFolderWithTheirOutputTail) {
  add_project("a");
  edit_team([&](config::Team& t) {
    // The spaces at both ends show the trimming in the log line, the echo to stderr shows that
    // both streams land in one output, and the exit code 3 makes a verdict of not passed.
    t.check_cmd = "  pwd; echo done-line; echo err >&2; exit 3 ";
    t.agents[1].cwd = (dir / "bob").string();
  });
  fs::create_directories(dir / "bob");
  config::Team team = facts_of(*state).config.lock()->teams[0];
  auto verdict = run_checks_directly(*state, team, "b");
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->passed);
  EXPECT_EQ(verdict->output, (dir / "bob").string() + "\ndone-line\nerr\n");
  auto logged = runner::read_log_tail(facts_of(*state).logs_dir, "p", 5);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back()["text"], "Running the project's checks: pwd; echo done-line; echo err >&2; exit 3");
  // Changes this copy of the team, not the stored one. A blank command gives no verdict at all,
  // which callers must keep apart from a failed one.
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
  // Copied after edit_team, so the gate is on in the copy that the step is given.
  config::Team team = facts_of(*state).config.lock()->teams[0];
  auto refusal = security_gate_step(*state, team, Caller{CallerKind::member, "b"}, 1);
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->empty());
  auto logged = runner::read_log_tail(facts_of(*state).logs_dir, "p", 5);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back()["text"], "The security gate stopped T1: 1 found");
  EXPECT_EQ(logged.back()["data"]["security"], 1);

  // The log text is made in the language set at the time of the call, so the same refusal now
  // reads in Thai. The setting outlasts the call and is put back below.
  apply_lang("th");
  ASSERT_TRUE(security_gate_step(*state, team, Caller{CallerKind::member, "b"}, 1));
  EXPECT_EQ(runner::read_log_tail(facts_of(*state).logs_dir, "p", 5).back()["text"],
            "ด่านความปลอดภัยหยุดงาน T1 ไว้: พบ 1 จุด");
  apply_lang("en");

  // The token is still in notes.txt and the stored team still has its gate on: the step goes by
  // the team it is passed.
  team.security_gate = false;
  EXPECT_FALSE(security_gate_step(*state, team, Caller{CallerKind::member, "b"}, 1));
}

}  // namespace
}  // namespace molvane::board::testing
