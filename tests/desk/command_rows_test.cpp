// Every row the desk adds against its handler: the handler runs on arguments that note each key it
// reads, is given a value of the kind asked for until it asks for no new key, and must have read
// exactly its row's keys, in the row's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "desk/commands.hpp"
#include "desk/selftest.hpp"
#include "files/commands.hpp"
#include "shell/shell.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/fake_launcher.hpp"
#include "webui/context.hpp"

namespace molvane::desk {
namespace {

using app::testing::make_temp_dir;

// Rows whose handler is not run here, and why. Keep this short.
const std::map<std::string_view, std::string_view> not_run = {
    {"term_open", "starts the user's shell on a pseudo-terminal"},
};

// A value of the kind a reader asked for; the project and member keys name the test's own.
Json sample(const app::KeyRead& read) {
  if (read.key == "team") return "p";
  if (read.key == "agent") return "m";
  if (read.kind == "text") return "x";
  if (read.kind == "boolean") return false;
  if (read.kind == "texts") return Json::array();
  if (read.kind == "json" || read.kind == "record") return Json::object();
  return 1;  // number and the whole numbers
}

// The keys a handler reads, in the order it first reads them.
std::vector<std::string> keys_read(app::AppState& state, const app::CommandRow& row, const config::Config& start) {
  Json args = Json::object();
  std::vector<std::string> read;
  for (int round = 0; round < 20; ++round) {
    // Each run starts from the same settings: a save or a removal must not take the project away.
    *facts_of(state).config.lock() = start;
    std::vector<app::KeyRead> reads;
    try {
      if (row.later)
        row.later(state, app::Args(row.name, args, &reads), [](Result<Json>) {});
      else
        (void)row.handler(state, app::Args(row.name, args, &reads));
    } catch (const std::exception& e) {
      ADD_FAILURE() << row.name << " threw: " << e.what();
    }
    bool asked_more = false;
    for (const auto& r : reads) {
      if (std::find(read.begin(), read.end(), r.key) == read.end()) read.push_back(r.key);
      if (!args.contains(r.key)) {
        args[r.key] = sample(r);
        asked_more = true;
      }
    }
    if (!asked_more) break;
  }
  return read;
}

class CommandRows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir("molvane-rows");
    home = dir / "home";
    project = dir / "project";
    fs::create_directories(home);
    fs::create_directories(project);
    home_env = std::make_unique<test_support::ScopedEnv>("HOME", home.string());
    std::string config = R"({"teams":[{"id":"p","name":"P","cwd":")" + project.string() +
                         R"(","boss_id":"m","agents":[{"id":"m","name":"M"}]}],"settings":{"lang":"en"}})";
    ASSERT_TRUE(write_file_atomic(dir / "config.json", config));
    RunMode mode;
    mode.headless = true;
    mode.data_dir = dir.string();
    auto loaded = app::load_app_state(dir, {.launcher = launcher, .http = http, .run_mode = mode});
    ASSERT_TRUE(loaded);
    state = *loaded;
    add_command_rows(commands_of(*state), command_rows(*shell, std::make_shared<PageReports>()));
  }
  void TearDown() override {
    if (state) files::stop_files_at_exit(*state);
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir, home, project;
  std::unique_ptr<test_support::ScopedEnv> home_env;
  std::shared_ptr<testing::FakeLauncher> launcher = std::make_shared<testing::FakeLauncher>();
  std::shared_ptr<test_support::ScriptedHttpClient> http = std::make_shared<test_support::ScriptedHttpClient>();
  std::unique_ptr<shell::Shell> shell =
      shell::make_headless_shell(webui::built_in_context(), shell::EvalAccess::refused);
  std::shared_ptr<app::AppState> state;
};

TEST_F(CommandRows, EveryHandlerReadsTheKeysOfItsRow) {
  const config::Config start = facts_of(*state).config.copy();
  auto rows = commands_of(*state).rows();
  ASSERT_GT(rows.size(), 100u);
  for (const auto& [row, area] : rows) {
    if (not_run.contains(row.name)) continue;
    std::vector<std::string> expected(row.keys.begin(), row.keys.end());
    EXPECT_EQ(keys_read(*state, row, start), expected) << row.name << " (" << area << ")";
  }
  for (const auto& [name, why] : not_run) EXPECT_TRUE(commands_of(*state).has(name)) << name << ": " << why;
}

TEST_F(CommandRows, EachCommandOnceUnderTheAreaThatOwnsItsHandler) {
  std::set<std::string_view> names;
  std::map<std::string_view, std::string_view> area_of;
  for (const auto& [row, area] : commands_of(*state).rows()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    area_of[row.name] = area;
  }
  // Each area's rows come in one list, so a name cannot be claimed twice without one replacing the
  // other: the areas' lists hold no name twice between them.
  std::map<std::string_view, int> claims;
  for (const auto& area : command_rows(*shell, std::make_shared<PageReports>()))
    for (const auto& row : area.rows) ++claims[row.name];
  for (const auto& [name, count] : claims) EXPECT_EQ(count, 1) << name;
  const std::pair<std::string_view, std::string_view> owners[] = {
      {"get_state", "desk"},        {"quit_app", "desk"},        {"send_user", "runner"}, {"stop_agent", "runner"},
      {"reset_session", "runner"},  {"prompt_system", "runner"}, {"steer", "runner"},     {"access_set", "runner"},
      {"answer_question", "coord"}, {"deploy_history", "coord"}, {"best_pick", "board"},  {"auth_status", "providers"},
      {"check_tools", "desktop"},   {"summon_open", "desktop"},  {"git_clone", "files"},  {"acp_install", "providers"},
  };
  for (const auto& [name, area] : owners) EXPECT_EQ(area_of[name], area) << name;
}

TEST_F(CommandRows, TheListPrintsEveryRow) {
  Json listed = command_rows_json(commands_of(*state));
  ASSERT_EQ(listed.size(), commands_of(*state).rows().size());
  EXPECT_EQ(listed[0], Json::parse(R"({"name":"quit_app","mode":"immediate","keys":[],"area":"desk"})"));
  for (const auto& row : listed) {
    if (row["name"] == "read_file")
      EXPECT_EQ(row, Json::parse(R"({"name":"read_file","mode":"task","keys":["team","path"],"area":"files"})"));
  }
}

}  // namespace
}  // namespace molvane::desk
