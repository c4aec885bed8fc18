#pragma once
// A state loaded from a fresh folder as a test copy of the desk (MOLVANE_DATA_DIR), so the
// services' addresses may point at a local peer; its workers are joined when the test ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/facts.hpp"
#include "frame/i18n.hpp"
#include "support/app_fixture.hpp"

namespace molvane::test_support {

class TestCopy : public ::testing::Test {
 protected:
  // English texts, a fresh folder and the state loaded from it with the recorder and the clock.
  void load_copy(std::string_view prefix, std::shared_ptr<Clock> clock = nullptr) {
    apply_lang("en");
    dir = app::testing::make_temp_dir(prefix);
    open_state(std::move(clock));
  }
  // The desk stopped and started again on the same folder, with what it kept there.
  void reload_copy(std::shared_ptr<Clock> clock = nullptr) {
    (void)workers_of(*state).stop_and_join(std::chrono::seconds(30));
    app::persist_config(*state);
    state.reset();
    open_state(std::move(clock));
  }
  // The state loaded from `dir` with the recorder and the clock.
  void open_state(std::shared_ptr<Clock> clock) {
    RunMode mode;
    mode.data_dir = dir.string();
    auto loaded = app::load_app_state(
        dir, {.emitter = recorder.emitter(), .clock = clock, .launcher = nullptr, .http = nullptr, .run_mode = mode});
    ASSERT_TRUE(loaded);
    state = *loaded;
  }
  void TearDown() override {
    if (state) (void)workers_of(*state).stop_and_join(std::chrono::seconds(30));
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  app::EmitRecorder recorder;
  std::shared_ptr<app::AppState> state;
};

}  // namespace molvane::test_support
