// The account commands: each is one call to the account server and the bookkeeping after it.
#include <algorithm>
#include <iterator>

#include "account/account.hpp"
#include "account/backup.hpp"
#include "account/commands.hpp"
#include "account/copies.hpp"
#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "frame/i18n.hpp"
#include "server/road.hpp"
#include "server/session.hpp"

namespace molvane::account {

namespace {

using app::AppState;
using app::Args;
using app::Mode;

// Bounds the health request that account_refresh and account_mail both make before they can
// answer.
constexpr int64_t health_limit_ms = 10'000;
// Cuts only the composed text of report_send; title, details and steps also travel whole in fields
// of their own, so a cut loses nothing of the report.
constexpr size_t report_text_chars = 4000;

// Keeps only the error's message, for the page to show. A caller that must branch on the error
// code has to look at the ApiResult before passing it here.
Result<Json> shown(ApiResult r) {
  if (!r) return fail(r.error().message);
  return std::move(*r);
}

// Returns a copy. A value that is not an object and a missing key both give null, so lookups can
// be nested without checks: the "verified" of an absent "user" is simply null.
Json get_or_null(const Json& obj, std::string_view key) {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end()) return *it;
  return nullptr;
}

// Loads the record again from the data directory, so a command ending with this answers with what
// is stored now, even when its own update was turned down by same_sign_in.
Json state_now(AppState& state) { return account_state_json(state, load_member(facts_of(state).data_dir)); }

// The record still belongs to the sign-in a call began with: after a sign-out or another sign-in
// meanwhile, that call's answer is no longer about this record.
bool same_sign_in(const Member& now, const Member& began) {
  // Two signed-out records would match on their empty fields, so an empty e-mail is refused first.
  // The session id tells apart two sign-ins with the same e-mail.
  return !now.email.empty() && now.email == began.email && now.session_id == began.session_id;
}

// Ends the session on this computer unless another sign-in replaced it while its call was out.
void sign_out_unless_replaced(AppState& state, const std::optional<std::string>& token) {
  // `token` is the one read before the call went out. If a login stored token B while the logout
  // of token A was under way, the two differ and the new session stays. With no token before and
  // none now they are equal, and the local sign-out still runs.
  if (facts_of(state).secrets.get("member-token") == token) sign_out_local(state);
}

// Whether the server sends e-mail, from its health document: no account headers, 10 seconds; none
// when that cannot be told.
std::optional<bool> server_sends_mail(AppState& state) {
  const std::string base = server::api_base_url(state);
  if (base.empty()) return std::nullopt;
  HttpRequest req;
  req.url = base + "/api/v1/health";
  req.timeout_ms = health_limit_ms;
  req.max_body_bytes = 64u << 10;  // a few fields; a longer answer is not the health document
  // Ties the request to the workers' stop, so that shutting down need not wait for the time limit.
  req.stop = workers_of(state).stop_token();
  auto answer = facts_of(state).http->send(req);
  if (!answer || answer->truncated) return std::nullopt;
  auto doc = parse_json(answer->body);
  if (!doc) return std::nullopt;
  Json mail = get_or_null(*doc, "mail");
  // "Cannot tell" is kept apart from "no": account_refresh leaves its stored value alone on
  // nullopt, while account_mail reads it as false.
  if (!mail.is_boolean()) return std::nullopt;
  return mail.get<bool>();
}

// ---- signing in ---------------------------------------------------------------------------------

// A sign-in of some kind (registration, login, reset, recovery): the body with this computer's
// description, sent without a token, and its answer stored.
struct SignedIn {
  Json answer;
  Member member;
};
// Each step returns early on failure, so store_sign_in runs only on a successful answer and a
// refused sign-in does not reach the stored record. The device key is added only when it is text;
// the null default leaves the field out of the body altogether.
Result<SignedIn> sign_in_call(AppState& state, std::string_view path, Json body, const Json& device_key = nullptr) {
  device_info(state, body);
  if (device_key.is_string()) body["device_key"] = device_key;  // this computer, known from an earlier sign-in
  Json answer = TRY(shown(account_call(state, "POST", path, body, std::nullopt)));
  Member m = TRY(store_sign_in(state, answer));
  return SignedIn{std::move(answer), std::move(m)};
}

// Registers and signs in with one call, then adds to the account state three fields that come only
// from the server's answer: verify, mailed and recovery_code. They are not part of the stored
// record here, so the page has to take them from this result.
Result<Json> account_register(AppState& state, const Args& args) {
  Json body = {
      {"email", TRY(args.text("email"))}, {"password", TRY(args.text("password"))}, {"name", TRY(args.text("name"))}};
  auto [answer, m] = TRY(sign_in_call(state, "/api/v1/auth/register", std::move(body)));
  mark_settings_changed(state);  // the new account's first backup
  Json out = account_state_json(state, m);
  Json verify = get_or_null(answer, "verify");
  out["verify"] = verify;
  out["mailed"] = get_or_null(answer, "mailed");
  // While verification is asked for, the code is withheld even if the answer holds one. A missing
  // verify is null, which is not equal to true, so the code is then passed on.
  out["recovery_code"] = verify == true ? Json(nullptr) : get_or_null(answer, "recovery_code");
  return out;
}

// On a computer without projects the settings come back from the account's backup.
void restore_from_backup(AppState& state) {
  // The lock lasts only for this condition and is not held during the fetch below.
  if (!facts_of(state).config.lock()->teams.empty()) return;
  auto doc = fetch_workspace_doc(state);
  // Restoring is an extra to the login: a failed fetch, or a document without a settings object,
  // ends quietly and the sign-in stands.
  if (!doc) return;
  Json saved = get_or_null(doc->body, "settings");
  if (!saved.is_object()) return;
  // The lock ends with this statement, before persist_config is called.
  restore_settings(facts_of(state).config.lock()->settings, saved);
  app::persist_config(state);
  // Read back from the configuration rather than taken from `saved`, so the page is told the
  // values in force, without those restore_settings did not accept.
  const Json restored = settings_subset(facts_of(state).config.lock()->settings);
  app::emit(state, "settings_restored", restored);
}

// The order matters: the device key is looked up before the call because it goes into the body,
// and the restore comes after it because the backup belongs to the account just signed in. The
// restore reports no error, so it cannot fail the login.
Result<Json> account_login(AppState& state, const Args& args) {
  const std::string email = TRY(args.text("email"));
  Json body = {{"email", email}, {"password", TRY(args.text("password"))}};
  // Keys are kept per e-mail, so several accounts can be used on one computer. An account new to
  // this computer gives null, and no key is sent.
  const Json key = get_or_null(load_device_keys(facts_of(state).data_dir), device_key_name(email));
  auto signed_in = TRY(sign_in_call(state, "/api/v1/auth/login", std::move(body), key));
  // Projects already here get their space backup soon after the sign-in.
  server::session_events(state).tell(state, server::SignedIn{});
  restore_from_backup(state);
  return account_state_json(state, signed_in.member);
}

// Reads the token once, uses it for the call and compares it again afterwards; reading it anew
// after the call could end a session that began meanwhile.
Result<Json> account_logout(AppState& state, const Args&) {
  const auto token = facts_of(state).secrets.get("member-token");
  // Signing out locally is the point; the server's answer changes nothing.
  if (token && !token->empty()) (void)account_call_as(state, *token, "POST", "/api/v1/auth/logout");
  sign_out_unless_replaced(state, token);
  return state_now(state);
}

// Does not report an error to the page: without a token, or when the server's answer fails, it
// returns the stored state as it is.
Result<Json> account_refresh(AppState& state, const Args&) {
  auto token = facts_of(state).secrets.get("member-token");
  if (!token || token->empty()) return state_now(state);
  // Taken before the network calls, as the mark against which the update below checks that the
  // sign-in is still the same.
  const Member began = load_member(facts_of(state).data_dir);
  auto answer = account_call_as(state, *token, "GET", "/api/v1/me");
  if (!answer) return state_now(state);
  const Json user = get_or_null(*answer, "user");
  // Asked before update_member, so the network wait does not happen inside the update.
  const auto mail = server_sends_mail(state);
  update_member(state, [&](Member& m) {
    if (!same_sign_in(m, began)) return false;
    Json name = get_or_null(user, "name");
    // A name that is not text clears the stored one, whereas e-mail, verified and mail below keep
    // their old values when the answer does not give them.
    m.name = name.is_string() ? name.get<std::string>() : "";
    // same_sign_in compares e-mails, so once this changes, another call that began under the old
    // e-mail no longer updates the record.
    if (Json email = get_or_null(user, "email"); email.is_string()) m.email = email.get<std::string>();
    if (Json verified = get_or_null(user, "verified"); verified.is_boolean()) m.verified = verified.get<bool>();
    if (mail) m.mail = *mail;
    return true;
  });
  return state_now(state);
}

// An unknown answer counts as no mail: a timeout and a health document without the field both give
// false.
Result<Json> account_mail(AppState& state, const Args&) { return Json(server_sends_mail(state).value_or(false)); }

// ---- recovery and verification ------------------------------------------------------------------

Result<Json> account_verify_send(AppState& state, const Args&) {
  const Member began = load_member(facts_of(state).data_dir);
  Json answer = TRY(shown(account_call_signed(state, "POST", "/api/v1/auth/verify/send", Json::object())));
  // The send call can answer that the account is verified already; only then is the record
  // changed. A missing field is null and changes nothing.
  if (get_or_null(answer, "verified") == true)
    update_member(state, [&](Member& m) {
      if (!same_sign_in(m, began)) return false;
      m.verified = true;
      return true;
    });
  return state_now(state);
}

Result<Json> account_verify(AppState& state, const Args& args) {
  Json body = {{"code", TRY(args.text("code"))}};
  const Member began = load_member(facts_of(state).data_dir);
  Json answer = TRY(shown(account_call_signed(state, "POST", "/api/v1/auth/verify", body)));
  update_member(state, [&](Member& m) {
    if (!same_sign_in(m, began)) return false;
    // Only a literal true counts. If the answer has no user, the inner lookup gives null, the
    // outer one null again, and null == true is false.
    m.verified = get_or_null(get_or_null(answer, "user"), "verified") == true;
    return true;
  });
  return state_now(state);
}

Result<Json> account_reset_send(AppState& state, const Args& args) {
  Json body = {{"email", TRY(args.text("email"))}};
  // Sent without a token, as the owner cannot sign in yet. The answer's content is dropped; the
  // page learns only success or the error message.
  TRY(shown(account_call(state, "POST", "/api/v1/auth/reset/send", body, std::nullopt)));
  return Json(nullptr);
}

Result<Json> account_reset(AppState& state, const Args& args) {
  Json body = {{"email", TRY(args.text("email"))},
               {"code", TRY(args.text("code"))},
               {"new_password", TRY(args.text("newPassword"))}};
  // A successful reset is also a sign-in, so the record just stored serves as the mark for the
  // update below.
  const Member m = TRY(sign_in_call(state, "/api/v1/auth/reset", std::move(body))).member;
  update_member(state, [&](Member& record) {
    if (!same_sign_in(record, m)) return false;
    record.mail = true;  // the mailed code came through
    return true;
  });
  // Loaded again because `m` was taken before mail was set to true.
  return state_now(state);
}

// Signs in with the recovery code and a new password. The recovery_code in the answer is handed to
// the page in this result and is not stored here, so a caller that drops the result loses it.
Result<Json> account_recover(AppState& state, const Args& args) {
  Json body = {{"email", TRY(args.text("email"))},
               {"recovery_code", TRY(args.text("recoveryCode"))},
               {"new_password", TRY(args.text("newPassword"))}};
  auto [answer, m] = TRY(sign_in_call(state, "/api/v1/auth/recover", std::move(body)));
  Json out = account_state_json(state, m);
  out["recovery_code"] = get_or_null(answer, "recovery_code");
  return out;
}

// ---- the account and its devices ----------------------------------------------------------------

Result<Json> account_rename(AppState& state, const Args& args) {
  Json body = {{"name", TRY(args.text("name"))}};
  const Member began = load_member(facts_of(state).data_dir);
  Json answer = TRY(shown(account_call_signed(state, "PATCH", "/api/v1/me", body)));
  // The name stored is the one the server answers with, not the one typed, so the record follows
  // whatever the server kept.
  Json name = get_or_null(get_or_null(answer, "user"), "name");
  update_member(state, [&](Member& m) {
    if (!same_sign_in(m, began)) return false;
    m.name = name.is_string() ? name.get<std::string>() : "";
    return true;
  });
  return state_now(state);
}

Result<Json> account_change_password(AppState& state, const Args& args) {
  Json body = {{"current_password", TRY(args.text("current"))}, {"new_password", TRY(args.text("newPassword"))}};
  TRY(shown(account_call_signed(state, "POST", "/api/v1/me/password", body)));
  return Json(nullptr);
}

Result<Json> account_new_recovery_code(AppState& state, const Args& args) {
  Json body = {{"password", TRY(args.text("password"))}};
  Json answer = TRY(shown(account_call_signed(state, "POST", "/api/v1/me/recovery-code", body)));
  Json code = get_or_null(answer, "recovery_code");
  // The page gets text in either case: an answer without a code gives an empty text, not null.
  return Json(code.is_string() ? code.get<std::string>() : "");
}

Result<Json> account_delete(AppState& state, const Args& args) {
  Json body = {{"password", TRY(args.text("password"))}};
  // The token is held here, instead of using account_call_signed, because the same value is needed
  // after the call to tell whether another sign-in replaced the session.
  const auto token = facts_of(state).secrets.get("member-token");
  if (!token || token->empty()) return fail(tr("ยังไม่ได้เข้าสู่ระบบ", "You are not signed in"));
  // A refused deletion, for instance over a wrong password, returns here, before the local
  // sign-out, so the owner stays signed in.
  TRY(shown(account_call_as(state, *token, "DELETE", "/api/v1/me", body)));
  sign_out_unless_replaced(state, token);
  return state_now(state);
}

Result<Json> account_devices(AppState& state, const Args&) {
  Json answer = TRY(shown(account_call_signed(state, "GET", "/api/v1/sessions")));
  return get_or_null(answer, "sessions");
}

Result<Json> account_revoke_device(AppState& state, const Args& args) {
  const std::string id = TRY(args.text("id"));
  // An empty id would name the whole collection of sessions.
  constexpr std::string_view id_chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The id is appended to the path as it stands, so only letters and digits pass: "a/b" or "a?b"
  // would name another path or add a query.
  if (id.empty() || id.find_first_not_of(id_chars) != std::string::npos)
    return fail(tr("ไม่พบอุปกรณ์นี้", "Device not found"));
  TRY(shown(account_call_signed(state, "DELETE", "/api/v1/sessions/" + id)));
  return Json(nullptr);
}

// ---- the workspace backup -----------------------------------------------------------------------

Result<Json> cloud_backup(AppState& state, const Args&) { return backup_workspace(state); }

// Makes no server call, so it needs no same_sign_in check. The flag is stored before the change is
// reported, because the account job looks at it when deciding whether to back up.
Result<Json> account_set_auto_backup(AppState& state, const Args& args) {
  const bool on = TRY(args.boolean("on"));
  update_member(state, [&](Member& m) {
    m.auto_backup = on;
    return true;
  });
  // Counts as a change so that a first backup follows by itself, without waiting for the owner to
  // edit a setting.
  if (on) mark_settings_changed(state);
  return state_now(state);
}

// ---- feedback and problem reports ---------------------------------------------------------------

// The stored token goes along when there is one; a refused token signs nobody out here.
Result<Json> send_feedback_body(AppState& state, const Json& body) {
  std::optional<std::string> token = facts_of(state).secrets.get("member-token");
  // An empty stored text means signed out, as in account_refresh; the feedback then goes without a
  // token.
  if (token && token->empty()) token.reset();
  TRY(shown(account_call(state, "POST", "/api/v1/feedback", body, token)));
  return Json(nullptr);
}

Result<Json> feedback_send(AppState& state, const Args& args) {
  Json body = {{"text", TRY(args.text("text"))}, {"app_version", std::string(app_version)}, {"os", os_description()}};
  return send_feedback_body(state, body);
}

// Sends the report twice over in one body: as a single readable text and as separate fields. The
// title may be empty; the details may not.
Result<Json> report_send(AppState& state, const Args& args) {
  std::string kind = TRY(args.text("kind"));
  // A kind outside the two known ones is accepted as "other" rather than refused, so the report
  // still goes out.
  if (kind != "bug" && kind != "feature") kind = "other";
  const std::string title = trim_unicode(TRY(args.text("title")));
  const std::string details = trim_unicode(TRY(args.text("details")));
  const std::string steps = trim_unicode(TRY(args.text("steps")));
  const std::optional<Json> diag = TRY(args.opt_json("diag"));
  const std::optional<std::string> email = TRY(args.opt_text("email"));
  // Tested after trimming, so details of spaces alone are refused before anything is sent.
  if (details.empty()) return fail(tr("ช่วยเล่ารายละเอียดสักนิด", "Please describe it a little"));
  // Kind "bug" with title "Crash" begins the text with "[bug] Crash", then a blank line and the
  // details.
  std::string text = "[" + kind + "] " + title + "\n\n" + details;
  if (!steps.empty()) text += "\n\n" + tr("ขั้นตอน:", "Steps:") + "\n" + steps;
  const std::string version(app_version);
  const std::string os = os_description();
  Json diagnostics = nullptr;
  if (diag && diag->is_object()) {
    diagnostics = *diag;
    // Written after the copy, so the program's own version and system replace the same fields sent
    // by the page. Diagnostics that are not an object are sent as null.
    diagnostics["app_version"] = version;
    diagnostics["os"] = os;
  }
  // The cut comes after composing, so long details push the steps out of the text first; 4,000
  // characters of details leave no room for them there.
  Json body = {{"text", first_chars(text, report_text_chars)},
               {"details", details},
               {"kind", kind},
               {"title", title},
               {"steps", steps},
               {"diag", std::move(diagnostics)},
               {"email", email ? trim_unicode(*email) : ""},
               {"app_version", version},
               {"os", os}};
  return send_feedback_body(state, body);
}

}  // namespace

