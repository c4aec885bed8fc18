/*
 * Starts outside programs with posix_spawn, feeds and reads them through pipes, and ends them
 * together with their descendants. A start builds the child's environment, looks the program up in
 * that environment's PATH, wires the descriptors and hands back a ChildProcess that owns the pid
 * and the desk's pipe ends. run_recorded drives such a child in a single loop until it exits, is
 * stopped, or passes its deadline or output cap. The list of names kept from children is shared by
 * all threads behind a guard and is read whenever an environment is built, so a name must be added
 * before the start it should affect. A pid is signalled only while its child is unreaped, because
 * the kernel may reuse the number afterwards.
 */
#include "frame/process.hpp"
#include "frame/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/text.hpp"

extern char** environ;

namespace molvane {

namespace {

constexpr size_t read_chunk = 8192;
// Poll timeouts and the time the pipes are read after the program ended, in milliseconds.
constexpr int64_t poll_running_ms = 30;
constexpr int64_t poll_grace_ms = 10;
// Bounds the wait for end of file once the program has exited: a descendant that inherited a pipe
// may hold it open for as long as it runs.
constexpr int64_t grace_after_exit_ms = 2000;

std::string errno_text(int err) { return std::strerror(err); }

// Environment block of the child: the desk's own with the changes applied in order.
Guarded<std::vector<std::string>>& kept_from_children() {
  // Built on the first call, so the list exists however early a caller adds a name.
  static Guarded<std::vector<std::string>> names;
  return names;
}

// Kept names are removed before the changes are applied, so a caller can still hand one over on
// purpose: with FOO kept and a change FOO to "1", the child gets FOO=1.
std::vector<std::string> child_environment(const std::vector<EnvVar>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& name : kept_from_children().copy()) {
    // The "=" belongs to the match: without it, removing PATH would also remove PATHEXT.
    const std::string prefix = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); }),
              env.end());
  }
  for (const auto& change : changes) {
    const std::string prefix = change.name + "=";
    auto same = [&](const std::string& entry) { return entry.starts_with(prefix); };
    auto at = std::find_if(env.begin(), env.end(), same);
    if (change.value) {
      std::string entry = prefix + *change.value;
      if (at != env.end()) {
        *at = std::move(entry);
        // Steps past the entry just written, so the removal below drops later duplicates and not
        // the new value.
        ++at;
      } else {
        env.push_back(std::move(entry));
        // push_back may have moved the storage and left the old iterator invalid. The name was not
        // found before, so there is nothing after the new entry to remove.
        at = env.end();
      }
      // A block may list a name twice; only one may stay.
      env.erase(std::remove_if(at, env.end(), same), env.end());
    } else {
      // A change without a value unsets the variable, which differs from setting it to an empty
      // text.
      env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
    }
  }
  return env;
}

// The value of the first entry with this name. A missing name and an empty value both read as
// empty, which is why resolve_program looks for the "PATH=" entry itself.
std::string env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

