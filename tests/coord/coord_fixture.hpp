#pragma once
// A fresh data directory and state per test on a manual clock, in English. The runner's threads
// are kept so the test runs them when it wants, and events can be answered as the page would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "coord/state.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "runner/events.hpp"
#include "runner/log.hpp"
#include "runner/seams.hpp"
#include "runner/state.hpp"
#include "support/emit_recorder.hpp"
#include "support/manual_clock.hpp"

namespace molvane::coord::testing {

namespace fs = std::filesystem;

class CoordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "molvane-coord-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ::setenv("MOLVANE_DATA_DIR", dir.c_str(), 1);
    ::unsetenv("MOLVANE_ASK_WAIT_S");
    apply_lang("en");
    seams->spawn = [this](runner::ThreadKind kind, std::function<void(std::stop_token)> body) -> Result<void> {
      std::lock_guard g(mutex);
      spawned.push_back({kind, std::move(body)});
      return ok();
    };
    seams->turn_runner = [](runner::WorkerStart) {};
    RunMode mode;
    mode.headless = headless;
    auto s = app::load_app_state(dir, {.emitter =
                                           [this](std::string_view name, const Json& payload) {
                                             recorder.emitter()(name, payload);
                                             auto hook = on_event;
                                             if (hook) hook(name, payload);
                                           },
                                       .clock = clock_owner,
                                       .launcher = nullptr,
                                       .http = nullptr,
                                       .run_mode = mode});
    ASSERT_TRUE(s.has_value());
    state = *s;
    facts_of(*state).runner_events = events;
    facts_of(*state).runner_seams = seams;
    folder = dir / "project";
    fs::create_directories(folder);
  }
  void TearDown() override {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A project "p" in `folder` with members of these ids, named "Name-<id>" unless given.
  config::Team& add_team(std::vector<std::pair<std::string, std::string>> members, std::string boss = "") {
    auto cfg = facts_of(*state).config.lock();
    config::Team t = config::default_team();
    t.id = "p";
    t.name = "Proj";
    t.cwd = folder.string();
    t.boss_id = boss;
    for (auto& [id, role] : members) {
      config::Agent a = config::default_agent();
      a.id = id;
      a.name = "Name-" + id;
      a.role = role;
      t.agents.push_back(a);
    }
    cfg->teams.push_back(t);
    return cfg->teams.back();
  }
  template <typename F>
  void edit_team(F&& change) {
    auto cfg = facts_of(*state).config.lock();
    change(*config::find_team(cfg->teams, "p"));
  }

  // Runs the oldest kept thread body of that kind; false when there is none.
  bool run_one(runner::ThreadKind kind) {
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
  size_t spawned_count(runner::ThreadKind kind) {
    std::lock_guard g(mutex);
    return static_cast<size_t>(
        std::count_if(spawned.begin(), spawned.end(), [kind](const Spawned& s) { return s.kind == kind; }));
  }

  std::vector<Json> log() { return runner::read_log_tail(facts_of(*state).logs_dir, "p", 10000); }
  std::vector<Json> log_of(std::string_view kind) {
    std::vector<Json> out;
    for (auto& e : log())
      if (json_str(e, "kind") == kind) out.push_back(e);
    return out;
  }
  std::string read(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<missing>");
  }
  // What waits for a member or was taken up by its turn, oldest first.
  std::vector<runner::Inbox> messages_to(const std::string& member) {
    auto runs = runner::state_of(*state).runs.lock();
    auto it = runs->find("p/" + member);
    if (it == runs->end()) return {};
    std::vector<runner::Inbox> out(it->second.batch.begin(), it->second.batch.end());
    out.insert(out.end(), it->second.queue.begin(), it->second.queue.end());
    return out;
  }
  // The id of the only open question set.
  std::string open_id() {
    auto q = coord::state_of(*state).questions.lock();
    EXPECT_EQ(q->size(), 1u);
    return q->empty() ? "" : q->begin()->first;
  }

  struct Spawned {
    runner::ThreadKind kind;
    std::function<void(std::stop_token)> body;
  };

  bool headless = true;  // set before SetUp runs (in the test's constructor) for a windowed state
  fs::path dir;
  fs::path folder;
  std::shared_ptr<ManualClock> clock_owner = std::make_shared<ManualClock>(1'700'000'000'000);
  ManualClock& clock = *clock_owner;
  app::EmitRecorder recorder;
  // Called after every emitted event, on the emitting thread, with no lock of the state held.
  std::function<void(std::string_view name, const Json& payload)> on_event;
  std::shared_ptr<runner::Events> events = std::make_shared<runner::Events>();
  std::shared_ptr<runner::Seams> seams = std::make_shared<runner::Seams>();
  std::shared_ptr<app::AppState> state;
  std::mutex mutex;
  std::stop_source stops;
  std::vector<Spawned> spawned;
};

}  // namespace molvane::coord::testing
