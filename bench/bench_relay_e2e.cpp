// The relay end to end, as a user's turn runs it, side by side with its baseline in the same run
// (a driver program: it prints each figure and its ratio):
//  - the desk: the real executable, headless, with the page's event stream open and read; from
//    send_user until the turn's usage record reaches the page, while a stand-in agent (the fake
//    claude) prints `line_count` assistant lines, each of which becomes a log event;
//  - the baseline: the same stand-in agent started plainly (no arguments, so none of its recording of
//    the desk's tool configuration), writing the same lines to /dev/null; the start with the desk's
//    arguments is shown beside it.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "frame/process.hpp"
#include "support/desk_run.hpp"
#include "support/raw_http.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvane;
using testing::median;
using testing::seconds_since;
using testing::Steady;

constexpr size_t line_count = 50000;
constexpr int rounds = 7;

// The stand-in's conversation: the assistant lines, then the turn's result.
void write_script(const fs::path& path) {
  std::string out;
  out.reserve(line_count * 320);
  out += R"({"type":"system","subtype":"init","session_id":"sess-1","model":"claude-sonnet-4-5","tools":["Read"]})"
         "\n";
  for (size_t i = 0; i < line_count; ++i)
    out += fmt::format(
        R"({{"type":"assistant","message":{{"model":"claude-sonnet-4-5","id":"msg_{}","role":"assistant","content":[{{"type":"text","text":"step {} done: the build passes ตรวจแล้ว"}}],"usage":{{"input_tokens":10,"output_tokens":5}}}},"session_id":"sess-1","parent_tool_use_id":null}})"
        "\n",
        i, i);
  out +=
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":5230,"num_turns":1,"result":"done","session_id":"sess-1","total_cost_usd":0.0421,"usage":{"input_tokens":21,"output_tokens":59}})"
      "\n";
  if (!write_file_atomic(path, out)) std::exit(1);
}

// The stand-in agent as the desk starts it (the desk's arguments, its working folder), its output
// to /dev/null: from its start until it has ended (its first input line given, its input then closed).
double baseline(const std::string& fake, const std::vector<std::string>& args, const fs::path& cwd,
                const std::vector<EnvVar>& env) {
  SpawnOptions o;
  o.program = fake;
  o.args = args;
  o.cwd = cwd;
  o.env = env;
  o.stdin_from = Stdio::pipe;
  o.stdout_to = Stdio::null_device;
  o.stderr_to = Stdio::null_device;
  auto t = Steady::now();
  auto child = spawn_process(o);
  if (!child) std::exit(1);
  std::string first = "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"go\"}}\n";
  (void)::write(child->stdin_pipe.get(), first.data(), first.size());
  child->stdin_pipe.reset();
  (void)child->wait();
  return seconds_since(t);
}

// The arguments the desk gave the stand-in (it records them NUL-separated), with its tool
// configuration, removed when the turn ended, replaced by the copy the stand-in kept.
std::vector<std::string> desk_args(const fs::path& recorded) {
  std::vector<std::string> args;
  auto text = read_file(recorded / "args");
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--mcp-config") args[i + 1] = (recorded / "mcp-config").string();
  return args;
}