bool is_executable_file(const std::string& path) {
  // Folders usually carry the execute bit too, so the regular-file test is what keeps a folder
  // named like the program from being picked.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Finds a bare program name in the child's PATH (the desk's own PATH may differ). Empty pieces
// are skipped rather than meaning the working folder, so nothing is picked up from a project.
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return fail(errno_text(ENOENT));
  // A name with a slash is taken unchecked; if it cannot be run, the spawn reports it. A relative
  // one is resolved in the child after its change of folder, so it counts from the child's working
  // folder.
  if (program.find('/') != std::string::npos) return program;
  bool has_path = false;
  for (const auto& entry : env) has_path = has_path || entry.starts_with("PATH=");
  // The fallback is only for an environment without any PATH entry. A PATH that is set but empty
  // finds nothing.
  std::string path = has_path ? env_lookup(env, "PATH") : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : split(path, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + (dir.ends_with('/') ? "" : "/") + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return fail(errno_text(ENOENT));
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  // Close-on-exec is set in the same call that makes the pipe, so a program another thread starts
  // at that moment cannot inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A process's state letter and parent, read from /proc/<pid>/stat; none once it is gone.
std::optional<std::pair<char, pid_t>> state_and_parent(std::string_view pid) {
  std::string stat_path = "/proc/" + std::string(pid) + "/stat";
  int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Only the first few fields are needed, so a line cut off at this size still parses.
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so go from the last ')'.
  char* close_paren = std::strrchr(buf, ')');
  if (!close_paren) return std::nullopt;
  char state = 0;
  int ppid = 0;
  // For "42 (a) b) S 7 ..." the last ")" is the one before the state, which gives 'S' and 7.
  if (std::sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return std::pair{state, static_cast<pid_t>(ppid)};
}

// Parent links of every process, read from /proc/<pid>/stat.
std::map<pid_t, std::vector<pid_t>> children_by_parent() {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* dir = ::opendir("/proc");
  if (!dir) return children;
  while (dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    // Skips what is not a process: "self" converts to 0, and a name with anything after its digits
    // leaves `end` short of the terminator.
    if (pid <= 0 || *end != '\0') continue;
    if (auto found = state_and_parent(ent->d_name)) children[found->second].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return children;
}

// Lists `root` first, whether or not it still exists, then its descendants level by level. It is a
// snapshot: a process forked while /proc is being read can be missed.
std::vector<pid_t> tree_of(pid_t root) {
  auto children = children_by_parent();
  std::vector<pid_t> tree{root};
  // Goes by index because the loop appends to the vector it walks, which would invalidate
  // iterators. The duplicate check below makes the walk end even if pids reused during the scan
  // make the parent links circular.
  for (size_t i = 0; i < tree.size(); ++i) {
    auto it = children.find(tree[i]);
    if (it == children.end()) continue;
    for (pid_t c : it->second)
      if (std::find(tree.begin(), tree.end(), c) == tree.end()) tree.push_back(c);
  }
  return tree;
}

// Reads and drops whatever still arrives on pipes a descendant keeps open, until they close.
void set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Output pipes still held open by descendants of an ended program are read to their end by a
// detached reader each, so those descendants are neither blocked nor ended by a closed pipe.
void drain_in_background(std::vector<UniqueFd> fds) {
  for (auto& fd : fds) {
    // run_recorded made these pipes nonblocking, and that flag is shared by every copy of the
    // descriptor; cat would fail on an empty pipe instead of waiting. The desk's own copies close
    // when `fds` goes.
    set_blocking(fd.get());
    (void)start_detached({.program = "cat", .stdin_fd = fd.get()});
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Closes what it held before taking `fd` over, so it must not be given the descriptor it already
// holds: the number would be kept after the descriptor was closed.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Writes everything; a deadline (monotonic milliseconds) bounds the waits on a full descriptor.
Result<void> write_until(int fd, std::string_view data, std::optional<int64_t> deadline) {
  // A reader that went away must give EPIPE here, not end the desk with SIGPIPE: block the signal
  // for this thread and take back one that this write raised.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE already waiting before the write is not ours and must stay pending, so it is noted
  // here and left alone below.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  Result<void> result;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a nonblocking descriptor gets here, and only here is the deadline looked at. On a
      // blocking descriptor the wait happens inside write, where the deadline has no effect.
      if (errno == EAGAIN) {
        int wait = -1;
        if (deadline) {
          const int64_t left = *deadline - monotonic_ms();
          if (left <= 0) {
            result = fail(errno_text(ETIMEDOUT));
            break;
          }
          // Capped so that it fits poll's int; a longer wait goes round the loop again and the
          // time left is computed anew.
          wait = static_cast<int>(std::min<int64_t>(left, 1'000'000));
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, wait);
        continue;
      }
      result = fail(errno_text(errno));
      break;
    }
    // A write may take only part of the data, so the rest stays for the next round. After a
    // failure, the part already written has gone out.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (!was_pending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      // Takes the signal back while it is still blocked; restoring the mask first would deliver it
      // and end the desk. The zero timeout means this never waits.
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

}  // namespace

Result<void> write_all(int fd, std::string_view data) { return write_until(fd, data, std::nullopt); }

Result<void> write_all_within(int fd, std::string_view data, int64_t wait_ms) {
  // A negative wait counts as 0: what the descriptor takes at once is written, and the first full
  // one ends in a timeout error.
  return write_until(fd, data, monotonic_ms() + std::max<int64_t>(wait_ms, 0));
}

std::vector<std::string> environment_with(const std::vector<EnvVar>& changes) { return child_environment(changes); }

std::vector<std::string> names_kept_from_children() { return kept_from_children().copy(); }

// Returns only when execve failed. `argv` must end with a null pointer, and `path` is not looked
// up in PATH.
void replace_process(const std::string& path, char** argv) {
  std::vector<std::string> env = child_environment({});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(path.c_str(), argv, envp.data());
}

// Takes a bare name without "=" and ignores one already listed. Children already running keep what
// they were given.
void keep_from_children(std::string name) {
  auto names = kept_from_children().lock();
  if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(std::move(name));
}

Result<std::string> find_program(const std::string& program, const std::vector<std::string>& env) {
  return resolve_program(program, env);
}

// Death by a signal reads as 128 plus its number, as in a shell: SIGKILL, which is 9, gives 137.
uint32_t exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return static_cast<uint32_t>(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return 128u + static_cast<uint32_t>(WTERMSIG(wait_status));
  return 1;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : stdin_pipe(std::move(in)), stdout_pipe(std::move(out)), stderr_pipe(std::move(err)), pid_(pid) {}

// The source's pid becomes -1, so its destructor ends nothing and the process has a single owner.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      record_(std::move(other.record_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be ended before its pid is overwritten, or nobody could reap it
    // any more.
    end_if_running();
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    record_ = std::move(other.record_);
  }
  return *this;
}

// Dropping a running child kills it with its descendants and waits until it is reaped. Early
// returns therefore leave no process behind, but the destructor can block for a moment.
ChildProcess::~ChildProcess() { end_if_running(); }

// Called once the pid is no longer ours: the flag stops later signals to a number that may be
// reused, and the empty record lets go of the one kept for a crash.
void ChildProcess::note_reaped() {
  reaped_ = true;
  record_ = ChildRecord();
}

void ChildProcess::end_if_running() {
  if (pid_ > 0 && !reaped_) kill_and_reap();
}

// An error, an empty optional while the child still runs, or its exit code. The code is given
// once: a call after the child was reaped fails with ECHILD.
Result<std::optional<uint32_t>> ChildProcess::try_wait() {
  if (reaped_) return fail(errno_text(ECHILD));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      note_reaped();
      return std::optional<uint32_t>(exit_code_of(status));
    }
    if (r == 0) return std::optional<uint32_t>();
    if (errno == EINTR) continue;
    return fail(errno_text(errno));
  }
}

Result<uint32_t> ChildProcess::wait() {
  if (reaped_) return fail(errno_text(ECHILD));
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      note_reaped();
      return exit_code_of(status);
    }
    if (errno == EINTR) continue;
    return fail(errno_text(errno));
  }
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  // The tree is ended while the child is still unreaped, since its pid cannot be reused until then
  // and its descendants can still be found through it.
  kill_process_tree(pid_);
  ::kill(pid_, SIGKILL);
  (void)wait();
  // Needed when the wait itself failed: the child then counts as reaped, so the destructor does
  // not try to end it again.
  note_reaped();
}

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
  // Built before the lookup because the program is searched in the PATH the child will have,
  // changes included.
  std::vector<std::string> env = child_environment(options.env);
  std::string path = TRY(resolve_program(options.program, env));

  // Opened at most once and shared by the streams that want it; it has to stay open until the
  // spawn has copied it.
  UniqueFd null_fd;
  auto null_device = [&]() -> Result<int> {
    if (!null_fd) {
      null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null_fd) return fail(errno_text(errno));
    }
    return null_fd.get();
  };

  // For each stream: the end the child gets (dup'ed onto 0, 1, 2) and the end the desk keeps.
  UniqueFd mine[3];
  // These ends close in the desk when the function returns. If the desk kept a write end of an
  // output pipe, its own reads would never see end of file.
  UniqueFd theirs[3];
  // -1 stays for a stream the child inherits: no copy is set up and it uses the desk's own.
  int child_fd[3] = {-1, -1, -1};
  const Stdio choice[3] = {options.stdin_from, options.stdout_to, options.stderr_to};
  for (int i = 0; i < 3; ++i) {
    // A descriptor handed in wins over `stdin_from`. It remains the caller's to close, and no
    // input pipe is made.
    if (i == 0 && options.stdin_fd >= 0) {
      child_fd[i] = options.stdin_fd;
    } else if (choice[i] == Stdio::null_device) {
      child_fd[i] = TRY(null_device());
    } else if (choice[i] == Stdio::pipe) {
      auto [read_end, write_end] = TRY(make_pipe());
      if (i == 0) {
        theirs[i] = std::move(read_end);
        mine[i] = std::move(write_end);
      } else {
        theirs[i] = std::move(write_end);
        mine[i] = std::move(read_end);
      }
      child_fd[i] = theirs[i].get();
    }
  }

  // The extra descriptors are first copied above every number the child gets, so that moving one
  // onto 3, 4, … never overwrites another still to be moved (or a standard stream's source).
  const int first_free = 3 + static_cast<int>(options.extra_fds.size());
  // With two extra descriptors `first_free` is 5: the copies land at 5 or above, are moved onto 3
  // and 4 in the child, and everything from 5 up is closed there.
  std::vector<UniqueFd> extra;
  for (const int fd : options.extra_fds) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
    if (!copy) return fail(errno_text(errno));
    extra.push_back(std::move(copy));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child carries these actions out in the order they are added. The close must stay last,
  // because it also closes the descriptors the earlier copies are made from.
  for (int i = 0; i < 3; ++i)
    if (child_fd[i] >= 0) posix_spawn_file_actions_adddup2(&actions, child_fd[i], i);
  for (size_t i = 0; i < extra.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, extra[i].get(), 3 + static_cast<int>(i));
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Only the standard streams and the descriptors handed over reach the child, whatever else is
  // open in the desk.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_free);

  // The signal mask and ignored signals would otherwise pass to the child. run_recorded, for one,
  // still has SIGPIPE blocked when it starts background readers.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (options.group == ProcessGroup::new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered like the child's own pid, which lets kill_process_tree
    // signal the whole group at once.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  // The program sees the name as the caller gave it, while the resolved path only picks the file
  // to run.
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return fail(errno_text(rc));
  return ChildProcess(pid, std::move(mine[0]), std::move(mine[1]), std::move(mine[2]));
}

