// The space backup round and its job against the account-server stand-in: what a round sends and
// records, failures told once (network ones quiet at first), the pace, and the job's wake.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "account/account.hpp"
#include "core/files.hpp"
#include "space/space.hpp"
#include "space/space_fixture.hpp"
#include "space/state.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using molvane::testing::eventually;
using test_support::AccountServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SpaceBackup : public test_support::SpaceCopy {
 protected:
  void SetUp() override {
    load_account_copy(clock);
    sign_in();
    ASSERT_TRUE(run("space_start"));
  }
  void add_project(const std::string& id, const std::string& name) {
    const fs::path folder = dir / ("folder-" + id);
    fs::create_directories(folder);
    ASSERT_TRUE(write_file_atomic(folder / "readme.txt", "hello " + id));
    config::Team team = config::default_team();
    team.id = id;
    team.name = name;
    team.cwd = folder.string();
    facts_of(*state).config.lock()->teams.push_back(team);
  }
  Json entry(const std::string& id) { return space::load_space_state(dir)[id]; }
  size_t puts(const std::string& name) { return server.requests("PUT", "/api/v1/space/" + name).size(); }
  std::string log_of(const std::string& id) {
    return read_file(facts_of(*state).logs_dir / (id + ".jsonl")).value_or("");
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(int64_t{1'800'000'000} * 1000);
};

TEST_F(SpaceBackup, BackupNowSendsEveryProjectAndRecordsIt) {
  add_project("a", "A");
  add_project("b", "B");
  auto r = run("space_backup_now");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2);
  const Json a = entry("a");
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"size", "at", "code_fp", "code_at", "error", "code_hold"}));
  EXPECT_EQ(a["at"], clock->now_ms());
  EXPECT_EQ(a["error"], "");
  EXPECT_EQ(a["code_hold"], false);
  EXPECT_EQ(a["code_fp"].get<std::string>().size(), 64u);

  // Again, nothing changed: the project copies go again, the code copies do not.
  const size_t p_before = puts("p-a"), c_before = puts("c-a");
  auto again = run("space_backup_now");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 2);
  EXPECT_EQ(puts("p-a"), p_before + 1);
  EXPECT_EQ(puts("c-a"), c_before);
}

TEST_F(SpaceBackup, SigningOutDuringARoundTellsNoProjectItFailed) {
  add_project("a", "A");
  add_project("b", "B");
  auto listing = space::list_space(*state);
  ASSERT_TRUE(listing) << listing.error();
  const size_t lists = server.requests("GET", "/api/v1/space").size();
  server.script("GET", "/api/v1/space", {.body = dump_compact(*listing), .held = true});
  std::optional<Result<uint64_t>> round;
  std::thread t([&] { round = space::space_backup_round(*state, {.force = false, .scheduled = true}); });
  EXPECT_TRUE(eventually([&] { return server.requests("GET", "/api/v1/space").size() != lists; }))
      << "the round listing the space";
  account::sign_out_local(*state);
  server.release();
  t.join();
  ASSERT_TRUE(*round) << round->error();
  EXPECT_EQ(**round, 0u);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(log_of(id).find("did not work"), std::string::npos) << id;
    EXPECT_FALSE(entry(id).contains("error")) << id;
  }
}

TEST_F(SpaceBackup, FailingProjectsAreAnsweredOneLineEach) {
  add_project("a", "A");
  add_project("b", "B");
  server.set_space_numbers(10, 0, 0);
  auto r = run("space_backup_now");
  ASSERT_FALSE(r);
  const std::string full =
      "Not enough cloud space for this project: delete projects you no longer need, or turn off the code backup of "
      "a large one";
  const auto lines = split(r.error(), '\n');
  ASSERT_EQ(lines.size(), 2u) << r.error();
  EXPECT_TRUE(lines[0].starts_with("A: " + full)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("B: " + full)) << lines[1];
  EXPECT_NE(log_of("a").find("Backing up to the cloud space did not work: " + full), std::string::npos);
  EXPECT_FALSE(entry("a").contains("code_tried"));  // no code backup after a failed copy
}

TEST_F(SpaceBackup, NetworkFailuresAreQuietForTwoScheduledRounds) {
  add_project("a", "A");
  // The index of the copy never arrives: the connection of each of the 4 attempts of 3 rounds is cut.
  for (int i = 0; i < 12; ++i) server.script("PUT", "/api/v1/space/p-a", AccountServer::Answer{.drop = true});
  for (uint64_t round = 1; round <= 3; ++round) {
    auto r = space::space_backup_round(*state, {.force = false, .scheduled = true});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(entry("a")["net_fails"], round);
    const bool told = log_of("a").find(
                          "Backing up to the cloud space did not work: Could not reach the Molvane "
                          "server") != std::string::npos;
    EXPECT_EQ(told, round == 3) << round;
  }
  EXPECT_NE(log_of("a").find("\"space\":true"), std::string::npos);
  EXPECT_EQ(entry("a")["error"], "Could not reach the Molvane server. Check the internet connection and try again.");
  // A round without failure sets the count back.
  auto ok = space::space_backup_round(*state, {.force = true, .scheduled = true});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(entry("a")["net_fails"], 0);
}

