// Start-up and the big logs, side by side with their baselines (a driver program: it prints each
// figure and its ratio):
//  - start to ready (the "ui:" line and a first get_state) of the real desk: an empty data folder,
//    then with a 1 GB log (its first start, which counts the usage index behind, the time until
//    that count is in, a later start, and a start whose index was taken away: a restored backup);
//  - prompt_system for the newest prompt of that log;
//  - a send_user to project B, alone and while project A's 1 GB log is slimmed;
//  - the back end's memory with 10 projects of 4 members.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "runner/log.hpp"
#include "runner/send.hpp"
#include "runner/slim.hpp"
#include "runner/state.hpp"
#include "support/desk_run.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvane;
using testing::median;
using testing::seconds_since;
using testing::Steady;
using testing::worst;

// About `bytes` of records shaped like a busy project's: texts, tool calls, a usage record now and
// then and prompts whose standing instructions repeat (so slimming has work); the last record is
// a prompt of id `last_id`.
void write_big_log(const fs::path& path, uint64_t bytes, uint64_t& last_id) {
  std::string system(3000, 's');
  std::string chunk;
  uint64_t id = 1700000000000000;
  while (chunk.size() < (8u << 20)) {
    for (int i = 0; i < 40; ++i)
      chunk += fmt::format(
          R"({{"id":{},"ts":1700000000000,"team":"a","agent":"dev","kind":"text","text":"ตรวจแล้ว: the build passes {}","data":null}})"
          "\n",
          id++, std::string(200, 'x'));
    chunk += fmt::format(
        R"({{"id":{},"ts":1700000000000,"team":"a","agent":"dev","kind":"usage","text":"","data":{{"cost_usd":0.01,"input_tokens":10,"output_tokens":5,"turns":1,"tool_calls":2}}}})"
        "\n",
        id++);
    chunk += fmt::format(
        R"({{"id":{},"ts":1700000000000,"team":"a","agent":"dev","kind":"prompt","text":"go on","data":{{"system":"{}"}}}})"
        "\n",
        id++, system);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::exit(1);
  uint64_t written = 0;
  while (written + chunk.size() <= bytes) {
    std::fwrite(chunk.data(), 1, chunk.size(), f);
    written += chunk.size();
  }
  last_id = 1700000000000000 + 99;
  std::string last = fmt::format(
      R"({{"id":{},"ts":1700000000000,"team":"a","agent":"dev","kind":"prompt","text":"newest","data":{{"system":"newest"}}}})"
      "\n",
      ++last_id + 1'000'000'000);
  last_id += 1'000'000'000;
  std::fwrite(last.data(), 1, last.size(), f);
  std::fclose(f);
}

void write_config(const fs::path& dir, int teams, int members) {
  config::Config c;
  c.settings = config::default_settings();
  for (int t = 0; t < teams; ++t) {
    config::Team team = config::default_team();
    team.id = t == 0 ? "a" : t == 1 ? "b" : fmt::format("p{}", t);
    team.name = team.id;
    for (int m = 0; m < members; ++m) {
      config::Agent a = config::default_agent();
      a.id = fmt::format("m{}", m);
      a.name = a.id;
      team.agents.push_back(a);
    }
    c.teams.push_back(team);
  }
  SecretStore secrets(dir, SecretPlace::file);
  config::McpEnvCache cache;
  if (!config::write_config(c, dir / "config.json", secrets, cache)) std::exit(1);
}

struct Start {
  double seconds = 0;
  long rss_kib = 0;
  double counted = 0;  // start to the usage count's end, when waited for
};

enum class CountWait { no, yes };

Start start_desk(const fs::path& data, CountWait wait = CountWait::no) {
  auto t = Steady::now();
  testing::RunningDesk desk(MOLVANE_BINARY, data);
  Start s{seconds_since(t), desk.ready() ? desk.status("VmRSS") : -1};
  if (!desk.ready()) std::fprintf(stderr, "the desk did not start:\n%s\n", desk.stderr_text().c_str());
  // The count stops at the desk's exit and goes on at the next start; a later start is measured on
  // a finished one.
  while (wait == CountWait::yes && desk.ready()) {
    auto state = desk.invoke("get_state", Json::object());
    if (!state || !(*state)["value"].value("usage_counting", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s.counted = seconds_since(t);
  return s;
}

double best_of(int n, const std::function<double()>& f) {
  double best = 1e9;
  for (int i = 0; i < n; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "molvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path root(tmpl);
  fs::path empty = root / "empty";
  fs::path big = root / "big";
  fs::create_directories(empty);
  fs::create_directories(big / "logs");
  ::setenv("MOLVANE_DATA_DIR", big.c_str(), 1);
  write_config(big, 10, 4);
  uint64_t newest = 0;
  std::fprintf(stderr, "writing a 1 GB log in %s …\n", big.c_str());
  write_big_log(big / "logs" / "a.jsonl", 1ull << 30, newest);

  // ---- start to ready ----
  double empty_start = best_of(3, [&] { return start_desk(empty).seconds; });
  Start first = start_desk(big, CountWait::yes);
  Start later = start_desk(big);
  fs::remove(big / "logs" / "usage-v1.json");
  Start restored = start_desk(big, CountWait::yes);
  std::printf("start to ready, empty data folder:          %.3f s\n", empty_start);
  std::printf("start to ready, 1 GB log, first start:      %.3f s (%.1fx; unindexed, target within 2x)\n",
              first.seconds, first.seconds / empty_start);
  std::printf("  usage counted behind it after:            %.3f s\n", first.counted);
  std::printf("start to ready, 1 GB log, later start:      %.3f s (%.1fx; target within 2x)\n", later.seconds,
              later.seconds / empty_start);
  std::printf("start to ready, 1 GB log, index taken away: %.3f s (%.1fx; unindexed, target within 2x)\n",
              restored.seconds, restored.seconds / empty_start);
  std::printf("  usage counted behind it after:            %.3f s\n", restored.counted);
  std::printf("back end RSS, 10 projects / 40 members:     %.1f MB (target < 50 MB)\n", later.rss_kib / 1024.0);

  // ---- prompt_system ----
  auto t = Steady::now();
  auto found = runner::find_prompt_system(big / "logs" / "a.jsonl", newest);
  double newest_s = seconds_since(t);
  std::printf("prompt_system, newest prompt of 1 GB log:   %.6f s (%s)\n", newest_s,
              found && *found == "newest" ? "found" : "NOT FOUND");

  // ---- send_user while another project's big log is slimmed ----
  auto loaded = app::load_app_state(big, {});
  if (!loaded) return 1;
  auto state = *loaded;
  (void)commands_of(*state).add({"runner", runner::message_command_rows()});
  runner::state_of(*state).hold_turns = true;  // the messages stay queued: no agent is started
  auto send = [&] {
    auto t0 = Steady::now();
    app::dispatch_command(*state, "send_user", Json{{"team", "b"}, {"agent", "m0"}, {"text", "hello"}},
                          [](Result<Json> r) {
                            if (!r) std::fprintf(stderr, "send_user: %s\n", r.error().c_str());
                          });
    return seconds_since(t0);
  };
  std::vector<double> alone;
  for (int i = 0; i < 50; ++i) alone.push_back(send());
  std::atomic<bool> slimmed{false};
  std::thread slimming([&] {
    runner::slim_logs_pass(*state);
    slimmed = true;
  });
  while (!slimmed && !fs::exists(big / "logs" / "a.jsonl.slim")) std::this_thread::yield();
  std::vector<double> during;
  while (!slimmed && during.size() < 200) during.push_back(send());
  slimming.join();
  std::printf("send_user alone:                            median %.6f s, worst %.6f s (%zu calls)\n", median(alone),
              worst(alone), alone.size());
  std::printf(
      "send_user while a 1 GB log is slimmed:      median %.6f s, worst %.6f s (%zu calls; median %.1fx, "
      "target within 2x)\n",
      median(during), worst(during), during.size(), median(during) / median(alone));
  state.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