// Only the file name decides about git, so "/usr/bin/git" is left to finish as well. A failed
// start or an empty data folder leaves no record.
Result<ChildProcess> spawn_recorded(const SpawnOptions& options, const std::filesystem::path& data_dir) {
  auto child = spawn_process(options);
  // Recorded before anything else, so a desk that dies from here on leaves a trace of it. Git ends by
  // itself, and ended half-way it would leave the project locked.
  const Leftover leftover =
      std::filesystem::path(options.program).filename() == "git" ? Leftover::finish : Leftover::end;
  if (child && !data_dir.empty()) child->keep_record(ChildRecord(data_dir, child->pid(), leftover));
  return child;
}

// Raises the soft limit to the hard one, which needs no privilege. Programs started afterwards
// inherit the raised limit.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Errors travel as text here, so this searches for the system's wording of each shortage. It
// recognises only messages that contain that wording in the current locale.
bool is_passing_shortage(std::string_view error) {
  for (int err : {EMFILE, ENFILE, EAGAIN, ENOMEM})
    if (error.find(errno_text(err)) != std::string_view::npos) return true;
  return false;
}

Result<void> start_detached(const DetachedOptions& options) {
  std::string path = TRY(resolve_program(options.program, child_environment({})));
  // Checked beforehand because a path with a slash comes back unchecked, and setsid reports
  // success once it has forked, even if the program then cannot be run.
  if (!is_executable_file(path)) return fail(errno_text(ENOENT));
  SpawnOptions spawn{.program = "setsid",
                     .args = {"--fork", path},
                     .stdin_from = Stdio::null_device,
                     .stdout_to = Stdio::null_device,
                     .stderr_to = Stdio::null_device,
                     .stdin_fd = options.stdin_fd};
  spawn.args.insert(spawn.args.end(), options.args.begin(), options.args.end());
  auto starter = TRY(spawn_process(spawn));
  // setsid ends as soon as it has forked the program off.
  auto code = TRY(starter.wait());
  if (code != 0) return fail(fmt::format("setsid ended with {}", code));
  return ok();
}

