#include "chat/outside.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/state.hpp"
#include "chat/notify.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "providers/openrouter.hpp"

namespace molvane::chat {

using app::AppState;

namespace {

constexpr int64_t post_limit_ms = 12'000;
// Far above any answer the services give to the calls made here.
constexpr size_t answer_limit_bytes = 4 << 20;
// Shorter pieces of an address are its words ("sendMessage", "messages"), not its secrets.
constexpr size_t secret_piece_chars = 16;
constexpr size_t max_question_choices = 10;

constexpr std::string_view digits = "0123456789";
constexpr std::string_view hex_digits = "0123456789abcdefABCDEF";
constexpr std::string_view base64_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/=";
constexpr std::string_view telegram_key_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

std::string unknown_channel() { return tr("ไม่รู้จักช่องทางนี้", "Unknown channel"); }
std::string not_a_webhook() {
  return tr("นี่ไม่ใช่ที่อยู่ webhook ของบริการนั้น", "This is not a webhook address of that service");
}
std::string no_channel() {
  return tr("ยังไม่มีช่อง: เชิญบอตเข้าช่อง ส่งข้อความในช่องนั้น แล้วกด \"หาช่องของฉัน\"",
            "No channel yet: invite the bot to a channel, send a message there, then press \"Find my channel\"");
}
std::string no_telegram_chat() {
  return tr("ยังไม่มีแชตกับบอต: ส่งข้อความหาบอตก่อน แล้วกด \"หาแชตของฉัน\"",
            "No chat with the bot yet: send the bot a message, then press \"Find my chat\"");
}

bool only_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// An https address whose host is exactly one of `hosts` (no port, no user info) and whose path
// begins with one of `paths`.
bool is_address_on(std::string_view url, std::initializer_list<std::string_view> hosts,
                   std::initializer_list<std::string_view> paths) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  size_t end = rest.find_first_of("/?#");
  if (end == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, end);
  std::string_view path = rest.substr(end);
  return std::ranges::find(hosts, host) != hosts.end() &&
         std::ranges::any_of(paths, [&](std::string_view p) { return path.starts_with(p); });
}

bool is_discord_webhook(std::string_view secret) {
  return is_address_on(secret, {"discord.com", "discordapp.com", "ptb.discord.com", "canary.discord.com"},
                       {"/api/webhooks/"});
}

bool has_blank_or_control(std::string_view s) {
  for (char32_t c : utf8_decode(s))
    if (is_unicode_space(c) || c <= 31 || (c >= 127 && c <= 159)) return true;
  return false;
}

Result<void> check_kind(std::string_view kind, std::string_view secret, std::string_view chat) {
  if (kind == "line") {
    if (secret.size() < 100 || secret.size() > 400 || !only_of(secret, base64_chars))
      return fail(
          tr("นี่ไม่ใช่ channel access token: ใช้ token แบบอายุยาวจากแท็บ Messaging API ใน LINE Developers "
             "Console",
             "This is not a channel access token: use the long-lived one from the Messaging API tab of the "
             "LINE Developers Console"));
    if (chat.size() != 33 || chat[0] != 'U' || !only_of(chat.substr(1), hex_digits))
      return fail(tr("นี่ไม่ใช่ user ID: ใช้ \"Your user ID\" จากแท็บ Basic settings (ตัว U และอีก 32 ตัว)",
                     "This is not a user ID: use \"Your user ID\" from the Basic settings tab (a U and 32 more "
                     "characters)"));
    return ok();
  }
  if (kind == "slack") {
    if (secret.starts_with(slack_bot_prefix)) {
      if (chat.empty()) return fail(no_channel());
      if (secret.size() < 20) return fail(not_a_webhook());
      return ok();
    }
    if (!is_address_on(secret, {"hooks.slack.com"}, {"/services/", "/triggers/"})) return fail(not_a_webhook());
    return ok();
  }
  if (kind == "discord") {
    if (is_discord_webhook(secret)) return ok();
    if (secret.starts_with("https://")) return fail(not_a_webhook());
    if (chat.empty()) return fail(no_channel());
    if (secret.size() < 20 || !only_of(chat, digits)) return fail(not_a_webhook());
    return ok();
  }
  if (kind == "telegram") {
    const size_t colon = secret.find(':');
    const bool has_colon = colon != std::string_view::npos;
    std::string_view id = has_colon ? secret.substr(0, colon) : secret;
    std::string_view key = has_colon ? secret.substr(colon + 1) : std::string_view();
    if (!has_colon || id.size() <= 4 || !only_of(id, digits) || key.size() < 30 || !only_of(key, telegram_key_chars))
      return fail(tr("นี่ไม่ใช่ bot token (BotFather ให้มาแบบ 123456789:ABC…)",
                     "This is not a bot token (BotFather gives one like 123456789:ABC…)"));
    std::string_view number = chat.starts_with('-') ? chat.substr(1) : chat;
    if (!only_of(number, digits)) return fail(no_telegram_chat());
    return ok();
  }
  return fail(unknown_channel());
}

std::string plain_text(std::string_view title, std::string_view body) {
  return std::string(title) + "\n" + std::string(body);
}

// A test copy may point a service at a local peer: loopback or https only, judged by the parsed host.
std::string base_or_override(const AppState& state, const char* variable, std::string fallback) {
  if (!state.run_mode.test_copy()) return fallback;
  const char* given = std::getenv(variable);
  if (!given || !providers::allowed_override(given)) return fallback;
  std::string v = given;
  while (v.ends_with('/')) v.pop_back();
  return v;
}

struct ChannelCopy {
  std::string kind;
  std::string chat;
  bool away = true;
  bool two_way = false;
};

ChannelCopy channel_copy(AppState& state) {
  auto cfg = state.config.lock();
  const auto& s = cfg->settings;
  return {s.notify_out, s.notify_out_chat, s.notify_out_away, s.notify_in};
}

// The two-second gate; a notice offering choices while two-way chat is on always passes.
bool pass_gate(AppState& state, State& chat, bool offers_choices) {
  const int64_t now = state.clock->monotonic_ms();
  auto last = chat.last_notice_at.lock();
  if (!offers_choices && last->has_value() && (now - **last) / 1000 <= 1) return false;
  *last = now;
  return true;
}

}  // namespace

