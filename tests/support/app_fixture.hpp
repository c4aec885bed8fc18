#pragma once
// A fresh data directory per test, and helpers to call commands the way the shell does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/files.hpp"
#include "support/emit_recorder.hpp"

namespace molvane::app::testing {

namespace fs = std::filesystem;

// A fresh folder under the temporary directory; `prefix` tells whose a left-over one is.
inline fs::path make_temp_dir(std::string_view prefix = "molvane-app") {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return fs::path(tmpl);
}

// Adds rows to the state's registry, as the desk does for every area at start-up.
inline void add_rows(AppState& state, std::vector<CommandRow> rows) {
  auto added = commands_of(state).add({"test", std::move(rows)});
  EXPECT_TRUE(added.has_value()) << (added ? std::string() : added.error());
}

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::shared_ptr<AppState> load() {
    auto state = load_app_state(dir, {.emitter = recorder.emitter()});
    EXPECT_TRUE(state.has_value());
    if (state) add_rows(**state, rows);
    return state ? *state : nullptr;
  }

  std::string read(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<missing>");
  }

  void write_config_text(std::string_view text) { ASSERT_TRUE(write_file_atomic(dir / "config.json", text)); }

  fs::path dir;
  EmitRecorder recorder;
  std::vector<CommandRow> rows;  // added to every state load() makes
};

// Calls a command and waits for its one answer (task commands answer on the pool). The bound only
// catches a command that never answers, which then fails the test with its name rather than
// hanging it (the slowest healthy call, an update moving the whole built program, takes under 30 s).
inline Result<Json> call(AppState& state, std::string_view name, Json args = Json::object()) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  dispatch_command(state, name, std::move(args), [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " gave no answer within 60 s";
    return std::unexpected(std::string(name) + ": no answer");
  }
  return future.get();
}

// The error text, or "<ok>" when the call succeeded.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error();
}

}  // namespace molvane::app::testing