RunResult run_with_deadline(const RunOptions& options) { return run_recorded(options, {}); }

// Each turn asks first whether the child has ended, then looks at the deadline and the stop
// request, then moves data. A program that ended just as its time ran out is therefore still
// reported with its exit code.
RunResult run_recorded(const RunOptions& options, const std::filesystem::path& data_dir) {
  SpawnOptions spawn{
      .program = options.program,
      .args = options.args,
      .cwd = options.cwd,
      .env = options.env,
      .stdin_from = options.input                                  ? Stdio::pipe
                    : options.stdin_from == StdinFrom::null_device ? Stdio::null_device
                                                                   : Stdio::inherit,
      .stdout_to = Stdio::pipe,
      .stderr_to = Stdio::pipe,
      .group = ProcessGroup::new_group,
  };
  auto started = spawn_recorded(spawn, data_dir);
  if (!started) return std::unexpected(RunError{RunFailure::not_started, started.error()});
  ChildProcess child = std::move(*started);

  UniqueFd in = std::move(child.stdin_pipe);
  UniqueFd out = std::move(child.stdout_pipe);
  UniqueFd err = std::move(child.stderr_pipe);
  for (UniqueFd* fd : {&in, &out, &err}) set_nonblocking(fd->get());
  std::string_view pending_input = options.input ? std::string_view(*options.input) : "";
  // With empty input the pipe is closed at once, so a program that reads to the end of its input
  // does not wait for ever.
  if (in && pending_input.empty()) in.reset();

  ProcessOutput output;
  char buf[read_chunk];
  // Waits up to `wait` for the pipes, writing input and reading both outputs as they come, so that
  // a program that fills one pipe while we wait on the other never stalls.
  auto pump = [&](int64_t wait_ms) {
    std::vector<pollfd> pfds;
    if (out) pfds.push_back({out.get(), POLLIN, 0});
    if (err) pfds.push_back({err.get(), POLLIN, 0});
    if (in) pfds.push_back({in.get(), POLLOUT, 0});
    // With all pipes closed this is a plain sleep of `wait_ms`, which keeps the main loop from
    // spinning while a program that closed its outputs goes on running.
    if (::poll(pfds.data(), pfds.size(), static_cast<int>(std::clamp<int64_t>(wait_ms, 0, 1'000'000))) <= 0) return;
    for (auto& p : pfds) {
      if (!p.revents) continue;
      if (p.fd == in.get()) {
        ssize_t n = ::write(in.get(), pending_input.data(), pending_input.size());
        if (n > 0) pending_input.remove_prefix(static_cast<size_t>(n));
        // Closing is how the program learns that its input has ended. Any other write failure,
        // such as a reader that went away, drops the rest of the input without failing the run.
        if (pending_input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
        continue;
      }
      UniqueFd& fd = p.fd == out.get() ? out : err;
      std::string& sink = p.fd == out.get() ? output.stdout : output.stderr;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        const size_t held = output.stdout.size() + output.stderr.size();
        // The cap counts both outputs together. With a cap of 10,000 and 8,192 bytes held, a
        // further read of 8,192 keeps 1,808 and marks the output as cut.
        const size_t room = held < options.max_output_bytes ? options.max_output_bytes - held : 0;
        size_t keep = static_cast<size_t>(n);
        // Dropped bytes are still read, so the program is never stalled on a full pipe.
        if (options.past_cap == PastCap::drop && keep > room) {
          keep = room;
          output.cut = true;
        }
        sink.append(buf, keep);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // End of file or a real error closes the pipe, and the next poll leaves it out.
        fd.reset();
      }
    }
  };

  // Writing input to a child that stopped reading must not raise SIGPIPE in the desk.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  struct RestoreMask {
    sigset_t* old;
    sigset_t* set;
    ~RestoreMask() {
      sigset_t pending;
      sigpending(&pending);
      // If the caller had SIGPIPE blocked already, a pending one may be the caller's and is left
      // to it.
      if (sigismember(&pending, SIGPIPE) && !sigismember(old, SIGPIPE)) {
        timespec zero{0, 0};
        sigtimedwait(set, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, old, nullptr);
    }
  } restore{&old_set, &pipe_set};

  // Told to, past the cap the program is ended rather than its output held.
  auto too_much = [&] {
    // Output of exactly the cap passes. Under this policy reads are kept whole, so the text may be
    // past the cap by part of a chunk when this is noticed.
    return options.past_cap == PastCap::end && output.stdout.size() + output.stderr.size() > options.max_output_bytes;
  };
  // Moves the collected output into the error, so it may only be used to return.
  auto too_much_error = [&] {
    return std::unexpected(RunError{RunFailure::too_much_output,
                                    fmt::format("wrote more than {} bytes", options.max_output_bytes),
                                    std::move(output)});
  };

  // Whole seconds up to a century, so the deadline fits in milliseconds.
  const int64_t limit_ms =
      static_cast<int64_t>(std::min<uint64_t>(options.deadline_s, 100ull * 365 * 24 * 3600)) * 1000;
  const int64_t deadline = monotonic_ms() + limit_ms;
  for (;;) {
    auto state = child.try_wait();
    if (!state) {
      child.kill_and_reap();
      return std::unexpected(RunError{RunFailure::wait_failed, state.error()});
    }
    if (*state) {
      in.reset();
      // What the program wrote just before exiting may still be in the pipes. The loop below ends
      // as soon as both are closed, so the full grace is spent only when something else holds one
      // open.
      const int64_t grace = monotonic_ms() + grace_after_exit_ms;
      for (int64_t now = monotonic_ms(); (out || err) && now < grace && !too_much(); now = monotonic_ms())
        pump(std::min(poll_grace_ms, grace - now));
      if (too_much()) {
        child.kill_and_reap();  // a descendant may still be writing
        return too_much_error();
      }
      output.exit_code = **state;
      std::vector<UniqueFd> left;
      if (out) left.push_back(std::move(out));
      if (err) left.push_back(std::move(err));
      drain_in_background(std::move(left));
      return output;
    }
    const int64_t now = monotonic_ms();
    // A stop request and a passed deadline both return `timed_out` with the output so far; only
    // the text tells them apart. A stop is noticed at the next turn, and a single pump waits at
    // most 30 ms.
    if (now >= deadline || options.stop.stop_requested()) {
      child.kill_and_reap();
      std::string why = now >= deadline ? fmt::format("ended after {} seconds", options.deadline_s) : "stopped";
      return std::unexpected(RunError{RunFailure::timed_out, std::move(why), std::move(output)});
    }
    pump(std::min(poll_running_ms, deadline - now));
    if (too_much()) {
      child.kill_and_reap();
      return too_much_error();
    }
  }
}

