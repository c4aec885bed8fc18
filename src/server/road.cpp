#include "server/road.hpp"

#include <cstdlib>
#include <cstring>

#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "frame/i18n.hpp"
#include "providers/openrouter.hpp"
#include "server/session.hpp"

#ifndef MOLVANE_API_BASE
#define MOLVANE_API_BASE "https://api.molvane.app"
#endif

namespace molvane::server {

namespace {

constexpr int64_t client_limit_ms = 180'000;

// The product's own site; the built-in account server is its api. host.
constexpr std::string_view site_base = "https://molvane.app";

}  // namespace

std::string site_url() { return std::string(site_base); }

std::string api_base_url(const app::AppState& state) {
  if (!facts_of(state).run_mode.test_copy()) return MOLVANE_API_BASE;
  const std::optional<std::string>& given = facts_of(state).run_mode.api_url;
  if (!given || !is_valid_utf8(*given)) return MOLVANE_API_BASE;
  std::string v = *given;
  while (v.ends_with('/')) v.pop_back();
  // Only a local peer or an https address: anything else would carry the token elsewhere.
  return providers::allowed_override(v) ? v : "";
}

std::string user_agent() { return "Molvane/" + std::string(app_version); }

HttpRequest AccountClient::request(std::string method, std::string_view path) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = base + std::string(path);
  req.timeout_ms = client_limit_ms;
  req.headers = {{"Authorization", "Bearer " + token}, {"User-Agent", user_agent()}};
  req.redirects = HttpRequest::Redirects::none;
  // The server's answer is never held whole past this, whatever it sends.
  req.max_body_bytes = cloud_answer_limit_bytes;
  return req;
}

Result<AccountClient> account_client(app::AppState& state) {
  auto token = signed_in_token(state);
  if (!token) return fail(tr("ยังไม่ได้เข้าสู่ระบบ", "You are not signed in"));
  return AccountClient{*token, api_base_url(state)};
}

std::string unreachable_text() {
  return tr("ติดต่อเซิร์ฟเวอร์ Molvane ไม่ได้ ตรวจอินเทอร์เน็ตแล้วลองใหม่",
            "Could not reach the Molvane server. Check the internet connection and try again.");
}

namespace {

std::string answer_message(const HttpResponse& answer) {
  if (auto body = parse_json(answer.body); body && body->is_object()) {
    auto error = body->find("error");
    if (error != body->end() && error->is_object())
      if (auto message = error->find("message"); message != error->end() && message->is_string())
        return message->get<std::string>();
  }
  return tr("เซิร์ฟเวอร์ตอบผิดปกติ", "The server answered unexpectedly") + " (" + std::to_string(answer.status) + ")";
}

std::string bearer_of(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers)
    if (ascii_lower(name) == "authorization" && value.starts_with("Bearer ")) return value.substr(7);
  return "";
}

}  // namespace

std::string server_error_text(app::AppState& state, const HttpResponse& answer) {
  if (answer.status == 401) session(state).sign_out_here(state);
  return answer_message(answer);
}

Result<HttpResponse> account_client_send(app::AppState& state, HttpRequest request, int also_taken, CutAnswer cut) {
  // The empty address of a refused override never becomes a request.
  if (!request.url.starts_with("http://") && !request.url.starts_with("https://")) return fail(unreachable_text());
  if (!request.stop.stop_possible()) request.stop = workers_of(state).stop_token();
  auto answer = facts_of(state).http->send(request);
  if (!answer) return fail(unreachable_text());
  if ((answer->status >= 200 && answer->status <= 299) || (also_taken != 0 && answer->status == also_taken)) {
    // Half an answer is no answer.
    if (answer->truncated && cut == CutAnswer::unreachable) return fail(unreachable_text());
    return std::move(*answer);
  }
  // A refused token that a sign-in replaced while the call was out ends nothing.
  if (answer->status == 401 && session(state).token(state) != bearer_of(request)) return fail(answer_message(*answer));
  return fail(server_error_text(state, *answer));
}

}  // namespace molvane::server
