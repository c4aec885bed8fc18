// The relay from an agent's output to the log and the page, side by side with its baseline: the
// same lines written by a stand-in agent to /dev/null. Two loads: text deltas (live text only) and
// lines that each become a log event. A driver program: it prints each figure and its ratio.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents/backend.hpp"
#include "agents/parse.hpp"
#include "agents/parse_io.hpp"
#include "app/facts.hpp"
#include "core/files.hpp"
#include "runner/log.hpp"
#include "runner/turn.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvane;
using testing::median;
using testing::seconds_since;
using testing::Steady;

constexpr size_t line_count = 200000;

std::string delta_line(size_t i) {
  return fmt::format(
      R"({{"type":"stream_event","event":{{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"word {} ตรวจ "}}}},"session_id":"0b7c3c4e-5d6f-4a1b-9c2d-3e4f5a6b7c8d","parent_tool_use_id":null,"uuid":"6f1e2d3c-4b5a-4978-8685-746352413021"}})"
      "\n",
      i);
}

std::string event_line(size_t i) {
  return fmt::format(
      R"({{"type":"assistant","message":{{"model":"claude-sonnet","id":"msg_{}","content":[{{"type":"text","text":"step {} done: the build passes ตรวจแล้ว"}}],"usage":{{"input_tokens":10,"output_tokens":5}}}},"session_id":"0b7c3c4e-5d6f-4a1b-9c2d-3e4f5a6b7c8d","parent_tool_use_id":null}})"
      "\n",
      i, i);
}

using MakeLine = std::string (*)(size_t);

void write_all_of(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// What the stand-in agent does: makes each line and writes its output in 64 KiB writes.
void write_out(int fd, MakeLine line) {
  std::string buf;
  for (size_t i = 0; i < line_count; ++i) {
    buf += line(i);
    if (buf.size() >= 65536) {
      write_all_of(fd, buf);
      buf.clear();
    }
  }
  write_all_of(fd, buf);
}

double baseline(MakeLine bytes) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto t = Steady::now();
  write_out(fd, bytes);
  double s = seconds_since(t);
  ::close(fd);
  return s;
}

// The desk's reading loop over a pipe the stand-in writes into, with the runner's own sink (real
// log, real emit through emitters that make each page delivery as the shells do).
double relay(app::AppState& state, MakeLine bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  config::Agent member = config::default_agent();
  member.id = "dev";
  runner::TurnSink sink(state, "bench", "dev");
  agents::TurnState turn("bench", member, "", sink);
  // The Claude back end's reader, as run_turn takes each line.
  config::Team team = config::default_team();
  config::Settings settings;
  std::vector<config::McpServer> mcp;
  agents::EnvPairs crew;
  agents::DeskPlace place;
  agents::TurnHost host;
  agents::LaunchInput in{.team = team,
                         .member = member,
                         .settings = settings,
                         .cwd = "",
                         .message = "",
                         .instructions = "",
                         .mcp = mcp,
                         .account = "",
                         .resume = false};
  auto taker = agents::backend_for(config::Provider::claude)
                   .reader(turn, {.in = in, .crew = crew, .place = place, .input = nullptr, .host = host});
  auto t = Steady::now();
  std::thread writer([&] {
    write_out(fds[1], bytes);
    ::close(fds[1]);
  });
  {
    runner::LogBatch batch(state);
    agents::LineReader reader(fds[0]);
    reader.set_before_wait([&batch] { batch.flush(); });
    while (auto line = reader.next_view()) taker->take(*line);
  }
  writer.join();
  double s = seconds_since(t);
  ::close(fds[0]);
  return s;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "molvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path dir(tmpl);
  ::setenv("MOLVANE_DATA_DIR", dir.c_str(), 1);
  std::atomic<uint64_t> emitted{0};
  std::atomic<uint64_t> events{0};
  // As the shells do: a payload object is serialised for the page, a ready text is copied into
  // the page's frame.
  app::LoadOptions options;
  options.emitter = [&](std::string_view name, const Json& payload) {
    emitted += name.size() + dump_compact(payload).size();
    events += 1;
  };
  options.text_emitter = [&](std::string_view name, std::string_view json) {
    std::string frame(name);
    frame += json;
    emitted += frame.size();
    events += 1;
  };
  auto loaded = app::load_app_state(dir, std::move(options));
  if (!loaded) return 1;
  auto& state = **loaded;
  {
    auto cfg = facts_of(state).config.lock();
    config::Team t = config::default_team();
    t.id = "bench";
    config::Agent a = config::default_agent();
    a.id = "dev";
    t.agents.push_back(a);
    cfg->teams.push_back(t);
  }

  // Rounds of all four side by side; the medians are printed, so one busy moment of a shared
  // machine does not decide a figure.
  MakeLine deltas = delta_line;
  MakeLine logged = event_line;
  constexpr int rounds = 5;
  std::vector<double> base_d, base_e, relay_d, relay_e;
  uint64_t log_events = 0, log_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    base_d.push_back(baseline(deltas));
    relay_d.push_back(relay(state, deltas));
    base_e.push_back(baseline(logged));
    uint64_t events_before = events.load();
    relay_e.push_back(relay(state, logged));
    log_events = events.load() - events_before;
    log_bytes = fs::file_size(facts_of(state).logs_dir / "bench.jsonl");
    runner::clear_log(state, "bench");
  }
  double bd = median(base_d), be = median(base_e), rd = median(relay_d), re = median(relay_e);
  auto rate = [](size_t n, double s) { return static_cast<double>(n) / s; };
  std::printf("medians of %d rounds\n", rounds);
  std::printf("stand-in agent to /dev/null: %zu delta lines in %.4f s (%.0f lines/s), %zu event lines in %.4f s\n",
              line_count, bd, rate(line_count, bd), line_count, be);
  std::printf("relay, text deltas: %.0f lines/s (target >= 200000), %.1fx the stand-in's time\n", rate(line_count, rd),
              rd / bd);
  std::printf(
      "relay, log events:  %.0f events/s (target >= 100000 and within 10x; %llu events emitted), %.1fx the "
      "stand-in's time\n",
      rate(line_count, re), static_cast<unsigned long long>(log_events), re / be);
  std::printf("log written: %llu bytes a round\n", static_cast<unsigned long long>(log_bytes));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