void kill_process_tree(pid_t pid) {
  // Negating these would reach far too much: kill(-1) signals every process the desk may signal,
  // and kill(0) the desk's own group.
  if (pid < 2) return;
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  // The group is signalled only when `pid` leads it and it is not the desk's, since the desk would
  // otherwise stop itself.
  const bool leads_group = ::getpgid(pid) == pid && pid != own_group;
  // Stop first, so that nothing in the tree can fork a child we would not see.
  if (leads_group) ::kill(-pid, SIGSTOP);
  std::set<pid_t> stopped;
  // A process may fork between the scan and its stop, so the scan repeats until it finds nothing
  // new. If a stopped child had just forked another, the second round catches that one and the
  // third ends the loop. The bound keeps this finite.
  for (int round = 0; round < 16; ++round) {
    bool found_new = false;
    for (pid_t p : tree_of(pid)) {
      if (p == self || !stopped.insert(p).second) continue;
      ::kill(p, SIGSTOP);
      found_new = true;
    }
    if (!found_new) break;
  }
  // SIGKILL works on stopped processes, so none is resumed first. The group signal also reaches
  // members whose parent has died and who no longer hang under `pid`. Nothing is reaped here.
  if (leads_group) ::kill(-pid, SIGKILL);
  for (pid_t p : stopped) ::kill(p, SIGKILL);
}

