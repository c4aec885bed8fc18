#pragma once
// The owner's sealed cloud space: the space key and its code for people, the sealed item format, and
// the calls on the space's items. Items reach the server only sealed, with their name bound in.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::space {

using SpaceKey = std::array<uint8_t, 32>;
class WorkFile;

// A failed call on the space: its text, and whether the server could not be reached at all (the
// backup round keeps the first few of those quiet, whatever the language of the text).
struct SpaceError {
  std::string text;
  bool unreachable = false;
  SpaceError(std::string t, bool u = false) : text(std::move(t)), unreachable(u) {}
  // Where a plain failure text is wanted (a command's answer), the text.
  operator std::string() const { return text; }
  friend bool operator==(const SpaceError& e, std::string_view t) { return e.text == t; }
  friend std::ostream& operator<<(std::ostream& out, const SpaceError& e) { return out << e.text; }
};
template <typename T>
class [[nodiscard]] SpaceResult : public std::expected<T, SpaceError> {
 public:
  using Base = std::expected<T, SpaceError>;
  using Base::Base;
  SpaceResult() = default;
  SpaceResult(Base other) : Base(std::move(other)) {}
};

// The fixed content of the "key-check" item; a key opening it to exactly this is the account's key.
inline constexpr std::string_view key_check_text = "molvane-space-check";

// "MQK-" and the key in base32 (no I, O, 0, 1), 13 groups of 4 joined by "-": 68 characters.
std::string format_key_code(const SpaceKey& key);
// The key of a typed code: blanks, dashes and the prefix optional, any case; none when it is not
// exactly 52 code characters.
std::optional<SpaceKey> parse_key_code(std::string_view text);

// The key as unpadded URL-safe base64 (43 characters), as the server carries it.
std::string key_base64url(const SpaceKey& key);
// Only exactly 43 characters of that alphabet with zero leftover bits give a key.
std::optional<SpaceKey> key_from_base64url(std::string_view text);

// "MVS1", a fresh 12-byte nonce, the ChaCha20-Poly1305 ciphertext and its 16-byte tag, with the
// item name as associated data.
Result<std::string> seal_space_item(const SpaceKey& key, std::string_view name, std::string_view content);
// The content, or the one text for every failure (wrong key or name, short or altered bytes).
Result<std::string> open_space_item(const SpaceKey& key, std::string_view name, std::string_view sealed);

// Item names reach the server's path as they are, so only "key-check" or lower-case letters,
// digits, "." and "-" (not starting with ".") are ever sent.
bool is_space_item_name(std::string_view name);

// GET /api/v1/space: the listing whole, whatever its shape.
SpaceResult<Json> list_space(app::AppState& state);
// The sealed bytes of one item; passing failures are retried after 2, 8 and 30 seconds.
SpaceResult<std::string> get_space_item(app::AppState& state, std::string_view name);
// Stores one sealed item, retried as get_space_item; a full space (507) emits "space_full" first.
SpaceResult<void> put_space_item(app::AppState& state, std::string_view name, const std::string& sealed);
// Removes one item; one already gone counts as removed.
SpaceResult<void> delete_space_item(app::AppState& state, std::string_view name);
// The JSON content of one item: none when the given listing lacks it, or it does not open or parse.
SpaceResult<std::optional<Json>> read_space_item(app::AppState& state, const SpaceKey& key, std::string_view name,
                                                 const Json* listing = nullptr);
// Whether a listing's `items` names `name`.
bool listing_has(const Json& listing, std::string_view name);

// The secret "space-key" if it holds a key code, else the account server's key (stored then).
// A local key is offered to the server once; the marker space-key-kept records the answer.
Result<SpaceKey> ensure_space_key(app::AppState& state);
// Makes sure of the key and puts the "key-check" item into the space when the listing lacks it.
Result<void> space_key_check(app::AppState& state);

// space.json: {project id: entry}; {} when missing, damaged or not an object.
Json load_space_state(const std::filesystem::path& data_dir);
// Copies the fields of `fields` into the project's entry (in place, new ones at the end) and writes
// the file through a temporary sibling; a failed write is logged and dropped.
void save_space_state(app::AppState& state, std::string_view team, const Json& fields);
// The ids in space-code.json's `off`: projects whose code stays out of the space.
std::vector<std::string> load_space_code_settings(const std::filesystem::path& data_dir);
// Writes `text` as the project's whole log ({id}.jsonl.tmp, then the rename) under the log's lock,
// after the lines a reader still holds; with `longer_only`, only when `text` is longer than the log
// then is. Whether it was written.
enum class LogReplace { always, longer_only };
Result<bool> replace_project_log(app::AppState& state, std::string_view team, std::string_view text, LogReplace when);
// The same with the text in a work file, renamed into place (and released) when written.
Result<bool> replace_project_log_file(app::AppState& state, std::string_view team, WorkFile& text, LogReplace when);
// The size of the project's event log file; 0 when it cannot be told.
uint64_t log_file_size(const std::filesystem::path& logs_dir, std::string_view team);
// The project id lower-cased, a-z and 0-9 kept, anything else one "-", at most 60 characters.
std::string space_slug(std::string_view team);
enum class CopyKind { project, code };
// "p-" or "c-" and the slug: the base name of a project's copy.
std::string space_item_name(CopyKind kind, std::string_view team);
// Ids that differ only in case or punctuation share a slug, so their copies share names: the first
// project in `teams` with the slug of `team` holds them. Its name when that is another project, and
// the text that says so.
std::optional<std::string> slug_holder(const std::vector<config::Team>& teams, std::string_view team);
std::string slug_taken_text(const std::string& holder);

