#pragma once
// The environment a desk started by a test runs in: its own data folder, and either no display at
// all or the given one (a test's Xvfb), with no locale of the machine leaking in.
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace molvane::testing
