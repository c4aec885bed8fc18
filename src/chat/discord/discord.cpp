#include "chat/discord/discord.hpp"

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "chat/chatin.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::chat {

using app::AppState;

namespace {

// Discord's ids count milliseconds from the start of 2015 UTC; this offset turns such a count into
// Unix time.
constexpr uint64_t discord_epoch_ms = 1'420'070'400'000;
constexpr int64_t failed_poll_wait_ms = 10'000;
constexpr int64_t poll_wait_ms = 5'000;
// A poll in flight cannot be cut short, and the desk's exit waits for it: the services answer a poll
// at once, so a short limit costs nothing but keeps exit quick.
constexpr int64_t poll_limit_ms = 10'000;
constexpr int64_t find_limit_ms = 12'000;

bool is_discord_webhook(std::string_view secret) {
  return is_address_on(secret, {"discord.com", "discordapp.com", "ptb.discord.com", "canary.discord.com"},
                       {"/api/webhooks/"});
}

// Finds the owner's user id from the channel's last 20 messages. Discord lists the newest first,
// so the latest author who is not a bot wins: the owner should write there just before calling
// this.
Result<Json> find_chat(AppState& s, const app::Args& a) {
  const std::string token = token_in_use(s, TRY(a.text("token")));
  const std::string channel = trim_unicode(TRY(a.text("channel")));
  if (token.empty() || token.starts_with("https://"))
    return fail(tr("Discord แบบสองทางใช้ bot token (ไม่ใช่ webhook)", "Discord two-way uses a bot token (not a webhook)"));
  if (channel.empty() || channel.find_first_not_of("0123456789") != std::string::npos)
    return fail(tr("ใส่ channel ID (ตัวเลข) ก่อน", "Enter the channel ID (numbers) first"));
  const std::string url =
      service_bases(s).discord + "/api/v10/channels/" + percent_encode(channel) + "/messages?limit=20";
  auto answer = get_json(s, url, "Bot " + token, find_limit_ms);
  // Other failures, such as a body that is not JSON, become null below and end in the same branch
  // as Discord's own error objects.
  if (!answer && answer.error() == "no answer") return fail(tr("ติดต่อ Discord ไม่ได้", "Could not reach Discord"));
  const Json parsed = answer ? *answer : Json(nullptr);
  if (!parsed.is_array()) {
    const Json* message = text_field(parsed, "message");
    return fail("Discord: " + peer_words(message, url, "Bot " + token));
  }
  for (const auto& m : parsed) {
    const Json* author = json_field(m, "author");
    const Json* id = author ? text_field(*author, "id") : nullptr;
    const Json* bot = author ? json_field(*author, "bot") : nullptr;
    // Discord may leave "bot" out for people, so a missing flag counts as a person.
    if (!id || (bot && *bot == true)) continue;
    const Json* name = text_field(*author, "username");
    keep_found_user(s, id->get<std::string>());
    return Json{{"user", *id}, {"name", name ? name->get<std::string>() : std::string()}, {"channel", channel}};
  }
  return fail(
      tr("ยังไม่มีข้อความของคุณในช่องนั้น: ส่งข้อความที่นั่นก่อน (ช่องในเซิร์ฟเวอร์ต้องเปิด Message "
         "Content intent ด้วย)",
         "No message from you in that channel yet: send one there first (a server channel also needs "
         "the Message Content intent on)"));
}

class DiscordPoller final : public Service::Poller {
 public:
  int64_t once(AppState& state, State& chat) override { return discord_poll_once(state, chat, cursor_); }

 private:
  // Held across polls. A new poller starts without one, so its first poll only marks the place to
  // read from.
  std::optional<std::string> cursor_;
};

class Discord final : public Service {
 public:
  std::string_view kind() const override { return "discord"; }
  std::string_view name() const override { return "Discord"; }

  Result<void> check(std::string_view secret, std::string_view chat) const override {
    // A webhook passes before the channel is looked at, because its address already names the
    // channel. A bot token needs a numeric channel id as well.
    if (is_discord_webhook(secret)) return ok();
    if (secret.starts_with("https://")) return fail(not_a_webhook());
    if (chat.empty()) return fail(no_channel());
    if (secret.size() < 20 || !only_of(chat, digits)) return fail(not_a_webhook());
    return ok();
  }

  bool two_way(std::string_view secret) const override { return !secret.empty() && !secret.starts_with("https://"); }
  // The poller reads only the found user's messages.
  bool needs_user() const override { return true; }

  ServiceRequest notice(const ServiceBases& bases, const std::string& secret, const std::string& chat,
                        const std::string& title, const std::string& body) const override {
    ServiceRequest r;
    // A webhook address carries its own credential, so no authorization is set; a token needs the
    // channel's address and the "Bot " header.
    if (secret.empty() || secret.starts_with("https://")) {
      r.url = secret;
    } else {
      r.url = bases.discord + "/api/v10/channels/" + chat + "/messages";
      r.authorization = "Bot " + secret;
    }
    r.body["content"] = "**" + escape_discord_markdown(title) + "**\n" + escape_discord_markdown(body);
    // An empty "parse" list stops mentions in the text, such as @everyone, from notifying people.
    r.body["allowed_mentions"] = Json{{"parse", Json::array()}};
    return r;
  }

