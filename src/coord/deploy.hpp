#pragma once
// The deploy tool: the test site at once, the live site after the owner said yes to the go-live
// question (with a put-back when the site does not answer), and the history of deploys.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::coord {

struct DeployRun {
  bool command_ok = false;
  std::optional<uint16_t> code;
  std::string output;
};

// The status of one GET of an http(s) address (15 s, certificates checked), none without an answer.
std::optional<uint16_t> probe_site(app::AppState& state, const std::string& url);
// "{url} answers {code}" or "{url} does not answer".
std::string probe_text(const std::string& url, std::optional<uint16_t> code);
DeployRun run_deploy_command(app::AppState& state, const std::filesystem::path& folder, const std::string& command,
                             const std::string& url);

// run/deploys-<id>.json, newest first; empty when missing, unreadable or not an array, and for an id
// that is not a plain name.
Json load_deploy_history(const std::filesystem::path& data_dir, const std::string& team);
// Puts the record first and keeps 50; written whole under the deploys lock.
void record_deploy(app::AppState& state, const std::string& team, const Json& record);

// /deploy.
Result<std::string> serve_deploy(app::AppState& state, const std::string& team, const std::string& agent,
                                 const std::string& target, const std::string& note);

// The row of deploy_history.
std::vector<app::CommandRow> deploy_command_rows();

}  // namespace molvane::coord
