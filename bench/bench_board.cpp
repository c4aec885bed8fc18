// The board's cost per change, side by side with its baseline: one task's update through the tasks
// tool on a 999-task board against one on a 12-task board (each waits for one synced journal line;
// the file is written whole behind), the bytes the page is sent per update,
// and how long a quick page call of the real executable waits while board_get reads a 10,000-task
// file, with the desk's memory for one such read. A driver program: it prints each figure and its ratio.
// Usage: bench_board [executable, default the one built beside it]
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/facts.hpp"
#include "board/board.hpp"
#include "board/tool.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "support/desk_run.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvane;
using testing::median;
using testing::seconds_since;
using testing::Steady;
using testing::worst;

// A board of `count` tasks shaped like a busy project's: titles, details, notes, some waiting on others.
board::Board busy_board(uint32_t count) {
  board::Board b;
  for (uint32_t i = 1; i <= count; ++i) {
    board::Task t;
    t.id = i;
    t.title = fmt::format("task {} ทำหน้าตั้งค่าให้ครบ", i);
    t.detail = fmt::format("the settings page for part {}: the form, its checks and the saved file", i);
    t.status = i % 3 == 0 ? "done" : (i % 3 == 1 ? "todo" : "doing");
    t.assignee = i % 2 ? "a" : "b";
    if (i > 1 && i % 5 == 0) t.deps = {i - 1};
    t.note = "the last run passed";
    t.by = "a";
    t.created = 1700000000000 + i;
    t.updated = t.created;
    b.tasks.push_back(std::move(t));
  }
  b.next = count + 1;
  return b;
}

struct Updates {
  double median_s = 0;
  double bytes_per_update = 0;
};

