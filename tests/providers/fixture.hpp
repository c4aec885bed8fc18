#pragma once
// A state on a temporary test copy with a manual clock, a temporary HOME and a folder of fake
// provider programs on the tool PATH.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/facts.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "providers/commands.hpp"
#include "providers/install.hpp"
#include "providers/tables.hpp"
#include "support/app_fixture.hpp"
#include "support/emit_recorder.hpp"
#include "support/env.hpp"
#include "support/manual_clock.hpp"

namespace molvane::providers::testing {

namespace fs = std::filesystem;

class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = app::testing::make_temp_dir();
    data = root / "data";
    home = root / "home";
    bin = root / "bin";
    counts = root / "counts";
    for (auto& d : {data, home, bin, counts}) fs::create_directories(d);
    home_env = std::make_unique<test_support::ScopedEnv>("HOME", home.string());
    count_env = std::make_unique<test_support::ScopedEnv>("FAKE_COUNT_DIR", counts.string());
    xdg_env = std::make_unique<test_support::ScopedEnv>("XDG_DATA_HOME", nullptr);
    apply_lang("en");
    // Local days and months are UTC ones here.
    tz_env = std::make_unique<test_support::ScopedEnv>("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    state.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The state, made on first use; `http` may be set before.
  app::AppState& st() {
    if (!state) {
      app::LoadOptions options;
      options.emitter = recorder.emitter();
      options.clock = clock;
      options.http = http;
      options.run_mode = RunMode{.headless = true, .data_dir = data.string()};
      auto made = app::load_app_state(data, std::move(options));
      EXPECT_TRUE(made.has_value());
      state = *made;
      app::testing::add_rows(*state, command_rows());
      {
        // Program paths start unset, so only the fakes of each test are found.
        auto cfg = facts_of(*state).config.lock();
        cfg->settings.claude_path = cfg->settings.codex_path = cfg->settings.gemini_path = "";
        cfg->settings.opencode_path = "";
      }
      auto tp = facts_of(*state).tool_path.lock();
      tp->text = bin.string();
      tp->built_ms = clock->monotonic_ms();
    }
    return *state;
  }

  // Puts the fake provider program into the PATH folder under `name`.
  void install_fake(const std::string& name) {
    fs::create_symlink(fs::path(MOLVANE_SOURCE_DIR) / "tests/fakes/provider-cli", bin / name);
  }
  // How many times the fake `name` ran.
  int runs_of(const std::string& name) {
    std::ifstream in(counts / name);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  std::string run_lines(const std::string& name) {
    auto r = read_file(counts / name);
    return r ? *r : "";
  }
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file_atomic(p, text));
  }

  fs::path root, data, home, bin, counts;
  std::unique_ptr<test_support::ScopedEnv> home_env, count_env, xdg_env, tz_env;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<HttpClient> http;
  app::EmitRecorder recorder;
  std::shared_ptr<app::AppState> state;
};

}  // namespace molvane::providers::testing
