/*
 * One worker each for Slack, Discord and LINE polls for what the owner writes, runs it as a chat
 * command or button and sends the answer back the same way. Every poll rereads the settings and
 * secrets and returns the milliseconds to wait, so a change on the page takes hold without a
 * restart. Slack and Discord keep their place with a cursor owned by the worker, while LINE relies
 * on event ids remembered in State. Messages older than two minutes are dropped, so a backlog is
 * not acted on late. The page's set-up commands find the owner's user ID and check what the
 * pollers will need.
 */
#include "chat/pollers.hpp"

#include <cctype>
#include <limits>

#include "app/state.hpp"
#include "chat/chatin.hpp"
#include "chat/outside.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "frame/i18n.hpp"

namespace molvane::chat {

using app::AppState;

namespace {

// The age limit for acting on a message. The comparisons are strict, so one exactly 120,000 ms old
// still counts as fresh.
constexpr int64_t fresh_ms = 120'000;
// Added to the time part of a Discord id to turn it into Unix milliseconds.
constexpr uint64_t discord_epoch_ms = 1'420'070'400'000;
// Also the longest a poller sits idle before it notices that its channel was switched on.
constexpr int64_t bridge_off_wait_ms = 5'000;
constexpr int64_t failed_poll_wait_ms = 10'000;
constexpr int64_t poll_wait_ms = 5'000;
// Used both when the fetch fails and when no account is signed in.
constexpr int64_t line_failed_wait_ms = 15'000;
constexpr int64_t line_wait_ms = 3'000;
// A poll in flight cannot be cut short, and the desk's exit waits for it: the services answer a poll
// at once, so a short limit costs nothing but keeps exit quick.
constexpr int64_t poll_limit_ms = 10'000;
// For the page's commands, where someone is waiting for the answer; the pollers use poll_limit_ms.
constexpr int64_t find_limit_ms = 12'000;
constexpr int64_t hook_limit_ms = 180'000;
// In characters, applied by line_reply before the text goes to LINE.
constexpr size_t reply_limit = 3500;

std::string user_agent() { return "Molvane/" + std::string(app_version); }

// One poll's view of the settings. A poll works from this copy throughout, so a change made while
// it runs counts from the next poll.
struct PollCopy {
  std::string kind;
  bool on = false;
  std::string chat;
  std::string user;
};

// Copies under the lock and releases it on return, so the config is not held during a network
// call. Trimming makes a blank chat or user empty, which the pollers treat as not set up.
PollCopy poll_copy(AppState& state) {
  auto cfg = state.config.lock();
  const auto& s = cfg->settings;
  return {s.notify_out, s.notify_in, trim_unicode(s.notify_out_chat), trim_unicode(s.notify_in_user)};
}

// Takes the whole Authorization value, scheme included, because Slack wants "Bearer" and Discord
// "Bot". The HTTP status is not looked at: an error sent as JSON comes back as a success, so
// callers must test its shape ("ok" for Slack, an array for Discord).
Result<Json> get_json(AppState& state, std::string url, std::string authorization, int64_t limit_ms) {
  HttpRequest req;
  req.url = std::move(url);
  req.timeout_ms = limit_ms;
  req.headers = {{"Authorization", std::move(authorization)}};
  // The client's own words may carry the address: only the fixed texts leave here.
  auto answer = send_to_service(state, req);
  // The find commands compare against this exact text to tell an unreachable service from a bad
  // answer; change it there too.
  if (!answer) return fail("no answer");
  Json parsed = service_json(*answer);
  if (parsed.is_discarded()) return fail("bad answer");
  return parsed;
}

// A service's own words for a failed find, without the token it was given.
std::string peer_words(const Json* words, std::string url, std::string authorization) {
  // The words must be a JSON string, as get would throw on another type; callers pass what
  // text_field returned.
  if (!words) return "?";
  // This request is never sent. It is rebuilt so that without_secrets knows which address and
  // token to strip.
  HttpRequest asked{.url = std::move(url), .headers = {{"Authorization", std::move(authorization)}}};
  return without_secrets(words->get<std::string>(), asked);
}

// The command chain of a typed message: a reply to the last notice's choices, else a chat command.
std::optional<std::string> answer_typed(AppState& state, State& chat, const std::string& text) {
  // The choice is tried first, so a text that would fit both is taken as a reply to the notice.
  // Text that fits neither gives nullopt and gets no answer.
  if (auto button = reply_to_choice(chat, text)) return apply_chat_button(state, *button);
  auto command = parse_chat_command(text);
  if (!command) return std::nullopt;
  return handle_chat_command(state, *command, chat);
}

// Services may leave a field out or send it as null; both mean that it does not apply.
bool is_null_or_missing(const Json& object, std::string_view key) {
  const Json* v = json_field(object, key);
  return !v || v->is_null();
}

// The pointer leads into the object, which must outlive it. A non-null result is known to be a
// string, so get<std::string> on it cannot throw.
const Json* text_field(const Json& object, std::string_view key) {
  const Json* v = json_field(object, key);
  return v && v->is_string() ? v : nullptr;
}

// The first test keeps the unsigned subtraction from wrapping: with now at 1,000 and a stamp of
// 5,000 the difference would be huge and the message wrongly old. A stamp ahead of the clock
// therefore counts as fresh.
bool older_than_window(uint64_t now_ms, uint64_t at_ms) { return now_ms > at_ms && now_ms - at_ms > fresh_ms; }

// A negative clock value becomes 0; cast directly it would turn into a huge number and make every
// message look old.
uint64_t now_unix_ms(AppState& state) { return static_cast<uint64_t>(std::max<int64_t>(0, state.clock->now_ms())); }

// The token of a find: the one given, else the stored one.
std::string token_in_use(AppState& state, std::string_view given) {
  // Blank input counts as none given. The result is empty when nothing is stored either, so
  // callers must check it.
  std::string token = trim_unicode(given);
  if (token.empty()) token = trim_unicode(state.secrets.get(notify_secret_name).value_or(""));
  return token;
}

// A found user becomes the owner's; another user than the stored one switches two-way chat off
// until the owner has seen who it is.
void keep_found_user(AppState& state, const std::string& user) {
  {
    // The block ends the lock before persist_config is called with the same state.
    auto cfg = state.config.lock();
    auto& s = cfg->settings;
    // This must compare before the next line overwrites the stored user. It can only switch
    // two-way chat off; finding a user never switches it on.
    if (s.notify_in_user != user) s.notify_in = false;
    s.notify_in_user = user;
  }
  app::persist_config(state);
}

// The id ends up in a link, so just letters, digits and three punctuation marks may follow the
// "@": "@abc-1" passes, "@a/b" and a lone "@" do not. The unsigned char matters, since isalnum is
// undefined for negative values.
bool well_formed_basic_id(std::string_view id) {
  if (id.size() < 2 || id[0] != '@') return false;
  for (unsigned char c : id.substr(1))
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Keeps the map from growing without end. An entry dropped here belongs to an event whose own
// stamp is also past the window, so line_poll_once refuses a repeat by its age.
void forget_old_event_ids(State& chat, int64_t now_ms) {
  auto seen = chat.line_events_seen.lock();
  std::erase_if(*seen, [&](const auto& entry) { return now_ms - entry.second > fresh_ms; });
}

// True the first time a webhook event id is met within the freshness window. An event stamped
// ahead of the desk's clock stays fresh past its meeting, so it is remembered from its stamp.
bool first_sight(State& chat, const std::string& id, int64_t now_ms, int64_t at_ms) {
  // Looking up and inserting happen in one step under the lock, and try_emplace leaves an earlier
  // entry as it was. Example: an event met at 1,000,000 but stamped 1,060,000 is remembered
  // through 1,180,000, just as long as its stamp keeps it fresh; counting from the meeting would
  // forget it after 1,120,000.
  return chat.line_events_seen.lock()->try_emplace(id, std::max(now_ms, at_ms)).second;
}

// Nullopt means that no reply is sent. Typed text is tried as a chat command alone, without the
// notice choices that answer_typed looks at first.
std::optional<std::string> line_event_answer(AppState& state, State& chat, const Json& event) {
  const Json* type = json_field(event, "type");
  if (type && *type == "postback") {
    const Json* postback = json_field(event, "postback");
    const Json* data = postback ? text_field(*postback, "data") : nullptr;
    auto button = data ? parse_button_data(data->get<std::string>()) : std::nullopt;
    // A press is always answered, even when its data is missing or unreadable, so the owner is not
    // left with a button that seems dead.
    return button ? apply_chat_button(state, *button) : tr("ปุ่มนี้ใช้ไม่ได้แล้ว", "This button no longer works");
  }
  if (type && *type == "message") {
    const Json* message = json_field(event, "message");
    const Json* kind = message ? json_field(*message, "type") : nullptr;
    const Json* text = message ? text_field(*message, "text") : nullptr;
    // Stickers, pictures and other kinds of message are passed over in silence.
    if (!kind || *kind != "text" || !text) return std::nullopt;
    auto command = parse_chat_command(text->get<std::string>());
    if (!command) return std::nullopt;
    return handle_chat_command(state, *command, chat);
  }
  return std::nullopt;
}

}  // namespace

// ---- Slack and Discord --------------------------------------------------------------------------

Result<Json> slack_api_get(AppState& state, std::string_view method, std::string_view query, std::string_view token) {
  // The query goes into the address as it stands, so the caller must have percent-encoded its
  // values.
  return get_json(state, service_bases(state).slack + "/api/" + std::string(method) + "?" + std::string(query),
                  "Bearer " + std::string(token), poll_limit_ms);
}

Result<Json> discord_api_get(AppState& state, const std::string& url, std::string_view token) {
  return get_json(state, url, "Bot " + std::string(token), poll_limit_ms);
}

// Comparing as text works because Slack's stamps share one width: "1700000000.000200" sorts after
// "1700000000.000100". The starting cursor "0" sorts before them all.
bool slack_ts_after(std::string_view ts, std::string_view cursor) { return ts > cursor; }

// Ids are decimal numbers held as text, so the longer one is the larger: "1000" comes after "999",
// though plain text order says otherwise. Equal lengths compare digit by digit.
bool discord_id_after(std::string_view id, std::string_view cursor) {
  if (id.size() != cursor.size()) return id.size() > cursor.size();
  return id > cursor;
}

// The first poll after a start or a pause just notes the newest message as the starting point;
// later polls act on what came after it. A failed poll leaves the cursor alone, so the next one
// asks from the same place.
int64_t slack_poll_once(AppState& state, State& chat, std::optional<std::string>& cursor) {
  const PollCopy c = poll_copy(state);
  std::optional<std::string> secret;
  if (c.kind == "slack" && c.on) secret = state.secrets.get(notify_secret_name);
  const std::string token = secret ? trim_unicode(*secret) : std::string();
  // A webhook address lacks the bot prefix and so leaves the poller idle: it can post but not
  // read.
  if (!token.starts_with(slack_bot_prefix) || c.chat.empty() || c.user.empty()) {
    // Without this, messages written while two-way chat was off would be fetched, and the recent
    // ones acted on, once it is switched on again.
    cursor.reset();
    return bridge_off_wait_ms;
  }
  // Taken before the loop because the loop sets the cursor itself; testing the cursor there would
  // let the first poll act on an old message.
  const bool had_cursor = cursor.has_value();
  const std::string channel = "channel=" + percent_encode(c.chat);
  const std::string query =
      had_cursor ? channel + "&oldest=" + percent_encode(*cursor) + "&limit=20" : channel + "&limit=1";
  auto answer = slack_api_get(state, "conversations.history", query, token);
  if (!answer) return failed_poll_wait_ms;
  // Slack reports its errors inside a normal JSON answer, so "ok" must be exactly true.
  if (const Json* ok = json_field(*answer, "ok"); !ok || *ok != true) return failed_poll_wait_ms;
  const Json* messages = json_field(*answer, "messages");
  // Slack lists the newest message first; walking the list backwards runs commands in the order
  // they were typed.
  if (messages && messages->is_array())
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      const Json& m = *it;
      const Json* ts = text_field(m, "ts");
      // The cursor moves before the filters below, so messages that are skipped, or whose handling
      // fails, are not fetched again and again.
      if (ts && (!cursor || slack_ts_after(ts->get<std::string>(), *cursor))) cursor = ts->get<std::string>();
      if (!had_cursor || !ts) continue;
      const Json* user = text_field(m, "user");
      // Keeps to plain messages typed by the owner. The bot's own replies carry a bot_id, so the
      // desk does not answer itself, and entries with a subtype, such as joins and edits, are left
      // out.
      if (!user || *user != c.user || !is_null_or_missing(m, "bot_id") || !is_null_or_missing(m, "subtype")) continue;
      const std::string& stamp = ts->get_ref<const std::string&>();
      // The whole seconds of the stamp: "1700000000.000200" gives 1700000000.
      auto seconds = read_unsigned_text(std::string_view(stamp).substr(0, stamp.find('.')));
      // The limit test comes first so that the multiplication by 1000 cannot overflow. The clock
      // is cut to whole seconds to match the stamp: at 1,700,000,120,900 a message from second
      // 1,700,000,000 counts as 120,000 ms old and passes, where the uncut clock would give
      // 120,900 and drop it.
      if (!seconds || *seconds > std::numeric_limits<uint64_t>::max() / 1000 ||
          older_than_window(now_unix_ms(state) / 1000 * 1000, *seconds * 1000))
        continue;
      const Json* text = text_field(m, "text");
      if (!text) continue;
      auto reply = answer_typed(state, chat, text->get<std::string>());
      // A reply that fails to send is not retried: the command has already run and the cursor has
      // moved on.
      if (reply && !reply->empty()) (void)slack_send(state, token, c.chat, *reply);
    }
  // For an empty channel. Without a cursor the next poll would count as a first one and swallow
  // the first message the owner sends.
  if (!cursor) cursor = "0";
  return poll_wait_ms;
}

// Follows the same steps as slack_poll_once: the first poll sets the starting point, later ones
// act, and a failure keeps the cursor.
int64_t discord_poll_once(AppState& state, State& chat, std::optional<std::string>& cursor) {
  const PollCopy c = poll_copy(state);
  std::optional<std::string> secret;
  if (c.kind == "discord" && c.on) secret = state.secrets.get(notify_secret_name);
  const std::string token = secret ? trim_unicode(*secret) : std::string();
  // Discord bot tokens have no fixed prefix to test, so a webhook is told apart by being an
  // address.
  if (token.empty() || token.starts_with("https://") || c.chat.empty() || c.user.empty()) {
    cursor.reset();
    return bridge_off_wait_ms;
  }
  const bool had_cursor = cursor.has_value();
  const std::string query = had_cursor ? "after=" + percent_encode(*cursor) + "&limit=50" : "limit=1";
  auto answer = discord_api_get(
      state, service_bases(state).discord + "/api/v10/channels/" + percent_encode(c.chat) + "/messages?" + query,
      token);
  if (!answer) return failed_poll_wait_ms;
  // An error object is a failed poll too: taking it for an empty channel would set "0" and walk the
  // channel from its start while the fresh messages age.
  if (!answer->is_array()) return failed_poll_wait_ms;
  // Discord also lists the newest first, so this runs from oldest to newest.
  for (auto it = answer->rbegin(); it != answer->rend(); ++it) {
    const Json& m = *it;
    const Json* id = text_field(m, "id");
    if (id && (!cursor || discord_id_after(id->get<std::string>(), *cursor))) cursor = id->get<std::string>();
    if (!had_cursor || !id) continue;
    const Json* author = json_field(m, "author");
    const Json* author_id = author ? text_field(*author, "id") : nullptr;
    const Json* bot = author ? json_field(*author, "bot") : nullptr;
    // The "bot" flag may be absent for people, so only an explicit true rules a message out.
    if (!author_id || *author_id != c.user || (bot && *bot == true)) continue;
    auto snowflake = read_unsigned_text(id->get<std::string>());
    // The bits above the lowest 22 of an id are milliseconds since Discord's epoch. Example:
    // 4,194,304,000 >> 22 is 1,000, which gives 1,420,070,401,000 in Unix time.
    if (!snowflake || older_than_window(now_unix_ms(state), (*snowflake >> 22) + discord_epoch_ms)) continue;
    const Json* content = text_field(m, "content");
    // Discord leaves the content empty when the bot may not read it, and for messages with just an
    // attachment.
    if (!content || content->get_ref<const std::string&>().empty()) continue;
    auto reply = answer_typed(state, chat, content->get<std::string>());
    if (reply && !reply->empty()) (void)discord_send(state, token, c.chat, *reply);
  }
  if (!cursor) cursor = "0";
  return poll_wait_ms;
}

// ---- LINE ---------------------------------------------------------------------------------------

std::optional<std::string> decode_base64_strict(std::string_view text) {
  // Accepts one spelling per value by encoding the bytes again and comparing. "QQ==" stands for
  // "A" and passes; "QR==" has stray bits in its last letter, cannot come back the same and is
  // refused.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  if (!base64_decode(text, bytes) || base64_encode(bytes) != text) return std::nullopt;
  return bytes;
}

// The body stays as the raw bytes LINE signed. Parsing and writing it out again could change
// spacing or key order, and the signature would no longer match.
std::optional<LineDelivery> decode_line_delivery(const Json& element) {
  const Json* body = text_field(element, "body");
  const Json* signature = text_field(element, "signature");
  if (!body || !signature) return std::nullopt;
  auto bytes = decode_base64_strict(body->get<std::string>());
  if (!bytes) return std::nullopt;
  return LineDelivery{std::move(*bytes), signature->get<std::string>()};
}

bool line_signature_matches(std::string_view channel_secret, const LineDelivery& delivery) {
  // An HMAC can be computed with an empty key too, so a missing secret has to be refused outright.
  if (channel_secret.empty()) return false;
  auto signature = decode_base64_strict(delivery.signature);
  // equal_constant_time compares with CRYPTO_memcmp once the lengths agree.
  return signature && equal_constant_time(hmac_sha256(channel_secret, delivery.body), *signature);
}

// Asks the account server, with the account's token rather than LINE's, for deliveries it has
// collected. A malformed element is dropped without losing the others, and JSON without an
// "events" array yields an empty list. Signatures are not checked here; line_poll_once does that.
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

// The reply token ties the answer to one event, so no chat id is needed. A failed send is dropped.
void line_reply(AppState& state, std::string_view token, std::string_view reply_token, std::string_view text) {
  Json body = Json::object();
  body["replyToken"] = std::string(reply_token);
  body["messages"] = Json::array({Json{{"type", "text"}, {"text", first_chars(text, reply_limit)}}});
  (void)line_send(state, token, "reply", body);
}

// There is no cursor here: the age check and the remembered event ids together keep an event from
// being acted on twice.
int64_t line_poll_once(AppState& state, State& chat) {
  const PollCopy c = poll_copy(state);
  if (c.kind != "line" || !c.on) return bridge_off_wait_ms;
  auto token = state.secrets.get(notify_secret_name);
  auto channel_secret = state.secrets.get(line_secret_name);
  if (!token || !channel_secret) return bridge_off_wait_ms;
  auto account = chat.asks->account(state);
  if (!account) return line_failed_wait_ms;
  auto deliveries = fetch_line_events(state, *account);
  if (!deliveries) return line_failed_wait_ms;
  // One reading of the clock serves both the forgetting and the age check below. With two
  // readings, an id could be forgotten while its event still passed as fresh.
  const int64_t now = state.clock->now_ms();
  forget_old_event_ids(chat, now);
  for (const auto& delivery : *deliveries) {
    // Checked before the body is parsed, so nothing in a delivery is used until the channel secret
    // vouches for it.
    if (!line_signature_matches(*channel_secret, delivery)) continue;
    auto body = parse_json(delivery.body);
    const Json* events = body ? json_field(*body, "events") : nullptr;
    if (!events || !events->is_array()) continue;
    for (const auto& event : *events) {
      const Json* source = json_field(event, "source");
      const Json* source_type = source ? json_field(*source, "type") : nullptr;
      const Json* user = source ? text_field(*source, "userId") : nullptr;
      // For LINE the chat setting holds the owner's own user ID, so c.user plays no part. Events
      // from groups and rooms are refused by their source type.
      if (!source_type || *source_type != "user" || !user || *user != c.chat) continue;
      const Json* at = json_field(event, "timestamp");
      if (!at || !at->is_number_integer() || at->get<int64_t>() < now - fresh_ms) continue;
      const Json* reply_token = text_field(event, "replyToken");
      if (!reply_token || reply_token->get_ref<const std::string&>().empty()) continue;
      // The account server may hand a delivery out again: each event is acted on once.
      const Json* event_id = text_field(event, "webhookEventId");
      // Last of the checks, so an event refused above leaves no trace, and before the action, so
      // one whose reply fails is still not run again.
      if (!event_id || !first_sight(chat, event_id->get<std::string>(), now, at->get<int64_t>())) continue;
      auto answer = line_event_answer(state, chat, event);
      if (answer) line_reply(state, trim_unicode(*token), reply_token->get<std::string>(), *answer);
    }
  }
  return line_wait_ms;
}

// ---- workers and set-up -------------------------------------------------------------------------

Result<void> start_chat_pollers(AppState& state, std::shared_ptr<State> chat) {
  using PollOnce = int64_t (*)(AppState&, State&, std::optional<std::string>&);
  for (auto [name, poll] : {std::pair<const char*, PollOnce>{"slack poller", slack_poll_once},
                            std::pair<const char*, PollOnce>{"discord poller", discord_poll_once}})
    TRY(state.workers.start(name, [&state, chat, poll](std::stop_token stop) {
      // Lives as long as the thread, so after a restart the poller begins at the newest message
      // instead of where it left off.
      std::optional<std::string> cursor;
      while (state.clock->wait_ms(poll(state, *chat, cursor), stop)) {
      }
    }));
  return state.workers.start("line poller", [&state, chat](std::stop_token stop) {
    while (state.clock->wait_ms(line_poll_once(state, *chat), stop)) {
    }
  });
}

// The find commands look through the channel's last 20 messages for one written by a person and
// keep its author as the owner. A token passed in is used for that call and not stored; line_hook,
// by contrast, does store the channel secret it is given.
std::vector<app::CommandRow> chat_setup_command_rows(std::shared_ptr<State> chat) {
  return {
      {"slack_find_chat",
       app::Mode::task,
       {"token", "channel"},
       [](AppState& s, const app::Args& a) -> Result<Json> {
         const std::string token = token_in_use(s, TRY(a.text("token")));
         const std::string channel = trim_unicode(TRY(a.text("channel")));
         if (token.size() < slack_bot_prefix.size() || !token.starts_with(slack_bot_prefix))
           return fail(tr("Slack แบบสองทางใช้ bot token (", "Slack two-way uses a bot token (") +
                       std::string(slack_bot_prefix) + "…)");
         if (channel.empty())
           return fail(tr("ใส่ channel ID ก่อน (คัดลอกได้จากเมนูของช่องใน Slack)",
                          "Enter the channel ID first (copy it from the channel's menu in Slack)"));
         const std::string url =
             service_bases(s).slack + "/api/conversations.history?channel=" + percent_encode(channel) + "&limit=20";
         auto answer = get_json(s, url, "Bearer " + token, find_limit_ms);
         // An unreachable service gets its own text. A bad answer goes on as a JSON null and is
         // refused below along with the service's own errors.
         if (!answer && answer.error() == "no answer") return fail(tr("ติดต่อ Slack ไม่ได้", "Could not reach Slack"));
         const Json parsed = answer ? *answer : Json(nullptr);
         if (const Json* ok = json_field(parsed, "ok"); !ok || *ok != true) {
           const Json* error = text_field(parsed, "error");
           return fail("Slack: " + peer_words(error, url, "Bearer " + token));
         }
         const Json* messages = json_field(parsed, "messages");
         // The newest message comes first, so this picks whoever wrote last. It may be someone
         // other than the owner, which is why keep_found_user switches two-way chat off when the
         // user changes.
         if (messages && messages->is_array())
           for (const auto& m : *messages) {
             const Json* user = text_field(m, "user");
             if (!user || !is_null_or_missing(m, "bot_id") || !is_null_or_missing(m, "subtype")) continue;
             keep_found_user(s, user->get<std::string>());
             return Json{{"user", *user}, {"channel", channel}};
           }
         return fail(tr("ยังไม่มีข้อความของคุณในช่องนั้น: ส่งข้อความที่นั่นก่อน",
                        "No message from you in that channel yet: send one there first"));
       }},
      {"discord_find_chat",
       app::Mode::task,
       {"token", "channel"},
       [](AppState& s, const app::Args& a) -> Result<Json> {
         const std::string token = token_in_use(s, TRY(a.text("token")));
         const std::string channel = trim_unicode(TRY(a.text("channel")));
         if (token.empty() || token.starts_with("https://"))
           return fail(
               tr("Discord แบบสองทางใช้ bot token (ไม่ใช่ webhook)", "Discord two-way uses a bot token (not a webhook)"));
         // Discord's channel IDs are plain numbers, so a pasted channel name or link is caught
         // before a request is made.
         if (channel.empty() || channel.find_first_not_of("0123456789") != std::string::npos)
           return fail(tr("ใส่ channel ID (ตัวเลข) ก่อน", "Enter the channel ID (numbers) first"));
         const std::string url =
             service_bases(s).discord + "/api/v10/channels/" + percent_encode(channel) + "/messages?limit=20";
         auto answer = get_json(s, url, "Bot " + token, find_limit_ms);
         if (!answer && answer.error() == "no answer") return fail(tr("ติดต่อ Discord ไม่ได้", "Could not reach Discord"));
         const Json parsed = answer ? *answer : Json(nullptr);
         // A success is a bare array; an error is an object with a "message".
         if (!parsed.is_array()) {
           const Json* message = text_field(parsed, "message");
           return fail("Discord: " + peer_words(message, url, "Bot " + token));
         }
         for (const auto& m : parsed) {
           const Json* author = json_field(m, "author");
           const Json* id = author ? text_field(*author, "id") : nullptr;
           const Json* bot = author ? json_field(*author, "bot") : nullptr;
           if (!id || (bot && *bot == true)) continue;
           // The name is for showing on the page; the settings keep the id, so a missing name does
           // no harm.
           const Json* name = text_field(*author, "username");
           keep_found_user(s, id->get<std::string>());
           return Json{{"user", *id}, {"name", name ? name->get<std::string>() : std::string()}, {"channel", channel}};
         }
         return fail(
             tr("ยังไม่มีข้อความของคุณในช่องนั้น: ส่งข้อความที่นั่นก่อน (ช่องในเซิร์ฟเวอร์ต้องเปิด Message "
                "Content intent ด้วย)",
                "No message from you in that channel yet: send one there first (a server channel also needs "
                "the Message Content intent on)"));
       }},
      {"line_check",
       app::Mode::task,
       {"token"},
       [](AppState& s, const app::Args& a) -> Result<Json> {
         const std::string token = token_in_use(s, TRY(a.text("token")));
         // check_channel also wants a chat, so it gets one shaped like a LINE user ID, and the
         // outcome then depends on the token.
         TRY(check_channel("line", token, "U" + std::string(32, '0')));
         HttpRequest req;
         req.url = service_bases(s).line + "/v2/bot/info";
         req.timeout_ms = find_limit_ms;
         req.headers = {{"Authorization", "Bearer " + token}};
         auto answer = send_to_service(s, req);
         if (!answer) return fail(tr("ติดต่อ LINE ไม่ได้", "Could not reach LINE"));
         Json parsed = service_json(*answer);
         // An answer that is not JSON becomes null so that the field lookups below find nothing in
         // it, while the status still decides between success and failure.
         if (parsed.is_discarded()) parsed = nullptr;
         if (answer->status < 200 || answer->status > 299) {
           const Json* message = text_field(parsed, "message");
           return fail("LINE " + std::to_string(answer->status) + ": " +
                       (message ? without_secrets(message->get<std::string>(), req) : std::string("?")));
         }
         const Json* name = text_field(parsed, "displayName");
         const Json* basic = text_field(parsed, "basicId");
         // A missing or malformed id becomes empty, and then no add-friend link is built; the
         // check itself still succeeds.
         const std::string id =
             basic && well_formed_basic_id(basic->get<std::string>()) ? basic->get<std::string>() : "";
         return Json{{"name", name ? name->get<std::string>() : std::string()},
                     {"basic", id},
                     {"add", id.empty() ? std::string() : "https://line.me/R/ti/p/" + id}};
       }},
      {"line_hook",
       app::Mode::task,
       {"secret"},
       [chat](AppState& s, const app::Args& a) -> Result<Json> {
         // Absent or blank means keep the stored secret, so the page can repeat the set-up without
         // asking for it again.
         const auto given = TRY(a.opt_text("secret"));
         bool is_line = false;
         {
           // The lock covers just this one reading and is gone before the slow request below.
           auto cfg = s.config.lock();
           is_line = cfg->settings.notify_out == "line";
         }
         if (!is_line) return fail(tr("ตั้งค่า LINE ก่อน", "Set up LINE first"));
         if (given) {
           const std::string secret = trim_unicode(*given);
           if (!secret.empty()) {
             if (secret.size() != 32 || secret.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
               return fail(tr("นี่ไม่ใช่ channel secret (32 ตัว จากแท็บ Basic settings)",
                              "This is not a channel secret (32 characters, from the Basic settings tab)"));
             // Stored before the account is looked up, so the owner need not type it again if a
             // later step fails.
             TRY(s.secrets.set(line_secret_name, secret));
           }
         }
         if (!s.secrets.get(line_secret_name))
           return fail(tr("ใส่ channel secret ก่อน", "Enter the channel secret first"));
         auto account = chat->asks->account(s);
         if (!account)
           return fail(tr("เข้าสู่ระบบบัญชี Molvane ก่อน (ข้อความจาก LINE ผ่านเว็บไซต์ของเรา)",
                          "Sign in to your Molvane account first (LINE's messages come through our website)"));
         // The channel secret stays on the desk: only the account token goes to the server.
         HttpRequest req;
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
         // The page receives the server's JSON as it came; a body that does not parse makes the
         // command fail even though the status was a success.
         return parse_json(answer->body);
       }},
  };
}

}  // namespace molvane::chat
