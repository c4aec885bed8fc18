#pragma once
// Held messages: teammates' messages kept back past the project's hop limit. They live only as
// records of the project's log; their state is read back from it on every use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::runner {

struct HeldMessage {
  std::string from;  // member ids
  std::string to;
  std::string text;
  uint64_t id = 0;  // of the "held" record
  uint64_t ts = 0;
};

// The messages still held in the project's log, oldest first; none for a missing or unreadable log.
std::vector<HeldMessage> read_held(const std::filesystem::path& logs_dir, std::string_view team);

// The id modulo 36^5 as five lower-case base-36 digits.
std::string base36_code(uint64_t id);
// The codes of an `ids` argument: a text split at commas and spaces, or an array's texts; trimmed,
// "[" and "]" dropped at the ends, lower-cased, empty ones left out.
std::vector<std::string> parse_held_ids(const Json& ids);
// The held messages the code names: by code or by the record id in decimal, in list order.
std::vector<const HeldMessage*> held_code_matches(const std::vector<HeldMessage>& held, std::string_view code);

// The member's name in the project, or the id itself when either is not found.
std::string member_display_name(app::AppState& state, std::string_view team, std::string_view member);

// One line per held message up to `limit`, and a closing line counting the rest. `now` in Unix ms.
std::string held_list_text(app::AppState& state, std::string_view team, const std::vector<HeldMessage>& held,
                           size_t limit, uint64_t now);

// Sends a held message on (a "msg" record marked released, then a hop-0 message to the recipient).
void release_held_message(app::AppState& state, std::string_view team, std::string_view from, std::string_view to,
                          std::string_view text, std::optional<std::string> by);
// Records that a held message is dropped.
void discard_held_message(app::AppState& state, std::string_view team, std::string_view from, std::string_view to,
                          std::string_view text, std::optional<std::string> by);

// The boss's held_messages tool (bridge /held): the answer text, or a refusal text.
Result<std::string> serve_held_messages(app::AppState& state, std::string_view team, std::string_view agent,
                                        const Json& args);

// The rows of release_held and drop_held.
std::vector<app::CommandRow> held_command_rows();

}  // namespace molvane::runner
