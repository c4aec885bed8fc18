/*
 * Ties a LINE bot to the desk: notices and owed replies are pushed through LINE's Messaging API,
 * while the owner's messages and button presses are fetched from the account server. line_hook
 * stores the channel secret and calls that server's hook address; line_poll_once needs that secret
 * and a signed-in account. It checks a delivery's signature over the raw body bytes before parsing
 * them, drops events that are stale, repeated or not from the owner, and answers through the
 * event's reply token. Event ids already met are shared in chat.line_events_seen, used under its
 * lock.
 */
#include "chat/line/line.hpp"

#include <algorithm>
#include <cctype>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "chat/chatin.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::chat {

using app::AppState;

namespace {

constexpr int64_t line_failed_wait_ms = 15'000;
constexpr int64_t line_wait_ms = 3'000;
constexpr int64_t poll_limit_ms = 10'000;
constexpr int64_t find_limit_ms = 12'000;
constexpr int64_t hook_limit_ms = 180'000;
constexpr size_t reply_limit = 3500;
constexpr std::string_view base64_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/=";

// Accepts "@" and at least one letter, digit, "-", "." or "_"; a bare "@" fails. The id goes into
// the add-friend address, so other characters must not get through. The loop takes unsigned char
// because isalnum is undefined for negative values.
bool well_formed_basic_id(std::string_view id) {
  if (id.size() < 2 || id[0] != '@') return false;
  for (unsigned char c : id.substr(1))
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Forgetting is harmless to the once-only rule: an entry is stored at its event's stamp or later,
// so by the time it is dropped the poll's freshness test refuses that event as well. Both must use
// the same now.
void forget_old_event_ids(State& chat, int64_t now_ms) {
  auto seen = chat.line_events_seen.lock();
  std::erase_if(*seen, [&](const auto& entry) { return now_ms - entry.second > fresh_ms; });
}

// True the first time a webhook event id is met within the freshness window. An event stamped
// ahead of the desk's clock stays fresh past its meeting, so it is remembered from its stamp.
bool first_sight(State& chat, const std::string& id, int64_t now_ms, int64_t at_ms) {
  // try_emplace leaves an existing entry and its time alone and reports false for a repeat. For an
  // event stamped 5000 and met at 1000, 5000 is stored; with 1000 it would be forgotten 4000 ms
  // before the freshness test stops accepting it.
  return chat.line_events_seen.lock()->try_emplace(id, std::max(now_ms, at_ms)).second;
}

// Carries out one event that has passed the poll's checks. None means silence, as for stickers,
// pictures and other event types. A button press gets an answer even when its data cannot be read,
// so the owner learns that the press did nothing.
std::optional<std::string> line_event_answer(AppState& state, State& chat, const Json& event) {
  const Json* type = json_field(event, "type");
  if (type && *type == "postback") {
    const Json* postback = json_field(event, "postback");
    const Json* data = postback ? text_field(*postback, "data") : nullptr;
    auto button = data ? parse_button_data(data->get<std::string>()) : std::nullopt;
    return button ? apply_chat_button(state, *button) : tr("ปุ่มนี้ใช้ไม่ได้แล้ว", "This button no longer works");
  }
  if (type && *type == "message") {
    const Json* message = json_field(event, "message");
    const Json* kind = message ? json_field(*message, "type") : nullptr;
    const Json* text = message ? text_field(*message, "text") : nullptr;
    if (!kind || *kind != "text" || !text) return std::nullopt;
    auto command = parse_chat_command(text->get<std::string>());
    if (!command) return std::nullopt;
    return handle_chat_command(state, *command, chat);
  }
  return std::nullopt;
}

Result<Json> line_check(AppState& s, const app::Args& a) {
  const std::string token = token_in_use(s, TRY(a.text("token")));
  // The page gives just the token here; a user ID of the right shape, "U" and 32 digits, leaves
  // the outcome to the token.
  TRY(check_channel(line_service(), token, "U" + std::string(32, '0')));
  HttpRequest req;
  req.url = service_bases(s).line + "/v2/bot/info";
  req.timeout_ms = find_limit_ms;
  req.headers = {{"Authorization", "Bearer " + token}};
  auto answer = send_to_service(s, req);
  if (!answer) return fail(tr("ติดต่อ LINE ไม่ได้", "Could not reach LINE"));
  Json parsed = service_json(*answer);
  // With null in place of a discarded value, the lookups below find no fields, and an error status
  // is reported with "?" for its message.
  if (parsed.is_discarded()) parsed = nullptr;
  if (answer->status < 200 || answer->status > 299) {
    const Json* message = text_field(parsed, "message");
    return fail("LINE " + std::to_string(answer->status) + ": " +
                (message ? without_secrets(message->get<std::string>(), req) : std::string("?")));
  }
  const Json* name = text_field(parsed, "displayName");
  const Json* basic = text_field(parsed, "basicId");
  // A missing or malformed basic id leaves both "basic" and "add" empty, while the token still
  // counts as working.
  const std::string id = basic && well_formed_basic_id(basic->get<std::string>()) ? basic->get<std::string>() : "";
  return Json{{"name", name ? name->get<std::string>() : std::string()},
              {"basic", id},
              {"add", id.empty() ? std::string() : "https://line.me/R/ti/p/" + id}};
}

// Stores the secret first, then needs a signed-in account, then calls the server. If a later step
// fails the secret stays stored, so the command can be repeated without it.
Result<Json> line_hook(AppState& s, const app::Args& a, State& chat) {
  const auto given = TRY(a.opt_text("secret"));
  if (!channel_copy(s).chose(line_service())) return fail(tr("ตั้งค่า LINE ก่อน", "Set up LINE first"));
  // A missing or blank secret keeps the stored one; it does not clear it.
  if (given) {
    const std::string secret = trim_unicode(*given);
    if (!secret.empty()) {
      if (secret.size() != 32 || secret.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return fail(tr("นี่ไม่ใช่ channel secret (32 ตัว จากแท็บ Basic settings)",
                       "This is not a channel secret (32 characters, from the Basic settings tab)"));
      TRY(facts_of(s).secrets.set(line_secret_name, secret));
    }
  }
  if (!facts_of(s).secrets.get(line_secret_name))
    return fail(tr("ใส่ channel secret ก่อน", "Enter the channel secret first"));
  auto account = chat.asks->account(s);
  if (!account)
    return fail(tr("เข้าสู่ระบบบัญชี Molvane ก่อน (ข้อความจาก LINE ผ่านเว็บไซต์ของเรา)",
                   "Sign in to your Molvane account first (LINE's messages come through our website)"));
  // The channel secret stays on the desk: only the account token goes to the server.
  HttpRequest req;
  // The body is empty JSON because the account token in the header says whose hook this is.
  req.method = "POST";
  req.url = account->base + "/api/v1/line/hook";
  req.timeout_ms = hook_limit_ms;
  req.body = "{}";
  req.headers = {{"Authorization", "Bearer " + account->token},
                 {"Content-Type", "application/json"},
                 {"User-Agent", user_agent()}};
  auto answer = send_to_service(s, req);
  if (!answer) return fail(tr("ติดต่อเซิร์ฟเวอร์บัญชีไม่ได้", "Could not reach the account server"));
  if (answer->status < 200 || answer->status > 299)
    return fail(std::to_string(answer->status) + " " + std::string(http_reason_phrase(answer->status)));
  return parse_json(answer->body);
}

class LinePoller final : public Service::Poller {
 public:
  int64_t once(AppState& state, State& chat) override { return line_poll_once(state, chat); }
};

class Line final : public Service {
 public:
  std::string_view kind() const override { return "line"; }
  std::string_view name() const override { return "LINE"; }

  Result<void> check(std::string_view secret, std::string_view chat) const override {
    // Length and alphabet are a shape test that catches a wrong field pasted in; whether LINE
    // accepts the token is found out by line_check.
    if (secret.size() < 100 || secret.size() > 400 || !only_of(secret, base64_chars))
      return fail(
          tr("นี่ไม่ใช่ channel access token: ใช้ token แบบอายุยาวจากแท็บ Messaging API ใน LINE Developers "
             "Console",
             "This is not a channel access token: use the long-lived one from the Messaging API tab of the "
             "LINE Developers Console"));
    // The length is tested first, so chat[0] and substr(1) are valid: 33 characters are the "U"
    // and 32 hex digits.
    if (chat.size() != 33 || chat[0] != 'U' || !only_of(chat.substr(1), hex_digits))
      return fail(tr("นี่ไม่ใช่ user ID: ใช้ \"Your user ID\" จากแท็บ Basic settings (ตัว U และอีก 32 ตัว)",
                     "This is not a user ID: use \"Your user ID\" from the Basic settings tab (a U and 32 more "
                     "characters)"));
    return ok();
  }

  bool two_way(std::string_view) const override { return true; }
  // The poller trusts only deliveries signed with the channel secret.
  std::optional<std::string> not_listening(AppState& state, const ChannelCopy&) const override {
    // A secret of blanks counts as missing, the same as none stored.
    if (trim_unicode(facts_of(state).secrets.get(line_secret_name).value_or("")).empty())
      return tr("ยังไม่ได้เชื่อมข้อความจาก LINE: ใส่ channel secret แล้วกด \"เชื่อมข้อความจาก LINE\" ก่อน",
                "LINE's messages are not connected yet: enter the channel secret and press \"Connect LINE "
                "messages\" first");
    return std::nullopt;
  }

  ServiceRequest notice(const ServiceBases& bases, const std::string& secret, const std::string& chat,
                        const std::string& title, const std::string& body) const override {
    ServiceRequest r;
    r.url = bases.line + "/v2/bot/message/push";
    r.bearer = secret;
    r.body["to"] = chat;
    r.body["messages"] = Json::array({Json{{"type", "text"}, {"text", plain_text(title, body)}}});
    return r;
  }

  bool has_buttons() const override { return true; }
  void add_buttons(ServiceRequest& request, const runner::NoticeReply& reply) const override {
    // Needs a request that notice has already filled, since the buttons hang on its first and only
    // message.
    request.body["messages"][0]["quickReply"] = line_quick_reply(reply);
  }

  // Pushes to the user ID, since no reply token is at hand here; answers to a just-received event
  // go through line_reply instead.
  void send(AppState& state, std::string_view secret, std::string_view chat, std::string_view text) const override {
    // A reply that did not arrive is asked for again by the owner.
    (void)line_send(
        state, secret, "push",
        Json{{"to", std::string(chat)},
             {"messages", Json::array({Json{{"type", "text"}, {"text", cut_chars(text, chat_text_limit)}}})}});
  }

  std::unique_ptr<Poller> poller() const override { return std::make_unique<LinePoller>(); }

  // The line_hook row holds its own shared_ptr, which keeps the State alive as long as the row can
  // be called.
  std::vector<app::CommandRow> find_rows(std::shared_ptr<State> chat) const override {
    return {
        {"line_check", app::Mode::task, {"token"}, line_check},
        {"line_hook",
         app::Mode::task,
         {"secret"},
         [chat](AppState& s, const app::Args& a) -> Result<Json> { return line_hook(s, a, *chat); }},
    };
  }
};

const Line line;

}  // namespace

const Service& line_service() { return line; }

// Turns the notice's choices into quick-reply buttons. A press comes back as a postback event
// carrying the same data, which line_event_answer reads with parse_button_data. The cuts at 19 and
// 299 keep within LINE's limits of 20 characters for a label and 300 for the display text.
Json line_quick_reply(const runner::NoticeReply& reply) {
  Json items = Json::array();
  for (const auto& c : notice_choices(reply))
    items.push_back(Json{{"type", "action"},
                         {"action", Json{{"type", "postback"},
                                         {"label", cut_chars(c.label, 19)},
                                         {"data", c.data},
                                         {"displayText", cut_chars(c.label, 299)}}}});
  return Json{{"items", std::move(items)}};
}

// The mode is the last part of the address: "push" takes a body with "to", "reply" one with
// "replyToken".
Result<void> line_send(AppState& state, std::string_view token, std::string_view mode, const Json& body) {
  return post_chat(state, service_bases(state).line + "/v2/bot/message/" + std::string(mode),
                   "Bearer " + trim_unicode(token), body);
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  // Encoding the bytes again accepts a single spelling for each value: "QQ==" and "QR==" can both
  // decode to "A", but only "QQ==" comes back unchanged.
  if (!base64_decode(text, bytes) || base64_encode(bytes) != text) return std::nullopt;
  return bytes;
}

// Keeps the body as the exact bytes LINE sent. Parsing it and writing it out again could change
// spacing or key order, and the signature would no longer match.
std::optional<LineDelivery> decode_line_delivery(const Json& element) {
  const Json* body = text_field(element, "body");
  const Json* signature = text_field(element, "signature");
  if (!body || !signature) return std::nullopt;
  auto bytes = decode_base64_strict(body->get<std::string>());
  if (!bytes) return std::nullopt;
  return LineDelivery{std::move(*bytes), signature->get<std::string>()};
}

// LINE signs the body with HMAC-SHA256 under the channel secret and sends the result in base64. An
// empty secret matches nothing, because anyone could compute a signature under an empty key.
bool line_signature_matches(std::string_view channel_secret, const LineDelivery& delivery) {
  if (channel_secret.empty()) return false;
  auto signature = decode_base64_strict(delivery.signature);
  // equal_constant_time compares with CRYPTO_memcmp once the lengths agree.
  return signature && equal_constant_time(hmac_sha256(channel_secret, delivery.body), *signature);
}

// The HTTP status is not looked at: an error object without an "events" array gives an empty list,
// not a failure. Elements that do not decode are dropped one by one, so the rest of the batch
// still gets through.
Result<std::vector<LineDelivery>> fetch_line_events(AppState& state, const Account& account) {
  HttpRequest req;
  req.url = account.base + "/api/v1/line/events";
  req.timeout_ms = poll_limit_ms;
  req.headers = {{"Authorization", "Bearer " + account.token}, {"User-Agent", user_agent()}};
  auto answer = send_to_service(state, req);
  if (!answer) return fail("no answer");
  const Json parsed = service_json(*answer);
  if (parsed.is_discarded()) return fail("bad answer");
  std::vector<LineDelivery> out;
  if (const Json* events = json_field(parsed, "events"); events && events->is_array())
    for (const auto& element : *events)
      if (auto delivery = decode_line_delivery(element)) out.push_back(std::move(*delivery));
  return out;
}

// LINE accepts a reply token once and for a short time, so the whole answer goes in one message,
// held to reply_limit.
void line_reply(AppState& state, std::string_view token, std::string_view reply_token, std::string_view text) {
  Json body = Json::object();
  body["replyToken"] = std::string(reply_token);
  body["messages"] = Json::array({Json{{"type", "text"}, {"text", first_chars(text, reply_limit)}}});
  (void)line_send(state, token, "reply", body);  // a reply that did not arrive is asked for again
}

// Runs one fetch and acts on what it brought, returning the ms until the next. A missing secret
// waits as long as a switched-off bridge; a missing account or a failed fetch waits 15 s, against
// 3 s after a normal poll.
int64_t line_poll_once(AppState& state, State& chat) {
  const ChannelCopy c = channel_copy(state);
  if (!c.chose(line_service()) || !c.on) return bridge_off_wait_ms;
  const std::string owner = trim_unicode(c.chat);
  auto token = facts_of(state).secrets.get(notify_secret_name);
  auto channel_secret = facts_of(state).secrets.get(line_secret_name);
  if (!token || !channel_secret) return bridge_off_wait_ms;
  auto account = chat.asks->account(state);
  if (!account) return line_failed_wait_ms;
  auto deliveries = fetch_line_events(state, *account);
  if (!deliveries) return line_failed_wait_ms;
  // One reading of the clock serves the whole batch, so forgetting ids and judging freshness agree
  // on the moment.
  const int64_t now = facts_of(state).clock->now_ms();
  forget_old_event_ids(chat, now);
  for (const auto& delivery : *deliveries) {
    // Comes before any parsing: the delivery passed through the account server, and the signature
    // is what shows that LINE sent these bytes.
    if (!line_signature_matches(*channel_secret, delivery)) continue;
    auto body = parse_json(delivery.body);
    const Json* events = body ? json_field(*body, "events") : nullptr;
    if (!events || !events->is_array()) continue;
    for (const auto& event : *events) {
      const Json* source = json_field(event, "source");
      const Json* source_type = source ? json_field(*source, "type") : nullptr;
      const Json* user = source ? text_field(*source, "userId") : nullptr;
      // Group and room events can carry the owner's ID too, but a reply there would be seen by the
      // others, so just the one-to-one chat counts.
      if (!source_type || *source_type != "user" || !user || *user != owner) continue;
      const Json* at = json_field(event, "timestamp");
      // Only the past is bounded. An event stamped ahead of the desk's clock passes, which is why
      // first_sight remembers it from its stamp.
      if (!at || !at->is_number_integer() || at->get<int64_t>() < now - fresh_ms) continue;
      const Json* reply_token = text_field(event, "replyToken");
      if (!reply_token || reply_token->get_ref<const std::string&>().empty()) continue;
      // The account server may hand a delivery out again: each event is acted on once.
      const Json* event_id = text_field(event, "webhookEventId");
      // Last of the tests, so an event refused above is not recorded as seen, and before the
      // action, so a repeat delivery cannot run it twice even when its reply was lost.
      if (!event_id || !first_sight(chat, event_id->get<std::string>(), now, at->get<int64_t>())) continue;
      auto answer = line_event_answer(state, chat, event);
      if (answer) line_reply(state, trim_unicode(*token), reply_token->get<std::string>(), *answer);
    }
  }
  return line_wait_ms;
}

}  // namespace molvane::chat
