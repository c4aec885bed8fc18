// Building the application state: the damaged-file rule, migrations, bosses, tokens.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>

#include "app/state.hpp"
#include "support/app_fixture.hpp"
#include "support/emit_recorder.hpp"
#include "support/fake_http.hpp"
#include "support/manual_clock.hpp"

namespace molvane::app {
namespace {

using testing::DataDir;

// Builds application states from a data directory that each test prepares, then checks the state
// in memory, the files left behind and the text on stderr. A damaged config.json is copied aside
// under a stamped name before a save may replace it, and the damage tests find those copies
// through the directory scan here. Further tests cover values changed while loading (gathering
// delay, folder slashes, the inferred boss), the tokens and counters of a new state, the seams
// passed as options, and event emission.
std::vector<fs::path> broken_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("config.broken-")) out.push_back(e.path());
  return out;
}

config::Agent member(std::string id, std::string name, std::string role = "") {
  config::Agent a = config::default_agent();
  a.id = std::move(id);
  a.name = std::move(name);
  a.role = std::move(role);
  return a;
}

config::Config one_team(std::vector<config::Agent> agents, std::string boss = "") {
  config::Config c;
  c.settings = config::default_settings();
  config::Team t = config::default_team();
  t.id = "t1";
  t.name = "Team";
  t.cwd = "/tmp/project";
  t.boss_id = std::move(boss);
  t.agents = std::move(agents);
  c.teams.push_back(std::move(t));
  return c;
}

class LoadState : public DataDir {};

TEST_F(LoadState, MissingOrEmptyFileGivesDefaultsSilently) {
  // Both rounds share one directory, so the round without a file has to come first.
  for (bool with_file : {false, true}) {
    if (with_file) write_config_text("{}");
    ::testing::internal::CaptureStderr();
    auto state = load();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state);
    EXPECT_EQ(err, "");
    auto cfg = facts_of(*state).config.copy();
    EXPECT_TRUE(cfg.teams.empty());
    EXPECT_TRUE(cfg.mcp_servers.empty());
    EXPECT_EQ(cfg.settings.gather_secs, 5u);
    EXPECT_EQ(cfg.settings.gather_v, 1u);
    EXPECT_TRUE(broken_copies(dir).empty());
    EXPECT_EQ(fs::exists(dir / "config.json"), with_file);
  }
}