// `rounds` updates of one task's note through the tasks tool, as the boss calls it.
Updates update_timing(const fs::path& data, uint32_t count, int rounds) {
  fs::create_directories(data);
  std::atomic<size_t> bytes{0};
  auto loaded = app::load_app_state(data, {.emitter =
                                               [&](std::string_view name, const Json& payload) {
                                                 if (name.starts_with("board"))
                                                   bytes += name.size() + dump_compact(payload).size();
                                               },
                                           .text_emitter =
                                               [&](std::string_view name, std::string_view payload) {
                                                 if (name.starts_with("board")) bytes += name.size() + payload.size();
                                               }});
  if (!loaded) {
    std::fprintf(stderr, "load: %s\n", loaded.error().c_str());
    std::exit(1);
  }
  auto state = *loaded;
  {
    auto cfg = facts_of(*state).config.lock();
    config::Team t = config::default_team();
    t.id = "p";
    t.name = "p";
    t.cwd = data.string();
    t.boss_id = "a";
    for (const char* id : {"a", "b"}) {
      config::Agent m = config::default_agent();
      m.id = id;
      m.name = id;
      t.agents.push_back(m);
    }
    cfg->teams.push_back(t);
  }
  if (!board::save_board(data, "p", busy_board(count), 1)) std::exit(1);
  (void)board::current_board(*state, "p");
  std::vector<double> times;
  bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    Json args{{"action", "update"}, {"id", fmt::format("T{}", count / 2)}, {"note", fmt::format("round {}", i)}};
    auto t0 = Steady::now();
    auto answer = board::serve_tasks(*state, "p", "a", args);
    times.push_back(seconds_since(t0));
    if (!answer) std::fprintf(stderr, "update: %s\n", answer.error().c_str());
  }
  return {median(times), static_cast<double>(bytes) / rounds};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : MOLVANE_BINARY;
  std::string tmpl = (fs::temp_directory_path() / "molvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path root(tmpl);
  ::setenv("MOLVANE_HEADLESS", "1", 1);

  // ---- where an update's time goes on 999 tasks: the file's text and its atomic write ----
  {
    auto b = busy_board(999);
    auto time = [](const char* what, const std::function<void()>& f) {
      std::vector<double> v;
      for (int i = 0; i < 30; ++i) {
        auto t0 = Steady::now();
        f();
        v.push_back(seconds_since(t0));
      }
      std::printf("%-44s median %.6f s\n", what, median(v));
    };
    std::string text = board::board_file_text(b);
    time("999 tasks: the file's text:", [&] { (void)board::board_file_text(b); });
    time("999 tasks: a copy of the board:", [&] { board::Board c = b; });
    time("999 tasks: the file read and parsed:", [&] { (void)board::board_from_text(text); });
    time("999 tasks: the file written (synced):", [&] { (void)write_file_atomic(root / "x.json", text); });
    time("999 tasks: the file written (not synced):",
         [&] { (void)write_file_atomic(root / "x.json", text, {.sync = false}); });
    // What an update waits for on the disk now: one line of what changed, appended and synced.
    const std::string line = dump_compact(board::task_to_json(b.tasks[500])) + "\n";
    time("a change's journal line (synced):", [&] {
      int fd = ::open((root / "x.journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      (void)write_fd(fd, line);
      ::fdatasync(fd);
      ::close(fd);
    });
  }
  // ---- one task's update through the tasks tool ----
  std::vector<double> small_runs, big_runs;
  double small_bytes = 0, big_bytes = 0;
  for (int run = 0; run < 5; ++run) {
    auto s = update_timing(root / fmt::format("small{}", run), 12, 40);
    auto b = update_timing(root / fmt::format("big{}", run), 999, 40);
    small_runs.push_back(s.median_s);
    big_runs.push_back(b.median_s);
    small_bytes = s.bytes_per_update;
    big_bytes = b.bytes_per_update;
  }
  double small = median(small_runs), big = median(big_runs);
  std::printf("tasks update, 12-task board:                median %.6f s\n", small);
  std::printf("tasks update, 999-task board:               median %.6f s (%.1fx; target within 3x)\n", big,
              big / small);
  std::printf("sent to the page per update, 12 tasks:      %.0f bytes\n", small_bytes);
  std::printf("sent to the page per update, 999 tasks:     %.0f bytes (target <= 16 kB)\n", big_bytes);

  // ---- a quick page call while board_get reads a 10,000-task file ----
  fs::path desk_data = root / "desk";
  fs::create_directories(desk_data);
  if (!board::save_board(desk_data, "p", busy_board(10000), 1)) return 1;
  testing::RunningDesk desk(program, desk_data);
  if (!desk.ready()) {
    std::fprintf(stderr, "the desk did not start:\n%s\n", desk.stderr_text().c_str());
    return 1;
  }
  // The desk's memory for one board_get: before, at its peak, and 10 s after.
  {
    const long before = desk.status("VmRSS");
    std::ofstream("/proc/" + std::to_string(desk.pid()) + "/clear_refs") << "5";
    auto t0 = Steady::now();
    (void)desk.invoke("board_get", Json{{"team", "p"}});
    const double took = seconds_since(t0);
    const long peak = desk.status("VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long after = desk.status("VmRSS");
    std::printf(
        "one board_get of a 10,000-task file:        %.3f s; resident %ld MB before, peak +%ld MB (target < 256), "
        "+%ld MB 10 s after (target < 50)\n",
        took, before / 1024, (peak - before) / 1024, (after - before) / 1024);
  }
  auto quick = [&] {
    auto t0 = Steady::now();
    (void)desk.invoke("get_state", Json::object());
    return seconds_since(t0);
  };
  std::vector<double> alone;
  for (int i = 0; i < 30; ++i) alone.push_back(quick());
  // Quick calls go on for as long as board_get reads the file `board_reads_wanted` times over, so the
  // worst wait is the worst over all of those reads, not over the first one alone.
  constexpr int board_reads_wanted = 8;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<double> board_reads;
  std::thread reader([&] {
    while (reads < board_reads_wanted) {
      // A change of the file makes the next board_get read and parse it again.
      auto t0 = Steady::now();
      (void)desk.invoke("board_get", Json{{"team", "p"}});
      board_reads.push_back(seconds_since(t0));
      ++reads;
      std::string text = read_file(desk_data / "boards" / "p.json").value_or("");
      text += reads % 2 ? " " : "";
      (void)write_file_atomic(desk_data / "boards" / "p.json", text);
    }
    done = true;
  });
  std::vector<double> during;
  while (!done) {
    during.push_back(quick());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  reader.join();
  std::printf("get_state alone:                            median %.6f s, worst %.6f s\n", median(alone), worst(alone));
  std::printf("board_get of a 10,000-task file:            median %.6f s (%zu reads)\n", median(board_reads),
              board_reads.size());
  std::printf(
      "get_state while board_get reads it:         median %.6f s, worst %.6f s over %zu calls (waits %.6f s at "
      "worst beyond alone; target <= 0.020 s)\n",
      median(during), worst(during), during.size(), std::max(0.0, worst(during) - median(alone)));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