ServiceBases service_bases(const AppState& state) {
  ServiceBases b;
  b.telegram = base_or_override(state, "MOLVANE_TELEGRAM_URL", b.telegram);
  b.slack = base_or_override(state, "MOLVANE_SLACK_URL", b.slack);
  b.discord = base_or_override(state, "MOLVANE_DISCORD_URL", b.discord);
  b.line = base_or_override(state, "MOLVANE_LINE_URL", b.line);
  return b;
}

Result<void> check_channel(std::string_view kind, std::string_view secret_in, std::string_view chat_in) {
  const std::string secret = trim_unicode(secret_in);
  const std::string chat = trim_unicode(chat_in);
  TRY(check_kind(kind, secret, chat));
  if (has_blank_or_control(secret)) return fail(not_a_webhook());
  return ok();
}

bool two_way_capable(std::string_view kind, std::string_view secret_in) {
  const std::string secret = trim_unicode(secret_in);
  if (kind == "line" || kind == "telegram") return true;
  if (kind == "slack") return secret.starts_with(slack_bot_prefix);
  if (kind == "discord") return !secret.empty() && !secret.starts_with("https://");
  return false;
}

std::vector<Choice> notice_choices(const runner::NoticeReply& reply) {
  std::vector<Choice> out;
  if (reply.kind == runner::NoticeReply::Kind::approval) {
    out.push_back({"✅ " + tr("อนุญาต", "Allow"), "a:" + reply.id + ":y"});
    out.push_back({"❌ " + tr("ไม่อนุญาต", "Deny"), "a:" + reply.id + ":n"});
  } else if (reply.kind == runner::NoticeReply::Kind::question) {
    for (size_t i = 0; i < reply.options.size() && i < max_question_choices; ++i)
      out.push_back({reply.options[i], "q:" + reply.id + ":" + std::to_string(i)});
  }
  return out;
}

Json telegram_reply_markup(const runner::NoticeReply& reply) {
  Json rows = Json::array();
  for (const auto& c : notice_choices(reply))
    rows.push_back(Json::array({Json{{"text", cut_chars(c.label, 60)}, {"callback_data", c.data}}}));
  return Json{{"inline_keyboard", std::move(rows)}};
}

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

std::string escape_slack_text(std::string_view text) {
  std::string s = replace_all(std::string(text), "&", "&amp;");
  s = replace_all(std::move(s), "<", "&lt;");
  return replace_all(std::move(s), ">", "&gt;");
}

