#pragma once
// Running outside programs, ending process trees, the home folder and the tool search PATH.
// Every outside program the desk starts goes through spawn_process or run_with_deadline: the child
// gets exactly its three standard streams and the descriptors its caller hands it (nothing else the
// desk holds open leaks into it), default signal handling and, unless asked otherwise, a process group
// of its own so that its whole tree can be ended.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "frame/children.hpp"

namespace molvane {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// One change to the child's environment: set `name` to `value`, or remove it when there is no value.
// A variable of the same name that the desk has is replaced.
struct EnvVar {
  std::string name;
  std::optional<std::string> value;
};

enum class Stdio { inherit, null_device, pipe };
enum class ProcessGroup { new_group, callers };

struct SpawnOptions {
  // A name without "/" is looked up in the PATH of the child's environment (after `env`).
  std::string program{};
  std::vector<std::string> args{};  // without the program itself
  std::filesystem::path cwd{};      // empty: the desk's own working folder
  std::vector<EnvVar> env{};        // applied in order onto the desk's environment
  Stdio stdin_from = Stdio::inherit;
  Stdio stdout_to = Stdio::inherit;
  Stdio stderr_to = Stdio::inherit;
  ProcessGroup group = ProcessGroup::new_group;
  int stdin_fd = -1;  // when set, the child's standard input instead of stdin_from; stays the caller's
  // Descriptors the child gets as 3, 4, … in this order (a browser's DevTools pipe); they stay the
  // caller's, and the child gets nothing above them.
  std::vector<int> extra_fds{};
};

// A started child. Exactly one object owns it; when the owner lets go of a child that is still
// running (or not yet reaped), its tree is ended and it is reaped.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The desk's ends of the pipes asked for (empty otherwise); take them with std::move.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  // The exit code once the child has ended, none while it runs; an error when it can't be asked.
  Result<std::optional<uint32_t>> try_wait();
  // Waits without a limit.
  Result<uint32_t> wait();
  // Ends the child and its descendants (see kill_process_tree) and reaps it.
  void kill_and_reap();
  // The child's record for the next start after a crash; dropped (its file removed) once reaped.
  void keep_record(ChildRecord record) { record_ = std::move(record); }

 private:
  void end_if_running();
  void note_reaped();
  pid_t pid_ = -1;
  bool reaped_ = false;
  ChildRecord record_;
};

// Writes everything, waiting while a non-blocking descriptor is full. A pipe whose reader went away
// gives an error (EPIPE) instead of SIGPIPE ending the desk.
Result<void> write_all(int fd, std::string_view data);
// The same within `wait_ms` in all: a non-blocking descriptor still full past it fails with the
// system's time-out text (part of the data may have gone).
Result<void> write_all_within(int fd, std::string_view data, int64_t wait_ms);

// Starts the program; the error is the system's text (e.g. "No such file or directory").
Result<ChildProcess> spawn_process(const SpawnOptions& options);
// spawn_process, the child recorded under `data_dir` until it is reaped (see ChildRecord).
Result<ChildProcess> spawn_recorded(const SpawnOptions& options, const std::filesystem::path& data_dir);

// Lifts the soft limit of open descriptors to the hard one: each running agent holds a few pipes,
// and the usual soft limit of 1,024 runs out with a few hundred members at once. Failures ignored.
void raise_open_file_limit();

// Whether an error text names a shortage that passes (too many open files of the process or the
// system, no process or memory for now) rather than a wrong setting or a missing program.
bool is_passing_shortage(std::string_view error);

// A program started for the owner (a file manager, a browser) or a reader of left-over output: the
// desk neither waits for it nor ends it. `setsid --fork` starts it in a session of its own and ends
// at once, so the system, not the desk, reaps it; its standard streams are the null device unless
// `stdin_fd` gives its input (the caller keeps that descriptor). The error is the system's text for
// a program that cannot be found.
struct DetachedOptions {
  std::string program{};  // looked up in the desk's PATH when it has no "/"
  std::vector<std::string> args{};
  int stdin_fd = -1;
};
Result<void> start_detached(const DetachedOptions& options);

// The environment block a child gets: the desk's own with `changes` applied in order ("NAME=value").
std::vector<std::string> environment_with(const std::vector<EnvVar>& changes);

// A variable the desk set in its own environment for its window's web process alone: no child
// started here inherits it (its `changes` may still set it).
void keep_from_children(std::string name);
// The names keep_from_children was given, for children started another way (GLib's launchers).
std::vector<std::string> names_kept_from_children();
// Replaces this process with `path` (argv as execv takes it) in the environment a child gets: a
// variable kept from children would read to the new program as the owner's own. Returns only when
// it failed, with errno set.
void replace_process(const std::string& path, char** argv);
// The file a program name stands for in that environment's PATH (a name with "/" is kept); the
// error is the system's text.
Result<std::string> find_program(const std::string& program, const std::vector<std::string>& env);

