#include "frame/runmode.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace molvane {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool env_exists(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

RunMode read_run_mode() {
  RunMode mode;
  mode.headless = env_exists("MOLVANE_HEADLESS");
  mode.data_dir = env_text("MOLVANE_DATA_DIR");
  mode.data_dir_named = env_exists("MOLVANE_DATA_DIR");
  mode.real_keychain = env_text("MOLVANE_REAL_KEYCHAIN").has_value();
  mode.summon = env_exists("MOLVANE_SUMMON");
  return mode;
}

}  // namespace molvane
