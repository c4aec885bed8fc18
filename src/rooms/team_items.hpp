#pragma once
// Short pieces of the desk's records that people outside the desk see (the shared room, the phone):
// one member in a few fields, a tool call in one line, and the checks on what they send back.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/access.hpp"
#include "config/config.hpp"
#include "core/json.hpp"

namespace molvane::rooms {

// The events in the last 96 KiB of the project's log, oldest first: whole lines only, lines that are
// not JSON passed over. Reads without the log lock, so a line being written is skipped.
std::vector<Json> recent_log_events(const std::filesystem::path& logs_dir, std::string_view team);

// {id, name, role, provider, boss, running, doing, queued} of one member. `statuses` is what
// runner::member_status gives; `recent` what recent_log_events gives.
Json member_item(const config::Team& team, const config::Agent& member, const Json& statuses,
                 const std::vector<Json>& recent);

// One line (at most 600 characters and the mark) saying what a tool call works on.
std::string tool_args_summary(const Json& args);

// Whether the waiting request ({agent, tool, args}) would pass without the owner at the access level
// "work", whatever the project's own level is. An unknown member: false.
bool work_access_allows(const config::Team& team, const Json& request, const bridge::GuardPlaces& places);

// The first object of `records` whose `id` and `team` are these texts.
std::optional<Json> find_team_record(std::vector<Json> records, std::string_view id, std::string_view team);

// The string elements of an array, in order, each cut to 2000 characters, at most `most` of them.
std::vector<std::string> answer_texts(const Json& answers, std::size_t most);

}  // namespace molvane::rooms
