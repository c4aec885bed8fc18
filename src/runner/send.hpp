#pragma once
// The owner's message to a member: logged for the chat, given a lesson note when it reads as a
// correction, and queued from "you".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/facts.hpp"

namespace molvane::runner {

// The lesson note for a text that reads as a correction of earlier work (fixed Thai and English
// phrases, matched in the Unicode lower-cased text); none otherwise.
std::optional<std::string> correction_note(std::string_view text);

// Speaks for the owner: resets the project's goal round, appends the "user" event, queues the
// message (with the lesson note when it is a correction) and kicks the member. The project and the
// member are not checked. Call without holding any lock of the state.
void send_owner_message(app::AppState& state, std::string_view team, std::string_view agent, std::string text,
                        std::vector<std::string> attachments) EXCLUDES(facts_of(state).config);

// The row of send_user.
std::vector<app::CommandRow> message_command_rows();

}  // namespace molvane::runner
