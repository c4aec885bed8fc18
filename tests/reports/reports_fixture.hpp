#pragma once
// A state on a manual clock with one project "p1" (boss b1, members m1 and m2), its log written
// from records whose ts lie around the clock's now, and the owner's notices heard.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "reports/doctor.hpp"
#include "runner/events.hpp"
#include "runner/queue.hpp"
#include "runner/runner_fixture.hpp"

namespace molvane::reports::testing {

inline constexpr uint64_t hour_ms = 3'600'000;

class ReportsTest : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    events->subscribe<runner::OwnerNotice>([this](app::AppState&, const runner::OwnerNotice& n) {
      std::lock_guard g(notice_mutex);
      notices.push_back(n);
    });
    auto cfg = facts_of(*state).config.lock();
    cfg->settings.doctor_auto = false;
    // A program that is there: the doctor also lists members whose program is missing.
    cfg->settings.claude_path = "sh";
    config::Team t = config::default_team();
    t.id = "p1";
    t.name = "Shop";
    for (auto [id, name] : {std::pair{"b1", "Boss"}, {"m1", "Mia"}, {"m2", "Max"}}) {
      config::Agent a = config::default_agent();
      a.id = id;
      a.name = name;
      a.session_id = "s-" + std::string(id);
      t.agents.push_back(a);
    }
    t.boss_id = "b1";
    cfg->teams.push_back(t);
  }

  uint64_t now() const { return static_cast<uint64_t>(clock_owner->now_ms()); }

  // A record as the log holds it.
  static Json record(uint64_t ts, std::string agent, std::string kind, std::string text, Json data = nullptr) {
    return Json{{"id", 0},      {"ts", ts},     {"team", "p1"}, {"agent", agent},
                {"kind", kind}, {"text", text}, {"data", data}};
  }
  void write_log(const std::string& team, const std::vector<Json>& records) {
    std::string text;
    for (const auto& r : records) text += dump_compact(r) + "\n";
    ASSERT_TRUE(write_file_atomic(facts_of(*state).logs_dir / (team + ".jsonl"), text));
  }
  void set_auto(bool on) {
    auto cfg = facts_of(*state).config.lock();
    cfg->settings.doctor_auto = on;
  }
  // The messages given to a member of p1: its batch (a waking message starts one) and its queue.
  std::vector<runner::Inbox> queued(const std::string& member) {
    auto runs = runner::state_of(*state).runs.lock();
    auto it = runs->find("p1/" + member);
    if (it == runs->end()) return {};
    std::vector<runner::Inbox> out = it->second.batch;
    out.insert(out.end(), it->second.queue.begin(), it->second.queue.end());
    return out;
  }
  std::vector<runner::OwnerNotice> heard() {
    std::lock_guard g(notice_mutex);
    return notices;
  }

  std::mutex notice_mutex;
  std::vector<runner::OwnerNotice> notices;
};

}  // namespace molvane::reports::testing