std::vector<pid_t> live_descendants(pid_t pid) {
  std::vector<pid_t> tree = tree_of(pid);
  std::erase(tree, pid);
  std::erase_if(tree, [](pid_t p) {
    // A zombie has ended and only waits to be reaped, so it does not count as live; nor does a
    // process that vanished since the scan.
    auto found = state_and_parent(std::to_string(p));
    return !found || found->first == 'Z';
  });
  return tree;
}

// Slot 0 is taken, so the caller's settings start at 1 and the count is one higher: a single
// user.name setting gives a count of 2 and sits in GIT_CONFIG_KEY_1. core.fsmonitor can name a
// program for git to run; settings from the environment outrank the repository's own.
std::vector<EnvVar> git_config_env(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<EnvVar> env = {{"GIT_CONFIG_COUNT", std::to_string(settings.size() + 1)},
                             {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
                             {"GIT_CONFIG_VALUE_0", "false"}};
  for (size_t i = 0; i < settings.size(); ++i) {
    env.push_back({fmt::format("GIT_CONFIG_KEY_{}", i + 1), settings[i].first});
    env.push_back({fmt::format("GIT_CONFIG_VALUE_{}", i + 1), settings[i].second});
  }
  return env;
}

std::vector<EnvVar> tool_env(std::string_view program) {
  std::vector<EnvVar> env;
  if (program == "git") env = git_config_env({});
  env.push_back({"GIT_TERMINAL_PROMPT", "0"});
  // Nobody is there to answer a question: BatchMode makes ssh fail instead of asking. With
  // accept-new an unknown host's key is taken and a changed one is refused.
  env.push_back({"GIT_SSH_COMMAND", "ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new"});
  env.push_back({"LC_ALL", "C"});
  return env;
}

void add_tool_settings(RunOptions& options) {
  // Appended last, so these win over entries of the same name. For git that includes
  // GIT_CONFIG_COUNT, which becomes 1, so settings from git_config_env have to be added after this
  // call to count.
  for (auto& var : tool_env(options.program)) options.env.push_back(std::move(var));
}

// Empty when HOME is unset, empty or not valid UTF-8; callers have to expect that.
std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home && is_valid_utf8(home)) return home;
  return {};
}

