/*
 * Runs shells on pseudo-terminals and carries their bytes to and from the page. open_terminal
 * forks the shell, puts a session in the shared table and starts a worker that runs terminal_loop;
 * that worker alone reads and writes the pty and reaps the shell. Callers reach it through the
 * session: term_write queues input and wakes it, close_terminal kills the shell so that its output
 * ends. The table, the output and the input each have a lock of their own, and where two are held
 * the table's is taken first. At the end of a run the scrollback is saved, and
 * reopen_kept_terminals feeds it to new shells as their seed.
 */
#include "files/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/facts.hpp"
#include "app/project.hpp"
#include "core/crypto.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/state.hpp"
#include "frame/i18n.hpp"

namespace molvane::files {

namespace {

using Output = Guarded<TerminalOutput>;

// Counted in raw bytes, before base64: 200,000 bytes become 266,668 characters in the file.
constexpr size_t kept_save_bytes = 200'000;
// How long a terminal stays open after its shell has ended while another process still holds the
// pty.
constexpr int64_t grace_after_exit_ms = 2000;

// Gives a shared copy, so the session stays alive for the caller after the table is unlocked, even
// when another thread removes the entry meanwhile.
std::shared_ptr<TerminalSession> find_session(app::AppState& state, std::string_view id) {
  auto table = state_of(state).terminals.lock();
  auto it = table->find(std::string(id));
  return it == table->end() ? nullptr : it->second;
}

fs::path kept_file(app::AppState& state) { return facts_of(state).data_dir / "terminals" / "kept.json"; }

bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// The shell and its environment: the desk's own, with what a terminal program expects.
struct ShellCommand {
  std::string program;  // as found, for exec
  std::string name;     // the title's word
  std::vector<std::string> env;
};

// Must run before the fork: it allocates and searches for the program, which the child may not do.
// An unset, empty or non-UTF-8 $SHELL falls back to /bin/sh.
ShellCommand shell_command() {
  const char* shell = std::getenv("SHELL");
  std::string program = shell && *shell && is_valid_utf8(shell) ? shell : "/bin/sh";
  const char* lang = std::getenv("LANG");
  std::vector<EnvVar> changes{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  if (!lang || !is_valid_utf8(lang)) changes.push_back({"LANG", "en_US.UTF-8"});
  changes.push_back({"CLAUDECODE", std::nullopt});
  changes.push_back({"CLAUDE_CODE_ENTRYPOINT", std::nullopt});
  // The name is taken from $SHELL before the search below replaces `program`: "/usr/bin/zsh" gives
  // "zsh".
  ShellCommand out{program, fs::path(program).stem().string(), environment_with(changes)};
  // execve does not search PATH, so the full path is settled here; when nothing is found the
  // program stays as given and exec reports the failure.
  if (auto found = find_program(program, out.env)) out.program = *found;
  return out;
}

using Input = Guarded<TerminalInput>;

// Writes what waits for the pty, as much as it takes now (the descriptor does not block). False
// once the pty refuses input for good.
bool send_pending(int fd, Input& input) {
  std::string chunk;
  {
    // At most 64 KiB is copied under the lock and written outside it, so term_write does not wait
    // for the system call.
    auto in = input.lock();
    chunk = in->bytes.substr(0, 65536);
  }
  if (chunk.empty()) return true;
  ssize_t n = ::write(fd, chunk.data(), chunk.size());
  // A full pty or an interrupted call is no refusal: the bytes stay queued for the next round.
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  // Only what the pty took is removed. With 100,000 bytes waiting and 4,096 taken, 95,904 remain.
  // Input queued since the copy went to the end, so the front is still the chunk that was written.
  input.lock()->bytes.erase(0, static_cast<size_t>(n));
  return true;
}

// The terminal's own thread: its output to the page and the kept buffer, its queued input to the pty.
void terminal_loop(app::AppState& state, const std::string& id, UniqueFd fd, pid_t shell,
                   std::shared_ptr<Output> output, std::shared_ptr<Input> input, std::shared_ptr<UniqueFd> wake,
                   std::stop_token stop) {
  char buf[8192];
  bool exited = false;
  int64_t give_up_at = -1;
  while (!stop.stop_requested()) {
    // POLLOUT is asked for only while input waits. A pty with room is ready for writing at once,
    // so asking without input would make this loop spin.
    const bool has_input = !input->lock()->bytes.empty();
    pollfd p[2] = {{fd.get(), static_cast<short>(POLLIN | (has_input ? POLLOUT : 0)), 0}, {wake->get(), POLLIN, 0}};
    // The timeout brings the loop round five times a second without any event, to notice a stop
    // request, an ended shell or the end of the grace time.
    int ready = ::poll(p, 2, 200);
    if (ready < 0 && errno != EINTR) break;
    // Reading sets the eventfd back to zero; left unread it would make each later poll return at
    // once. The new input itself is seen at the top of the next round.
    if (ready > 0 && (p[1].revents & POLLIN)) {
      uint64_t count = 0;
      (void)!::read(wake->get(), &count, sizeof count);
    }
    // The pty will take no more, so the queue is dropped; kept, it would ask for POLLOUT again in
    // each round.
    if (ready > 0 && (p[0].revents & POLLOUT) && !send_pending(fd.get(), *input)) input->lock()->bytes.clear();
    // A hang-up is read as well, because output written before it may still be waiting.
    if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // EIO once the shell side is closed
      uint64_t end = 0;
      {
        auto out = output->lock();
        out->data.append(buf, static_cast<size_t>(n));
        // Drops the oldest bytes but leaves `total` counting: 399,000 kept plus 8,192 new is
        // 407,192, so 7,192 go from the front.
        if (out->data.size() > kept_output_bytes) out->data.erase(0, out->data.size() - kept_output_bytes);
        out->total += static_cast<uint64_t>(n);
        end = out->total;
      }
      // Sent after the output lock is released. Base64 is needed because a read can end in the
      // middle of a UTF-8 character. The chunk covers the bytes from end - n up to `end`, on the
      // same count that terminal_buffer gives.
      app::emit(state, "term",
                Json{{"id", id}, {"data", base64_encode(std::string_view(buf, static_cast<size_t>(n)))}, {"end", end}});
      continue;
    }
    // A job left in the background may hold the terminal open after the shell ended.
    if (!exited) {
      int status = 0;
      // WNOHANG gives 0 while the shell runs. Once it gives the pid the shell is reaped, and
      // `exited` keeps the code below from waiting or killing again.
      if (::waitpid(shell, &status, WNOHANG) == shell) {
        exited = true;
        give_up_at = monotonic_ms() + grace_after_exit_ms;
      }
    }
    if (exited && monotonic_ms() >= give_up_at) break;
  }
  {
    // Set under the lock in which term_write checks it, so no input can be accepted after the
    // thread has stopped taking it.
    auto in = input->lock();
    in->closed = true;
    in->bytes.clear();
  }
  {
    auto table = state_of(state).terminals.lock();
    // Does nothing when close_terminal has already taken the entry out.
    table->erase(id);
  }
  if (!exited) {
    // The output ended but the shell may linger (it ignores the hang-up): end it, never wait forever.
    int status = 0;
    // If this waitpid reaps the shell, the loop below gets ECHILD and ends at once. On a stop
    // request the shell is killed without asking first.
    if (stop.stop_requested() || ::waitpid(shell, &status, WNOHANG) == 0) kill_process_tree(shell);
    while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Sent last, when the terminal is already gone from the table and from list_terminals.
  app::emit(state, "term_exit", Json{{"id", id}});
}

}  // namespace

// Forks the shell, learns through a pipe whether exec worked, then registers the session and
// starts its thread. Each failure after the fork kills or reaps the child before returning, so no
// shell or zombie is left behind.
Result<Json> open_terminal(app::AppState& state, std::string_view team, uint16_t cols, uint16_t rows,
                           const OpenTerminal& options) {
  std::string folder;
  // The folder is the first that exists of the wished one, the project's and the home folder, else
  // "/". A kept folder that has since been removed therefore does not stop the terminal from
  // opening.
  if (options.folder && is_folder(*options.folder)) folder = *options.folder;
  if (folder.empty()) folder = app::project_folder(state, team).value_or("");
  if (folder.empty() || !is_folder(folder)) folder = home_dir();
  if (folder.empty()) folder = "/";

  winsize size{};
  size.ws_col = std::max<uint16_t>(cols, 20);
  size.ws_row = std::max<uint16_t>(rows, 4);
  ShellCommand shell = shell_command();
  // These arrays point into the strings of `shell`, which must stay unchanged until exec. They are
  // built here because the child may not allocate.
  std::vector<char*> argv{shell.program.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : shell.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child tells why exec failed through this pipe; it closes unread on a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return fail(tr("เปิดเทอร์มินัลไม่ได้:", "Could not open a terminal:") + " " + errno_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return fail(tr("เปิดเทอร์มินัลไม่ได้:", "Could not open a terminal:") + " " + errno_text(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    // A blocked signal mask and ignored signals both survive exec, so they are reset here;
    // otherwise Ctrl+C, for one, might not reach programs in the shell.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    int err = 0;
    if (::chdir(folder.c_str()) != 0) err = errno;
    // Descriptors from 3 up are marked close-on-exec, not closed, so the report pipe can still
    // carry errno when execve fails.
    if (!err) {
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      ::execve(shell.program.c_str(), argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  // The parent must drop its own write end, or the read below would never see the end of the pipe
  // after a successful exec.
  report_write.reset();
  UniqueFd pty(master);
  ::fcntl(pty.get(), F_SETFD, FD_CLOEXEC);
  int child_err = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  // A full int is the errno of chdir or execve, and the child is exiting; zero bytes mean that the
  // shell is running.
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string reason = errno_text(child_err);
    return fail(not_thai() ? fmt::format("Could not start {}: {}", shell.name, reason)
                           : fmt::format("เริ่ม {} ไม่ได้: {}", shell.name, reason));
  }
  // A duplicate has its own lifetime but shares the status flags, so O_NONBLOCK reaches the
  // session's descriptor too; that one is used only to resize.
  UniqueFd reader(::fcntl(pty.get(), F_DUPFD_CLOEXEC, 0));
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The terminal's thread writes input as the program takes it, never blocking on a full pty.
  if (reader) ::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) | O_NONBLOCK);
  if (!reader || !*wake) {
    std::string reason = errno_text(errno);
    kill_process_tree(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(reason);
  }

  const std::string id = random_hex(5);
  std::string title;
  if (options.title) {
    title = *options.title;
  } else {
    auto table = state_of(state).terminals.lock();
    // With two of the project's terminals open the next is "zsh 3". Titles can repeat after one is
    // closed; the id tells terminals apart.
    size_t open = std::count_if(table->begin(), table->end(), [&](const auto& kv) { return kv.second->team == team; });
    title = shell.name + " " + std::to_string(open + 1);
  }
  // The count starts at the seed's length, so `end` takes in the old output from the beginning.
  auto output = std::make_shared<Output>(TerminalOutput{options.seed, options.seed.size()});
  auto session = std::make_shared<TerminalSession>();
  session->team = std::string(team);
  session->title = title;
  session->pty = std::move(pty);
  session->shell = pid;
  session->output = output;
  auto input = std::make_shared<Input>();
  session->input = input;
  session->wake = wake;
  // The entry must be there before the thread starts: a shell that ends at once would otherwise be
  // erased first and added afterwards, and stay listed for good.
  state_of(state).terminals.lock()->emplace(id, session);
  auto* s = &state;
  // Held through a shared pointer so the lambda can be copied; the thread moves the descriptor out
  // once, when it starts.
  auto fd = std::make_shared<UniqueFd>(std::move(reader));
  auto began = workers_of(state).start("terminal " + id, [s, id, fd, pid, output, input, wake](std::stop_token stop) {
    terminal_loop(*s, id, std::move(*fd), pid, output, input, wake, stop);
  });
  if (!began) {
    state_of(state).terminals.lock()->erase(id);
    kill_process_tree(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(began.error());
  }
  return Json{{"id", id}, {"title", title}};
}

Result<void> term_write(app::AppState& state, std::string_view id, std::string_view data) {
  auto session = find_session(state, id);
  if (!session) return fail(tr("เทอร์มินัลนี้ถูกปิดแล้ว", "This terminal has been closed"));
  {
    auto in = session->input->lock();
    // The thread may have ended after find_session, so the flag is checked under the same lock as
    // the append.
    if (in->closed) return fail(tr("เทอร์มินัลนี้ถูกปิดแล้ว", "This terminal has been closed"));
    // Input is taken whole or not at all. With 4,194,000 bytes waiting, 304 more still fit and 305
    // are refused.
    if (in->bytes.size() + data.size() > pending_input_bytes)
      return fail(tr("เทอร์มินัลนี้ยังไม่รับสิ่งที่ส่งไปก่อนหน้า (โปรแกรมในนั้นไม่ได้อ่าน) — รอสักครู่หรือปิดเทอร์มินัลนี้",
                     "This terminal has not taken what was sent before (its program is not reading) — wait a "
                     "moment or close this terminal"));
    in->bytes.append(data);
  }
  // Ends the thread's poll at once; without it the input could wait up to 200 ms.
  const uint64_t one = 1;
  (void)!::write(session->wake->get(), &one, sizeof one);
  return ok();
}

void term_resize(app::AppState& state, std::string_view id, uint16_t cols, uint16_t rows) {
  auto session = find_session(state, id);
  if (!session) return;
  winsize size{};
  size.ws_col = std::max<uint16_t>(cols, 10);
  size.ws_row = std::max<uint16_t>(rows, 2);
  (void)::ioctl(session->pty.get(), TIOCSWINSZ, &size);
}

void close_terminal(app::AppState& state, std::string_view id) {
  std::shared_ptr<TerminalSession> session;
  {
    auto table = state_of(state).terminals.lock();
    auto it = table->find(std::string(id));
    if (it == table->end()) return;
    // Moved out so the kill runs without the table lock, which the terminal's thread needs when it
    // ends.
    session = std::move(it->second);
    table->erase(it);
  }
  // The reader reaps the shell once its output ends.
  kill_process_tree(session->shell);
}

void close_project_terminals(app::AppState& state, std::string_view team) {
  std::vector<std::string> ids;
  {
    // The ids are collected first because close_terminal takes this lock itself and erases from
    // the table.
    auto table = state_of(state).terminals.lock();
    for (const auto& [id, s] : *table)
      if (s->team == team) ids.push_back(id);
  }
  for (const auto& id : ids) close_terminal(state, id);
}

void close_all_terminals(app::AppState& state) {
  std::vector<std::string> ids;
  {
    auto table = state_of(state).terminals.lock();
    for (const auto& [id, s] : *table) ids.push_back(id);
  }
  for (const auto& id : ids) close_terminal(state, id);
}

Json list_terminals(app::AppState& state, std::string_view team) {
  std::vector<std::pair<std::string, std::string>> found;  // title, id
  {
    auto table = state_of(state).terminals.lock();
    for (const auto& [id, s] : *table)
      if (s->team == team) found.emplace_back(s->title, id);
  }
  // Titles compare as text, so "zsh 10" comes before "zsh 2"; equal titles keep the table's order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [title, id] : found) out.push_back(Json{{"id", id}, {"title", title}});
  return out;
}

Json terminal_buffer(app::AppState& state, std::string_view id) {
  auto table = state_of(state).terminals.lock();
  auto it = table->find(std::string(id));
  if (it == table->end()) return Json{{"data", ""}, {"end", 0}};
  // Data and count are read under one lock, so `end` belongs exactly to the last byte given.
  auto out = it->second->output->lock();
  return Json{{"data", base64_encode(out->data)}, {"end", out->total}};
}

// For 250,000 bytes the cut falls at 50,000, and the rest of that broken line is dropped too. A
// tail without any line feed is kept whole.
std::string kept_tail(std::string_view data) {
  if (data.size() <= kept_save_bytes) return std::string(data);
  std::string_view last = data.substr(data.size() - kept_save_bytes);
  auto nl = last.find('\n');
  return std::string(nl == std::string_view::npos ? last : last.substr(nl + 1));
}

void save_kept_terminals(app::AppState& state) {
  Json list = Json::array();
  {
    auto table = state_of(state).terminals.lock();
    for (const auto& [id, s] : *table) {
      auto out = s->output->lock();
      // An empty `cwd` makes the reopened terminal start in the project's folder.
      list.push_back(
          Json{{"team", s->team}, {"title", s->title}, {"cwd", ""}, {"data", base64_encode(kept_tail(out->data))}});
    }
  }
  // Entries of projects not opened in this run live only in memory, since their file was removed
  // when it was read; they are written back here. Leaving nullopt makes the next reopen read the
  // file again. Their data is still base64 and goes out as it is.
  std::optional<std::vector<KeptTerminal>> waiting =
      std::exchange(*state_of(state).kept_terminals.lock(), std::nullopt);
  if (waiting)
    for (const auto& k : *waiting)
      list.push_back(Json{{"team", k.team}, {"title", k.title}, {"cwd", k.cwd}, {"data", k.data}});
  std::error_code ec;
  if (list.empty()) {
    fs::remove(kept_file(state), ec);
    return;
  }
  // Scrollback may hold what was typed or printed there: for the owner alone.
  log_failed_write("terminals/kept.json", write_json_file(kept_file(state), list, JsonStyle::compact, {.mode = 0600}));
}

// Leaves any full-screen program with ESC[?1047l: ESC[?1049l would also put the cursor back where none
// was saved on the normal screen (the top), and the line would be written over the kept output.
constexpr std::string_view reopen_lead = "\x1b[0m\x1b[?1047l\x1b[?25h\r\n\x1b[2m";
// The same lead as earlier runs wrote it into what they kept.
constexpr std::string_view older_reopen_lead = "\x1b[0m\x1b[?1049l\x1b[?25h\r\n\x1b[2m";

std::string reopen_notice() {
  return std::string(reopen_lead) +
         tr("— เปิดแอปใหม่แล้ว: เชลล์ใหม่ในโฟลเดอร์เดิม (สิ่งที่รันอยู่ก่อนปิดไม่ได้ทำต่อ) —",
            "— The app was opened again: a new shell in the same folder (what was running before it closed did not "
            "carry on) —") +
         "\x1b[0m\r\n";
}

namespace {

// All or nothing: one entry with a missing or non-text field discards the whole list, and an
// unreadable file counts as empty.
std::vector<KeptTerminal> read_kept_file(const fs::path& path) {
  std::vector<KeptTerminal> out;
  auto text = read_file(path);
  if (!text) return out;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& e : *parsed) {
    if (!e.is_object()) return {};
    for (const char* key : {"team", "title", "cwd", "data"})
      if (!e.contains(key) || !e[key].is_string()) return {};
    out.push_back({e["team"], e["title"], e["cwd"], e["data"]});
  }
  return out;
}

}  // namespace

void reopen_kept_terminals(app::AppState& state, std::string_view team) {
  std::vector<KeptTerminal> mine;
  {
    auto kept = state_of(state).kept_terminals.lock();
    // The first call of a run reads the file and removes it; later calls for other projects take
    // their share from memory.
    if (!*kept) {
      *kept = read_kept_file(kept_file(state));
      std::error_code ec;
      fs::remove(kept_file(state), ec);
    }
    auto& list = **kept;
    // Moves this project's entries to the end in their old order: for project A, the list A, B, A
    // becomes B and then both of A's.
    auto split_at = std::stable_partition(list.begin(), list.end(), [&](const auto& k) { return k.team != team; });
    mine.assign(split_at, list.end());
    list.erase(split_at, list.end());
  }
  for (const auto& k : mine) {
    std::string seed;
    // Data that does not decode gives a terminal with the notice alone.
    if (!base64_decode(k.data, seed)) seed.clear();
    // Replaced text no longer matches, so searching on from the same place moves forward and the
    // loop ends.
    for (size_t at = seed.find(older_reopen_lead); at != std::string::npos; at = seed.find(older_reopen_lead, at))
      seed.replace(at, older_reopen_lead.size(), reopen_lead);
    seed += reopen_notice();
    OpenTerminal options{.folder = k.cwd.empty() ? std::nullopt : std::optional(k.cwd), .title = k.title, .seed = seed};
    (void)open_terminal(state, team, 100, 30, options);
  }
}

}  // namespace molvane::files