std::string escape_discord_markdown(std::string_view text) {
  constexpr std::string_view special = "\\*_~`|>#[]()@";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<ServiceRequest> build_notice_request(const ServiceBases& bases, std::string_view kind,
                                                   std::string_view secret_in, std::string_view chat_in,
                                                   std::string_view title_in, std::string_view body_in) {
  const std::string secret = trim_unicode(secret_in);
  const std::string chat = trim_unicode(chat_in);
  const std::string title = cut_chars(title_in, 120);
  const std::string body = cut_chars(body_in, 900);
  ServiceRequest r;
  if (kind == "line") {
    r.url = bases.line + "/v2/bot/message/push";
    r.bearer = secret;
    r.body["to"] = chat;
    r.body["messages"] = Json::array({Json{{"type", "text"}, {"text", plain_text(title, body)}}});
    return r;
  }
  if (kind == "slack") {
    if (secret.starts_with(slack_bot_prefix)) {
      r.url = bases.slack + "/api/chat.postMessage";
      r.bearer = secret;
      r.body["channel"] = chat;
    } else {
      r.url = secret;
    }
    r.body["text"] = "*" + escape_slack_text(title) + "*\n" + escape_slack_text(body);
    return r;
  }
  if (kind == "discord") {
    if (secret.empty() || secret.starts_with("https://")) {
      r.url = secret;
    } else {
      r.url = bases.discord + "/api/v10/channels/" + chat + "/messages";
      r.authorization = "Bot " + secret;
    }
    r.body["content"] = "**" + escape_discord_markdown(title) + "**\n" + escape_discord_markdown(body);
    r.body["allowed_mentions"] = Json{{"parse", Json::array()}};
    return r;
  }
  if (kind == "telegram") {
    r.url = bases.telegram + "/bot" + secret + "/sendMessage";
    r.body["chat_id"] = chat;
    r.body["text"] = plain_text(title, body);
    r.body["disable_web_page_preview"] = true;
    return r;
  }
  return std::nullopt;
}

Result<HttpResponse> send_to_service(AppState& state, HttpRequest request) {
  request.stop = state.workers.stop_token();
  request.max_body_bytes = answer_limit_bytes;
  return state.http->send(request);
}

Json service_json(const HttpResponse& answer) {
  if (answer.truncated) return Json(Json::value_t::discarded);
  auto parsed = parse_json(answer.body);
  return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

std::string without_secrets(std::string text, const HttpRequest& request) {
  std::string_view url = request.url;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  std::vector<std::string> pieces;
  if (size_t path = url.find('/'); path != std::string_view::npos) pieces.emplace_back(url.substr(path));
  for (const auto& [name, value] : request.headers)
    if (ascii_lower(name) == "authorization") {
      pieces.push_back(value);
      if (size_t space = value.find(' '); space != std::string::npos) pieces.push_back(value.substr(space + 1));
    }
  // A peer may echo a piece alone or percent-encoded: every long run between separators goes too.
  const size_t whole = pieces.size();
  for (size_t i = 0; i < whole; ++i) {
    size_t from = 0;
    const std::string piece = pieces[i];
    for (size_t at = 0; at <= piece.size(); ++at) {
      if (at < piece.size() && std::string_view("/:%?&=# ").find(piece[at]) == std::string_view::npos) continue;
      pieces.push_back(piece.substr(from, at - from));
      from = at + 1;
    }
  }
  std::erase_if(pieces, [](const std::string& p) { return p.size() < secret_piece_chars; });
  std::ranges::sort(pieces, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& p : pieces) text = replace_all(std::move(text), p, "…");
  return text;
}

Result<void> post_to_service(AppState& state, const ServiceRequest& request) {
  HttpRequest req;
  req.method = "POST";
  req.url = request.url;
  req.timeout_ms = post_limit_ms;
  req.body = request.body.dump();
  req.headers.push_back({"Content-Type", "application/json"});
  if (request.authorization)
    req.headers.push_back({"Authorization", *request.authorization});
  else if (request.bearer)
    req.headers.push_back({"Authorization", "Bearer " + *request.bearer});
  auto answer = send_to_service(state, req);
  // Only fixed words leave here: the client's own may hold the address, and Telegram's holds the token.
  if (!answer)
    return fail(answer.error().find("Timeout") != std::string::npos
                    ? tr("บริการไม่ตอบภายในเวลา", "The service did not answer in time")
                    : tr("ติดต่อบริการไม่ได้", "Could not reach the service"));
  if (answer->status >= 200 && answer->status <= 299) return ok();
  std::string text = answer->body;
  const Json parsed = service_json(*answer);
  if (parsed.is_object()) {
    if (auto d = parsed.find("description"); d != parsed.end() && d->is_string())
      text = d->get<std::string>();
    else if (auto m = parsed.find("message"); m != parsed.end() && m->is_string())
      text = m->get<std::string>();
  }
  // The peer's words may echo the address, and with it the token or the webhook's key.
  return fail(tr("บริการตอบว่า", "The service answered") + " " + std::to_string(answer->status) + ": " +
              cut_chars(without_secrets(to_valid_utf8(text), req), 200));
}

void send_outside_notice(AppState& state, State& chat, const std::string& title, const std::string& body_in,
                         const runner::NoticeReply& reply) {
  const ChannelCopy channel = channel_copy(state);
  if (channel.kind.empty() || state.run_mode.headless) return;
  if (channel.away && main_window_focused(chat)) return;
  auto secret = state.secrets.get(notify_secret_name);
  if (!secret || !check_channel(channel.kind, *secret, channel.chat)) return;

  const bool offers_choices = reply.kind != runner::NoticeReply::Kind::none && channel.two_way;
  const bool capable = offers_choices && two_way_capable(channel.kind, *secret);
  const bool native = capable && (channel.kind == "line" || channel.kind == "telegram");
  const bool reply_line = capable && !native;
  if (!pass_gate(state, chat, offers_choices)) return;

  std::string body = body_in;
  if (reply_line) {
    std::vector<std::string> entries, data;
    for (const auto& c : notice_choices(reply)) {
      entries.push_back(std::to_string(entries.size() + 1) + ") " + c.label);
      data.push_back(c.data);
    }
    *chat.last_choices.lock() = std::move(data);
    body += "\n" + tr("ตอบ", "Reply") + " " + join(entries, "  ");
  }
  auto request = build_notice_request(service_bases(state), channel.kind, *secret, channel.chat, title, body);
  if (!request) return;
  if (native && channel.kind == "telegram") request->body["reply_markup"] = telegram_reply_markup(reply);
  if (native && channel.kind == "line") request->body["messages"][0]["quickReply"] = line_quick_reply(reply);
  // The post waits for the network on a thread of its own, joined at exit; its outcome is dropped.
  (void)state.workers.start("outside notice",
                            [&state, r = std::move(*request)](std::stop_token) { (void)post_to_service(state, r); });
}

Result<void> save_notice_channel(AppState& state, const ChannelChoice& choice) {
  const std::string chat = trim_unicode(choice.chat);
  if (!choice.kind.empty()) {
    std::string secret = choice.secret ? trim_unicode(*choice.secret) : std::string();
    if (secret.empty()) secret = trim_unicode(state.secrets.get(notify_secret_name).value_or(""));
    if (secret.empty()) return fail(tr("ใส่ token หรือที่อยู่ webhook ก่อน", "Enter the token or the webhook address first"));
    TRY(check_channel(choice.kind, secret, chat));
    TRY(state.secrets.set(notify_secret_name, secret));
  } else {
    TRY(state.secrets.set(notify_secret_name, ""));
    TRY(state.secrets.set(line_secret_name, ""));
  }
  {
    auto cfg = state.config.lock();
    auto& s = cfg->settings;
    if (choice.kind != s.notify_out || chat != s.notify_out_chat) s.notify_in = false;
    s.notify_out = choice.kind;
    s.notify_out_chat = chat;
    s.notify_out_away = choice.away;
  }
  app::persist_config(state);
  return ok();
}

Json notify_out_state(AppState& state) {
  const ChannelCopy c = channel_copy(state);
  const bool saved = !trim_unicode(state.secrets.get(notify_secret_name).value_or("")).empty();
  return Json{{"kind", c.kind}, {"chat", c.chat}, {"away", c.away}, {"saved", saved}, {"two_way", c.two_way}};
}

Result<void> notify_out_test(AppState& state) {
  const ChannelCopy c = channel_copy(state);
  auto secret = state.secrets.get(notify_secret_name);
  if (!secret) return fail(tr("ยังไม่ได้ตั้งค่า", "Not set up yet"));
  TRY(check_channel(c.kind, *secret, c.chat));
  auto request = build_notice_request(service_bases(state), c.kind, *secret, c.chat, "Molvane",
                                      tr("การแจ้งเตือนจะมาที่นี่: เมื่อทีมรอคุณ ทีมจะบอกที่นี่",
                                         "Notifications arrive here: when the team waits on you, it says so here"));
  if (!request) return fail(unknown_channel());
  return post_to_service(state, *request);
}

std::vector<app::CommandRow> channel_command_rows() {
  return {
      {"notify_out_state",
       app::Mode::immediate,
       {},
       [](AppState& s, const app::Args&) -> Result<Json> { return notify_out_state(s); }},
      {"notify_out_set",
       app::Mode::immediate,
       {"kind", "secret", "chat", "away"},
       [](AppState& s, const app::Args& a) -> Result<Json> {
         // One statement per key: the arguments of one call are read in no fixed order.
         ChannelChoice choice;
         choice.kind = TRY(a.text("kind"));
         choice.secret = TRY(a.opt_text("secret"));
         choice.chat = TRY(a.text("chat"));
         choice.away = TRY(a.boolean("away"));
         TRY(save_notice_channel(s, choice));
         return Json(nullptr);
       }},
      {"notify_out_test",
       app::Mode::task,
       {},
       [](AppState& s, const app::Args&) -> Result<Json> {
         TRY(notify_out_test(s));
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::chat
