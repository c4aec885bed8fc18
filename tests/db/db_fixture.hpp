#pragma once
// A desk state with one project "p" whose database connections a test sets, the database
// commands registered, and a way to call them as the page does.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/facts.hpp"
#include "core/files.hpp"
#include "db/commands.hpp"
#include "db/db.hpp"
#include "frame/i18n.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"

namespace molvane::db::testing {

namespace fs = std::filesystem;
using molvane::testing::eventually;
using molvane::testing::eventually_value;

inline config::DbConn db_conn(std::string id, std::string kind) {
  config::DbConn c;
  c.id = id;
  c.name = "name-" + id;
  c.kind = std::move(kind);
  return c;
}

class DbDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_lang("en");
    dir = app::testing::make_temp_dir("molvane-db");
    project = dir / "project";
    fs::create_directories(project);
    std::string config =
        R"({"teams":[{"id":"p","name":"P","cwd":")" + project.string() + R"(","agents":[]}],"settings":{"lang":"en"}})";
    ASSERT_TRUE(write_file_atomic(dir / "config.json", config));
    RunMode mode;
    mode.headless = true;
    mode.data_dir = dir.string();
    auto loaded = app::load_app_state(dir, {.run_mode = mode});
    ASSERT_TRUE(loaded);
    state = *loaded;
    app::testing::add_rows(*state, command_rows());
  }
  void TearDown() override {
    if (state) stop_db_at_exit(*state);
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void set_dbs(std::vector<config::DbConn> dbs) { facts_of(*state).config.lock()->teams.at(0).dbs = std::move(dbs); }

  Result<Json> call(std::string_view name, Json args) { return app::testing::call(*state, name, std::move(args)); }

  // Starts a call and gives its answer to come.
  std::future<Result<Json>> start(std::string_view name, Json args) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    app::dispatch_command(*state, name, std::move(args),
                          [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    return future;
  }

  // Asks db_stop until the run is known (it registers on its own thread), within a generous bound.
  bool stop_when_running(const std::string& run) {
    return eventually([&] {
      auto r = call("db_stop", {{"run", run}});
      return r && *r == Json(true);
    });
  }

  fs::path dir, project;
  std::shared_ptr<app::AppState> state;
};

template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error();
}

}  // namespace molvane::db::testing