  void send(AppState& state, std::string_view secret, std::string_view chat, std::string_view text) const override {
    (void)discord_send(state, secret, chat, text);  // a reply that did not arrive is asked for again
  }

  std::unique_ptr<Poller> poller() const override { return std::make_unique<DiscordPoller>(); }

  std::vector<app::CommandRow> find_rows(std::shared_ptr<State>) const override {
    return {{"discord_find_chat", app::Mode::task, {"token", "channel"}, find_chat}};
  }
};

const Discord discord;

}  // namespace

const Service& discord_service() { return discord; }

Result<Json> discord_api_get(AppState& state, const std::string& url, std::string_view token) {
  return get_json(state, url, "Bot " + std::string(token), poll_limit_ms);
}

// Ids compare by length first, since plain text order would put "99" after "100". This holds for
// decimal ids without leading zeros, and makes any longer id come after the cursor "0".
bool discord_id_after(std::string_view id, std::string_view cursor) {
  if (id.size() != cursor.size()) return id.size() > cursor.size();
  return id > cursor;
}

Result<void> discord_send(AppState& state, std::string_view token, std::string_view channel, std::string_view text) {
  return post_chat(
      state, service_bases(state).discord + "/api/v10/channels/" + percent_encode(trim_unicode(channel)) + "/messages",
      "Bot " + trim_unicode(token),
      Json{{"content", cut_chars(text, chat_text_limit)}, {"allowed_mentions", {{"parse", Json::array()}}}});
}

std::string escape_discord_markdown(std::string_view text) {
  // The backslash is in the set too, so one already in the text cannot cancel an added escape: a*b
  // becomes a\*b.
  constexpr std::string_view special = "\\*_~`|>#[]()@";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Moves the cursor forward through the channel and answers the owner's fresh messages. The first
// poll after a start or a pause takes just the newest message, to place the cursor, and does not
// act on it.
int64_t discord_poll_once(AppState& state, State& chat, std::optional<std::string>& cursor) {
  const ChannelCopy c = channel_copy(state);
  const std::string channel_id = trim_unicode(c.chat);
  std::optional<std::string> secret;
  if (c.chose(discord_service()) && c.on) secret = facts_of(state).secrets.get(notify_secret_name);
  const std::string token = secret ? trim_unicode(*secret) : std::string();
  if (token.empty() || token.starts_with("https://") || channel_id.empty() || c.user.empty()) {
    // Dropping the cursor makes a bridge that is switched on again start from the newest message,
    // not from what was written while it was off.
    cursor.reset();
    return bridge_off_wait_ms;
  }
  const bool had_cursor = cursor.has_value();
  const std::string query = had_cursor ? "after=" + percent_encode(*cursor) + "&limit=50" : "limit=1";
  auto answer = discord_api_get(
      state, service_bases(state).discord + "/api/v10/channels/" + percent_encode(channel_id) + "/messages?" + query,
      token);
  // The cursor stays as it was, so the next poll asks for the same messages again.
  if (!answer) return failed_poll_wait_ms;
  // An error object is a failed poll too: taking it for an empty channel would set "0" and walk the
  // channel from its start while the fresh messages age.
  if (!answer->is_array()) return failed_poll_wait_ms;
  // Walked backwards because Discord lists the newest first: commands then run in the order they
  // were written.
  for (auto it = answer->rbegin(); it != answer->rend(); ++it) {
    const Json& m = *it;
    const Json* id = text_field(m, "id");
    // Moves before the filters and the handling, so a message that is skipped, or whose reply
    // fails to arrive, is not read again.
    if (id && (!cursor || discord_id_after(id->get<std::string>(), *cursor))) cursor = id->get<std::string>();
    if (!had_cursor || !id) continue;
    const Json* author = json_field(m, "author");
    const Json* author_id = author ? text_field(*author, "id") : nullptr;
    const Json* bot = author ? json_field(*author, "bot") : nullptr;
    if (!author_id || *author_id != c.user || (bot && *bot == true)) continue;
    auto snowflake = read_unsigned_text(id->get<std::string>());
    // The bits above the lowest 22 hold the id's milliseconds: 4194304000 >> 22 is 1000, one
    // second after Discord's epoch. An id that does not read as a number is skipped, as its age is
    // unknown.
    if (!snowflake || older_than_window(now_unix_ms(state), (*snowflake >> 22) + discord_epoch_ms)) continue;
    const Json* content = text_field(m, "content");
    if (!content || content->get_ref<const std::string&>().empty()) continue;
    auto reply = answer_typed(state, chat, content->get<std::string>());
    // A reply that did not arrive is asked for again by the owner.
    if (reply && !reply->empty()) (void)discord_send(state, token, channel_id, *reply);
  }
  // An empty channel still needs a cursor. Without "0" the next poll would count as a first one
  // and pass over the owner's first message.
  if (!cursor) cursor = "0";
  return poll_wait_ms;
}

}  // namespace molvane::chat
