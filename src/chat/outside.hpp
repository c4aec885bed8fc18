#pragma once
// The one outside chat channel the owner may name for the desk's notices: Telegram, Slack, Discord
// or LINE. Its rules, the request each service gets, the poster, and the page's three commands. The
// secret (a bot token or a webhook address) never leaves the desk: no request address and no raw
// client error is ever logged or shown, only the fixed texts below.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "chat/state.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/events.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::chat {

// The secrets of the channel: the bot token or webhook address, and LINE's channel secret.
inline constexpr std::string_view notify_secret_name = "notify-out";
inline constexpr std::string_view line_secret_name = "notify-line-secret";

class Service;  // chat/service.hpp

// The services' base addresses: their published ones, or in a test copy a loopback or https
// override from the run mode.
struct ServiceBases {
  std::string telegram = "https://api.telegram.org";
  std::string slack = "https://slack.com";
  std::string discord = "https://discord.com";
  std::string line = "https://api.line.me";
};
ServiceBases service_bases(const app::AppState& state);

struct Choice {
  std::string label;
  std::string data;
};

struct ServiceRequest {
  std::string url;
  std::optional<std::string> bearer;         // "Authorization: Bearer <token>"
  std::optional<std::string> authorization;  // the header's whole value
  Json body = Json::object();
};

// Whether the secret and chat fit the service the settings' word names; else the fixed text that says why.
Result<void> check_channel(std::string_view kind, std::string_view secret, std::string_view chat);
Result<void> check_channel(const Service& service, std::string_view secret, std::string_view chat);
bool two_way_capable(std::string_view kind, std::string_view secret);
std::vector<Choice> notice_choices(const runner::NoticeReply& reply);
std::optional<ServiceRequest> build_notice_request(const ServiceBases& bases, std::string_view kind,
                                                   std::string_view secret, std::string_view chat,
                                                   std::string_view title, std::string_view body);

// Every call to a service or the account server goes through here: the desk's stop ends it, and an
// answer larger than any the services give is cut off (and so taken for a bad answer).
Result<HttpResponse> send_to_service(app::AppState& state, HttpRequest request);
// The JSON of an answer; a discarded value for one that was cut off, is not JSON or nests too deep.
Json service_json(const HttpResponse& answer);
// A peer's text without any piece of the request's secrets: the long parts of its address's path
// (Telegram's token, a webhook's key) and of its Authorization value, in any of their spellings.
std::string without_secrets(std::string text, const HttpRequest& request);

// One POST of the request, within 12 seconds; the failure is one of the fixed texts.
Result<void> post_to_service(app::AppState& state, const ServiceRequest& request);

// Hands the notice to the channel when one is set up; the post runs on a thread of its own.
void send_outside_notice(app::AppState& state, State& chat, const std::string& title, const std::string& body,
                         const runner::NoticeReply& reply);

// What the owner chose on the page: the kind ("" switches the channel off), the secret (absent or
// blank: the stored one), the chat, and whether notices wait until the owner is away.
struct ChannelChoice {
  std::string kind;
  std::optional<std::string> secret;
  std::string chat;
  bool away = true;
};
Result<void> save_notice_channel(app::AppState& state, const ChannelChoice& choice);
Json notify_out_state(app::AppState& state);
Result<void> notify_out_test(app::AppState& state);

std::vector<app::CommandRow> channel_command_rows();

}  // namespace molvane::chat
