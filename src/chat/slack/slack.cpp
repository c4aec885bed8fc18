/*
 * Sends notices and replies to Slack and reads the owner's messages from one channel's history. A
 * bot token goes through Slack's API with a bearer header, while any other secret is used as a
 * webhook address that can only post. The find command stores the user that slack_poll_once must
 * have before it reads anything. The first poll that succeeds only sets the cursor to the newest
 * message's ts; later polls pass the owner's fresh messages to answer_typed and post what it
 * returns.
 */
#include "chat/slack/slack.hpp"

#include <limits>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "chat/chatin.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::chat {

using app::AppState;

namespace {

constexpr int64_t failed_poll_wait_ms = 10'000;
constexpr int64_t poll_wait_ms = 5'000;
// A poll in flight cannot be cut short, and the desk's exit waits for it: the services answer a poll
// at once, so a short limit costs nothing but keeps exit quick.
constexpr int64_t poll_limit_ms = 10'000;
constexpr int64_t find_limit_ms = 12'000;

Result<Json> find_chat(AppState& s, const app::Args& a) {
  const std::string token = token_in_use(s, TRY(a.text("token")));
  const std::string channel = trim_unicode(TRY(a.text("channel")));
  // Finding the user means reading the channel's history, which a webhook cannot do, so only a bot
  // token gets past here.
  if (token.size() < slack_bot_prefix.size() || !token.starts_with(slack_bot_prefix))
    return fail(tr("Slack แบบสองทางใช้ bot token (", "Slack two-way uses a bot token (") +
                std::string(slack_bot_prefix) + "…)");
  if (channel.empty())
    return fail(tr("ใส่ channel ID ก่อน (คัดลอกได้จากเมนูของช่องใน Slack)",
                   "Enter the channel ID first (copy it from the channel's menu in Slack)"));
  const std::string url =
      service_bases(s).slack + "/api/conversations.history?channel=" + percent_encode(channel) + "&limit=20";
  auto answer = get_json(s, url, "Bearer " + token, find_limit_ms);
  if (!answer && answer.error() == "no answer") return fail(tr("ติดต่อ Slack ไม่ได้", "Could not reach Slack"));
  // A bad answer goes on as null: it fails the ok test below, has no error text, and so ends as
  // "Slack: ?".
  const Json parsed = answer ? *answer : Json(nullptr);
  // Slack reports a refusal in the body, as "ok": false with an error word, so the body decides
  // and not the HTTP status.
  if (const Json* ok = json_field(parsed, "ok"); !ok || *ok != true) {
    const Json* error = text_field(parsed, "error");
    return fail("Slack: " + peer_words(error, url, "Bearer " + token));
  }
  const Json* messages = json_field(parsed, "messages");
  if (messages && messages->is_array())
    for (const auto& m : *messages) {
      const Json* user = text_field(m, "user");
      // Slack lists the newest message first, so the first one to pass is the latest written by a
      // person. Bots' posts carry a bot_id, and notes such as joins carry a subtype; taking either
      // would store the wrong user.
      if (!user || !is_null_or_missing(m, "bot_id") || !is_null_or_missing(m, "subtype")) continue;
      keep_found_user(s, user->get<std::string>());
      return Json{{"user", *user}, {"channel", channel}};
    }
  return fail(
      tr("ยังไม่มีข้อความของคุณในช่องนั้น: ส่งข้อความที่นั่นก่อน", "No message from you in that channel yet: send one there first"));
}

class SlackPoller final : public Service::Poller {
 public:
  int64_t once(AppState& state, State& chat) override { return slack_poll_once(state, chat, cursor_); }

 private:
  // Held in memory only: after a restart the first poll starts from the newest message, and what
  // was written while the desk was stopped is not answered.
  std::optional<std::string> cursor_;
};

class Slack final : public Service {
 public:
  std::string_view kind() const override { return "slack"; }
  std::string_view name() const override { return "Slack"; }

  Result<void> check(std::string_view secret, std::string_view chat) const override {
    if (secret.starts_with(slack_bot_prefix)) {
      if (chat.empty()) return fail(no_channel());
      // A rough lower bound: the prefix takes 5 characters, so at least 15 must follow it.
      if (secret.size() < 20) return fail(not_a_webhook());
      return ok();
    }
    // A webhook is tied to its channel, so the chat is not looked at here and may be empty.
    if (!is_address_on(secret, {"hooks.slack.com"}, {"/services/", "/triggers/"})) return fail(not_a_webhook());
    return ok();
  }

  bool two_way(std::string_view secret) const override { return secret.starts_with(slack_bot_prefix); }
  bool needs_user() const override { return true; }

  ServiceRequest notice(const ServiceBases& bases, const std::string& secret, const std::string& chat,
                        const std::string& title, const std::string& body) const override {
    ServiceRequest r;
    if (secret.starts_with(slack_bot_prefix)) {
      r.url = bases.slack + "/api/chat.postMessage";
      r.bearer = secret;
      r.body["channel"] = chat;
    } else {
      // The address is both the destination and the secret, so neither a channel nor a bearer is
      // set.
      r.url = secret;
    }
    r.body["text"] = "*" + escape_slack_text(title) + "*\n" + escape_slack_text(body);
    return r;
  }