std::vector<std::string> user_tool_dirs() {
  std::vector<std::string> dirs;
  std::string home = home_dir();
  while (home.size() > 1 && home.ends_with('/')) home.pop_back();
  if (!home.empty()) {
    // The parts below begin with a slash, so a home of "/" must give "/.local/bin" and not
    // "//.local/bin".
    if (home == "/") home.clear();
    for (const char* sub : {"/.local/bin", "/.npm-global/bin", "/.cargo/bin", "/.bun/bin", "/go/bin", "/.deno/bin"})
      dirs.push_back(home + sub);
  }
  for (const char* fixed : {"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin"}) dirs.emplace_back(fixed);
  return dirs;
}

// The first mention of a folder fixes its place, so the process's own order goes before the extra
// folders. "/bin::/usr/bin" with "/bin" and "/snap/bin" as extras gives "/bin:/usr/bin:/snap/bin".
std::string build_tool_path(std::string_view process_path, const std::vector<std::string>& extra_dirs) {
  std::vector<std::string> entries;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string entry) {
    if (!entry.empty() && seen.insert(entry).second) entries.push_back(std::move(entry));
  };
  for (auto& piece : split(process_path, ':')) add(std::move(piece));
  for (const auto& dir : extra_dirs) add(dir);
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += ':';
    joined += e;
  }
  return joined;
}

// Only returns the text; the desk's own PATH is not changed. A PATH that is not valid UTF-8 is
// left out whole, and only the tool folders remain.
std::string refresh_path() {
  const char* path = std::getenv("PATH");
  std::string_view own = path && is_valid_utf8(path) ? std::string_view(path) : std::string_view();
  return build_tool_path(own, user_tool_dirs());
}

}  // namespace molvane
