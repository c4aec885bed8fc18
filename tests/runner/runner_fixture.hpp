#pragma once
// A fresh data directory and state per test, a manual clock, the runner's asks answered by the test,
// its events heard by the test, and seams whose spawner keeps the started threads' bodies so the
// test runs them when it wants (no real sleeping, no races).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "runner/events.hpp"
#include "runner/kick.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"
#include "runner/state.hpp"
#include "support/app_fixture.hpp"
#include "support/emit_recorder.hpp"
#include "support/fake_asks.hpp"
#include "support/manual_clock.hpp"

namespace molvane::runner::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() { return app::testing::make_temp_dir("molvane-runner"); }

using app::testing::call;

struct Spawned {
  ThreadKind kind;
  std::function<void(std::stop_token)> body;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    // Secrets go to secrets.json in the data directory, never to the desktop keyring.
    ::setenv("MOLVANE_DATA_DIR", dir.c_str(), 1);
    ::setenv("MOLVANE_HEADLESS", "1", 1);
    seams->spawn = [this](ThreadKind kind, std::function<void(std::stop_token)> body) -> Result<void> {
      std::lock_guard g(mutex);
      if (refuse_threads) return fail("Resource temporarily unavailable");
      spawned.push_back({kind, std::move(body)});
      return ok();
    };
    seams->turn_runner = [this](WorkerStart start) {
      std::lock_guard g(mutex);
      turns.push_back(std::move(start));
    };
    state = load();
  }
  void TearDown() override {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A state on the test's data directory, clock, asks, events and seams.
  std::shared_ptr<app::AppState> load() {
    auto s = app::load_app_state(dir, {.emitter = recorder.emitter(), .clock = clock_owner, .launcher = nullptr});
    EXPECT_TRUE(s.has_value());
    if (!s) return nullptr;
    app::facts_of(**s).runner_asks = asks;
    app::facts_of(**s).runner_events = events;
    app::facts_of(**s).runner_seams = seams;
    return *s;
  }

  // A project with members of these ids (provider claude).
  void add_team(app::AppState& s, const std::string& team, std::vector<std::string> members, uint64_t gather = 5) {
    auto cfg = app::facts_of(s).config.lock();
    config::Team t = config::default_team();
    t.id = team;
    t.name = team;
    for (auto& m : members) {
      config::Agent a = config::default_agent();
      a.id = m;
      a.name = "Name-" + m;
      t.agents.push_back(a);
    }
    cfg->teams.push_back(t);
    cfg->settings.gather_secs = gather;
  }

  // Runs the spawned bodies of one kind, oldest first, until none of that kind is left.
  void run_spawned(ThreadKind kind) {
    for (;;) {
      std::function<void(std::stop_token)> body;
      {
        std::lock_guard g(mutex);
        auto it = std::find_if(spawned.begin(), spawned.end(), [kind](const Spawned& s) { return s.kind == kind; });
        if (it == spawned.end()) return;
        body = std::move(it->body);
        spawned.erase(it);
      }
      body(stops.get_token());
    }
  }
  // Runs the oldest spawned body of that kind; false when there is none.
  bool run_one(ThreadKind kind) {
    std::function<void(std::stop_token)> body;
    {
      std::lock_guard g(mutex);
      auto it = std::find_if(spawned.begin(), spawned.end(), [kind](const Spawned& s) { return s.kind == kind; });
      if (it == spawned.end()) return false;
      body = std::move(it->body);
      spawned.erase(it);
    }
    body(stops.get_token());
    return true;
  }
  size_t spawned_count(ThreadKind kind) {
    std::lock_guard g(mutex);
    return static_cast<size_t>(
        std::count_if(spawned.begin(), spawned.end(), [kind](const Spawned& s) { return s.kind == kind; }));
  }
  // Runs the captured worker bodies, so `turns` holds their starts.
  std::vector<WorkerStart> started_turns() {
    run_spawned(ThreadKind::worker);
    std::lock_guard g(mutex);
    return turns;
  }
  // What the real worker does at the end of a turn.
  void finish_turn(app::AppState& s, const std::string& team, const std::string& member) {
    {
      auto runs = runner::state_of(s).runs.lock();
      auto& run = (*runs)[runner::member_key(team, member)];
      run.running = false;
      run.batch.clear();
    }
    save_pending(s);
    kick_member(s, team, member);
  }

  std::string read(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<missing>");
  }

  fs::path dir;
  std::shared_ptr<ManualClock> clock_owner = std::make_shared<ManualClock>(1'700'000'000'000);
  ManualClock& clock = *clock_owner;
  app::EmitRecorder recorder;
  std::shared_ptr<FakeAsks> asks = std::make_shared<FakeAsks>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<Seams> seams = std::make_shared<Seams>();
  std::shared_ptr<app::AppState> state;
  std::mutex mutex;
  bool refuse_threads = false;
  std::stop_source stops;  // the stop the kept bodies see when the test runs them
  std::vector<Spawned> spawned;
  std::vector<WorkerStart> turns;
};

}  // namespace molvane::runner::testing
