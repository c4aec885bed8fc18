/*
 * Sends notices, replies and inline buttons through Telegram's Bot API, and reads the owner's
 * messages and presses with long polls of getUpdates. telegram_poll_once loads the saved offset,
 * asks for the updates from there on, and hands what comes from the owner's private chat to the
 * chat commands or the button handler. The offset moves past each update and is written before
 * that update is acted on. Because the token is part of the request address, Telegram's own error
 * words go through without_secrets and other failures become fixed texts.
 */
#include "chat/telegram/telegram.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "chat/chatin.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::chat {

using app::AppState;

namespace {

// The same two minutes as fresh_ms, in seconds because Telegram dates messages in whole seconds.
constexpr int64_t fresh_seconds = 120;
constexpr int64_t failed_fetch_wait_ms = 10'000;
constexpr int64_t updates_wait_ms = 25'000;
// After the server's wait an empty batch costs nothing more: the next call picks up what came meanwhile.
constexpr int64_t empty_batch_wait_ms = 1'000;
constexpr int64_t send_wait_ms = 2'000;
constexpr std::string_view telegram_key_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

std::string button_gone() { return tr("ปุ่มนี้ใช้ไม่ได้แล้ว", "This button no longer works"); }
std::string no_telegram_chat() {
  return tr("ยังไม่มีแชตกับบอต: ส่งข้อความหาบอตก่อน แล้วกด \"หาแชตของฉัน\"",
            "No chat with the bot yet: send the bot a message, then press \"Find my chat\"");
}

// A Telegram id as compact JSON: a number's digits, a text with its quotes.
std::string id_text(const Json& v) { return v.is_null() ? std::string("null") : v.dump(); }

// The offset outlives a restart, kept with the bot it is for: an update acted on just before a stop
// is confirmed by the next start's first poll instead of being handed out, and acted on, again.
std::filesystem::path offset_file(const AppState& state) { return facts_of(state).data_dir / "telegram-offset.json"; }

// An error while the file is there but does not read or is damaged: from 0, the poll would take
// every update Telegram still holds, and act on those done before again.
Result<int64_t> saved_offset(const AppState& state, std::string_view bot) {
  auto text = TRY(read_store_file(offset_file(state)));
  if (!text) return int64_t{0};
  auto saved = parse_json(*text);
  if (!saved || !saved->is_object()) return fail("its contents are damaged");
  // Update ids run separately for each bot, so an offset kept for one says nothing about the
  // updates of another.
  if (json_str(*saved, "bot") != bot) return int64_t{0};  // kept for another bot
  const Json* offset = json_field(*saved, "offset");
  // An id past int64's range or below 0 is no offset Telegram gave: read as 0, it would take all again.
  if (!offset || !offset->is_number_integer() ||
      (offset->is_number_unsigned() ? offset->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())
                                    : offset->get<int64_t>() < 0))
    return fail("its contents are damaged");
  return offset->get<int64_t>();
}

// A failed write keeps the offset in the poller; its next round writes it again.
void keep_offset(const AppState& state, State& chat, std::string_view bot, int64_t offset) {
  chat.offset_writes.note("telegram-offset.json",
                          write_file_atomic(offset_file(state), dump_compact(Json{{"bot", bot}, {"offset", offset}})));
}

