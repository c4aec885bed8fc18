#pragma once
// Bringing a project kept in the cloud space onto this computer, and a team that runs in the cloud:
// its set-up, control, room state and commands, and taking its work back in.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::space {

// The new folder's name from a project copy: its `folder`, else `name`, else "project", with
// anything but letters, numbers, blanks, "-", "_" and "." as "-", blanks and dots trimmed.
std::string bring_folder_name(const Json& copy);
// Every JSON object line of `log` with its `team` set to `team`; other lines dropped.
std::string retag_log(const std::string& log, const std::string& team);
// The project `team` of the space brought into a new folder under `parent`:
// {team, folder, files, skipped, git}.
Result<Json> space_bring(app::AppState& state, const std::string& team, const std::string& parent);

// At start-up, after a bring the last run did not finish: its hidden work folder goes; a folder
// already in place is opened the safe way with the copy's settings and told in its log. The hidden
// work folders of take-ins it cut off go too.
void finish_cut_bring(app::AppState& state);
// The file that tells the next start where a take-in of `team` is restoring its code
// ({parent, name}), and the start-up step that reads those files and drops the bundles a cut-off
// take-in left.
std::filesystem::path take_in_journal(const app::AppState& state, std::string_view team);
void finish_cut_take_ins(app::AppState& state);
// A take-in's board and knowledge (their JSON forms; null leaves that one as it is) put in place of
// the project's own. What they replace is kept first, whole, in a folder under <data dir>/set-aside
// named by the project and the time, then take-in-<slug>.docs.json names the new documents, so a
// start after a cut finishes the replacement. Answers the kept folder (null when nothing was there
// to keep) and tells it in the project's log.
// The set-aside folder, made when missing; an error, before anything is replaced, when a link or a
// file holds its name (nothing is ever kept through one).
Result<void> check_set_aside(app::AppState& state);
Result<Json> replace_take_in_docs(app::AppState& state, const config::Team& team, const Json& board,
                                  const Json& knowledge);

// "/api/v1/cloud/projects/{id}{suffix}" with the id percent-encoded byte by byte.
std::string cloud_project_url(std::string_view team, std::string_view suffix = {});
// One call on the account server's cloud paths with the account token: the answer body as JSON
// (null for a blank one), or one line of text.
Result<Json> cloud_call(app::AppState& state, std::string_view method, std::string_view path,
                        const std::optional<Json>& body = std::nullopt);
using RoomKey = std::array<uint8_t, 32>;
// The project's room key from the secret "cloud-room:{id}": standard base64, else unpadded
// URL-safe; none unless exactly 32 bytes.
std::optional<RoomKey> cloud_room_key(app::AppState& state, std::string_view team);
// The project's copy and code copy brought up to date in the space, under the space round's lock.
Result<void> push_project_to_space(app::AppState& state, const std::string& team);
// The cloud team's work taken back in: {done, branches, folder}.
Result<Json> cloud_take_in(app::AppState& state, const std::string& team);

// space_bring and the cloud team's commands; the room's two among them.
std::vector<app::CommandRow> cloud_command_rows();
std::vector<app::CommandRow> cloud_room_command_rows();

}  // namespace molvane::space