// The names in braces are the arguments a handler reads through Args, so a renamed argument has to
// change in both places. The two immediate rows work on local data alone; the handlers that call
// the server are Mode::outside.
std::vector<app::CommandRow> command_rows() {
  std::vector<app::CommandRow> rows{
      {"account_state", Mode::immediate, {}, [](AppState& s, const Args&) -> Result<Json> { return state_now(s); }},
      {"account_set_auto_backup", Mode::immediate, {"on"}, account_set_auto_backup},
      {"account_register", Mode::outside, {"email", "password", "name"}, account_register},
      {"account_login", Mode::outside, {"email", "password"}, account_login},
      {"account_recover", Mode::outside, {"email", "recoveryCode", "newPassword"}, account_recover},
      {"account_logout", Mode::outside, {}, account_logout},
      {"account_refresh", Mode::outside, {}, account_refresh},
      {"account_mail", Mode::outside, {}, account_mail},
      {"account_verify_send", Mode::outside, {}, account_verify_send},
      {"account_verify", Mode::outside, {"code"}, account_verify},
      {"account_reset_send", Mode::outside, {"email"}, account_reset_send},
      {"account_reset", Mode::outside, {"email", "code", "newPassword"}, account_reset},
      {"account_rename", Mode::outside, {"name"}, account_rename},
      {"account_change_password", Mode::outside, {"current", "newPassword"}, account_change_password},
      {"account_new_recovery_code", Mode::outside, {"password"}, account_new_recovery_code},
      {"account_delete", Mode::outside, {"password"}, account_delete},
      {"account_devices", Mode::outside, {}, account_devices},
      {"account_revoke_device", Mode::outside, {"id"}, account_revoke_device},
      {"cloud_backup", Mode::outside, {}, cloud_backup},
      {"feedback_send", Mode::outside, {"text"}, feedback_send},
      {"report_send", Mode::outside, {"kind", "title", "details", "steps", "diag", "email"}, report_send},
  };
  // Both lists are temporaries, so their rows can be moved instead of copied.
  std::ranges::move(copies_command_rows(), std::back_inserter(rows));
  std::ranges::move(template_command_rows(), std::back_inserter(rows));
  return rows;
}

}  // namespace molvane::account