Result<Json> find_chat(AppState& s, const app::Args& a) {
  std::string token = trim_unicode(TRY(a.text("token")));
  if (token.empty()) token = trim_unicode(facts_of(s).secrets.get(notify_secret_name).value_or(""));
  // The chat is what this command looks for, so "0", which passes the digits test, leaves only the
  // token to be judged. The check comes before the token is put into an address.
  TRY(check_channel(telegram_service(), token, "0"));
  HttpRequest req;
  // No offset is sent, so the call confirms nothing and the updates stay at Telegram for the
  // poller.
  req.url = service_bases(s).telegram + "/bot" + token + "/getUpdates";
  req.timeout_ms = 12'000;
  auto answer = send_to_service(s, req);
  if (!answer) return fail(tr("ติดต่อ Telegram ไม่ได้", "Could not reach Telegram"));
  Json parsed = service_json(*answer);
  // A body that is not JSON becomes null, fails the ok test below and ends as "Telegram: ?".
  if (parsed.is_discarded()) parsed = nullptr;
  if (const Json* ok = json_field(parsed, "ok"); !ok || *ok != true) {
    const Json* d = json_field(parsed, "description");
    return fail("Telegram: " + (d && d->is_string() ? without_secrets(d->get<std::string>(), req) : std::string("?")));
  }
  const Json* result = json_field(parsed, "result");
  // Goes from the newest update back, so the chat that wrote last is the one found. Updates
  // without a message, such as button presses, are passed over.
  if (result && result->is_array())
    for (auto it = result->rbegin(); it != result->rend(); ++it) {
      const Json* message = json_field(*it, "message");
      const Json* chat_of = message ? json_field(*message, "chat") : nullptr;
      if (!chat_of || !chat_of->is_object()) continue;
      const Json* id = json_field(*chat_of, "id");
      std::vector<std::string> names;
      for (std::string_view key : {"first_name", "last_name", "title"})
        if (const Json* v = json_field(*chat_of, key); v && v->is_string()) names.push_back(v->get<std::string>());
      // Unlike Slack's find, this stores nothing. The id goes back as text, in the same form in
      // which telegram_poll_once compares it with the saved chat.
      return Json{{"id", id ? id_text(*id) : std::string("null")}, {"name", join(names, " ")}};
    }
  return fail(tr("บอตยังไม่มีข้อความ: เปิดบอตใน Telegram แล้วส่งข้อความหาก่อน",
                 "The bot has no message yet: open it in Telegram and send it a message first"));
}

class TelegramPoller final : public Service::Poller {
 public:
  int64_t once(AppState& state, State& chat) override { return telegram_poll_once(state, chat, offset_); }

 private:
  // 0 means not loaded yet: telegram_poll_once reads the saved offset for as long as it finds 0
  // here.
  int64_t offset_ = 0;
};

class Telegram final : public Service {
 public:
  std::string_view kind() const override { return "telegram"; }
  std::string_view name() const override { return "Telegram"; }

  Result<void> check(std::string_view secret, std::string_view chat) const override {
    const size_t colon = secret.find(':');
    const bool has_colon = colon != std::string_view::npos;
    std::string_view id = has_colon ? secret.substr(0, colon) : secret;
    std::string_view key = has_colon ? secret.substr(colon + 1) : std::string_view();
    // The token is split at its first colon: at least 5 digits before it and at least 30 key
    // characters after it. A second colon lands in the key, where it is not allowed, so such a
    // token is refused.
    if (!has_colon || id.size() <= 4 || !only_of(id, digits) || key.size() < 30 || !only_of(key, telegram_key_chars))
      return fail(tr("นี่ไม่ใช่ bot token (BotFather ให้มาแบบ 123456789:ABC…)",
                     "This is not a bot token (BotFather gives one like 123456789:ABC…)"));
    // Group chats have negative ids, so one leading minus is accepted. A lone "-" leaves an empty
    // number, which only_of refuses.
    std::string_view number = chat.starts_with('-') ? chat.substr(1) : chat;
    if (!only_of(number, digits)) return fail(no_telegram_chat());
    return ok();
  }

  bool two_way(std::string_view) const override { return true; }

  ServiceRequest notice(const ServiceBases& bases, const std::string& secret, const std::string& chat,
                        const std::string& title, const std::string& body) const override {
    ServiceRequest r;
    r.url = bases.telegram + "/bot" + secret + "/sendMessage";
    r.body["chat_id"] = chat;
    r.body["text"] = plain_text(title, body);
    r.body["disable_web_page_preview"] = true;
    return r;
  }

  bool has_buttons() const override { return true; }
  void add_buttons(ServiceRequest& request, const runner::NoticeReply& reply) const override {
    request.body["reply_markup"] = telegram_reply_markup(reply);
  }

  void send(AppState& state, std::string_view secret, std::string_view chat, std::string_view text) const override {
    telegram_send(state, secret, chat, text);
  }

  std::unique_ptr<Poller> poller() const override { return std::make_unique<TelegramPoller>(); }

