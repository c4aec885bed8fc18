#pragma once
// The owner's account on the maker's server: the one road every account call takes (plain and
// signed), the account record in member.json with the device keys beside it, and the description of
// this computer that goes with sign-ins and reports.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::account {

// One failed account call: "network" when no answer came, "unauthorized" for a signed call without
// a token, else the server's own error code (or empty); the message is shown unchanged.
struct ApiError {
  std::string code;
  std::string message;
  uint16_t status = 0;
};
using ApiResult = std::expected<Json, ApiError>;

// One request to base + path: 25 seconds, the User-Agent and Accept-Language, the token when given,
// the body as JSON when given; no redirect is followed. An empty or unreadable answer is null.
ApiResult account_call(app::AppState& state, std::string_view method, std::string_view path,
                       const std::optional<Json>& body, const std::optional<std::string>& token);
// account_call with the stored token ("You are not signed in" without one, nothing sent); a 401
// with the code "unauthorized" signs the owner out on this computer.
ApiResult account_call_signed(app::AppState& state, std::string_view method, std::string_view path,
                              const std::optional<Json>& body = std::nullopt);
// account_call_signed with a token taken earlier, for work of several calls that must stay with one
// account; the 401 signs out only while that token is still the stored one.
ApiResult account_call_as(app::AppState& state, const std::string& token, std::string_view method,
                          std::string_view path, const std::optional<Json>& body = std::nullopt);

// The signed-in account on this computer; an empty email means nobody is signed in.
struct Member {
  std::string email;
  std::string name;
  std::string user_id;
  std::string session_id;
  bool auto_backup = false;
  uint64_t backup_at = 0;
  std::string backup_error;
  bool verified = false;
  bool mail = false;
};

// The record in member.json; all defaults when it is missing or unreadable.
Member load_member(const std::filesystem::path& data_dir);
// member.json's exact text: two-space indented, the nine fields in order, no final line feed.
std::string member_text(const Member& member);
// Writes member.json (a failed write is ignored) and emits "member" with the account state.
void save_member(app::AppState& state, const Member& member);
// Reads member.json, lets `change` alter it and writes it again, with no other record write in
// between; nothing is written when `change` answers false. Emits "member" after a write.
void update_member(app::AppState& state, const std::function<bool(Member&)>& change);
// {signed_in, email, name, auto_backup, backup_at, backup_error, verified, mail, site,
// backup_every_min}. Takes the configuration lock for a moment.
Json account_state_json(app::AppState& state, const Member& member);
// After a successful sign-in, registration, reset or recovery: the token, the device key and the
// new record; nothing changes when the answer has no token. Another account than the record's
// first tells server::SignedOut, so no key or cache of the account before stays.
Result<Member> store_sign_in(app::AppState& state, const Json& answer);
// Forgets the account here: tells server::SignedOut (on which the space drops its key and files
// and the rooms the phone key and its cache), clears token and record, and tells it again for what
// a job kept meanwhile. The device keys stay.
void sign_out_local(app::AppState& state);
// Installs the account's answer to server::Session; the desk does so once at start-up.
void install_session(app::AppState& state);

// device-keys.json: {email: device key}; {} when missing or not an object.
Json load_device_keys(const std::filesystem::path& data_dir);
// The email as the device keys are filed: blanks around it removed, lower-cased.
std::string device_key_name(std::string_view email);
// This computer's name from `hostname` ("Computer" when it gives nothing), at most 100 characters.
std::string device_name(app::AppState& state);
// Sets `device`, `app_version` and `os` in the object.
void device_info(app::AppState& state, Json& body);
// "linux <release> <machine>", from uname.
std::string os_description();
// The program's trimmed standard output through the desk's process runner, 10 seconds at most; ""
// when it cannot start, fails or runs over.
std::string command_output(app::AppState& state, const std::string& program, const std::vector<std::string>& args);

}  // namespace molvane::account
