#pragma once
// How this run of the desk was started, read from the environment once at start-up and kept in the
// state: headless or not, a test copy with its own data folder, where secrets live.
#include <optional>
#include <string>

#include "frame/secrets.hpp"

namespace molvane {

struct RunMode {
  bool headless = false;                // MOLVANE_HEADLESS is set, to anything
  std::optional<std::string> data_dir;  // MOLVANE_DATA_DIR when it holds valid text (empty included)
  bool data_dir_named = false;          // MOLVANE_DATA_DIR is set at all, valid text or not
  bool real_keychain = false;           // MOLVANE_REAL_KEYCHAIN holds valid text
  bool summon = false;                  // MOLVANE_SUMMON is set: the summon shortcut in a test run too

  // A test copy: the data folder named by MOLVANE_DATA_DIR.
  bool test_copy() const { return data_dir.has_value(); }
  // secrets.json in a test copy unless MOLVANE_REAL_KEYCHAIN asks for the keyring; else the keyring.
  SecretPlace secret_place() const { return test_copy() && !real_keychain ? SecretPlace::file : SecretPlace::keyring; }
};

// The run mode of the process environment as it is now.
RunMode read_run_mode();

}  // namespace molvane