TEST_F(LoadState, BrokenFileIsSetAsideByteForByte) {
  // Not a configuration: a member's flag of the wrong kind, with a stray byte pattern kept exactly.
  const std::string bytes = "{\"teams\": [{\"id\": \"t1\", \"agents\": [{\"id\": \"a\", \"isolated\": \"yes\"}]}]}\r\n";
  write_config_text(bytes);
  // The stamp comes from the system clock; time() reads a coarser clock that can lag it past a second.
  const auto now_secs = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The stamp in the copy's name has whole seconds, so the times taken around the load bound it on
  // both sides, ends included.
  int64_t before = now_secs();
  ::testing::internal::CaptureStderr();
  auto state = load();
  std::string err = ::testing::internal::GetCapturedStderr();
  int64_t after = now_secs();
  ASSERT_TRUE(state);

  auto copies = broken_copies(dir);
  ASSERT_EQ(copies.size(), 1u);
  std::smatch m;
  std::string name = copies[0].filename().string();
  // The pattern leaves no room for a counter after the seconds: with no name taken yet, the copy
  // gets the plain one.
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(config\.broken-(\d+)\.json)"))) << name;
  int64_t secs = std::stoll(m[1]);
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(read(copies[0]), bytes);
  EXPECT_EQ(read(dir / "config.json"), bytes);  // untouched until the first save

  EXPECT_TRUE(err.starts_with("config unreadable (")) << err;
  EXPECT_TRUE(err.ends_with("); starting empty, original kept aside\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  EXPECT_TRUE(facts_of(*state).config.copy().teams.empty());

  // The first save replaces config.json; the copy stays.
  persist_config(*state);
  EXPECT_NE(read(dir / "config.json"), bytes);
  EXPECT_EQ(read(copies[0]), bytes);
}

TEST_F(LoadState, BrokenJsonTextIsSetAsideToo) {
  write_config_text("{\"settings\": {\"lang\": \"en\",}");
  ::testing::internal::CaptureStderr();
  auto state = load();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(broken_copies(dir).size(), 1u);
  EXPECT_EQ(read(broken_copies(dir)[0]), "{\"settings\": {\"lang\": \"en\",}");
  EXPECT_EQ(facts_of(*state).config.copy().settings.lang, "");
}

TEST_F(LoadState, NonUtf8FileIsSetAsideAndNotLost) {
  // E9 opens a three-byte sequence in UTF-8, but a quote follows, so the text is not valid UTF-8.
  // The copy has to keep that byte as it is.
  const std::string bytes = "{\"settings\": {\"theme\": \"caf\xE9\"}}";
  write_config_text(bytes);
  ::testing::internal::CaptureStderr();
  auto state = load();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(broken_copies(dir).size(), 1u);
  EXPECT_EQ(read(broken_copies(dir)[0]), bytes);
  EXPECT_TRUE(err.starts_with("config unreadable (")) << err;
  EXPECT_TRUE(facts_of(*state).config.copy().teams.empty());
}

// The reader takes a list for the record, but config.json holds one object: a list is a damaged file.
TEST_F(LoadState, AFileThatIsNotAnObjectIsSetAside) {
  for (std::string bytes : {"[]", R"([[], [], {"lang": "fr"}])"}) {
    // The copy of the round before goes first, so that the count of one below speaks of this text
    // alone.
    for (const auto& c : broken_copies(dir)) fs::remove(c);
    write_config_text(bytes);
    ::testing::internal::CaptureStderr();
    auto state = load();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(broken_copies(dir).size(), 1u) << bytes;
    EXPECT_EQ(read(broken_copies(dir)[0]), bytes);
    EXPECT_EQ(err, "config unreadable (not a JSON object); starting empty, original kept aside\n");
    EXPECT_TRUE(facts_of(*state).config_damaged);
    EXPECT_EQ(facts_of(*state).config.copy().settings.lang, "");
    persist_config(*state);
    EXPECT_EQ(read(broken_copies(dir)[0]), bytes);
  }
  write_config_text("{}");
  EXPECT_FALSE(load()->config_damaged);
}

TEST_F(LoadState, NothingReplacesAConfigWithoutACopy) {
  const std::string bytes = "not json at all";
  write_config_text(bytes);
  // Every name the copy would take in the next seconds is held by another file, so it cannot be made.
  int64_t now = std::time(nullptr);
  std::vector<fs::path> blockers;
  const fs::path other = dir / "other";
  ASSERT_TRUE(write_file_atomic(other, "other"));
  // The range covers 32 seconds from one before now, with 100 names each: config.broken-S.json,
  // then config.broken-S-1.json up to config.broken-S-99.json. These 3200 names are hard links to
  // one small file. The load and the first save must both fall inside the range, or a copy could
  // be made after all.
  for (int64_t s = now - 1; s <= now + 30; ++s)
    for (int n = 0; n < 100; ++n) {
      std::string suffix = n == 0 ? "" : "-" + std::to_string(n);
      blockers.push_back(dir / ("config.broken-" + std::to_string(s) + suffix + ".json"));
      fs::create_hard_link(other, blockers.back());
    }
  ::testing::internal::CaptureStderr();
  auto state = load();
  // The lock is a temporary that ends with this statement, so it is no longer held when
  // persist_config runs.
  facts_of(*state).config.lock()->settings.lang = "fr";
  persist_config(*state);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(dir / "config.json"), bytes);
  EXPECT_TRUE(err.starts_with("config unreadable (")) << err;
  EXPECT_NE(err.find("original left untouched"), std::string::npos) << err;
  EXPECT_NE(err.find("save config: "), std::string::npos) << err;
  // The page still hears of the change in memory.
  ASSERT_EQ(recorder.payloads("config").size(), 1u);

  // Once a copy can be made, the save goes through and the old text is kept aside.
  for (const auto& b : blockers) fs::remove(b);
  ::testing::internal::CaptureStderr();
  // The same state is saved again, with no reload between: this save makes the copy that failed
  // before, then writes the changed language.
  persist_config(*state);
  ::testing::internal::GetCapturedStderr();
  auto copies = broken_copies(dir);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read(copies[0]), bytes);
  EXPECT_NE(read(dir / "config.json"), bytes);
  EXPECT_NE(read(dir / "config.json").find("\"fr\""), std::string::npos);
}

