/*
 * Posts notices to the owner's chat service and keeps that channel's settings. send_outside_notice
 * takes a copy of the channel, checks the stored secret, passes the time gate, has the Service
 * object build the request, and leaves the posting to a worker thread. notify_out_test goes
 * through the same check and build but posts directly and returns the outcome. Both end in
 * post_to_service, which strips secrets from a peer's error text before anyone sees it. The time
 * of the last notice and the last numbered choices live in the chat state, each behind its own
 * lock.
 */
#include "chat/outside.hpp"

#include <algorithm>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "chat/notify.hpp"
#include "chat/service.hpp"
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

std::string unknown_channel() { return tr("ไม่รู้จักช่องทางนี้", "Unknown channel"); }

// Decodes first, because the bytes of an ordinary multi-byte character can fall between 128 and
// 159 and would look like control characters.
bool has_blank_or_control(std::string_view s) {
  for (char32_t c : utf8_decode(s))
    if (is_unicode_space(c) || c <= 31 || (c >= 127 && c <= 159)) return true;
  return false;
}

// A test copy may point a service at a local peer: loopback or https only, judged by the parsed host.
std::string base_or_override(const AppState& state, const std::optional<std::string>& given, std::string fallback) {
  // Outside a test copy the override is ignored altogether, and a refused address falls back
  // silently to the service's own.
  if (!facts_of(state).run_mode.test_copy() || !given || !providers::allowed_override(*given)) return fallback;
  std::string v = *given;
  while (v.ends_with('/')) v.pop_back();
  return v;
}

// The two-second gate; a notice carrying the owner's choices (an approval, a question) always passes:
// the member waits on it, whether or not the chat can answer it.
bool pass_gate(AppState& state, State& chat, bool carries_choices) {
  // The monotonic clock keeps a change of the wall clock from opening or blocking the gate.
  const int64_t now = facts_of(state).clock->monotonic_ms();
  // Held across both the test and the store, so two notices at the same moment cannot both pass.
  auto last = chat.last_notice_at.lock();
  // Whole seconds are compared: 1999 ms gives 1 and is dropped, 2000 ms gives 2 and passes. A
  // dropped notice does not renew the time, but one with choices does, so it can hold back a plain
  // notice that follows it.
  if (!carries_choices && last->has_value() && (now - **last) / 1000 <= 1) return false;
  *last = now;
  return true;
}

}  // namespace

// Each default address serves as its own fallback, so without a valid override the defaults stay
// as they are.
ServiceBases service_bases(const AppState& state) {
  ServiceBases b;
  b.telegram = base_or_override(state, facts_of(state).run_mode.telegram_url, b.telegram);
  b.slack = base_or_override(state, facts_of(state).run_mode.slack_url, b.slack);
  b.discord = base_or_override(state, facts_of(state).run_mode.discord_url, b.discord);
  b.line = base_or_override(state, facts_of(state).run_mode.line_url, b.line);
  return b;
}

Result<void> check_channel(std::string_view kind, std::string_view secret, std::string_view chat) {
  const Service* service = service_for(kind);
  if (!service) return fail(unknown_channel());
  return check_channel(*service, secret, chat);
}

// Works on trimmed copies, so callers that go on to use the secret must trim it themselves, as
// build_notice_request does.
Result<void> check_channel(const Service& service, std::string_view secret_in, std::string_view chat_in) {
  const std::string secret = trim_unicode(secret_in);
  const std::string chat = trim_unicode(chat_in);
  TRY(service.check(secret, chat));
  // Trimming clears only the ends; this catches a blank or control character inside the secret,
  // which would spoil the address or header it goes into.
  if (has_blank_or_control(secret)) return fail(not_a_webhook());
  return ok();
}

// An unknown kind counts as not capable rather than as an error.
bool two_way_capable(std::string_view kind, std::string_view secret) {
  const Service* service = service_for(kind);
  return service && service->two_way(trim_unicode(secret));
}

// The label is what the owner sees, the data is what comes back as the answer. For id "7", an
// approval gives "a:7:y" and "a:7:n", and a question's first two options give "q:7:0" and "q:7:1".
// A notice without a reply gives an empty list.
std::vector<Choice> notice_choices(const runner::NoticeReply& reply) {
  std::vector<Choice> out;
  if (reply.kind == runner::NoticeReply::Kind::approval) {
    out.push_back({"✅ " + tr("อนุญาต", "Allow"), "a:" + reply.id + ":y"});
    out.push_back({"❌ " + tr("ไม่อนุญาต", "Deny"), "a:" + reply.id + ":n"});
  } else if (reply.kind == runner::NoticeReply::Kind::question) {
    // The index is the option's position in the question, counted from zero. Options from the
    // eleventh on are not offered.
    for (size_t i = 0; i < reply.options.size() && i < max_question_choices; ++i)
      out.push_back({reply.options[i], "q:" + reply.id + ":" + std::to_string(i)});
  }
  return out;
}

