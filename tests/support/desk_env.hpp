#pragma once
// The environment a desk started by a test runs in: its own data folder, and either no display at
// all or the given one (a test's Xvfb), with no locale of the machine leaking in.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "frame/process.hpp"

namespace molvane::testing {

inline std::vector<EnvVar> headless_desk_env(const std::filesystem::path& data_dir) {
  return {{"MOLVANE_DATA_DIR", data_dir.string()},
          {"MOLVANE_HEADLESS", "1"},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"LANG", "C.UTF-8"},
          {"LC_ALL", std::nullopt},
          {"LC_MESSAGES", std::nullopt}};
}

// A desk with windows on `display`, drawn in software.
inline std::vector<EnvVar> window_desk_env(const std::filesystem::path& data_dir, const std::string& display) {
  return {{"MOLVANE_DATA_DIR", data_dir.string()}, {"DISPLAY", display},  {"WAYLAND_DISPLAY", std::nullopt},
          {"MOLVANE_HEADLESS", std::nullopt},      {"NO_AT_BRIDGE", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}};
}

// The settings of a desk whose Claude members run `claude_fake`: project "t1" ("Alpha") in `project`
// with the boss m1 ("Boss") and m2 ("Dev"), messages passed on at once.
inline Json boss_and_dev_config(const std::filesystem::path& project, const std::string& claude_fake) {
  return {
      {"settings", {{"lang", "en"}, {"claude_path", claude_fake}, {"gather_secs", 0}}},
      {"teams", Json::array({{{"id", "t1"},
                              {"name", "Alpha"},
                              {"cwd", project.string()},
                              {"boss_id", "m1"},
                              {"agents", Json::array({{{"id", "m1"}, {"name", "Boss"}, {"provider", "claude"}},
                                                      {{"id", "m2"}, {"name", "Dev"}, {"provider", "claude"}}})}}})}};
}

}  // namespace molvane::testing
