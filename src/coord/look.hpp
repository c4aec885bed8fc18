#pragma once
// Looking at a design screen (/look): the page in the app's window draws the screen and answers
// with look_done; the picture is checked, kept under design/shots/ and handed to the member.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "bridge/bridge.hpp"
#include "core/json.hpp"

namespace molvane::coord {

// "design/screens/<name>" or "design/variants/<name>" without leading "./"; none when not accepted.
std::optional<std::string> look_path(std::string_view given);

// Whether the text is canonical padded base64 of PNG bytes.
bool is_png_base64(std::string_view text);

bridge::ToolAnswer serve_look(app::AppState& state, const std::string& team, const std::string& agent,
                              const Json& body);

// Delivers the page's answer to the waiting look; an id not waiting changes nothing.
void look_done(app::AppState& state, uint64_t id, const std::optional<std::string>& png,
               const std::optional<std::string>& error);

// The row of look_done.
std::vector<app::CommandRow> look_command_rows();

}  // namespace molvane::coord