  std::vector<app::CommandRow> find_rows(std::shared_ptr<State>) const override {
    return {{"telegram_find_chat", app::Mode::outside, {"token"}, find_chat}};
  }
};

const Telegram telegram;

}  // namespace

const Service& telegram_service() { return telegram; }

Json telegram_reply_markup(const runner::NoticeReply& reply) {
  Json rows = Json::array();
  // Each choice gets a row of its own, which leaves its label the full width. The data comes back
  // in the press, where telegram_poll_once gives it to parse_button_data.
  for (const auto& c : notice_choices(reply))
    rows.push_back(Json::array({Json{{"text", cut_chars(c.label, 60)}, {"callback_data", c.data}}}));
  return Json{{"inline_keyboard", std::move(rows)}};
}

Result<Json> telegram_call(AppState& state, std::string_view token, std::string_view method, const Json& body,
                           int64_t wait_ms) {
  HttpRequest req;
  req.method = "POST";
  req.url = service_bases(state).telegram + "/bot" + std::string(token) + "/" + std::string(method);
  // The extra 10 s let the answer arrive after Telegram's own wait: a poll of 25 s gets 35 s in
  // all, a send with 2 s gets 12 s. Without them, a quiet long poll would run out just as its
  // empty answer came.
  req.timeout_ms = wait_ms + 10'000;
  req.body = body.dump();
  req.headers.push_back({"Content-Type", "application/json"});
  // The token is in the address: neither it nor the client's own words leave here.
  auto answer = send_to_service(state, req);
  if (!answer) return fail("no answer");
  const Json parsed = service_json(*answer);
  if (parsed.is_discarded()) return fail("bad answer");
  if (const Json* ok = json_field(parsed, "ok"); ok && *ok == true) {
    const Json* result = json_field(parsed, "result");
    // A success without a result comes back as null; the poll sees that it is not an array and
    // waits as after a failure.
    return result ? *result : Json(nullptr);
  }
  if (const Json* d = json_field(parsed, "description"); d && d->is_string())
    return fail(without_secrets(d->get<std::string>(), req));
  return fail("refused");
}

void telegram_send(AppState& state, std::string_view token, std::string_view chat_id, std::string_view text) {
  // A reply that did not arrive is asked for again by the owner.
  (void)telegram_call(state, token, "sendMessage",
                      Json{{"chat_id", std::string(chat_id)},
                           {"text", cut_chars(text, chat_text_limit)},
                           {"disable_web_page_preview", true}},
                      send_wait_ms);
}