TEST_F(LoadState, GatheringDelayMigration) {
  struct Case {
    std::string settings;
    uint64_t secs;
  };
  // Without gather_v a stored 15 becomes 5, while another value such as 20 is kept. With gather_v
  // 1 the 15 stays. Every case ends with gather_v 1, so a value once saved is not changed again by
  // a later load.
  const Case cases[] = {
      {R"({"gather_secs": 15})", 5},
      {R"({"gather_secs": 20})", 20},
      {R"({"gather_secs": 15, "gather_v": 1})", 15},
      {R"({})", 5},
  };
  for (const auto& c : cases) {
    write_config_text("{\"settings\": " + c.settings + "}");
    auto state = load();
    auto s = facts_of(*state).config.copy().settings;
    EXPECT_EQ(s.gather_secs, c.secs) << c.settings;
    EXPECT_EQ(s.gather_v, 1u) << c.settings;
  }
}

TEST_F(LoadState, FoldersGetForwardSlashes) {
  auto c = one_team({member("a", "Alice"), member("b", "Bob")}, "a");
  c.teams[0].cwd = "C:\\work\\site";
  c.teams[0].agents[1].cwd = "\\work\\site\\b";
  write_config_text(dump_pretty(config::config_to_json(c)));
  auto state = load();
  auto t = facts_of(*state).config.copy().teams.at(0);
  EXPECT_EQ(t.cwd, "C:/work/site");
  EXPECT_EQ(t.agents[1].cwd, "/work/site/b");
}

TEST(InferBoss, Cases) {
  struct Case {
    std::string what;
    std::vector<config::Agent> agents;
    std::string boss_now;
    std::string expected;
  };
  // The 41 letters and the space put the word at offset 42, past the first 40 characters that are
  // searched.
  std::string long_role = std::string(41, 'x') + " manager";
  // An empty expected id means no boss is inferred. That is so when a boss is already set, when
  // the team has one member, or when two members match alike. Case does not matter, names are
  // looked at before roles, and of a role just the start of the first line counts.
  const Case cases[] = {
      {"a name says lead", {member("a", "Alice"), member("b", "Team Lead")}, "", "b"},
      {"two names say lead", {member("a", "Lead One"), member("b", "LEAD two")}, "", ""},
      {"one member", {member("a", "Boss")}, "", ""},
      {"a boss is set", {member("a", "Alice"), member("b", "Boss")}, "a", ""},
      {"Thai word", {member("a", "หัวหน้าทีม"), member("b", "Bob")}, "", "a"},
      {"names win over roles", {member("a", "Manager"), member("b", "Bob", "coordinator")}, "", "a"},
      {"role begins with Coordinator",
       {member("a", "Alice", "  Coordinator of the work\nwrites code"), member("b", "Bob", "developer")},
       "",
       "a"},
      {"manager only on the second line", {member("a", "Alice", "developer\r\nmanager"), member("b", "Bob")}, "", ""},
      {"manager beyond 40 characters", {member("a", "Alice", long_role), member("b", "Bob")}, "", ""},
      {"two roles", {member("a", "A", "lead"), member("b", "B", "boss")}, "", ""},
  };
  for (const auto& c : cases) {
    auto cfg = one_team(c.agents, c.boss_now);
    EXPECT_EQ(infer_boss(cfg.teams[0]), c.expected) << c.what;
  }
}

