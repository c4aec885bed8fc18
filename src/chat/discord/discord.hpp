#pragma once
// Discord: a channel webhook for notices only, or a bot token and a channel id, whose messages the
// poller reads for the owner's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/service.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::chat {

const Service& discord_service();

// One GET within 10 s: the answer's JSON whatever its status, or "no answer" / "bad answer".
Result<Json> discord_api_get(app::AppState& state, const std::string& url, std::string_view token);
// Discord's ids are ordered as decimal numbers.
bool discord_id_after(std::string_view id, std::string_view cursor);
// One poll and the handling of what it brought; the ms to wait before the next. The cursor lives
// with the poller: absent at start and whenever the bridge is off.
int64_t discord_poll_once(app::AppState& state, State& chat, std::optional<std::string>& cursor);
// One POST within 12 s; any answer is a success, only no answer fails.
Result<void> discord_send(app::AppState& state, std::string_view token, std::string_view channel,
                          std::string_view text);
std::string escape_discord_markdown(std::string_view text);

}  // namespace molvane::chat
