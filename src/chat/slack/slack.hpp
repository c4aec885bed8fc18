#pragma once
// Slack: an incoming webhook for notices only, or a bot token ("xoxb-…") and a channel, whose
// history the poller reads for the owner's messages.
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

// What a Slack bot token begins with.
inline constexpr std::string_view slack_bot_prefix = "xoxb-";

const Service& slack_service();

// One GET within 10 s: the answer's JSON whatever its status, or "no answer" / "bad answer".
Result<Json> slack_api_get(app::AppState& state, std::string_view method, std::string_view query,
                           std::string_view token);
// Slack's ts texts are ordered byte by byte.
bool slack_ts_after(std::string_view ts, std::string_view cursor);
// One poll and the handling of what it brought; the ms to wait before the next. The cursor lives
// with the poller: absent at start and whenever the bridge is off.
int64_t slack_poll_once(app::AppState& state, State& chat, std::optional<std::string>& cursor);
// One POST within 12 s; any answer is a success, only no answer fails.
Result<void> slack_send(app::AppState& state, std::string_view token, std::string_view channel, std::string_view text);
std::string escape_slack_text(std::string_view text);

}  // namespace molvane::chat