TEST_F(LoadState, InferredBossIsSavedAtOnce) {
  auto c = one_team({member("a", "Alice"), member("b", "Team Lead")});
  write_config_text(dump_pretty(config::config_to_json(c)));
  auto state = load();
  EXPECT_EQ(facts_of(*state).config.copy().teams[0].boss_id, "b");
  // The test does not call persist_config, so the boss found in the file was written by the load
  // itself.
  auto saved = config::read_config_text(read(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->teams[0].boss_id, "b");
  EXPECT_TRUE(recorder.events().empty());  // no event for this save
}

TEST_F(LoadState, NoBossNoWrite) {
  auto c = one_team({member("a", "Alice"), member("b", "Bob")});
  std::string text = dump_pretty(config::config_to_json(c));
  // The two extra newlines would be lost if the parsed configuration were written back, so they
  // show up a needless save.
  write_config_text(text + "\n\n");
  load();
  EXPECT_EQ(read(dir / "config.json"), text + "\n\n");
}

TEST_F(LoadState, TokensPathsAndCounters) {
  auto s1 = load();
  auto s2 = load();
  // A random UUID of version 4: the third group starts with 4 and the fourth with 8, 9, a or b.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(s1->bridge_token, uuid)) << s1->bridge_token;
  // The same kind of digits without dashes, 12 + 1 + 19 = 32 of them, with the version digit 4 at
  // offset 12.
  EXPECT_TRUE(std::regex_match(s1->file_token, std::regex("[0-9a-f]{12}4[0-9a-f]{19}"))) << s1->file_token;
  EXPECT_NE(s1->bridge_token, s2->bridge_token);
  EXPECT_NE(s1->file_token, s2->file_token);
  // Different starts show that one token is not the other with its dashes removed.
  EXPECT_NE(s1->bridge_token.substr(0, 8), s1->file_token.substr(0, 8));
  // Event numbers start at the clock's milliseconds times 1000, so the last three digits are zero
  // at first.
  EXPECT_EQ(s1->next_event_id.load() % 1000, 0u);
  EXPECT_GT(s1->next_event_id.load(), 1'600'000'000'000'000u);
  EXPECT_TRUE(fs::exists(s1->exe_path)) << s1->exe_path;
  EXPECT_FALSE(s1->tool_path.copy().text.empty());
  EXPECT_EQ(s1->config_path, dir / "config.json");
  EXPECT_EQ(s1->logs_dir, dir / "logs");
  EXPECT_EQ(*s1->bridge_port.lock(), 0);
  EXPECT_FALSE(s1->closing);
}

// The seams and the run mode come from the options; what is not given is the real thing.
TEST_F(LoadState, SeamsAndRunModeFromTheOptions) {
  // The clock stands at 1,234,000 ms, so the first event number is 1,234,000 × 1000 =
  // 1,234,000,000.
  auto clock = std::make_shared<ManualClock>(1'234'000);
  auto http = std::make_shared<test_support::ScriptedHttpClient>();
  RunMode mode;
  // A data directory in the run mode makes this a test copy, which keeps its secrets in a file.
  // The default run mode below uses the keyring, though the same directory is passed to the load.
  mode.data_dir = dir.string();
  auto s = load_app_state(dir, {.clock = clock, .http = http, .run_mode = mode});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->clock, clock);
  EXPECT_EQ((*s)->http, http);
  EXPECT_EQ((*s)->next_event_id.load(), 1'234'000'000u);  // timestamps by the given clock
  EXPECT_TRUE((*s)->run_mode.test_copy());
  EXPECT_EQ((*s)->secrets.place(), SecretPlace::file);
  EXPECT_EQ((*s)->secrets.data_dir(), dir);

  auto real = load_app_state(dir, {.run_mode = RunMode{}});
  ASSERT_TRUE(real);
  EXPECT_NE(dynamic_cast<SystemClock*>((*real)->clock.get()), nullptr);
  EXPECT_NE(dynamic_cast<CurlHttpClient*>((*real)->http.get()), nullptr);
  EXPECT_NE(dynamic_cast<PosixLauncher*>((*real)->launcher.get()), nullptr);
  EXPECT_EQ((*real)->secrets.place(), SecretPlace::keyring);
}

TEST(Emit, ReachesTheEmitterAndNothingWithoutOne) {
  // The first event is dropped, not kept for later: the recorder, set afterwards, sees just the
  // two that follow.
  AppState state;
  emit(state, "config", Json::object());  // no emitter: nothing happens
  EmitRecorder rec;
  state.set_emitter(rec.emitter());
  emit(state, "limits", Json::array());
  emit(state, "say", {{"text", "hi"}});
  auto events = rec.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "limits");
  EXPECT_EQ(events[1].payload["text"], "hi");
}

}  // namespace
}  // namespace molvane::app