  void send(AppState& state, std::string_view secret, std::string_view chat, std::string_view text) const override {
    (void)slack_send(state, secret, chat, text);  // a reply that did not arrive is asked for again
  }

  std::unique_ptr<Poller> poller() const override { return std::make_unique<SlackPoller>(); }

  std::vector<app::CommandRow> find_rows(std::shared_ptr<State>) const override {
    return {{"slack_find_chat", app::Mode::task, {"token", "channel"}, find_chat}};
  }
};

const Slack slack;

}  // namespace

const Service& slack_service() { return slack; }

// The query goes into the address as it is, so callers must percent-encode its values, as
// slack_poll_once does.
Result<Json> slack_api_get(AppState& state, std::string_view method, std::string_view query, std::string_view token) {
  return get_json(state, service_bases(state).slack + "/api/" + std::string(method) + "?" + std::string(query),
                  "Bearer " + std::string(token), poll_limit_ms);
}

// Byte order is time order as long as the seconds have equally many digits: "1700000000.000200"
// comes after "1700000000.000100". Both also come after the "0" that slack_poll_once sets for an
// empty channel.
bool slack_ts_after(std::string_view ts, std::string_view cursor) { return ts > cursor; }

Result<void> slack_send(AppState& state, std::string_view token, std::string_view channel, std::string_view text) {
  return post_chat(state, service_bases(state).slack + "/api/chat.postMessage", "Bearer " + trim_unicode(token),
                   Json{{"channel", std::string(channel)}, {"text", cut_chars(text, chat_text_limit)}});
}

std::string escape_slack_text(std::string_view text) {
  // The ampersand goes first: done last, it would turn the "&lt;" made from "<" into "&amp;lt;".
  std::string s = replace_all(std::string(text), "&", "&amp;");
  s = replace_all(std::move(s), "<", "&lt;");
  return replace_all(std::move(s), ">", "&gt;");
}

int64_t slack_poll_once(AppState& state, State& chat, std::optional<std::string>& cursor) {
  const ChannelCopy c = channel_copy(state);
  const std::string channel_id = trim_unicode(c.chat);
  std::optional<std::string> secret;
  if (c.chose(slack_service()) && c.on) secret = facts_of(state).secrets.get(notify_secret_name);
  const std::string token = secret ? trim_unicode(*secret) : std::string();
  if (!token.starts_with(slack_bot_prefix) || channel_id.empty() || c.user.empty()) {
    // Dropping the cursor makes the next active poll a first one again, so messages written while
    // the bridge was off are not answered when it comes back on.
    cursor.reset();
    return bridge_off_wait_ms;
  }
  // Taken before the loop sets the cursor, so that the message which only marks the starting point
  // is not answered.
  const bool had_cursor = cursor.has_value();
  const std::string channel = "channel=" + percent_encode(channel_id);
  const std::string query =
      had_cursor ? channel + "&oldest=" + percent_encode(*cursor) + "&limit=20" : channel + "&limit=1";
  auto answer = slack_api_get(state, "conversations.history", query, token);
  // The cursor stays where it was on a failure, so the next poll asks again from the same point.
  if (!answer) return failed_poll_wait_ms;
  if (const Json* ok = json_field(*answer, "ok"); !ok || *ok != true) return failed_poll_wait_ms;
  const Json* messages = json_field(*answer, "messages");
  if (messages && messages->is_array())
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      const Json& m = *it;
      const Json* ts = text_field(m, "ts");
      // Moved before the filters below, so a message that is skipped or leads to no reply is not
      // asked for again. The loop runs backwards, from oldest to newest, so commands are handled
      // in the order they were written.
      if (ts && (!cursor || slack_ts_after(ts->get<std::string>(), *cursor))) cursor = ts->get<std::string>();
      if (!had_cursor || !ts) continue;
      const Json* user = text_field(m, "user");
      if (!user || *user != c.user || !is_null_or_missing(m, "bot_id") || !is_null_or_missing(m, "subtype")) continue;
      const std::string& stamp = ts->get_ref<const std::string&>();
      auto seconds = read_unsigned_text(std::string_view(stamp).substr(0, stamp.find('.')));
      // The bound keeps the multiplication by 1000 from overflowing. The clock is cut to whole
      // seconds because the stamp has lost its fraction: a message from second 1000 read at
      // 1,120,900 ms counts as 120,000 ms old and still passes.
      if (!seconds || *seconds > std::numeric_limits<uint64_t>::max() / 1000 ||
          older_than_window(now_unix_ms(state) / 1000 * 1000, *seconds * 1000))
        continue;
      const Json* text = text_field(m, "text");
      if (!text) continue;
      auto reply = answer_typed(state, chat, text->get<std::string>());
      // A reply that did not arrive is asked for again by the owner.
      if (reply && !reply->empty()) (void)slack_send(state, token, channel_id, *reply);
    }
  // An empty channel gets a cursor too; without one, the first message written there would only
  // set the starting point and go unanswered.
  if (!cursor) cursor = "0";
  return poll_wait_ms;
}

}  // namespace molvane::chat
