#pragma once
// Progress pages: a project's board for people outside the project, on a page of the account server
// whose content is sealed with a key only the page's link carries. progress.json remembers each
// project's page; a worker publishes each page again when its content changed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::rooms {

struct Shown {
  std::string by;
  bool members = true;
};

struct ProgressShare {
  std::string id;
  std::string key;   // 43 characters of URL-safe base64
  std::string page;  // the address the server gave
  uint64_t at = 0;
  std::string sent;  // the fingerprint of what was last published
  Shown shown;
};
using ProgressShares = std::map<std::string, ProgressShare>;

// progress.json of the data folder; a missing or damaged file (any fault anywhere) gives no shares.
ProgressShares load_progress_shares(const std::filesystem::path& data_dir);
// Writes the whole map through a temporary file, readable by the owner only; a file that did not
// read is first kept as progress.broken-<secs>.json, so no page key is lost.
Result<void> save_progress_shares(const std::filesystem::path& data_dir, const ProgressShares& shares, int64_t now_ms);
// Lets `change` work on the newest shares and saves them: the change is made under the lock, the
// file written outside it by one writer at a time, the newest copy last. The write's error.
Result<void> change_progress_shares(app::AppState& state, const std::function<void(ProgressShares&)>& change);
// The compact text of the map.
std::string progress_shares_text(const ProgressShares& shares);

// A server's page id: 16 to 40 of A-Z, a-z, 0-9, "-" and "_".
bool page_id_ok(std::string_view id);
// "https://", or "http://127.0.0.1" followed by the end, a port or a path.
bool page_address_ok(std::string_view page);
// A fresh 32-byte key for a published page; fails "random" without random bytes.
Result<std::array<uint8_t, 32>> fresh_page_key();
// The link to hand out: page + "#" + id + "." + key.
std::string share_link(const ProgressShare& share);

// {v, project, by, tasks: [{id, title, status, who, updated}], done, total}; none for an unknown project.
std::optional<Json> progress_page_content(app::AppState& state, std::string_view team, const Shown& shown);
// SHA-256 of the content's compact text, URL-safe base64 without padding.
std::string hashed_id(const Json& content);
// Seals the content with the share's key and puts it on the share's page.
Result<void> push_progress_page(app::AppState& state, const ProgressShare& share, const Json& content);
// The publisher: every 60 seconds, each share whose content changed is published again; a failed
// project waits 15 minutes.
void progress_loop(app::AppState& state, std::stop_token stop);

// One call to the account server for progress pages and change links: the JSON answer (null for a
// body that is not JSON), or the failure text.
Result<Json> progress_call(app::AppState& state, std::string method, std::string_view path,
                           std::optional<Json> body = std::nullopt);
// Removes one published page; "id" for an id outside the rule, with no call.
Result<void> delete_published_page(app::AppState& state, std::string_view id);
// Control characters to spaces, white space runs to one space, trimmed, at most 80 characters.
std::string tidy_line(std::string_view text);

}  // namespace molvane::rooms
