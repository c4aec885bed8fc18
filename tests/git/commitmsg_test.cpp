// The AI-written commit message, with real git in the project folder and a fake agent that records
// what it was given and prints, fails or sleeps as told; the time limit runs on the manual clock.
#include "git/commitmsg.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "git/git_fixture.hpp"
#include "support/eventually.hpp"

namespace molvane::git::testing {
namespace {
using molvane::testing::eventually;

// Both claude_path and gemini_path are pointed at this one program in the tests, so the recorded
// arguments and environment tell which agent was asked for.
const std::string fake = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes/commit-agent";

// Each test changes the project folder, steers the agent through FAKE_AGENT_ variables, calls
// ask() and then reads what the agent left in the record folder.
class CommitMessage : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    // Only the path is set here. The folder stays missing until an agent runs, which is how tests
    // prove that none was started.
    record = dir / "agent";
    ::setenv("FAKE_AGENT_DIR", record.c_str(), 1);
    // The environment belongs to the whole process, so values left by an earlier test would steer
    // this one's agent.
    for (auto v : {"FAKE_AGENT_SLEEP", "FAKE_AGENT_STDERR", "FAKE_AGENT_OUT", "FAKE_AGENT_EXIT", "FAKE_AGENT_FLOOD",
                   "FAKE_AGENT_ESCAPE"})
      ::unsetenv(v);
    // Each poll lets real time pass too, so the agent's limit is half a minute of it at the least: the
    // time itself is what this sleep is for.
    clock.on_wait = [](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    // One commit holding app.js gives later edits something to differ from and puts one subject in
    // the recent messages.
    git({"init", "-q"});
    put("app.js", "console.log(1)\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "Add the app"});
    auto cfg = facts_of(*state).config.lock();
    cfg->settings.claude_path = fake;
  }
  // ASSERT_TRUE needs a void function and leaves only this helper, so a test goes on after a
  // failed git command.
  void git(const std::vector<std::string>& args) {
    auto r = molvane::testing::run_test_git(project, args);
    ASSERT_TRUE(r && r->exit_code == 0);
  }
  Result<Json> ask() { return call(*state, "ai_commit_message", {{"team", "t"}}); }
  // Every NUL closes an entry, so an empty argument is kept as an empty string: "a\0\0" gives "a"
  // and "". Text after the last NUL is dropped.
  std::vector<std::string> nul_list(const std::string& file) {
    std::vector<std::string> out;
    std::string text = read(record / file);
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\0') {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    return out;
  }
  bool has_env(const std::string& entry) {
    auto env = nul_list("env");
    return std::find(env.begin(), env.end(), entry) != env.end();
  }
  fs::path record;
};

TEST_F(CommitMessage, ACleanTreeStartsNoAgent) {
  EXPECT_EQ(error_of(ask()), "Nothing has changed to commit yet");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(CommitMessage, ClaudeWritesItFromThePrompt) {
  put("app.js", "console.log(2)\n");
  // Never added to git, so the prompt gives this file by name under "New files", while app.js
  // appears in the diff.
  put("login.js", "login()\n");
  {
    // The braces end cfg's hold on the config before ask() runs, since the command works from the
    // same settings.
    auto cfg = facts_of(*state).config.lock();
    // The id "work" is what active_claude names below, and the last field must reach the agent as
    // CLAUDE_CONFIG_DIR.
    cfg->settings.accounts.push_back({"work", "claude", "Work", "/home/x/.claude-work"});
    cfg->settings.active_claude = "work";
  }
  ::setenv("FAKE_AGENT_OUT", "```text\\nFix login\\n```\\n", 1);
  ::setenv("CLAUDECODE", "1", 1);
  auto message = ask();
  ASSERT_TRUE(message) << error_of(message);
  EXPECT_EQ(*message, "Fix login");
  EXPECT_EQ(nul_list("args"),
            (std::vector<std::string>{"-p", "Write the commit message for the changes given on stdin, as asked there.",
                                      "--model", "haiku", "--output-format", "text", "--tools", ""}));
  EXPECT_TRUE(has_env("CLAUDE_CONFIG_DIR=/home/x/.claude-work"));
  // The test process has CLAUDECODE set, and a child would normally inherit it, so its absence
  // shows that it was taken out.
  for (const auto& e : nul_list("env")) EXPECT_FALSE(e.starts_with("CLAUDECODE=")) << e;
  EXPECT_EQ(read(record / "cwd"), project.string() + "\n");
  std::string prompt = read(record / "stdin");
  EXPECT_TRUE(prompt.starts_with(std::string(commit_prompt) + "\nRecent commit messages:\nAdd the app\n"));
  // One line replaced counts as two changes, one added and one removed, hence "2 +-".
  EXPECT_NE(prompt.find("\nFiles changed:\napp.js | 2 +-"), std::string::npos);
  EXPECT_NE(prompt.find("\nNew files:\nlogin.js\n"), std::string::npos);
  EXPECT_NE(prompt.find("\nThe changes:\ndiff --git a/app.js b/app.js"), std::string::npos);
  ::unsetenv("CLAUDECODE");
}

TEST_F(CommitMessage, GeminiWhenClaudeIsNotSetAndNeitherIsRefused) {
  put("app.js", "console.log(3)\n");
  {
    auto cfg = facts_of(*state).config.lock();
    // A path of nothing but spaces counts as not set, so the choice falls to Gemini.
    cfg->settings.claude_path = "  ";
    cfg->settings.gemini_path = fake;
    // A Claude account stays active on purpose: its folder must not reach Gemini's environment.
    cfg->settings.accounts.push_back({"work", "claude", "Work", "/home/x/.claude-work"});
    cfg->settings.active_claude = "work";
  }
  ::setenv("FAKE_AGENT_OUT", "\"Change the log line\"", 1);
  EXPECT_EQ(*ask(), "Change the log line");
  EXPECT_EQ(nul_list("args"), (std::vector<std::string>{"-m", "gemini-2.5-flash", "-p",
                                                        "Write the commit message for the changes given on stdin, "
                                                        "as asked there."}));
  for (const auto& e : nul_list("env")) EXPECT_FALSE(e.starts_with("CLAUDE_CONFIG_DIR=")) << e;

  facts_of(*state).config.lock()->settings.gemini_path = "";
  // Clears the first run's record, so that a missing folder below speaks for the second ask()
  // alone.
  fs::remove_all(record);
  EXPECT_EQ(error_of(ask()), "Needs Claude or Gemini signed in (AI accounts & models)");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(CommitMessage, AFailedOrEmptyAnswerGivesTheAgentsErrors) {
  put("app.js", "console.log(4)\n");
  ::setenv("FAKE_AGENT_STDERR", "not signed in", 1);
  ::setenv("FAKE_AGENT_OUT", "Fix it", 1);
  ::setenv("FAKE_AGENT_EXIT", "1", 1);
  // The exit code decides: "Fix it" was printed, yet a failing exit discards it and reports
  // stderr.
  EXPECT_EQ(error_of(ask()), "The AI could not write it: not signed in");
  ::setenv("FAKE_AGENT_EXIT", "0", 1);
  ::setenv("FAKE_AGENT_OUT", "```\\n```", 1);
  // Exit code 0 is not enough either, as an empty fence cleans to no message at all.
  EXPECT_EQ(error_of(ask()), "The AI could not write it: not signed in");
  facts_of(*state).config.lock()->settings.claude_path = (dir / "no-such-agent").string();
  EXPECT_TRUE(error_of(ask()).starts_with("Could not start the AI: ")) << error_of(ask());
}

// The clock is the test's, so two minutes pass at once; the agent and what it started are ended.
TEST_F(CommitMessage, AnAgentPastTheLimitIsEndedWithItsChildren) {
  put("app.js", "console.log(5)\n");
  ::setenv("FAKE_AGENT_SLEEP", "300", 1);
  // The clock moves on only once the agent's sleeping child is there, so that it is ended too.
  clock.on_wait = [&](int64_t) { eventually([&] { return fs::exists(record / "child"); }, std::chrono::seconds(10)); };
  EXPECT_EQ(error_of(ask()), "The AI took too long: try again");
  auto gone = [](const std::string& pid_text) {
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    return eventually(
        [&] {
          // Signal 0 sends nothing and only asks whether the process can be signalled.
          if (::kill(pid, 0) != 0) return true;
          // An ended process that nobody has reaped still answers kill, so state Z after the
          // bracketed name counts as gone too. If it vanishes between the two calls, the text is
          // empty and a later try settles it.
          std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
          return stat.find(") Z ") != std::string::npos;
        },
        std::chrono::seconds(10));
  };
  EXPECT_TRUE(gone(read(record / "pid")));
  EXPECT_TRUE(gone(read(record / "child")));
  EXPECT_FALSE(fs::exists(record / "woke"));
}

// The process's resident memory now ("VmRSS:") or at its peak since the reset ("VmHWM:"), in KiB.
int64_t memory_kib(std::string_view field) {
  // For "VmRSS:  1234 kB" the name is cut off and stoll stops at the space, giving 1234.
  for (auto& line : split(read_file("/proc/self/status").value_or(""), '\n'))
    if (line.starts_with(field)) return std::stoll(std::string(trim(line.substr(field.size()))));
  return 0;
}

// An agent that floods its output is read to its end, but only a bounded part of it is kept.
TEST_F(CommitMessage, AFloodingAgentsOutputStaysBounded) {
  put("app.js", "console.log(6)\n");
  ::setenv("FAKE_AGENT_FLOOD", std::to_string(size_t{256} << 20).c_str(), 1);
  // Writing 5 here makes Linux reset the peak to the present size; otherwise VmHWM could show an
  // earlier test's peak.
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
  // The buffered write may reach the kernel only on close, so the stream's state is meaningful
  // only after it.
  reset.close();
  const bool measured = static_cast<bool>(reset);
  const int64_t before_kib = memory_kib("VmRSS:");
  auto answer = ask();
  const int64_t peak_kib = memory_kib("VmHWM:");
  ASSERT_TRUE(answer) << error_of(answer);
  const std::string message = answer->get<std::string>();
  EXPECT_TRUE(message.starts_with(std::string(1000, 'x')));
  // The cut leaves 2000 characters and a three-byte ellipsis, 2003 bytes in all.
  EXPECT_LT(message.size(), 2100u);
  // The limit is 100 MiB against a flood of 256 MiB, so keeping the whole output would fail.
  if (measured) EXPECT_LT(peak_kib - before_kib, 100 * 1024) << "peak " << peak_kib << " KiB from " << before_kib;
}

// The agent answers and ends, but leaves a process of another session holding its output open: the
// answer comes all the same, without waiting for that process.
TEST_F(CommitMessage, AnEscapedDescendantHoldingTheOutputIsNotWaitedFor) {
  put("app.js", "console.log(7)\n");
  ::setenv("FAKE_AGENT_OUT", "Fix it", 1);
  ::setenv("FAKE_AGENT_ESCAPE", "300", 1);
  std::promise<Result<Json>> answered;
  auto answer = answered.get_future();
  // Asked on another thread, so a wait on the held output shows as a timeout here. Declared after
  // the promise, the thread is joined before the promise is destroyed.
  std::jthread asking([&] { answered.set_value(ask()); });
  const bool in_time = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // This comes before the assertion: a failed one returns, and the thread's join would then wait
  // on an ask() still held up by this process.
  if (fs::exists(record / "escaped")) ::kill(static_cast<pid_t>(std::stol(read(record / "escaped"))), SIGKILL);
  ASSERT_TRUE(in_time);
  EXPECT_EQ(*answer.get(), "Fix it");
}

TEST(CommitPrompt, ItsPartsAndCuts) {
  EXPECT_EQ(commit_prompt.size(), 374u);
  // The diff is exactly at its limit and must stay uncut. The empty parts must lose their headings
  // too, and the summary its leading space.
  CommitChanges c{.subjects = "", .summary = " a | 1 +\n", .new_files = "", .diff = std::string(24000, 'd')};
  std::string prompt = build_commit_prompt(c);
  EXPECT_EQ(prompt, std::string(commit_prompt) + "\nFiles changed:\na | 1 +\n\nThe changes:\n" +
                        std::string(24000, 'd') + "\n");
  // One character over each limit: 24001 is cut to 24000 and 2001 to 2000, each followed by an
  // ellipsis.
  c.diff = std::string(24001, 'd');
  c.new_files = std::string(2001, 'n');
  prompt = build_commit_prompt(c);
  EXPECT_NE(prompt.find("\nNew files:\n" + std::string(2000, 'n') + "…\n"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with(std::string(24000, 'd') + "…\n"));
}

TEST(CommitPrompt, TheAnswerIsCleaned) {
  struct Case {
    std::string out;
    std::string message;
  };
  // Text after a closing fence is dropped, blank lines inside it stay, two backticks alone are no
  // fence, and a pair of quotes leaves an empty message.
  std::vector<Case> cases = {
      {"```text\nFix login\n```", "Fix login"},
      {"  \"Fix login\"  \n", "Fix login"},
      {"```\nA\n\nB\n```\ntrailing", "A\n\nB"},
      {"Plain message", "Plain message"},
      {"``", "``"},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_commit_message(c.out), c.message) << c.out;
  EXPECT_EQ(clean_commit_message(std::string(2001, 'm')), std::string(2000, 'm') + "…");
}

TEST_F(CommitMessage, WithoutACommitTheStagedChangesAreSentAndNoRecentMessages) {
  // Removes the fixture's commit but leaves app.js on disk, so the new repository has no HEAD to
  // compare with.
  fs::remove_all(project / ".git");
  git({"init", "-q"});
  git({"add", "app.js"});
  put("later.js", "x\n");
  ::setenv("FAKE_AGENT_OUT", "Start the app", 1);
  EXPECT_EQ(*ask(), "Start the app");
  std::string prompt = read(record / "stdin");
  // The heading itself must be missing, not just the list below it.
  EXPECT_EQ(prompt.find("Recent commit messages:"), std::string::npos);
  EXPECT_NE(prompt.find("\nFiles changed:\napp.js | 1 +"), std::string::npos);
  EXPECT_NE(prompt.find("\nNew files:\nlater.js\n"), std::string::npos);
  EXPECT_NE(prompt.find("+console.log(1)"), std::string::npos);
}

}  // namespace
}  // namespace molvane::git::testing
