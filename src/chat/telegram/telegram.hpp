#pragma once
// Telegram: a bot token from BotFather and the owner's private chat. Notices carry inline buttons;
// two-way chat long-polls getUpdates, its offset kept across a restart in telegram-offset.json.
#include <cstdint>
#include <string_view>

#include "chat/service.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/events.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::chat {

const Service& telegram_service();

// One Bot API call, within wait + 10 s: the answer's "result", or "no answer", "bad answer", the
// service's description or "refused".
Result<Json> telegram_call(app::AppState& state, std::string_view token, std::string_view method, const Json& body,
                           int64_t wait_ms);
void telegram_send(app::AppState& state, std::string_view token, std::string_view chat_id, std::string_view text);

// One getUpdates round and the handling of what it brought; the ms to wait before the next round.
int64_t telegram_poll_once(app::AppState& state, State& chat, int64_t& offset);

Json telegram_reply_markup(const runner::NoticeReply& reply);

}  // namespace molvane::chat