// The page's event stream, read to its end on a thread of its own: it counts the log events and
// marks when a usage record arrives.
class PageStream {
 public:
  PageStream(uint16_t port, const std::string& token) : conn_(port) {
    // HTTP/1.0: the stream comes up to the close, without chunks.
    if (!conn_.connected() || !conn_.send("GET /ui/events?t=" + token + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return;
    if (!conn_.read_until(": subscribed\n\n")) return;
    std::string& pending = conn_.pending();
    pending.erase(0, pending.find(": subscribed\n\n") + 14);
    subscribed_ = true;
    reader_ = std::thread([this] { read(); });
  }
  ~PageStream() {
    ::shutdown(conn_.fd(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

  bool subscribed() const { return subscribed_; }
  // Waits for a usage record (or the member's "idle" status) past the `seen_before`th; false when
  // the stream ended first.
  bool wait_usage(uint64_t seen_before) { return wait_for(usage_, seen_before); }
  bool wait_idle(uint64_t seen_before) { return wait_for(idle_, seen_before); }
  uint64_t usage_seen() {
    std::lock_guard l(m_);
    return usage_;
  }
  uint64_t idle_seen() {
    std::lock_guard l(m_);
    return idle_;
  }
  uint64_t events() {
    std::lock_guard l(m_);
    return events_;
  }
  // When the first of the agent's text records came after `since` (the turn's start, as the desk
  // readies it: restore point, message, launch); `since` itself when none did.
  Steady::time_point first_text_after(Steady::time_point since) {
    std::lock_guard l(m_);
    for (auto t : text_times_)
      if (t >= since) return t;
    return since;
  }
  // When the member's "running" status came after `since` (the desk has taken the restore point).
  Steady::time_point running_after(Steady::time_point since) {
    std::lock_guard l(m_);
    for (auto t : running_times_)
      if (t >= since) return t;
    return since;
  }

 private:
  bool wait_for(const uint64_t& count, uint64_t seen_before) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return count > seen_before || ended_; });
    return count > seen_before;
  }

  void read() {
    std::string buf = std::exchange(conn_.pending(), {});
    char chunk[65536];
    for (;;) {
      size_t done = 0;
      uint64_t events = 0, usage = 0, idle = 0;
      bool text = false, running = false;
      for (size_t end; (end = buf.find("\n\n", done)) != std::string::npos; done = end + 2) {
        std::string_view frame(buf.data() + done, end - done);
        if (!frame.starts_with("event: event\n")) continue;
        ++events;
        if (frame.find(R"("kind":"usage")") != std::string_view::npos) ++usage;
        if (!text && frame.find(R"("kind":"text")") != std::string_view::npos) text = true;
        if (frame.find(R"("kind":"status","text":"running")") != std::string_view::npos) running = true;
        if (frame.find(R"("kind":"status","text":"idle")") != std::string_view::npos) ++idle;
      }
      buf.erase(0, done);
      if (events) {
        std::lock_guard l(m_);
        if (running) running_times_.push_back(Steady::now());
        // Only the first text of a run of them matters: the time a turn's first one arrived.
        if (text && (text_times_.empty() || last_usage_ != usage_)) {
          text_times_.push_back(Steady::now());
          last_usage_ = usage_;
        }
        events_ += events;
        usage_ += usage;
        idle_ += idle;
      }
      if (usage || idle) cv_.notify_all();
      ssize_t n = ::recv(conn_.fd(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::lock_guard l(m_);
    ended_ = true;
    cv_.notify_all();
  }

  testing::RawConnection conn_;
  bool subscribed_ = false;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t events_ = 0;
  uint64_t usage_ = 0;
  uint64_t idle_ = 0;
  uint64_t last_usage_ = UINT64_MAX;
  std::vector<Steady::time_point> text_times_;
  std::vector<Steady::time_point> running_times_;
  bool ended_ = false;
};

// The time the threads of a process now alive have run on a CPU, in seconds (the scheduler's
// nanoseconds, finer than the clock ticks of /proc/<pid>/stat).
double cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (auto text = read_file(task.path() / "schedstat")) total += std::stod(*text) / 1e9;
  return total;
}

// The same for each thread now alive, by thread id.
std::map<std::string, double> thread_cpu_seconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (auto text = read_file(task.path() / "schedstat")) out[task.path().filename().string()] = std::stod(*text) / 1e9;
  return out;
}

// The most one thread ran over a span (a thread born within it counts from nothing): the turn's
// reader, whose time the relay cannot be shorter than.
double busiest_thread(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
  double most = 0;
  for (const auto& [tid, s] : after) {
    auto it = before.find(tid);
    most = std::max(most, s - (it == before.end() ? 0.0 : it->second));
  }
  return most;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "molvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path root(tmpl);
  fs::path data = root / "data";
  fs::path project = root / "project";
  fs::create_directories(data);
  fs::create_directories(project);
  const std::string fake = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes/claude-fake";
  write_script(root / "script.jsonl");
  Json config = {
      {"settings", {{"lang", "en"}, {"claude_path", fake}, {"gather_secs", 0}}},
      {"teams", Json::array({{{"id", "t1"},
                              {"name", "Alpha"},
                              {"cwd", project.string()},
                              {"agents", Json::array({{{"id", "m1"}, {"name", "Dev"}, {"provider", "claude"}}})}}})}};
  if (!write_json_file(data / "config.json", config)) return 1;
  std::vector<EnvVar> fake_env = {{"FAKE_CLAUDE_DIR", (root / "fake").string()},
                                  {"FAKE_CLAUDE_SCRIPT", (root / "script.jsonl").string()}};
  std::vector<EnvVar> base_env = {{"FAKE_CLAUDE_DIR", (root / "fake-base").string()},
                                  {"FAKE_CLAUDE_SCRIPT", (root / "script.jsonl").string()}};

  testing::RunningDesk desk(MOLVANE_BINARY, data, fake_env);
  if (!desk.ready()) {
    std::fprintf(stderr, "the desk did not start:\n%s\n", desk.stderr_text().c_str());
    return 1;
  }
  PageStream page(desk.page_port(), desk.page_token());
  if (!page.subscribed()) {
    std::fprintf(stderr, "the page stream did not open\n");
    return 1;
  }

  std::vector<double> base, plain, relay, cpu, busiest, start, restore, after, after_cpu;
  uint64_t events_a_turn = 0;
  std::vector<std::string> args;
  for (int round = 0; round < rounds; ++round) {
    uint64_t usage_before = page.usage_seen();
    uint64_t idle_before = page.idle_seen();
    uint64_t events_before = page.events();
    double cpu_before = cpu_seconds(desk.pid());
    auto threads_before = thread_cpu_seconds(desk.pid());
    auto t = Steady::now();
    auto sent = desk.invoke("send_user", Json{{"team", "t1"}, {"agent", "m1"}, {"text", "go"}});
    if (!sent || (*sent)["ok"] != true) {
      std::fprintf(stderr, "send_user failed: %s\n", sent ? sent->dump().c_str() : "no answer");
      return 1;
    }
    if (!page.wait_usage(usage_before)) {
      std::fprintf(stderr, "the page stream ended before the usage record (a page dropped as too slow?)\n");
      return 1;
    }
    relay.push_back(seconds_since(t));
    start.push_back(std::chrono::duration<double>(page.first_text_after(t) - t).count());
    restore.push_back(std::chrono::duration<double>(page.running_after(t) - t).count());
    cpu.push_back(cpu_seconds(desk.pid()) - cpu_before);
    busiest.push_back(busiest_thread(threads_before, thread_cpu_seconds(desk.pid())));
    events_a_turn = page.events() - events_before;
    // The turn's end (the agent's exit, the member idle again) before the next round.
    auto at_usage = Steady::now();
    auto threads_at_usage = thread_cpu_seconds(desk.pid());
    if (!page.wait_idle(idle_before)) return 1;
    after.push_back(seconds_since(at_usage));
    after_cpu.push_back(busiest_thread(threads_at_usage, thread_cpu_seconds(desk.pid())));
    if (args.empty()) args = desk_args(root / "fake");
    base.push_back(baseline(fake, args, project, base_env));
    plain.push_back(baseline(fake, {}, project, base_env));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  double b = median(base), p = median(plain), r = median(relay);
  std::printf("medians of %d rounds, %zu assistant lines a turn\n", rounds, line_count);
  std::printf("stand-in agent to /dev/null, started as the desk starts it: %.4f s\n", b);
  std::printf("stand-in agent to /dev/null, without the desk's arguments:  %.4f s\n", p);
  std::printf("send_user to the usage record on the page: %.4f s (%llu log events on the page a turn)\n", r,
              static_cast<unsigned long long>(events_a_turn));
  std::printf("  %.1fx the stand-in's plain start (target within 6x); %.1fx its start with the desk's arguments\n",
              r / p, r / b);
  auto list = [](const char* name, const std::vector<double>& v) {
    std::printf("%s", name);
    for (double s : v) std::printf(" %.4f", s);
    std::printf("\n");
  };
  std::printf(
      "  of it, from send_user to the agent's first text on the page: %.4f s (to the member's \"running\", "
      "the restore point taken: %.4f s)\n",
      median(start), median(restore));
  std::printf("the desk's threads on a CPU over that span: %.3f s (its busiest thread, the turn's reader: %.3f s)\n",
              median(cpu), median(busiest));
  std::printf(
      "after the usage record until the member is idle (its memory note, the files changed): %.4f s, its "
      "busiest thread on a CPU %.4f s\n",
      median(after), median(after_cpu));
  list("rounds, desk:    ", relay);
  list("rounds, stand-in:", base);
  list("rounds, plain:   ", plain);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
