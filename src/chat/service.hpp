#pragma once
// The outside chat services behind one interface: what the notices and two-way chat ask of
// Telegram, Slack, Discord and LINE, one folder each, and service_for() choosing one from the
// settings' word. Nothing else in the area asks which service it talks to.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "chat/outside.hpp"
#include "chat/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/events.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::chat {

struct ChannelCopy;

class Service {
 public:
  virtual ~Service() = default;
  // The settings' word for it ("telegram", …), the choosing table's key.
  virtual std::string_view kind() const = 0;
  // Its own name, as the owner's texts show it ("Telegram", …).
  virtual std::string_view name() const = 0;
  // check: whether the secret and the chat (both trimmed) fit the service; else the fixed text that says why.
  virtual Result<void> check(std::string_view secret, std::string_view chat) const = 0;
  // Whether the secret lets the desk read the owner's answers (a bot rather than a webhook).
  virtual bool two_way(std::string_view secret) const = 0;
  // Whether two-way chat waits until the owner's user has been found.
  virtual bool needs_user() const { return false; }
  // Why two-way chat could not listen yet on this channel (its poller would read nothing), in the
  // owner's words; none when it can. The default asks for the user where the service needs one.
  virtual std::optional<std::string> not_listening(app::AppState& state, const ChannelCopy& channel) const;
  // A notice's request: the secret and chat trimmed, the title and body cut.
  virtual ServiceRequest notice(const ServiceBases& bases, const std::string& secret, const std::string& chat,
                                const std::string& title, const std::string& body) const = 0;
  // Whether a notice's choices go as the service's own buttons (else as a numbered reply line).
  virtual bool has_buttons() const { return false; }
  virtual void add_buttons(ServiceRequest& /*request*/, const runner::NoticeReply& /*reply*/) const {}
  // send: an answer owed to the chat, plain and cut to the chat's limit. Nobody waits for its
  // outcome: a reply that did not arrive is asked for again by the owner.
  virtual void send(app::AppState& state, std::string_view secret, std::string_view chat,
                    std::string_view text) const = 0;
  // poll: one round of reading the chat and answering what came; the ms to wait before the next
  // (0: at once). The poller holds its own cursor.
  class Poller {
   public:
    virtual ~Poller() = default;
    virtual int64_t once(app::AppState& state, State& chat) = 0;
  };
  virtual std::unique_ptr<Poller> poller() const = 0;
  // find: the page's set-up commands (finding the owner's chat or user, checking and hooking a bot).
  virtual std::vector<app::CommandRow> find_rows(std::shared_ptr<State> chat) const = 0;
};

// The service the settings name; none for an unknown word (and for "", the channel off).
const Service* service_for(std::string_view kind);
std::vector<const Service*> all_services();

// ---- what the services share --------------------------------------------------------------------

inline constexpr size_t chat_text_limit = 3500;
inline constexpr std::string_view digits = "0123456789";
inline constexpr std::string_view hex_digits = "0123456789abcdefABCDEF";
inline constexpr int64_t bridge_off_wait_ms = 5'000;
inline constexpr int64_t fresh_ms = 120'000;

// The channel as the settings hold it, copied out of the configuration lock; `service` is chosen
// from the settings' word there.
struct ChannelCopy {
  std::string kind;  // the settings' word, as saved
  const Service* service = nullptr;
  bool on = false;   // two-way chat
  std::string chat;  // as saved
  std::string user;  // trimmed
  bool away = true;
  // Whether the settings chose this service.
  bool chose(const Service& s) const { return service == &s; }
};
ChannelCopy channel_copy(app::AppState& state);

// One POST within 12 s; any answer is a success, only no answer fails.
Result<void> post_chat(app::AppState& state, std::string url, std::string authorization, const Json& body);
// One GET: the answer's JSON whatever its status, or "no answer" / "bad answer".
Result<Json> get_json(app::AppState& state, std::string url, std::string authorization, int64_t limit_ms);
// A service's own words for a failed find, without the token it was given.
std::string peer_words(const Json* words, std::string url, std::string authorization);
// The command chain of a typed message: a reply to the last notice's choices, else a chat command.
std::optional<std::string> answer_typed(app::AppState& state, State& chat, const std::string& text);
bool is_null_or_missing(const Json& object, std::string_view key);
// The member `key` when it is a text.
const Json* text_field(const Json& object, std::string_view key);
bool older_than_window(uint64_t now_ms, uint64_t at_ms);
uint64_t now_unix_ms(app::AppState& state);
// The token of a find: the one given, else the stored one.
std::string token_in_use(app::AppState& state, std::string_view given);
// A found user becomes the owner's; another user than the stored one switches two-way chat off
// until the owner has seen who it is.
void keep_found_user(app::AppState& state, const std::string& user);
std::string user_agent();
// Whether `s` is not empty and made only of `allowed`.
bool only_of(std::string_view s, std::string_view allowed);
// An https address whose host is exactly one of `hosts` (no port, no user info) and whose path
// begins with one of `paths`.
bool is_address_on(std::string_view url, std::initializer_list<std::string_view> hosts,
                   std::initializer_list<std::string_view> paths);
std::string not_a_webhook();
std::string no_channel();
// A notice as plain text: the title on a line of its own.
std::string plain_text(std::string_view title, std::string_view body);
// Runs the poller as the desk worker `name` until the desk stops.
Result<void> start_poller(app::AppState& state, std::shared_ptr<State> chat, std::string name,
                          std::unique_ptr<Service::Poller> poller);

}  // namespace molvane::chat
