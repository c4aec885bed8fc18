#pragma once
// How this run of the desk was started, read from the environment once at start-up and kept in the
// state: headless or not, a test copy with its own data folder, where secrets live, and the test
// hooks (each taken as its user says, most only in a test copy).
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

  // The test hooks as set (any bytes; none when unset).
  std::optional<std::string> ask_wait_s;        // MOLVANE_ASK_WAIT_S: the owner's answer wait, seconds
  std::optional<std::string> report_s;          // MOLVANE_REPORT_S: a plain report's wait, seconds
  std::optional<std::string> autoapprove;       // MOLVANE_AUTOAPPROVE: approvals answered for the owner
  std::optional<std::string> ui;                // MOLVANE_UI: the page's view hint
  std::optional<std::string> doctor_every;      // MOLVANE_DOCTOR_EVERY: the team doctor's pause, seconds
  std::optional<std::string> acp_registry_url;  // MOLVANE_ACP_REGISTRY_URL
  std::optional<std::string> openrouter_url;    // MOLVANE_OPENROUTER_URL
  std::optional<std::string> claude_usage_url;  // MOLVANE_CLAUDE_USAGE_URL
  std::optional<std::string> claude_creds;      // MOLVANE_CLAUDE_CREDS: a credentials file
  std::optional<std::string> skills_raw_url;    // MOLVANE_SKILLS_RAW_URL
  std::optional<std::string> api_url;           // MOLVANE_API_URL: the account server
  std::optional<std::string> team_url;          // MOLVANE_TEAM_URL: the team rooms' server
  std::optional<std::string> update_url;        // MOLVANE_UPDATE_URL: the update feed
  std::optional<std::string> update_key;        // MOLVANE_UPDATE_KEY: the feed's minisign public key
  // The chat services' addresses, honoured in a test copy only.
  std::optional<std::string> telegram_url;  // MOLVANE_TELEGRAM_URL
  std::optional<std::string> slack_url;     // MOLVANE_SLACK_URL
  std::optional<std::string> discord_url;   // MOLVANE_DISCORD_URL
  std::optional<std::string> line_url;      // MOLVANE_LINE_URL
  // The crew server's (--mcp-bridge) texts' language, as the runner passes it; valid text only.
  std::optional<std::string> lang;  // MOLVANE_LANG

  // A test copy: the data folder named by MOLVANE_DATA_DIR.
  bool test_copy() const { return data_dir.has_value(); }
  // secrets.json in a test copy unless MOLVANE_REAL_KEYCHAIN asks for the keyring; else the keyring.
  SecretPlace secret_place() const { return test_copy() && !real_keychain ? SecretPlace::file : SecretPlace::keyring; }
};

// The run mode of the process environment as it is now.
RunMode read_run_mode();

}  // namespace molvane