// Cuts the title and body before the service sees them, so every service works within the same
// bounds. The result is empty for an unknown kind, or when the service itself builds none.
std::optional<ServiceRequest> build_notice_request(const ServiceBases& bases, std::string_view kind,
                                                   std::string_view secret_in, std::string_view chat_in,
                                                   std::string_view title_in, std::string_view body_in) {
  const std::string secret = trim_unicode(secret_in);
  const std::string chat = trim_unicode(chat_in);
  const std::string title = cut_chars(title_in, 120);
  const std::string body = cut_chars(body_in, 900);
  const Service* service = service_for(kind);
  if (!service) return std::nullopt;
  return service->notice(bases, secret, chat, title, body);
}

// Takes the request by value: the stop token and the size cap are set on this copy and the
// caller's request stays as it was. The token ties the call to the workers' shutdown.
Result<HttpResponse> send_to_service(AppState& state, HttpRequest request) {
  request.stop = workers_of(state).stop_token();
  request.max_body_bytes = answer_limit_bytes;
  return facts_of(state).http->send(request);
}

// A cut-off or unreadable answer becomes the discarded value, which is not an object, so a caller
// that tests is_object needs no separate error path.
Json service_json(const HttpResponse& answer) {
  if (answer.truncated) return Json(Json::value_t::discarded);
  auto parsed = parse_json(answer.body);
  return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

std::string without_secrets(std::string text, const HttpRequest& request) {
  std::string_view url = request.url;
  // Without this the first slash found would be the one in "://" and the host would count as part
  // of the path.
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  std::vector<std::string> pieces;
  if (size_t path = url.find('/'); path != std::string_view::npos) pieces.emplace_back(url.substr(path));
  for (const auto& [name, value] : request.headers)
    if (ascii_lower(name) == "authorization") {
      // Kept both whole and without its leading word, since a peer may repeat the token without
      // "Bearer".
      pieces.push_back(value);
      if (size_t space = value.find(' '); space != std::string::npos) pieces.push_back(value.substr(space + 1));
    }
  // A peer may echo a piece alone or percent-encoded: every long run between separators goes too.
  const size_t whole = pieces.size();
  // The count is fixed beforehand because the loop appends to the same list; the runs it adds hold
  // no separators and need no second split.
  for (size_t i = 0; i < whole; ++i) {
    size_t from = 0;
    // A copy, not a reference: push_back below may move the vector's storage while the piece is
    // still being read.
    const std::string piece = pieces[i];
    // Runs one step past the end so that the last run, which no separator follows, is closed too.
    for (size_t at = 0; at <= piece.size(); ++at) {
      if (at < piece.size() && std::string_view("/:%?&=# ").find(piece[at]) == std::string_view::npos) continue;
      pieces.push_back(piece.substr(from, at - from));
      from = at + 1;
    }
  }
  // Also drops the empty runs left between neighbouring separators.
  std::erase_if(pieces, [](const std::string& p) { return p.size() < secret_piece_chars; });
  // Longest first: replacing a short piece early would break up the longer one around it, which
  // would then no longer match and would leave its remainder in the text.
  std::ranges::sort(pieces, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& p : pieces) text = replace_all(std::move(text), p, "…");
  return text;
}

// Blocks until the service answers or the limit passes. A complete authorization value wins over a
// bearer token, so at most one such header is sent.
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
  // Passed as a copy, so req still holds the address and headers that without_secrets needs
  // further down.
  auto answer = send_to_service(state, req);
  // Only fixed words leave here: the client's own may hold the address, and Telegram's holds the token.
  if (!answer)
    return fail(answer.error().find("Timeout") != std::string::npos
                    ? tr("บริการไม่ตอบภายในเวลา", "The service did not answer in time")
                    : tr("ติดต่อบริการไม่ได้", "Could not reach the service"));
  if (answer->status >= 200 && answer->status <= 299) return ok();
  // The raw body is the fallback when the answer is no JSON object or has neither field. Secrets
  // are removed before the cut to 200: cutting first could leave half a secret that matches no
  // piece.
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

// Gives up silently at each failed condition, as a notice has nobody to report to.
void send_outside_notice(AppState& state, State& chat, const std::string& title, const std::string& body_in,
                         const runner::NoticeReply& reply) {
  const ChannelCopy channel = channel_copy(state);
  if (!channel.service || facts_of(state).run_mode.headless) return;
  const Service& service = *channel.service;
  // With "away" set, the chat is used only while the main window is not focused.
  if (channel.away && main_window_focused(chat)) return;
  auto secret = facts_of(state).secrets.get(notify_secret_name);
  if (!secret || !check_channel(service, *secret, channel.chat)) return;

  const bool carries_choices = reply.kind != runner::NoticeReply::Kind::none;
  // Offering choices takes a notice that has them, a channel with answers switched on and a secret
  // that allows two-way use. The service then shows buttons if it has them, otherwise a numbered
  // line.
  const bool capable = carries_choices && channel.on && service.two_way(trim_unicode(*secret));
  const bool native = capable && service.has_buttons();
  const bool reply_line = capable && !native;
  // Comes after the checks above, so a notice they stop does not use up the gate for the next one.
  if (!pass_gate(state, chat, carries_choices)) return;

  std::string body = body_in;
  if (reply_line) {
    // An approval with id "7" yields "Reply 1) ✅ Allow  2) ❌ Deny" and stores "a:7:y", "a:7:n".
    // Numbers start at 1, so number n stands for entry n - 1. Each such notice replaces the stored
    // list, so the numbers refer to the latest one.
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
  if (native) service.add_buttons(*request, reply);
  // The post waits for the network on a thread of its own, joined at exit; its outcome is dropped.
  (void)workers_of(state).start(
      "outside notice", [&state, r = std::move(*request)](std::stop_token) { (void)post_to_service(state, r); });
}

// An empty kind switches the channel off and overwrites both stored secrets. Secrets are written
// before the settings, so a failed write leaves the settings unchanged.
Result<void> save_notice_channel(AppState& state, const ChannelChoice& choice) {
  const std::string chat = trim_unicode(choice.chat);
  if (!choice.kind.empty()) {
    std::string secret = choice.secret ? trim_unicode(*choice.secret) : std::string();
    // A missing or blank entry means the saved secret is kept, so the owner can change the chat
    // without typing the token again.
    if (secret.empty()) secret = trim_unicode(facts_of(state).secrets.get(notify_secret_name).value_or(""));
    if (secret.empty()) return fail(tr("ใส่ token หรือที่อยู่ webhook ก่อน", "Enter the token or the webhook address first"));
    // Checked before it is stored, so a refused secret does not replace the working one.
    TRY(check_channel(choice.kind, secret, chat));
    TRY(facts_of(state).secrets.set(notify_secret_name, secret));
  } else {
    TRY(facts_of(state).secrets.set(notify_secret_name, ""));
    TRY(facts_of(state).secrets.set(line_secret_name, ""));
  }
  {
    // The block ends the lock before persist_config runs.
    auto cfg = facts_of(state).config.lock();
    auto& s = cfg->settings;
    // Answers are switched off when the channel changes, as they were switched on for the old one.
    // The comparison must precede the assignments below, after which it could find no difference.
    if (choice.kind != s.notify_out || chat != s.notify_out_chat) s.notify_in = false;
    s.notify_out = choice.kind;
    s.notify_out_chat = chat;
    s.notify_out_away = choice.away;
  }
  app::persist_config(state);
  return ok();
}

// Reports only whether a secret is stored, never the secret itself.
Json notify_out_state(AppState& state) {
  const ChannelCopy c = channel_copy(state);
  const bool saved = !trim_unicode(facts_of(state).secrets.get(notify_secret_name).value_or("")).empty();
  // On with nothing listening (set before it was refused) shows as off: no answer would be read.
  const bool listening = c.on && c.service && !c.service->not_listening(state, c);
  return Json{{"kind", c.kind}, {"chat", c.chat}, {"away", c.away}, {"saved", saved}, {"two_way", listening}};
}

// Passes neither the time gate nor the "away" test, and returns the service's refusal to the
// caller instead of dropping it.
Result<void> notify_out_test(AppState& state) {
  const ChannelCopy c = channel_copy(state);
  auto secret = facts_of(state).secrets.get(notify_secret_name);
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
         // May be absent, which save_notice_channel reads as keeping the saved secret; any
         // argument that fails to read ends the command before anything is stored.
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