// Raw deflate at level 6 (no zlib header or trailer), and its inverse, which stops with "corrupt
// deflate stream" past `cap` bytes and says "incomplete deflate stream" for a cut one.
Result<std::string> deflate_raw(std::string_view data);
Result<std::string> inflate_raw(std::string_view data, size_t cap);

// Whose copy is stored: the project's id and name as the index carries them.
struct CopyOwner {
  std::string id;
  std::string name;
};
// Stores `payload` (already deflated) as the project's copy of that kind: 16 MiB parts under a fresh
// slot, then the index with `extra` added; the old slot goes once the new index is in. Answers the
// sealed bytes sent.
SpaceResult<uint64_t> upload_project_copy(app::AppState& state, const SpaceKey& key, const CopyOwner& owner,
                                          CopyKind kind, const std::string& payload, const Json& extra);
// A copy written as it is made: deflated into a work file a piece at a time, then stored from that
// file part by part as upload_project_copy stores its payload. Its work file goes with it.
class CopyWriter {
 public:
  static Result<std::unique_ptr<CopyWriter>> open(app::AppState& state);
  virtual ~CopyWriter() = default;
  virtual Result<void> add(std::string_view text) = 0;
  // Ends the stream and stores it; the sealed bytes sent.
  virtual SpaceResult<uint64_t> store(app::AppState& state, const SpaceKey& key, const CopyOwner& owner, CopyKind kind,
                                      const Json& extra) = 0;
};
// A stored copy: its index and the inflated payload.
struct ReadCopy {
  Json index;
  std::string payload;
};
SpaceResult<ReadCopy> read_project_copy(app::AppState& state, const SpaceKey& key, std::string_view team,
                                        CopyKind kind);
// The same, inflated into the work file `out` as the parts come, up to the same cap; the index.
SpaceResult<Json> read_project_copy_to(app::AppState& state, const SpaceKey& key, std::string_view team, CopyKind kind,
                                       WorkFile& out);

// A file of the desk's own in the data folder, removed when the object goes unless released (a
// copy on its way out or in: "space-work-<what>-<random>.tmp", which a start after a crash clears).
class WorkFile {
 public:
  WorkFile() = default;
  explicit WorkFile(std::filesystem::path path);
  ~WorkFile();
  WorkFile(WorkFile&& other) noexcept;
  WorkFile& operator=(WorkFile&& other) noexcept;
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The file now lives on under another name (renamed into place).
  void release() { path_.clear(); }

 private:
  void drop();
  std::filesystem::path path_;
};
std::filesystem::path space_work_file(const app::AppState& state, std::string_view what);
// A project copy opened in a stream: the document without its log, and the log's text in a work
// file (`has_log`: the copy carried a log as text). Nothing but the log may be large.
struct OpenedCopy {
  Json doc = Json::object();
  WorkFile log;
  bool has_log = false;
};

// The project's log for its copy: a torn last line dropped, invalid bytes as U+FFFD; "" only when
// the file is missing or unreadable.
std::string copy_log_text(const std::filesystem::path& logs_dir, std::string_view team);
// The ProjectCopy document: v 2, team, name, saved_at, folder, project, log, board, knowledge.
Json project_copy(app::AppState& state, const config::Team& team);
// The project copy written and deflated in a stream to a work file (the text project_copy gives,
// its log read a piece at a time), then stored from it part by part; the sealed bytes sent.
SpaceResult<uint64_t> backup_project_copy(app::AppState& state, const SpaceKey& key, const config::Team& team);
// The stored ProjectCopy document of a project, fetched, inflated and read in a stream: the
// inflated text stops at 2 GiB while it inflates, the members other than the log at 64 MiB.
SpaceResult<OpenedCopy> open_project_copy(app::AppState& state, const SpaceKey& key, std::string_view team);

// The backup round's switches: `force` copies every project whatever changed; `scheduled` is the
// job's round, which keeps the pace and code_hold, keeps the first network failures quiet and never
// answers with the failure lines.
struct RoundOptions {
  bool force = false;
  bool scheduled = false;
};
// The minimum time between two copies of a project, and the job's time between rounds, for the
// setting backup_every_min (0: unset).
int64_t space_pace_ms(uint32_t minutes);
int64_t space_tick_ms(uint32_t minutes);
// One backup round over all projects, one round at a time: the count of projects with a copy or
// code copy stored, or the key's or listing's error, or (not scheduled) one line per failed project.
Result<uint64_t> space_backup_round(app::AppState& state, RoundOptions options);
// The backup job: a look every 10 seconds, the first round a minute after the start, then one per
// tick or at once when space_job_wake is set; until `stop`.
void space_job(app::AppState& state, std::stop_token stop);

// Runs `body` on a thread of its own and answers `reply` with its result, for a command that may
// wait for the space round's lock: the wait holds no worker the page's other calls share.
void answer_on_own_thread(app::AppState& state, std::string name, app::Reply reply,
                          std::function<Result<Json>(app::AppState&)> body);

// The page's commands of the space (space/commands.hpp joins them with the cloud teams').
std::vector<app::CommandRow> space_command_rows();

// Follows the account's session: a sign-in wakes the backup job when there are projects; a sign-out
// forgets the space key, its marker and space.json. Before any thread starts.
void follow_session(app::AppState& state);

}  // namespace molvane::space
