#include "account/account.hpp"

#include <sys/utsname.h>

#include <cstdio>

#include "account/state.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/thread_safety.hpp"
#include "core/version.hpp"
#include "frame/i18n.hpp"
#include "server/road.hpp"
#include "server/session.hpp"

namespace molvane::account {

State& state_of(app::AppState& state) { return state.account_area.get(); }

namespace fs = std::filesystem;

namespace {

constexpr int64_t call_limit_ms = 25'000;
// No account answer comes near this; a larger one is never read whole into memory.
constexpr size_t answer_limit_bytes = 8u << 20;

ApiError network_error() {
  return {"network",
          tr("ติดต่อเซิร์ฟเวอร์ Molvane ไม่ได้ ตรวจอินเทอร์เน็ตแล้วลองใหม่",
             "Could not reach the Molvane server. Check your internet connection and try again."),
          0};
}

// The account's files are small: a link, a pipe, a device or a huge file at the name is no record.
std::optional<std::string> read_record(const fs::path& path) { return read_plain_file(path, 1u << 20); }
// A record write that fails is left (the owner signs in again), but said once.
void write_record(const fs::path& path, std::string_view bytes, WriteOptions options = {}) {
  if (auto r = write_file_atomic(path, bytes, options); !r)
    std::fprintf(stderr, "save %s: %s\n", path.filename().c_str(), r.error().c_str());
}

// Each text of the record stays far below the reading limit, whatever the server sent.
constexpr size_t record_text_chars = 4000;

const Json* member_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_or(const Json& obj, std::string_view key, std::string fallback = "") {
  const Json* v = member_of(obj, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

bool bool_or(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = member_of(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

}  // namespace

ApiResult account_call(app::AppState& state, std::string_view method, std::string_view path,
                       const std::optional<Json>& body, const std::optional<std::string>& token) {
  const std::string base = server::api_base_url(state);
  // A refused address override leaves no base: nothing may leave the computer then.
  if (base.empty()) return std::unexpected(network_error());
  HttpRequest req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  req.timeout_ms = call_limit_ms;
  req.max_body_bytes = answer_limit_bytes;
  req.redirects = HttpRequest::Redirects::none;  // the token never follows to another host
  req.headers = {{"User-Agent", server::user_agent()}, {"Accept-Language", current_lang()}};
  if (token) req.headers.push_back({"Authorization", "Bearer " + *token});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = dump_compact(*body);
  }
  req.stop = workers_of(state).stop_token();
  auto answer = facts_of(state).http->send(req);
  if (!answer) return std::unexpected(network_error());
  const auto unexpected_answer = [&] {
    return tr("เซิร์ฟเวอร์ตอบผิดปกติ", "The server gave an unexpected response") + " (" + std::to_string(answer->status) +
           ")";
  };
  // Half an answer is no answer: it must not read as an empty success.
  if (answer->truncated)
    return std::unexpected(ApiError{"", unexpected_answer(), static_cast<uint16_t>(answer->status)});
  Json value = nullptr;
  if (auto parsed = parse_json(answer->body)) value = std::move(*parsed);
  if (answer->status >= 200 && answer->status <= 299) return value;
  ApiError error;
  error.status = static_cast<uint16_t>(answer->status);
  const Json* inner = member_of(value, "error");
  if (inner && !inner->is_object()) inner = nullptr;
  const Json* code = inner ? member_of(*inner, "code") : nullptr;
  const Json* message = inner ? member_of(*inner, "message") : nullptr;
  if (code && code->is_string()) error.code = code->get<std::string>();
  error.message = message && message->is_string() ? message->get<std::string>() : unexpected_answer();
  return std::unexpected(std::move(error));
}

ApiResult account_call_signed(app::AppState& state, std::string_view method, std::string_view path,
                              const std::optional<Json>& body) {
  auto token = facts_of(state).secrets.get("member-token");
  if (!token || token->empty())
    return std::unexpected(ApiError{"unauthorized", tr("ยังไม่ได้เข้าสู่ระบบ", "You are not signed in"), 401});
  return account_call_as(state, *token, method, path, body);
}

ApiResult account_call_as(app::AppState& state, const std::string& token, std::string_view method,
                          std::string_view path, const std::optional<Json>& body) {
  auto result = account_call(state, method, path, body, token);
  if (!result && result.error().status == 401 && result.error().code == "unauthorized") {
    // Only the refused session ends here: a sign-in made while the call was out stays.
    auto stored = facts_of(state).secrets.get("member-token");
    if (stored && *stored == token) sign_out_local(state);
  }
  return result;
}

// ---- the account record -------------------------------------------------------------------------

namespace {

Member member_of_text(std::string_view text) {
  Member m;
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return m;
  m.email = text_or(*doc, "email");
  m.name = text_or(*doc, "name");
  m.user_id = text_or(*doc, "user_id");
  m.session_id = text_or(*doc, "session_id");
  m.auto_backup = bool_or(*doc, "auto_backup", false);
  if (const Json* at = member_of(*doc, "backup_at"); at && at->is_number_unsigned()) m.backup_at = at->get<uint64_t>();
  m.backup_error = text_or(*doc, "backup_error");
  m.verified = bool_or(*doc, "verified", false);
  m.mail = bool_or(*doc, "mail", false);
  return m;
}

// The file's text, or the newest one not written yet.
Member member_from(const std::optional<std::string>& unwritten, const fs::path& data_dir) {
  if (unwritten) return member_of_text(*unwritten);
  auto text = read_record(data_dir / "member.json");
  return text ? member_of_text(*text) : Member{};
}

Json device_keys_of_text(std::string_view text) {
  auto doc = parse_json(text);
  return doc && doc->is_object() ? std::move(*doc) : Json::object();
}

// Whether the answer's user is not the account of the record: the user ids decide when both are
// known, else the emails as the device keys file them. Nobody signed in here is nobody else.
bool another_account(const Member& record, const Json& user) {
  if (record.email.empty() && record.user_id.empty()) return false;
  const std::string id = text_or(user, "id");
  if (!record.user_id.empty() && !id.empty()) return record.user_id != id;
  return device_key_name(record.email) != device_key_name(text_or(user, "email"));
}

// One writer per record file at a time, the newest copy last: writers never share the temporary file.
DocSaves::Write record_writer(WriteOptions options = {}) {
  return [options](const fs::path& path, const std::string& text) -> Result<void> {
    write_record(path, text, options);
    return ok();  // said by write_record; the owner signs in again
  };
}

}  // namespace

Member load_member(const fs::path& data_dir) { return member_from(std::nullopt, data_dir); }

std::string member_text(const Member& m) {
  // The texts come from the server's answers; cut, they can never make a record too long to read.
  const auto kept = [](const std::string& text) { return cut_chars(text, record_text_chars); };
  Json doc = {{"email", kept(m.email)},
              {"name", kept(m.name)},
              {"user_id", kept(m.user_id)},
              {"session_id", kept(m.session_id)},
              {"auto_backup", m.auto_backup},
              {"backup_at", m.backup_at},
              {"backup_error", kept(m.backup_error)},
              {"verified", m.verified},
              {"mail", m.mail}};
  return dump_pretty(doc);
}

void save_member(app::AppState& state, const Member& member) {
  (void)state_of(state).records.change(  // the write says its own failure
      facts_of(state).data_dir / "member.json",
      [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> { return member_text(member); },
      record_writer());
  app::emit(state, "member", account_state_json(state, member));
}

void update_member(app::AppState& state, const std::function<bool(Member&)>& change) {
  Member m;
  bool changed = false;
  (void)state_of(state).records.change(  // the write says its own failure
      facts_of(state).data_dir / "member.json",
      [&](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
        m = member_from(unwritten, facts_of(state).data_dir);
        if (!change(m)) return std::nullopt;
        changed = true;
        return member_text(m);
      },
      record_writer());
  if (!changed) return;
  app::emit(state, "member", account_state_json(state, m));
}

Json account_state_json(app::AppState& state, const Member& m) {
  const bool signed_in = !m.email.empty() && [&] {
    auto token = facts_of(state).secrets.get("member-token");
    return token && !token->empty();
  }();
  const uint32_t every = facts_of(state).config.lock()->settings.backup_every_min;
  return Json{{"signed_in", signed_in},       {"email", m.email},         {"name", m.name},
              {"auto_backup", m.auto_backup}, {"backup_at", m.backup_at}, {"backup_error", m.backup_error},
              {"verified", m.verified},       {"mail", m.mail},           {"site", server::api_base_url(state)},
              {"backup_every_min", every}};
}

Result<Member> store_sign_in(app::AppState& state, const Json& answer) {
  const Json* token = member_of(answer, "token");
  if (!token || !token->is_string())
    return fail(tr("เซิร์ฟเวอร์ไม่ได้ส่งข้อมูลการเข้าสู่ระบบ", "The server did not send the sign-in details"));
  const Json* user = member_of(answer, "user");
  const Json no_user = Json::object();
  const Json& u = user && user->is_object() ? *user : no_user;
  MutexLock one_at_a_time(state_of(state).sign_ins);  // lock-scope: the secret store and two records, no network
  // Someone else signing in here: the keys and caches of the one before go first, as at a
  // sign-out, so nothing of the new account is sealed with them.
  if (another_account(load_member(facts_of(state).data_dir), u))
    server::session_events(state).tell(state, server::SignedOut{});
  TRY(facts_of(state).secrets.set("member-token", token->get<std::string>()));
  const Json* device_key = member_of(answer, "device_key");
  const Json* email = member_of(u, "email");
  if (device_key && device_key->is_string() && email && email->is_string()) {
    // Read and changed in one step: two sign-ins at once never drop each other's key.
    (void)state_of(state).records.change(  // the write says its own failure
        facts_of(state).data_dir / "device-keys.json",
        [&](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
          Json keys = unwritten ? device_keys_of_text(*unwritten) : load_device_keys(facts_of(state).data_dir);
          keys[device_key_name(email->get<std::string>())] = device_key->get<std::string>();
          return dump_compact(keys);
        },
        record_writer({.mode = 0600}));  // credentials: readable by the owner alone
  }
  Member m;
  update_member(state, [&](Member& record) {
    m.email = text_or(u, "email");
    m.name = text_or(u, "name");
    m.user_id = text_or(u, "id");
    m.session_id = text_or(answer, "session_id");
    m.auto_backup = true;
    m.verified = bool_or(u, "verified", false);
    m.mail = bool_or(answer, "verify", record.mail);
    record = m;
    return true;
  });
  return m;
}

void sign_out_local(app::AppState& state) {
  // The space's key and the phone's key go with the account, each dropped by its own area, while
  // the record still names it: a desk killed on the way is still signed in at its next start, where
  // the next sign-out, or another account's sign-in, drops them.
  server::session_events(state).tell(state, server::SignedOut{});
  (void)facts_of(state).secrets.set("member-token", "");  // a token left behind is refused by the server anyway
  save_member(state, Member{});
  // And what a job fetched meanwhile under the token before.
  server::session_events(state).tell(state, server::SignedOut{});
}

namespace {

// The session as the other cloud areas read it: the secret "member-token" and member.json.
class AccountSession final : public server::Session {
 public:
  std::optional<std::string> token(app::AppState& state) const override {
    return facts_of(state).secrets.get("member-token");
  }
  server::SessionMember member(app::AppState& state) const override {
    const Member m = load_member(facts_of(state).data_dir);
    return {.email = m.email, .user_id = m.user_id, .auto_backup = m.auto_backup};
  }
  void sign_out_here(app::AppState& state) const override { sign_out_local(state); }
};

}  // namespace

void install_session(app::AppState& state) { server::install_session(state, std::make_shared<AccountSession>()); }

Json load_device_keys(const fs::path& data_dir) {
  auto text = read_record(data_dir / "device-keys.json");
  return text ? device_keys_of_text(*text) : Json::object();
}

std::string device_key_name(std::string_view email) { return ascii_lower(trim_unicode(email)); }

std::string device_name(app::AppState& state) {
  std::string name = command_output(state, "hostname", {});
  if (name.empty()) name = tr("คอมพิวเตอร์", "Computer");
  return cut_chars(name, 100);
}

void device_info(app::AppState& state, Json& body) {
  body["device"] = device_name(state);
  body["app_version"] = std::string(app_version);
  body["os"] = os_description();
}

std::string os_description() {
  struct utsname u{};
  std::string release;
  std::string machine;
  if (::uname(&u) == 0) {
    release = to_valid_utf8(u.release);
    machine = to_valid_utf8(u.machine);
  }
  std::string joined = "linux " + release + " " + machine;
  std::string out;
  for (char c : joined) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (out.ends_with(' ')) out.pop_back();
  return out;
}

std::string command_output(app::AppState& state, const std::string& program, const std::vector<std::string>& args) {
  auto run = facts_of(state).launcher->run(
      {.program = program, .args = args, .stdin_from = StdinFrom::null_device, .deadline_s = 10});
  if (!run || run->exit_code != 0) return "";
  return trim_unicode(to_valid_utf8(run->stdout));
}

}  // namespace molvane::account