// Exit code as shells report it: the status of a normal exit, 128 + the signal for a signal's end.
uint32_t exit_code_of(int wait_status);

// What a program that ended by itself within its limit gave back.
struct ProcessOutput {
  uint32_t exit_code = 0;
  // glibc's stdout and stderr macros expand to themselves, so these names are safe here.
  std::string stdout;  // raw bytes, undecoded
  std::string stderr;
  // What came past RunOptions::max_output_bytes was dropped: the streams hold only their first part.
  bool cut = false;
};

// What a run keeps of its child's output unless its caller asks for more: enough for any answer a
// tool gives, small enough that a runaway child cannot fill the desk's memory.
inline constexpr uint64_t default_output_bytes = 4ull * 1024 * 1024;

// Past the cap: the rest is read and dropped while the program runs on, or the program is ended.
enum class PastCap { drop, end };

enum class StdinFrom { inherit, null_device };

// Every member has a default, so callers name only what they set:
//   run_with_deadline({.program = "git", .args = {"status"}, .cwd = folder, .deadline_s = 10})
struct RunOptions {
  std::string program{};
  std::vector<std::string> args{};
  std::filesystem::path cwd{};
  std::vector<EnvVar> env{};
  // Standard input: when `input` is set the child reads it from a pipe that is closed after it;
  // otherwise `stdin_from` decides (callers that must keep a child off the desk's own input say
  // null_device).
  std::optional<std::string> input{};
  StdinFrom stdin_from = StdinFrom::inherit;
  uint64_t deadline_s = 30;  // whole seconds; 0 ends a program that has not ended at the first check
  // Both streams together, in the order the bytes came; a caller that needs more says so.
  uint64_t max_output_bytes = default_output_bytes;
  PastCap past_cap = PastCap::drop;
  // A stop asked for ends the program as its deadline would (the caller's own end is near).
  std::stop_token stop{};
};

enum class RunFailure { not_started, wait_failed, timed_out, too_much_output };
struct RunError {
  RunFailure kind;
  std::string message;      // the system's text, or why the run was ended
  ProcessOutput partial{};  // timed_out: what the program had written by then
};
using RunResult = std::expected<ProcessOutput, RunError>;

// Runs the program to its end with both output streams captured, up to the output cap (see PastCap).
// Past the deadline, at a stop, or past the cap with PastCap::end, the whole tree is ended and the
// result is an error (what it wrote so far rides along in `partial`). When the
// program ended but a descendant still holds an output pipe open, the result comes at most about 2 seconds later with
// what was read by then; the rest is drained and dropped in the background. Blocks the calling thread; thread-safe.
RunResult run_with_deadline(const RunOptions& options);
// run_with_deadline, the child recorded under `data_dir` while it runs.
RunResult run_recorded(const RunOptions& options, const std::filesystem::path& data_dir);

// Ends a process with all its descendants: they are stopped first so none can fork away, found by
// their parent links in /proc, then killed, together with the process group the process leads.
// Ids below 2 are ignored; every failure (a process already gone) is ignored.
void kill_process_tree(pid_t pid);

// The fixed settings every tool run carries: no terminal prompts, SSH in batch mode (new host keys
// accepted), the C locale; for the program text exactly "git" also git's file-system monitor off
// for that one call. PATH is the caller's to set (the tool search PATH of the state).
std::vector<EnvVar> tool_env(std::string_view program);
// Git's command-line settings carried in the environment (GIT_CONFIG_COUNT and its pairs): the
// file-system monitor off, then `settings` in order. Appended after tool_env they replace its block;
// a name may hold any character a config file allows ("filter.a=b.clean").
std::vector<EnvVar> git_config_env(const std::vector<std::pair<std::string, std::string>>& settings);
// Appends tool_env(options.program) to the run's environment changes.
void add_tool_settings(RunOptions& options);

// HOME when set, valid UTF-8 and not empty; else empty text.
std::string home_dir();

// The usual folders of user-installed command-line tools, in search order; folders under the home
// folder are left out when the home folder is unknown.
std::vector<std::string> user_tool_dirs();

// The search PATH given to started programs: the desk's own PATH (empty pieces dropped), then the
// usual tool folders. Duplicates are dropped keeping the first; Linux paths are case-sensitive, so
// entries compare byte for byte and "/a" and "/a/" stay two entries. The desk's own PATH is not
// changed.
std::string refresh_path();
// The same from given parts, for callers and tests that have them at hand.
std::string build_tool_path(std::string_view process_path, const std::vector<std::string>& extra_dirs);

}  // namespace molvane
