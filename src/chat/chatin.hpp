#pragma once
// Two-way chat: what the owner writes or presses in the outside chat becomes an action on the desk
// and one answer text; the answers owed by members go back into the chat when their turn ends.
// Each service reads its chat in its own folder (chat/telegram, …); the chat's answers are sent plain,
// without the notices' escapes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/commands.hpp"
#include "chat/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::chat {

// ---- shared with the other pollers --------------------------------------------------------------

// An unsigned decimal number, one leading "+" allowed; none for anything else.
std::optional<uint64_t> read_unsigned_text(std::string_view s);
// The member `key` of an object; none for a missing key or a value that is not an object.
const Json* json_field(const Json& v, std::string_view key);

// ---- replies owed -------------------------------------------------------------------------------

// Every logged record; only a status with "running": false ends a turn and may queue a reply.
void relay_turn_end(State& chat, std::string_view team, std::string_view member, std::string_view kind,
                    const Json& data);
// A routine handed its text to the member and wants the answer in the chat.
void note_routine_reply(State& chat, const std::string& team, const std::string& member, uint64_t since);
// Removes the first entry for the member; its since when there was one.
std::optional<uint64_t> take_pending_reply(Guarded<std::vector<PendingReply>>& list, std::string_view team,
                                           std::string_view member);
// Sends one queued reply (the bridge worker's step); a member still busy gets it back on its list.
void deliver_reply(app::AppState& state, State& chat, const PendingReply& reply);

// ---- the chat's commands ------------------------------------------------------------------------

struct ChatCommand {
  enum class Kind { help, status, projects, use, pause, resume, to_member, text };
  Kind kind = Kind::help;
  std::string name;  // to_member: the name as written
  std::string text;  // use: the argument; to_member and text: the message
};
std::optional<ChatCommand> parse_chat_command(std::string_view message);
std::string handle_chat_command(app::AppState& state, const ChatCommand& command, State& chat);

struct ChosenProject {
  std::string id;
  std::string name;
};
// The project the chat talks to, or the text that says why there is none.
std::variant<ChosenProject, std::string> choose_chat_project(app::AppState& state);

struct ChatButton {
  enum class Kind { decide, answer };
  Kind kind = Kind::decide;
  std::string id;
  bool allow = false;  // decide
  unsigned index = 0;  // answer
};
std::optional<ChatButton> parse_button_data(std::string_view data);
// A typed "1", "yes" or "no" to the last notice's reply line.
std::optional<ChatButton> reply_to_choice(State& chat, std::string_view text);
std::string apply_chat_button(app::AppState& state, const ChatButton& button);

// The worker that sends the replies owed, one at a time in the order the turns ended.
Result<void> start_chat_bridge(app::AppState& state, std::shared_ptr<State> chat);
// The bridge worker and every service's poller, desk workers stopped at exit.
Result<void> start_chat_workers(app::AppState& state, std::shared_ptr<State> chat);

// notify_in_set.
std::vector<app::CommandRow> chat_in_command_rows();

}  // namespace molvane::chat
