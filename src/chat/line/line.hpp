#pragma once
// LINE: a channel access token and the owner's user id. Notices carry quick replies. LINE only
// delivers to a public webhook, which the account server keeps for the desk to fetch: each
// delivery is checked against the channel secret that never leaves the desk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/asks.hpp"
#include "chat/service.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/events.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::chat {

const Service& line_service();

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
// One POST within 12 s ("push" or "reply"); any answer is a success, only no answer fails.
Result<void> line_send(app::AppState& state, std::string_view token, std::string_view mode, const Json& body);
Json line_quick_reply(const runner::NoticeReply& reply);

}  // namespace molvane::chat
