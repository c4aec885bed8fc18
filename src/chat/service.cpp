/*
 * Turns the settings' word into a service object through one fixed table, and gives the services
 * the helpers that their requests, finds and polls are built from. A worker from start_poller
 * calls Poller::once again and again; a round takes its settings from channel_copy, and Slack's
 * hands typed text on to answer_typed. Settings are read and changed under the configuration lock,
 * and that lock is let go before any request or save follows.
 */
#include "chat/service.hpp"

#include <algorithm>
#include <array>

#include "app/facts.hpp"
#include "chat/chatin.hpp"
#include "chat/discord/discord.hpp"
#include "chat/line/line.hpp"
#include "chat/slack/slack.hpp"
#include "chat/telegram/telegram.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "frame/i18n.hpp"

namespace molvane::chat {

using app::AppState;

namespace {

// The one table of services; a new one is a folder and a row here.
std::array<const Service*, 4> services() {
  // ChannelCopy::chose compares these pointers by address, so each accessor must return the same
  // object on every call.
  return {&telegram_service(), &slack_service(), &discord_service(), &line_service()};
}

}  // namespace

std::optional<std::string> Service::not_listening(AppState&, const ChannelCopy& channel) const {
  if (needs_user() && channel.user.empty())
    return tr("ยังไม่รู้จักผู้ใช้ของคุณ: กด \"หาช่องของฉัน\" ก่อน", "Your user isn't known yet: press \"Find my channel\" first");
  return std::nullopt;
}

const Service* service_for(std::string_view kind) {
  for (const Service* s : services())
    if (s->kind() == kind) return s;
  return nullptr;
}

std::vector<const Service*> all_services() {
  auto table = services();
  return {table.begin(), table.end()};
}

// The values follow the order in which ChannelCopy declares its fields, so a new field has to be
// placed alike in both. Only the user is trimmed here: Slack's poll trims the chat itself, while
// Telegram's compares it as saved.
ChannelCopy channel_copy(AppState& state) {
  auto cfg = facts_of(state).config.lock();
  const auto& s = cfg->settings;
  return {s.notify_out,      service_for(s.notify_out),      s.notify_in,
          s.notify_out_chat, trim_unicode(s.notify_in_user), s.notify_out_away};
}

Result<void> post_chat(AppState& state, std::string url, std::string authorization, const Json& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.timeout_ms = 12'000;
  req.body = body.dump();
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}};
  if (!send_to_service(state, std::move(req))) return fail(tr("ติดต่อบริการไม่ได้", "Could not reach the service"));
  return ok();
}

Result<Json> get_json(AppState& state, std::string url, std::string authorization, int64_t limit_ms) {
  HttpRequest req;
  req.url = std::move(url);
  req.timeout_ms = limit_ms;
  req.headers = {{"Authorization", std::move(authorization)}};
  // The client's own words may carry the address: only the fixed texts leave here.
  auto answer = send_to_service(state, req);
  // The text is also a signal: Slack's find_chat compares the error with "no answer" to choose its
  // message, so both must change together.
  if (!answer) return fail("no answer");
  Json parsed = service_json(*answer);
  if (parsed.is_discarded()) return fail("bad answer");
  return parsed;
}

// `words` must be null or point to a JSON text, as text_field returns it, because get<std::string>
// throws on another type. The request is never sent; it only shows without_secrets the address and
// header that held the token.
std::string peer_words(const Json* words, std::string url, std::string authorization) {
  if (!words) return "?";
  HttpRequest asked{.url = std::move(url), .headers = {{"Authorization", std::move(authorization)}}};
  return without_secrets(words->get<std::string>(), asked);
}

// The last notice's choices are tried first, so a text that fits both counts as a choice. None
// means it was neither, and Slack's poll then sends nothing.
std::optional<std::string> answer_typed(AppState& state, State& chat, const std::string& text) {
  if (auto button = reply_to_choice(chat, text)) return apply_chat_button(state, *button);
  auto command = parse_chat_command(text);
  if (!command) return std::nullopt;
  return handle_chat_command(state, *command, chat);
}

bool is_null_or_missing(const Json& object, std::string_view key) {
  const Json* v = json_field(object, key);
  return !v || v->is_null();
}

const Json* text_field(const Json& object, std::string_view key) {
  const Json* v = json_field(object, key);
  return v && v->is_string() ? v : nullptr;
}

// The values are unsigned: without the first test, a stamp slightly ahead of the clock would wrap
// round to a huge age and be dropped. An age of exactly 120,000 ms is still fresh, 120,001 is not.
bool older_than_window(uint64_t now_ms, uint64_t at_ms) { return now_ms > at_ms && now_ms - at_ms > fresh_ms; }

uint64_t now_unix_ms(AppState& state) {
  return static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms()));
}

std::string token_in_use(AppState& state, std::string_view given) {
  std::string token = trim_unicode(given);
  if (token.empty()) token = trim_unicode(facts_of(state).secrets.get(notify_secret_name).value_or(""));
  return token;
}

void keep_found_user(AppState& state, const std::string& user) {
  {
    auto cfg = facts_of(state).config.lock();
    auto& s = cfg->settings;
    // Must come before the assignment below: afterwards the two would be equal and two-way chat
    // would stay on for a new user.
    if (s.notify_in_user != user) s.notify_in = false;
    s.notify_in_user = user;
  }
  app::persist_config(state);
}

bool only_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

bool is_address_on(std::string_view url, std::initializer_list<std::string_view> hosts,
                   std::initializer_list<std::string_view> paths) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  // A port or user info stays in the host part, so "hooks.slack.com:443" equals no listed host. An
  // address that ends right after the host has no path and is refused.
  size_t end = rest.find_first_of("/?#");
  if (end == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, end);
  std::string_view path = rest.substr(end);
  return std::ranges::find(hosts, host) != hosts.end() &&
         std::ranges::any_of(paths, [&](std::string_view p) { return path.starts_with(p); });
}

std::string not_a_webhook() {
  return tr("นี่ไม่ใช่ที่อยู่ webhook ของบริการนั้น", "This is not a webhook address of that service");
}

std::string no_channel() {
  return tr("ยังไม่มีช่อง: เชิญบอตเข้าช่อง ส่งข้อความในช่องนั้น แล้วกด \"หาช่องของฉัน\"",
            "No channel yet: invite the bot to a channel, send a message there, then press \"Find my channel\"");
}

std::string plain_text(std::string_view title, std::string_view body) {
  return std::string(title) + "\n" + std::string(body);
}

std::string user_agent() { return "Molvane/" + std::string(app_version); }

// The lambda holds its own share of the chat state and the poller, so both last as long as the
// worker needs them. The shared_ptr keeps the lambda copyable, which a captured unique_ptr would
// not.
Result<void> start_poller(AppState& state, std::shared_ptr<State> chat, std::string name,
                          std::unique_ptr<Service::Poller> poller) {
  // The state outlives its workers, so they hold it by reference.
  return workers_of(state).start(
      std::move(name),
      [&state, chat, poller = std::shared_ptr<Service::Poller>(std::move(poller))](std::stop_token stop) {
        while (!stop.stop_requested()) {
          const int64_t wait = poller->once(state, *chat);
          // A wait of 0 goes straight to the next round, as Telegram's poll asks after a batch; a
          // wait cut short by the stop ends the worker.
          if (wait > 0 && !facts_of(state).clock->wait_ms(wait, stop)) return;
        }
      });
}

}  // namespace molvane::chat
