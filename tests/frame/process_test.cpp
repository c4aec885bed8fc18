/*
 * Runs real child programs and checks how they are started, bounded, stopped, detached and cleaned
 * up, and which environment, search path and descriptors they get. Most cases hand a short shell
 * script to the code under test; the script answers through its output, exit code, a file or a
 * fifo, and the test compares that with exact text or looks the process up in /proc. Time limits
 * sit well below the sleeps in the scripts, so a run that merely waited for its program fails. The
 * environment belongs to the whole test process, so changes to it go through ScopedEnv.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/env.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "frame/process.hpp"
#include "support/eventually.hpp"

using namespace molvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// mkdtemp replaces the X's in place, so the pattern is a writable string, and afterwards that same
// string is the name of the folder made.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "molvane-platform-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

struct TempDir {
  fs::path path = make_temp_dir();
  ~TempDir() {
    // The error_code form keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Gone, or a zombie nobody has reaped yet (a container's first process may never reap).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat file means the id is gone. If the process vanishes between the open and the read, the
  // text is empty and the answer is false, which a polling caller puts right on its next try.
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may hold spaces or a ')' itself, so the search is
  // for the last one. In "42 (a) b) Z 1" that is the one after b, and the state letter Z is two
  // places on.
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
}

// A signal takes effect a little after it is sent, and an orphan is reaped by another process, so
// the end is polled for, not asked once.
bool ends_soon(pid_t pid) {
  return molvane::testing::eventually([&] { return process_ended(pid); }, 10s);
}

// A missing or empty file gives 0. Callers check for more than 1 before they use the id.
pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Standard input is the null device, so a script that reads gets the end of input at once and does
// not wait. The deadline is in seconds.
RunResult run_sh(const std::string& script, uint64_t deadline_s = 30) {
  return run_with_deadline(
      {.program = "/bin/sh", .args = {"-c", script}, .stdin_from = StdinFrom::null_device, .deadline_s = deadline_s});
}

using molvane::test_support::ScopedEnv;

}  // namespace

TEST(RunWithDeadline, EndsAHangingChildAndAllItsDescendantsAtTheDeadline) {
  TempDir dir;
  const std::string d = dir.path.string();
  // One grandchild stays in the group, one leaves it for a session of its own: both must end.
  const std::string script = "sleep 60 & echo $! > " + d + "/grand; setsid sleep 60 & echo $! > " + d +
                             "/escaped; echo $$ > " + d + "/child; echo written; sleep 60";
  const auto start = std::chrono::steady_clock::now();
  auto result = run_sh(script, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RunFailure::timed_out);
  // 30s lies between the deadline of 1s and the sleeps of 60s: passing means the sleeps were cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The escaped id is the sleep's own: setsid forks only when its caller leads a process group,
  // which a background job of a non-interactive shell does not, so $! stays right.
  for (const char* name : {"child", "grand", "escaped"}) {
    pid_t pid = read_pid(dir.path / name);
    ASSERT_GT(pid, 1) << name;
    EXPECT_TRUE(ends_soon(pid)) << name << " " << pid;
  }
}

TEST(RunWithDeadline, EndsAChildThatWritesMoreThanTheCap) {
  // Both streams are written without end, and the deadline of 600s is far off, so that the cap is
  // what ends the run.
  RunOptions options{.program = "sh", .args = {"-c", "cat /dev/zero & cat /dev/zero >&2"}, .deadline_s = 600};
  options.max_output_bytes = 1u << 20;
  options.past_cap = PastCap::end;
  auto result = run_with_deadline(options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RunFailure::too_much_output);
  const size_t held = result.error().partial.stdout.size() + result.error().partial.stderr.size();
  // The cap counts both streams together. What is kept goes past 1048576 bytes, which is how the
  // excess shows, but by less than a second cap's worth.
  EXPECT_GT(held, options.max_output_bytes);
  EXPECT_LT(held, 2 * options.max_output_bytes);
}

// Every run keeps at most its cap (a default one when the caller names none): the rest is read and
// dropped, the program runs to its own end and the output says it was cut.
TEST(RunWithDeadline, OutputPastTheCapIsDroppedAndSaysSo) {
  struct Case {
    const char* script;
    uint64_t cap;  // 0: the default
    size_t out, err;
    bool cut;
  };
  // Row two shows the shared cap: 3000 bytes of output leave 1000 of 4000 for errors. Row three
  // meets its cap exactly and is not cut. In row one the output has used up the cap, so "done" is
  // dropped as well, and exit code 4 shows the script still got to its end.
  const Case cases[] = {
      {"head -c 6000000 /dev/zero; echo done >&2; exit 4", 0, default_output_bytes, 0, true},
      {"head -c 3000 /dev/zero; head -c 3000 /dev/zero >&2; exit 4", 4000, 3000, 1000, true},
      {"head -c 4000 /dev/zero; exit 4", 4000, 4000, 0, false},
  };
  for (const auto& c : cases) {
    RunOptions options{.program = "sh", .args = {"-c", c.script}, .deadline_s = 60};
    // A cap of 0 in the table leaves the option untouched, so its default applies.
    if (c.cap) options.max_output_bytes = c.cap;
    auto result = run_with_deadline(options);
    ASSERT_TRUE(result) << c.script << ": " << result.error().message;
    EXPECT_EQ(result->exit_code, 4u) << c.script;
    EXPECT_EQ(result->stdout.size(), c.out) << c.script;
    EXPECT_EQ(result->stderr.size(), c.err) << c.script;
    EXPECT_EQ(result->cut, c.cut) << c.script;
  }
}

TEST(RunWithDeadline, AStopEndsTheProgramAtOnce) {
  TempDir dir;
  const auto started = dir.path / "started";
  // The stop source and the path are declared before the thread that refers to them: the jthread
  // joins first at the end of the scope, while both still exist.
  std::stop_source stop;
  std::jthread asker([&] {
    // Waits for the script's own mark, so the stop meets a running program and not one that has
    // yet to start.
    molvane::testing::eventually([&] { return fs::exists(started); });
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // The argument after the script becomes $0, so the path reaches the shell without being quoted
  // into the script text.
  auto result = run_with_deadline({.program = "sh",
                                   .args = {"-c", "touch \"$0\"; sleep 60", started.string()},
                                   .deadline_s = 60,
                                   .stop = stop.get_token()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RunFailure::timed_out);
  // A stop has the same kind as a passed deadline; the message is what tells the two apart.
  EXPECT_EQ(result.error().message, "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// Zero is a deadline that has passed at once, not a way of asking for none.
TEST(RunWithDeadline, ZeroDeadlineEndsAProgramStillRunning) {
  auto result = run_sh("sleep 20", 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RunFailure::timed_out);
}

TEST(RunWithDeadline, ReturnsSoonWhenABackgroundChildKeepsThePipeOpen) {
  const auto start = std::chrono::steady_clock::now();
  // The sleep inherits both output pipes, so their end would come only after 30s. The run has to
  // return on the shell's exit instead, with what was written by then.
  auto result = run_sh("echo started; sleep 30 & echo $! >&2; exit 3");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_LT(took, 15s);
  EXPECT_EQ(result->exit_code, 3u);
  EXPECT_EQ(result->stdout, "started\n");
  // atoi gives 0 for text that is no number, and the next check stops the test before such an id
  // is used.
  pid_t background = std::atoi(result->stderr.c_str());
  ASSERT_GT(background, 1);
  // Unlike a passed deadline, a normal end leaves descendants running. The test therefore ends
  // this one itself.
  EXPECT_FALSE(process_ended(background));
  kill_process_tree(background);
  EXPECT_TRUE(ends_soon(background));
}

TEST(RunWithDeadline, MegabytesOnBothStreamsAndOnInput) {
  // More than the default cap, so this run names its own.
  auto result = run_with_deadline({.program = "/bin/sh",
                                   .args = {"-c",
                                            "head -c 3000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | "
                                            "tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o"},
                                   .stdin_from = StdinFrom::null_device,
                                   .max_output_bytes = 16u << 20});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_code, 0u);
  // 3000000 and 1000000 bytes of o, with 2000000 of e on the other stream between them: far more
  // than a pipe holds, so the child gets to its end only if both streams are drained as it runs.
  EXPECT_EQ(result->stdout, std::string(4000000, 'o'));
  EXPECT_EQ(result->stderr, std::string(2000000, 'e'));

  std::string input;
  // Numbered lines make a lost, repeated or swapped piece show up in the comparison.
  for (int i = 0; input.size() < 3000000; ++i) input += std::to_string(i) + " line of input\n";
  // cat writes while it reads, so input must be fed and output drained side by side; one after the
  // other, both ends would block on full pipes.
  auto echoed = run_with_deadline({.program = "cat", .input = input});
  ASSERT_TRUE(echoed) << echoed.error().message;
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of text.
  EXPECT_TRUE(echoed->stdout == input) << echoed->stdout.size() << " of " << input.size();

  // A program that never reads its input must not upset the desk (no SIGPIPE).
  auto ignored = run_with_deadline({.program = "true", .input = input});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->exit_code, 0u);
}

TEST(RunWithDeadline, ExitCodesAsShellsReportThem) {
  struct Case {
    std::string script;
    uint32_t code;
  };
  // An end by signal is reported as 128 plus its number: 128 + 9 = 137.
  for (const auto& c : std::vector<Case>{{"exit 0", 0}, {"exit 7", 7}, {"kill -9 $$", 137}}) {
    auto result = run_sh(c.script);
    ASSERT_TRUE(result) << c.script;
    EXPECT_EQ(result->exit_code, c.code) << c.script;
  }
}

TEST(RunWithDeadline, ProgramThatCannotStartGivesNothingAtOnce) {
  // A missing path, a name found in no PATH folder and an empty name are all told apart from a
  // program that ran and failed.
  for (const char* program : {"/nonexistent/tool", "molvane-no-such-program", ""}) {
    auto result = run_with_deadline({.program = program, .stdin_from = StdinFrom::null_device, .deadline_s = 5});
    ASSERT_FALSE(result) << program;
    EXPECT_EQ(result.error().kind, RunFailure::not_started) << program;
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST(RunWithDeadline, WorkingFolderEnvironmentAndLookupInTheChildsPath) {
  TempDir dir;
  const fs::path tool = dir.path / "mytool";
  {
    // The inner scope closes the file before it is run: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream out(tool);
    out << "#!/bin/sh\npwd\necho \"$FOO\"\necho \"${DROPPED-unset}\"\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  ScopedEnv dropped("DROPPED", "inherited");
  // The name is found only through the child's PATH, which holds just this folder; the script gets
  // by on shell built-ins. Of two FOO entries the later wins, and nullopt removes a variable.
  auto result = run_with_deadline(
      {.program = "mytool",
       .cwd = dir.path,
       .env = {{"PATH", dir.path.string()}, {"FOO", "bar"}, {"FOO", "baz"}, {"DROPPED", std::nullopt}},
       .stdin_from = StdinFrom::null_device,
       .deadline_s = 10});
  ASSERT_TRUE(result) << result.error().message;
  // pwd may print the resolved path when the temporary folder lies behind a link, hence canonical.
  // "${DROPPED-unset}" gives "unset" only for a variable that is absent, not for an empty one.
  EXPECT_EQ(result->stdout, fs::canonical(dir.path).string() + "\nbaz\nunset\n");
}

// The window's own engine setting: in the desk's environment for its web process, in no child's,
// unless the child's changes set it.
TEST(RunWithDeadline, AVariableKeptFromChildrenReachesNoneUnlessSet) {
  ScopedEnv kept("WINDOW_ONLY_SETTING", "false");
  keep_from_children("WINDOW_ONLY_SETTING");
  auto inherited = run_sh("echo \"${WINDOW_ONLY_SETTING-unset}\"");
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->stdout, "unset\n");
  auto set = run_with_deadline({.program = "/bin/sh",
                                .args = {"-c", "echo \"$WINDOW_ONLY_SETTING\""},
                                .env = {{"WINDOW_ONLY_SETTING", "own"}},
                                .stdin_from = StdinFrom::null_device,
                                .deadline_s = 10});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->stdout, "own\n");
  // The "=" belongs to the prefix, so a longer name that begins the same way would not count.
  for (const auto& entry : environment_with({})) EXPECT_FALSE(entry.starts_with("WINDOW_ONLY_SETTING="));
  // The variable is withheld from children only; this process still has it.
  EXPECT_STREQ(std::getenv("WINDOW_ONLY_SETTING"), "false");
}

// A desk that replaces itself with its updated program hands on its environment: without the window's
// own setting, which the new desk would take for the owner's and hand on to every child.
TEST(ReplaceProcess, TheNewProgramGetsAChildsEnvironment) {
  TempDir dir;
  ScopedEnv kept("WINDOW_ONLY_SETTING", "false");
  ScopedEnv other("OWNER_SETTING", "mine");
  keep_from_children("WINDOW_ONLY_SETTING");
  const std::string out = (dir.path / "env").string();
  const std::string script = "echo \"${WINDOW_ONLY_SETTING-unset} ${OWNER_SETTING-unset}\" > '" + out + "'";
  // argv takes pointers to writable characters, so each argument lives in a string of its own that
  // outlasts the call.
  std::string sh = "/bin/sh", c = "-c", body = script;
  char* argv[] = {sh.data(), c.data(), body.data(), nullptr};
  // The call replaces the process that makes it, so a forked copy makes it and the test program
  // lives on.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Should it return, _exit ends the copy at once. Leaving the test normally would run TempDir's
    // destructor and then the remaining tests a second time.
    replace_process("/bin/sh", argv);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "unset mine");
}

TEST(RunWithDeadline, ChildGetsOnlyItsStandardStreams) {
  // Opened without close-on-exec on purpose: even such a descriptor must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  // A lower number would be one of the standard streams, which the child is meant to have.
  ASSERT_GE(leaky, 3);
  auto result = run_sh("for fd in 0 1 2 " + std::to_string(leaky) + "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done");
  ::close(leaky);
  // The exit code is not compared: the loop's last test fails when the descriptor is closed, as
  // wanted, and the shell then exits with 1.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout, "0\n1\n2\n");
}

// A browser's DevTools pipe: the child reads its 3 and writes its 4, and gets nothing above them.
TEST(SpawnProcess, ExtraDescriptorsBecomeThreeAndFourInOrder) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  // Where 3 and 4 are free, the child's ends are put on them crosswise (its 3 on our 4, its 4 on our
  // 3), so that moving one into place would overwrite the other if done one after the other.
  if (::fcntl(3, F_GETFD) < 0 && ::fcntl(4, F_GETFD) < 0) {
    ASSERT_EQ(::dup3(to_child[0], 4, O_CLOEXEC), 4);
    ASSERT_EQ(::dup3(from_child[1], 3, O_CLOEXEC), 3);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The arrays now name the moved ends, so the spawn and the closes after it use the right
    // numbers.
    to_child[0] = 4;
    from_child[1] = 3;
  }
  const int leaky = ::open("/dev/null", O_RDONLY);  // no close-on-exec, on purpose
  ASSERT_GE(leaky, 3);
  // The order of extra_fds decides the numbers: the first becomes the child's 3, the second its 4.
  // The script ends in "exit 0" because its last descriptor check is expected to fail.
  auto child =
      spawn_process({.program = "/bin/sh",
                     .args = {"-c", "read line <&3; echo \"got $line\" >&4; for fd in 5 6 " + std::to_string(leaky) +
                                        "; do [ -e /proc/$$/fd/$fd ] && echo \"open $fd\" >&4; done; exit 0"},
                     .stdin_from = Stdio::null_device,
                     .stdout_to = Stdio::null_device,
                     .stderr_to = Stdio::null_device,
                     .extra_fds = {to_child[0], from_child[1]}});
  ::close(leaky);
  ::close(to_child[0]);
  ::close(from_child[1]);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(write_all(to_child[1], "hello\n"));
  ::close(to_child[1]);
  std::string heard;
  char buf[256];
  // read reports the end only when no writing end is left open. Our own copy was closed above, so
  // that happens when the child exits; with the copy still open this loop would hang.
  for (ssize_t n; (n = ::read(from_child[0], buf, sizeof buf)) > 0;) heard.append(buf, static_cast<size_t>(n));
  ::close(from_child[0]);
  // A descriptor that leaked through would add an "open" line here.
  EXPECT_EQ(heard, "got hello\n");
  // 99 stands for a failed wait, so it cannot pass for exit code 0.
  EXPECT_EQ(child->wait().value_or(99), 0u);
}

TEST(WriteAllWithin, AFullPipeFailsAtItsTime) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const auto start = std::chrono::steady_clock::now();
  // 4194304 bytes with nobody reading: the pipe fills, and the rest can only wait until the 200 ms
  // are over.
  auto r = write_all_within(fds[1], std::string(1 << 22, 'x'), 200);  // more than a pipe holds
  EXPECT_FALSE(r.has_value());
  if (!r) {
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::timed_out).message());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::close(fds[0]);
  // A reader gone is the system's broken-pipe text, not the end of the test program.
  EXPECT_EQ(write_all_within(fds[1], "x", 200), std::unexpected(std::string(std::strerror(EPIPE))));
  ::close(fds[1]);
}

TEST(RunWithDeadline, NullDeviceInputReadsEmpty) {
  auto result = run_with_deadline({.program = "cat", .stdin_from = StdinFrom::null_device, .deadline_s = 10});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout, "");
}

TEST(KillProcessTree, GoneAndReservedIdsAreIgnored) {
  auto child = spawn_process({.program = "true",
                              .stdin_from = Stdio::null_device,
                              .stdout_to = Stdio::null_device,
                              .stderr_to = Stdio::null_device});
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->wait());
  // The child has been waited for, so its id names nothing any more and the call must simply
  // return.
  kill_process_tree(pid);
  // 0, 1 and -1 would reach our own group, init or everything: never.
  for (pid_t reserved : {0, 1, -1}) kill_process_tree(reserved);
  // There is nothing to compare: a signal to our own group would have ended the test program
  // before this line.
  SUCCEED();
}

// The inner scope drops the child while it sleeps. The check after it asks once, without polling,
// so the destructor must have seen the child end before it returned.
TEST(ChildProcess, LettingGoOfARunningChildEndsIt) {
  pid_t pid = 0;
  {
    auto child = spawn_process({.program = "sleep", .args = {"30"}, .stdin_from = Stdio::null_device});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  EXPECT_TRUE(process_ended(pid));
}

TEST(ToolSettings, GitGetsTheMonitorOffAndEveryProgramTheRest) {
  // A "-" would mark a variable that is to be removed. The lists are compared in order, git's own
  // settings first.
  auto names = [](std::string_view program) {
    std::vector<std::string> out;
    for (const auto& v : tool_env(program)) out.push_back(v.name + "=" + v.value.value_or("-"));
    return out;
  };
  const std::vector<std::string> common = {
      "GIT_TERMINAL_PROMPT=0", "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new", "LC_ALL=C"};
  EXPECT_EQ(names("gh"), common);
  EXPECT_EQ(names("/usr/bin/git"), common);  // only the bare program text "git" counts
  std::vector<std::string> git = {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=false"};
  git.insert(git.end(), common.begin(), common.end());
  EXPECT_EQ(names("git"), git);

  // Real git honours it for that one call.
  TempDir dir;
  RunOptions options{.program = "git",
                     .args = {"config", "--get", "core.fsmonitor"},
                     .cwd = dir.path,
                     .stdin_from = StdinFrom::null_device};
  // Called once the program is filled in, since the settings depend on its name. The folder is
  // empty, so the value git prints comes from the GIT_CONFIG_* variables.
  add_tool_settings(options);
  auto result = run_with_deadline(options);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->stdout, "false\n");
}

TEST(HomeDir, HomeWhenItIsUsableText) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  // Unset, empty and not valid UTF-8 all come out as empty text, so a caller has one case to
  // check.
  for (const auto& c : std::vector<Case>{
           {"/home/ann", "/home/ann"},
           {"", ""},
           {std::string("/home/\xff"), ""},
           {std::nullopt, ""},
       }) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(home_dir(), c.expected) << c.home.value_or("(unset)");
  }
}

// A detached program is not the desk's child: it gets its own session, and the system reaps it.
TEST(StartDetached, ProgramRunsOnItsOwnAndAMissingOneIsSaid) {
  TempDir dir;
  auto fifo = dir.path / "answer";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This is no child of ours to wait for, so the program reports its parent and session through
  // the fifo.
  ASSERT_TRUE(
      start_detached({.program = "sh", .args = {"-c", "echo \"$PPID $(ps -o sid= -p $$)\" > \"$0\"", fifo.string()}}));
  std::ifstream in(fifo);  // blocks until the program opens it
  pid_t parent = 0, session = 0;
  in >> parent >> session;
  EXPECT_NE(parent, ::getpid());
  // If ps printed nothing, session would be 0 and the next check would pass without proving
  // anything.
  EXPECT_GT(session, 0);
  EXPECT_NE(session, ::getsid(0));

  auto missing = start_detached({.program = "no-such-program-anywhere"});
  ASSERT_FALSE(missing);
  // Detached or not, a program that cannot be started is reported to the caller, with the system's
  // own text.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Output pipes that a descendant keeps after the program ended are read to their end elsewhere, so
// the descendant can go on writing.
TEST(RunWithDeadline, ADescendantKeepsWritingAfterTheRunReturned) {
  TempDir dir;
  auto fifo = dir.path / "survived";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The sleep lets the run return first. Then 200000 characters go to each stream, more than a
  // Linux pipe holds by default, so "survived" is reached only if something still reads both
  // pipes.
  auto result = run_sh("(sleep 3; printf '%0200000d' 0; printf '%0200000d' 0 >&2; echo survived > '" + fifo.string() +
                       "') & echo started");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->stdout, "started\n");
  // Opening a fifo to read blocks until a writer comes, so it is done on another thread and the
  // wait can be bounded.
  auto reader = std::async(std::launch::async, [&] {
    std::ifstream in(fifo);
    std::string word;
    in >> word;
    return word;
  });
  // The bound only ends a failing test (whose writer died of a closed pipe).
  if (reader.wait_for(30s) != std::future_status::ready) {
    // Writing to the fifo frees the reader. Without it the future's destructor would wait for that
    // thread for ever.
    std::ofstream(fifo) << "timeout\n";
    FAIL() << "the descendant did not get to the end";
  }
  EXPECT_EQ(reader.get(), "survived");
}

TEST(ToolPath, OwnPathThenToolFoldersWithoutDuplicates) {
  struct Case {
    std::string path;
    std::vector<std::string> extra;
    std::string expected;
  };
  // In the first row the empty part, the second /usr/bin and the extra /usr/bin go, and first
  // places are kept. Folders are compared as text, so "/a/" and "/a" both stay. ":::" holds only
  // empty parts and adds nothing.
  for (const auto& c : std::vector<Case>{
           // Case-sensitive: "/opt/Tools" and "/opt/tools" are two folders here.
           {"/opt/Tools:/usr/bin::/opt/tools:/usr/bin",
            {"/home/a/.local/bin", "/usr/bin"},
            "/opt/Tools:/usr/bin:/opt/tools:/home/a/.local/bin"},
           {"/a/:/a", {}, "/a/:/a"},
           {"", {"/x", "/y"}, "/x:/y"},
           {":::", {"/x"}, "/x"},
       }) {
    EXPECT_EQ(build_tool_path(c.path, c.extra), c.expected) << c.path;
  }
}

TEST(ToolPath, UsualFoldersFollowTheHomeFolder) {
  {
    // The slash at the end must not be doubled in the folders built from it.
    ScopedEnv home("HOME", "/home/ann/");
    auto dirs = user_tool_dirs();
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.front(), "/home/ann/.local/bin");
    for (const char* want : {"/home/ann/.npm-global/bin", "/home/ann/.cargo/bin", "/home/ann/.bun/bin",
                             "/home/ann/go/bin", "/usr/local/bin"})
      EXPECT_NE(std::find(dirs.begin(), dirs.end(), want), dirs.end()) << want;

    ScopedEnv path("PATH", "/opt/bin:/usr/local/bin");
    auto text = refresh_path();
    EXPECT_TRUE(text.starts_with("/opt/bin:/usr/local/bin:/home/ann/.local/bin:")) << text;
    // /usr/local/bin is in PATH and among the tool folders too; first and last place being equal
    // means it appears once, where PATH had it.
    EXPECT_EQ(text.find("/usr/local/bin"), text.rfind("/usr/local/bin")) << text;
  }
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv path("PATH", std::nullopt);
  // An empty home put before "/.cargo/bin" would name a folder at the root of the file system, so
  // without a home such entries are left out.
  for (const auto& dir : user_tool_dirs()) EXPECT_FALSE(dir.starts_with("/.")) << dir;
  // An unset PATH counts as an empty one.
  EXPECT_EQ(refresh_path(), build_tool_path("", user_tool_dirs()));
}