TEST_F(SpaceBackup, ScheduledRoundsKeepThePace) {
  add_project("a", "A");
  ASSERT_TRUE(space::space_backup_round(*state, {.force = false, .scheduled = true}));
  const size_t p = puts("p-a"), c = puts("c-a");
  // The log grew: a copy is due, but not before the pace has passed since the last.
  ASSERT_TRUE(write_file_atomic(facts_of(*state).logs_dir / "a.jsonl", "{}\n"));
  ASSERT_TRUE(space::space_backup_round(*state, {.force = false, .scheduled = true}));
  EXPECT_EQ(puts("p-a"), p);
  clock->advance(space::space_pace_ms(0));
  ASSERT_TRUE(space::space_backup_round(*state, {.force = false, .scheduled = true}));
  EXPECT_EQ(puts("p-a"), p + 1);
  EXPECT_EQ(puts("c-a"), c);  // the code did not change
  struct Case {
    uint32_t minutes;
    int64_t pace_min;
    int64_t tick_s;
  } cases[] = {{0, 60, 600}, {7, 15, 300}, {15, 15, 300}, {60, 60, 600}, {360, 360, 3600}, {2000, 1440, 3600}};
  for (const auto& k : cases) {
    EXPECT_EQ(space::space_pace_ms(k.minutes), k.pace_min * 60'000) << k.minutes;
    EXPECT_EQ(space::space_tick_ms(k.minutes), k.tick_s * 1000) << k.minutes;
  }
}

TEST_F(SpaceBackup, ProjectsWhoseIdsGiveOneSlugDoNotShareACopy) {
  add_project("Ab", "First");
  add_project("ab", "Second");
  auto r = run("space_backup_now");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Second: ")) << r.error();
  EXPECT_EQ(split(r.error(), '\n').size(), 1u);
  EXPECT_EQ(puts("p-ab"), 1u);
  auto copy = space::open_project_copy(*state, *space::ensure_space_key(*state), "Ab");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->doc["team"], "Ab");
}

TEST_F(SpaceBackup, ANewPaceWakesTheJobWithinTenSeconds) {
  add_project("a", "A");
  ASSERT_TRUE(run("account_set_auto_backup", {{"on", true}}));
  ASSERT_TRUE(run("space_set_every", {{"minutes", 360}}));
  EXPECT_EQ(facts_of(*state).config.lock()->settings.backup_every_min, 360u);
  const int64_t start = clock->monotonic_ms();
  std::stop_source stop;
  int waits = 0;
  int64_t listed_at = -1;
  const size_t before = server.requests("GET", "/api/v1/space").size();
  // Noted at the wait after the round: the round ran between this wait and the one before.
  clock->on_wait = [&](int64_t now) {
    if (listed_at < 0 && server.requests("GET", "/api/v1/space").size() > before) listed_at = now;
    if (++waits == 3) stop.request_stop();
  };
  space::space_job(*state, stop.get_token());
  clock->on_wait = nullptr;
  EXPECT_GT(server.requests("GET", "/api/v1/space").size(), before);
  EXPECT_EQ(puts("p-a"), 1u);
  EXPECT_LE(listed_at - start, 20'000);
}

TEST_F(SpaceBackup, TheJobWaitsAMinuteAndNeedsTheOwnersBackupOn) {
  add_project("a", "A");
  ASSERT_TRUE(run("account_set_auto_backup", {{"on", false}}));
  std::stop_source stop;
  clock->on_wait = [&](int64_t) {
    if (clock->monotonic_ms() >= int64_t{1'800'000'000} * 1000 + 120'000) stop.request_stop();
  };
  space::space_job(*state, stop.get_token());  // automatic backups are off
  EXPECT_EQ(puts("p-a"), 0u);
  ASSERT_TRUE(run("account_set_auto_backup", {{"on", true}}));
  std::stop_source again;
  const int64_t start = clock->monotonic_ms();
  clock->on_wait = [&](int64_t now) {
    if (now - start <= 60'000) EXPECT_EQ(puts("p-a"), 0u) << now - start;  // nothing before the first minute
    if (now - start >= 70'000) again.request_stop();
  };
  space::space_job(*state, again.get_token());
  clock->on_wait = nullptr;
  EXPECT_EQ(puts("p-a"), 1u);
}

TEST_F(SpaceBackup, WithoutAKeyHereTheJobChecksTheKeyFirst) {
  add_project("a", "A");
  auto run_job_once = [&] {
    std::stop_source stop;
    const int64_t start = clock->monotonic_ms();
    clock->on_wait = [&](int64_t now) {
      if (now - start >= 70'000) stop.request_stop();
    };
    space::space_job(*state, stop.get_token());
    clock->on_wait = nullptr;
  };
  // The account has no key to hand out: no round.
  ASSERT_TRUE(facts_of(*state).secrets.set("space-key", ""));
  const std::optional<std::string> key = server.space_key();
  server.set_space_key(std::nullopt);
  run_job_once();
  EXPECT_EQ(puts("p-a"), 0u);
  // With the account's key fetched and kept, the round follows.
  server.set_space_key(key);
  run_job_once();
  EXPECT_TRUE(space::parse_key_code(facts_of(*state).secrets.get("space-key").value_or("")));
  EXPECT_EQ(puts("p-a"), 1u);
}

}  // namespace