int64_t telegram_poll_once(AppState& state, State& chat, int64_t& offset) {
  const ChannelCopy copy = channel_copy(state);
  // Unlike Slack's cursor, the offset is kept while the bridge is off. Messages sent meanwhile
  // wait at Telegram, and once it is on again the age test below drops those more than two minutes
  // old.
  if (!copy.chose(telegram_service()) || !copy.on) return bridge_off_wait_ms;
  auto secret = facts_of(state).secrets.get(notify_secret_name);
  if (!secret || !check_channel(telegram_service(), *secret, copy.chat)) return bridge_off_wait_ms;
  const std::string token = trim_unicode(*secret);
  // The digits before the colon identify the bot, so the offset file can name it without holding
  // the token. check_channel has to pass first, as it makes sure that there is a colon.
  const std::string bot = token.substr(0, token.find(':'));
  if (offset == 0) {
    auto saved = saved_offset(state, bot);
    if (!saved) {
      // exchange returns the earlier value, so a run of failed reads is told once, not every 10 s.
      // A good read clears the flag, and a later failure is told again.
      if (!chat.offset_unread.exchange(true))
        std::fputs(fmt::format("telegram-offset.json could not be read ({}); the chat is not read until it reads: "
                               "fix or remove that file in the data folder\n",
                               saved.error())
                       .c_str(),
                   stderr);
      return failed_fetch_wait_ms;
    }
    chat.offset_unread = false;
    offset = *saved;
  }
  // An offset of 0 holds nothing worth keeping, so a write still owed waits until there is a real
  // one.
  if (offset != 0 && chat.offset_writes.owed()) keep_offset(state, chat, bot, offset);
  Json body = Json::object();
  // Sending an offset also confirms every update below it, and Telegram does not hand those out
  // again.
  body["offset"] = offset;
  body["timeout"] = updates_wait_ms / 1000;
  body["allowed_updates"] = Json::array({"message", "callback_query"});
  auto updates = telegram_call(state, token, "getUpdates", body, updates_wait_ms);
  if (!updates) return failed_fetch_wait_ms;
  // Answered at once by a peer that does not hold the poll, either would have the poller spin.
  if (!updates->is_array()) return failed_fetch_wait_ms;
  if (updates->empty()) return empty_batch_wait_ms;
  for (const auto& update : *updates) {
    const Json* id = json_field(update, "update_id");
    const bool numbered = id && id->is_number_integer();
    const int64_t number = numbered ? id->get<int64_t>() : 0;
    // The offset to ask for is one past the update: id 41 gives 42. The largest int64 stays as it
    // is, since adding 1 would overflow. An update without a whole-number id gives 1, which can
    // only move an offset that is still 0.
    const int64_t candidate = numbered ? (number < std::numeric_limits<int64_t>::max() ? number + 1 : number) : 1;
    if (candidate > offset) {
      offset = candidate;
      keep_offset(state, chat, bot, offset);  // before acting: a stop now loses this update rather than doubling it
    }
    if (const Json* message = json_field(update, "message")) {
      const Json* chat_of = json_field(*message, "chat");
      const Json* chat_id = chat_of ? json_field(*chat_of, "id") : nullptr;
      const Json* type = chat_of ? json_field(*chat_of, "type") : nullptr;
      // The id is compared as text with the saved chat, and only a private chat counts, so a
      // command written in a group is ignored even when that group receives the notices.
      if (!chat_id || id_text(*chat_id) != copy.chat || !type || *type != "private") continue;
      const Json* date = json_field(*message, "date");
      const int64_t now_s = facts_of(state).clock->now_ms() / 1000;
      // A message dated at second 1000 is taken up to second 1120 and dropped from 1121 on. Its
      // offset has already moved, so a dropped message does not come back.
      if (!date || !date->is_number_integer() || now_s > date->get<int64_t>() + fresh_seconds) continue;
      const Json* text = json_field(*message, "text");
      if (!text || !text->is_string()) continue;
      // The numbered choices that answer_typed looks for are not tried here, because Telegram's
      // notices carry their choices as buttons.
      auto command = parse_chat_command(text->get<std::string>());
      if (!command) continue;
      const std::string answer = handle_chat_command(state, *command, chat);
      if (!answer.empty()) telegram_send(state, token, copy.chat, answer);
      continue;
    }
    const Json* query = json_field(update, "callback_query");
    if (!query) continue;
    const Json* from = json_field(*query, "from");
    const Json* from_id = from ? json_field(*from, "id") : nullptr;
    const Json* in_message = json_field(*query, "message");
    const Json* in_chat = in_message ? json_field(*in_message, "chat") : nullptr;
    const Json* in_chat_id = in_chat ? json_field(*in_chat, "id") : nullptr;
    // In a private chat the chat's id equals the user's, so one saved value checks both who
    // pressed and where the button was.
    if (!from_id || id_text(*from_id) != copy.chat || !in_chat_id || id_text(*in_chat_id) != copy.chat) continue;
    const Json* data = json_field(*query, "data");
    std::optional<ChatButton> button =
        data && data->is_string() ? parse_button_data(data->get<std::string>()) : std::nullopt;
    // Data that is missing or cannot be read still gets an answer, so the owner sees a text
    // instead of a press that seems to do nothing.
    const std::string answer = button ? apply_chat_button(state, *button) : button_gone();
    const Json* query_id = json_field(*query, "id");
    // An unanswered press only leaves the button's spinner turning a little longer.
    (void)telegram_call(
        state, token, "answerCallbackQuery",
        Json{{"callback_query_id", query_id ? *query_id : Json(nullptr)}, {"text", first_chars(answer, 180)}},
        send_wait_ms);
  }
  // No pause after a batch, as more may be waiting; if not, the next getUpdates does the waiting
  // at Telegram's end.
  return 0;
}

}  // namespace molvane::chat
