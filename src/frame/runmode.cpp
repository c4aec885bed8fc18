/*
 * Copies the MOLVANE_* environment variables into one RunMode, through three readers that differ
 * in what they accept: mere presence, valid UTF-8 text, or any bytes. The values are copied out,
 * so a later change to the environment does not reach a RunMode already read. Nothing is parsed or
 * range-checked here.
 */
#include "frame/runmode.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace molvane {

namespace {

// Unset and invalid UTF-8 both give none, while a variable set to nothing gives an empty string,
// which still counts as a value.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool env_exists(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

RunMode read_run_mode() {
  RunMode mode;
  mode.headless = env_exists("MOLVANE_HEADLESS");
  mode.data_dir = env_text("MOLVANE_DATA_DIR");
  mode.data_dir_named = env_exists("MOLVANE_DATA_DIR");
  // Only the presence of valid text counts, so "0" or an empty value turns this on just as "1"
  // does.
  mode.real_keychain = env_text("MOLVANE_REAL_KEYCHAIN").has_value();
  mode.summon = env_exists("MOLVANE_SUMMON");
  mode.ask_wait_s = env_raw("MOLVANE_ASK_WAIT_S");
  mode.report_s = env_raw("MOLVANE_REPORT_S");
  mode.autoapprove = env_raw("MOLVANE_AUTOAPPROVE");
  mode.ui = env_raw("MOLVANE_UI");
  mode.doctor_every = env_raw("MOLVANE_DOCTOR_EVERY");
  mode.acp_registry_url = env_raw("MOLVANE_ACP_REGISTRY_URL");
  mode.openrouter_url = env_raw("MOLVANE_OPENROUTER_URL");
  mode.claude_usage_url = env_raw("MOLVANE_CLAUDE_USAGE_URL");
  mode.claude_creds = env_raw("MOLVANE_CLAUDE_CREDS");
  mode.skills_raw_url = env_raw("MOLVANE_SKILLS_RAW_URL");
  mode.api_url = env_raw("MOLVANE_API_URL");
  mode.team_url = env_raw("MOLVANE_TEAM_URL");
  mode.update_url = env_raw("MOLVANE_UPDATE_URL");
  mode.update_key = env_raw("MOLVANE_UPDATE_KEY");
  mode.telegram_url = env_raw("MOLVANE_TELEGRAM_URL");
  mode.slack_url = env_raw("MOLVANE_SLACK_URL");
  mode.discord_url = env_raw("MOLVANE_DISCORD_URL");
  mode.line_url = env_raw("MOLVANE_LINE_URL");
  mode.lang = env_text("MOLVANE_LANG");
  return mode;
}

}  // namespace molvane
