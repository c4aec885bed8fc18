#pragma once
// Two-way chat on Slack, Discord and LINE: the pollers that read what the owner wrote (or pressed)
// and answer it through the chat commands, and the set-up commands that find the owner's user,
// check a LINE bot and hook it to the account server. Slack and Discord are read from the channel's
// history; LINE only delivers to a public webhook, which the account server keeps for the desk to
// fetch: each delivery is checked against the channel secret that never leaves the desk.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "chat/asks.hpp"
#include "chat/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::chat {

// One GET within 10 s: the answer's JSON whatever its status, or "no answer" / "bad answer".
Result<Json> slack_api_get(app::AppState& state, std::string_view method, std::string_view query,
                           std::string_view token);
Result<Json> discord_api_get(app::AppState& state, const std::string& url, std::string_view token);

// The cursors' orders: Slack's ts texts byte by byte, Discord's ids as decimal numbers.
bool slack_ts_after(std::string_view ts, std::string_view cursor);
bool discord_id_after(std::string_view id, std::string_view cursor);

// One poll and the handling of what it brought; the ms to wait before the next. The cursor lives
// with the poller: absent at start and whenever the bridge is off.
int64_t slack_poll_once(app::AppState& state, State& chat, std::optional<std::string>& cursor);
int64_t discord_poll_once(app::AppState& state, State& chat, std::optional<std::string>& cursor);

// ---- LINE ---------------------------------------------------------------------------------------

struct LineDelivery {
  std::string body;  // as LINE sent it
  std::string signature;
};
// Standard base64 with its padding and canonical last bits only.
std::optional<std::string> decode_base64_strict(std::string_view text);
std::optional<LineDelivery> decode_line_delivery(const Json& element);
// The HMAC-SHA-256 of the body keyed with the channel secret, against the delivery's signature.
bool line_signature_matches(std::string_view channel_secret, const LineDelivery& delivery);
// The deliveries the account server keeps for the owner, in its order (10 s limit).
Result<std::vector<LineDelivery>> fetch_line_events(app::AppState& state, const Account& account);
void line_reply(app::AppState& state, std::string_view token, std::string_view reply_token, std::string_view text);
int64_t line_poll_once(app::AppState& state, State& chat);

// The Slack, Discord and LINE pollers as desk workers, stopped at exit.
Result<void> start_chat_pollers(app::AppState& state, std::shared_ptr<State> chat);

// slack_find_chat, discord_find_chat, line_check and line_hook.
std::vector<app::CommandRow> chat_setup_command_rows(std::shared_ptr<State> chat);

}  // namespace molvane::chat
