// A team that runs in the cloud: the account server's cloud calls, the project's room key, the
// upload that comes before set-up and start, and taking the cloud team's work back in.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "board/board.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/cli.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "memory/knowledge.hpp"
#include "providers/console.hpp"
#include "server/road.hpp"
#include "space/bring.hpp"
#include "space/code.hpp"
#include "space/space.hpp"
#include "space/state.hpp"

namespace molvane::space {

namespace fs = std::filesystem;
using app::AppState;
using app::Args;
using app::Mode;

namespace {

std::string no_project() { return tr("ไม่พบโปรเจกต์", "No such project"); }

// Answers a copy of the project made while the config lock is held. The lock is gone once this
// returns, so callers may use the copy through slow uploads while the settings change, but it will
// not show those changes.
std::optional<config::Team> find_project(AppState& state, std::string_view id) {
  auto cfg = facts_of(state).config.lock();
  for (const auto& t : cfg->teams)
    if (t.id == id) return t;
  return std::nullopt;
}

// Canonical standard base64 only: the text is what encoding its bytes gives back.
std::optional<std::string> standard_base64(std::string_view text) {
  // Encoding the bytes again catches spellings a lenient decoder could let through. "QUI=" stands
  // for the bytes "AB"; "QUJ=" differs only in the unused last bits, so if it decodes to "AB" it
  // encodes back to "QUI=" and is refused.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string raw;
  if (!base64_decode(text, raw) || base64_encode(raw) != text) return std::nullopt;
  return raw;
}

// One take-in per project at a time: they share the bundle's file name.
class TakeInHold {
 public:
  TakeInHold(AppState& state, std::string team) : set_(state_of(state).taking_in), team_(std::move(team)) {
    // insert() answers false in `second` when the id is already in the set, so test and claim are
    // one step under one lock.
    held_ = set_.lock()->insert(team_).second;
  }
  ~TakeInHold() {
    // A hold that was refused must not erase the id: it belongs to the take-in still running.
    if (held_) set_.lock()->erase(team_);
  }
  bool held() const { return held_; }
  // A copy would erase the id when it is destroyed, letting a second take-in start while the first
  // still runs.
  TakeInHold(const TakeInHold&) = delete;
  TakeInHold& operator=(const TakeInHold&) = delete;

 private:
  Guarded<std::set<std::string>>& set_;
  std::string team_;
  bool held_ = false;
};

// Null stands both for a copy that is not an object and for a missing key, so the caller can hand
// the answer straight to a document reader.
Json member_of(const Json& copy, std::string_view key) {
  if (!copy.is_object()) return nullptr;
  auto it = copy.find(key);
  return it == copy.end() ? Json(nullptr) : *it;
}

}  // namespace

std::string cloud_project_url(std::string_view team, std::string_view suffix) {
  // Only the id is encoded. The suffix goes in as it stands, so it must bring its own leading
  // slash.
  return "/api/v1/cloud/projects/" + percent_encode(team) + std::string(suffix);
}

// The body decides the shape of the request: with none, neither a content type nor a payload is
// sent, while an empty object still goes out as "{}". Failures to get a client, to send and to
// parse all come back as the Result's error.
Result<Json> cloud_call(AppState& state, std::string_view method, std::string_view path,
                        const std::optional<Json>& body) {
  const server::AccountClient client = TRY(server::account_client(state));
  HttpRequest req = client.request(std::string(method), path);
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = dump_compact(*body);
  }
  // A refusal of a token that a sign-in replaced meanwhile does not sign the owner out.
  auto answer = server::account_client_send(state, std::move(req));
  if (!answer) return fail(answer.error());
  // A blank answer is a success with nothing to say; given to the parser it would turn a call that
  // worked into an error.
  if (trim(answer->body).empty()) return Json(nullptr);
  auto parsed = parse_json(answer->body);
  if (!parsed) return fail(parsed.error());
  return std::move(*parsed);
}

std::optional<RoomKey> cloud_room_key(AppState& state, std::string_view team) {
  auto secret = facts_of(state).secrets.get("cloud-room:" + std::string(team));
  if (!secret) return std::nullopt;
  const std::string_view text = trim(*secret);
  // 32 bytes make 44 characters of padded base64, which pass here. The unpadded form has 43, fails
  // the multiple-of-four test and goes on to the URL-safe reader below.
  std::optional<std::string> raw = standard_base64(text);
  if (!raw) {
    // Padding is stripped first, so URL-safe text that was saved with its "=" is read as well.
    std::string_view rest = text;
    while (rest.ends_with('=')) rest.remove_suffix(1);
    if (auto key = key_from_base64url(rest)) raw = std::string(key->begin(), key->end());
  }
  // The length must be settled before the copy below: RoomKey is a fixed array, and a longer
  // secret would be written past its end.
  if (!raw || raw->size() != 32) return std::nullopt;
  RoomKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

Result<void> push_project_to_space(AppState& state, const std::string& team_id) {
  // Held until the function returns, so both uploads and the state saved after each fall within
  // one round.
  RoundHold hold(state);
  if (!hold.held()) return fail(tr("ยกเลิกแล้ว", "Cancelled"));
  const SpaceKey key = TRY(ensure_space_key(state));
  const auto team = find_project(state, team_id);
  if (!team) return fail(no_project());
  // Another project's copies would be written over.
  if (auto holder = slug_holder(facts_of(state).config.lock()->teams, team->id)) return fail(slug_taken_text(*holder));
  // Measured before the upload starts, so lines added to the log meanwhile are not counted in the
  // size saved as backed up.
  const uint64_t size = log_file_size(facts_of(state).logs_dir, team->id);
  (void)TRY(backup_project_copy(state, key, *team));
  // Reached only when the project copy went up; a failed upload leaves the saved size and time as
  // they were.
  save_space_state(state, team->id,
                   Json{{"size", size}, {"at", std::max<int64_t>(0, facts_of(state).clock->now_ms())}});
  const Json listing = TRY(list_space(state));
  // The saved fingerprint is worth something only while the space still lists the code copy. If
  // that item is gone, `previous` stays empty and backup_code is not told of an earlier copy.
  const bool code_there = listing_has(listing, space_item_name(CopyKind::code, team->id));
  const Json entry = load_space_state(facts_of(state).data_dir)[team->id];
  std::optional<std::string> previous;
  // The entry comes from a saved file, so its type is checked before it is read as a string.
  if (code_there && entry.is_object() && entry.contains("code_fp") && entry["code_fp"].is_string())
    previous = entry["code_fp"].get<std::string>();
  // Success without a fingerprint is possible and leaves the saved code state alone; an error
  // leaves the function. Only a new fingerprint updates the time and clears the earlier error and
  // the hold.
  if (auto fp = TRY(backup_code(state, key, *team, previous)))
    save_space_state(state, team->id,
                     Json{{"code_fp", *fp},
                          {"code_at", std::max<int64_t>(0, facts_of(state).clock->now_ms())},
                          {"error", ""},
                          {"code_hold", false}});
  return {};
}

// Works in the order log, board and knowledge, then code. The new documents are worked out before
// anything is replaced; an error later on ends the take-in but does not undo the steps already
// finished.
Result<Json> cloud_take_in(AppState& state, const std::string& team_id) {
  TakeInHold hold(state, team_id);
  if (!hold.held())
    return fail(
        tr("กำลังดึงงานของทีมบนคลาวด์ของโปรเจกต์นี้อยู่แล้ว", "The cloud team's work of this project is being taken in already"));
  const SpaceKey key = TRY(ensure_space_key(state));
  const auto team = find_project(state, team_id);
  if (!team) return fail(no_project());
  // The copies under this project's names are another project's work.
  if (auto holder = slug_holder(facts_of(state).config.lock()->teams, team->id)) return fail(slug_taken_text(*holder));
  // `copy` below refers into this object, so it has to live as long as the documents are read.
  OpenedCopy opened = TRY(open_project_copy(state, key, team->id));
  const Json& copy = opened.doc;
  Json done = Json::array();

  // A document that cannot be turned into JSON counts as missing; two missing ones are equal.
  Json new_board = nullptr;
  Json new_knowledge = nullptr;
  // An empty cloud board is passed over, so it cannot wipe the local tasks. Both sides go through
  // board_to_json before they are compared, so a mere difference in how the copy was written does
  // not count as a change.
  if (auto board = board::board_from_json(member_of(copy, "board")); board && !board->tasks.empty()) {
    const Json local = board::board_to_json(board::current_board(state, team->id));
    if (Json cloud = board::board_to_json(*board); cloud != local) new_board = std::move(cloud);
  }
  // The same rule as for the board: no items means nothing to take in, and equal documents are
  // left alone. The local side is read from the project's own folder.
  if (auto knowledge = memory::knowledge_from_json(member_of(copy, "knowledge"));
      knowledge && !knowledge->items.empty()) {
    const Json local = memory::knowledge_to_json(memory::load_knowledge(team->cwd));
    if (Json cloud = memory::knowledge_to_json(*knowledge); cloud != local) new_knowledge = std::move(cloud);
  }
  // What the documents replace is kept in set-aside: a name there that cannot hold it fails the
  // take-in before the log or anything else is replaced.
  if (!new_board.is_null() || !new_knowledge.is_null()) TRY(check_set_aside(state));
  // The event and the "history" entry depend on the answer: a log that was not replaced is neither
  // announced nor listed as done.
  if (opened.has_log && TRY(replace_project_log_file(state, team->id, opened.log, LogReplace::longer_only))) {
    app::emit(state, "history", Json{{"team", team->id}});
    done.push_back(tr("ประวัติ", "history"));
  }
  Json kept = nullptr;
  if (!new_board.is_null() || !new_knowledge.is_null()) {
    kept = TRY(replace_take_in_docs(state, *team, new_board, new_knowledge));
    if (!new_board.is_null()) done.push_back(tr("บอร์ดงาน", "task board"));
    if (!new_knowledge.is_null()) done.push_back(tr("ความจำ", "knowledge"));
  }

  // At most one of these is filled: `branches` when the code goes into an existing Git project,
  // `folder` when it is restored beside it. With no code copy in the space both stay as they are
  // and the take-in still succeeds.
  Json branches = Json::array();
  Json folder = nullptr;
  const Json listing = TRY(list_space(state));
  const auto index = TRY(read_space_item(state, key, space_item_name(CopyKind::code, team->id), &listing));
  if (index) {
    WorkFile inflated;
    TRY(read_project_copy_to(state, key, team->id, CopyKind::code, inflated));
    auto code = restore_code_file(inflated.path());
    if (!code) return fail(code.error());
    const fs::path project = team->cwd;
    std::error_code ec;
    // `.git` may be a folder or, in a linked worktree, a file; either will do. A Git project whose
    // copy has no bundle falls through to the plain restore below.
    if (fs::exists(project / ".git", ec) && code->has_bundle()) {
      const fs::path bundle = facts_of(state).data_dir / ("cloud-" + space_slug(team->id) + ".bundle");
      {
        // O_TRUNC writes over a leftover bundle, O_NOFOLLOW fails on a link instead of writing
        // through it, and O_CLOEXEC keeps the descriptor out of the programs started later. Mode
        // 0600 leaves a new file to its owner alone.
        const int fd = ::open(bundle.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail(errno_text(errno));
        auto written = write_copy_bundle(*code, fd);
        ::close(fd);
        if (!written) return fail(written.error());
      }
      // The branches go under a remote name of the desk's own: one the owner made keeps its branches.
      std::set<std::string> remotes;
      const auto listed = files::run_cli(state, project, "git", {"remote"}, 60);
      // Without the list no free name can be chosen, so the fetch is not tried. This early return
      // has to remove the bundle itself.
      if (!listed.ok) {
        fs::remove(bundle, ec);
        return fail(tr("อ่านรายชื่อ remote ของ Git ไม่ได้:", "Could not list the Git remotes:") + " " +
                    std::string(trim(listed.output)));
      }
      for (std::string line : split(listed.output, '\n'))
        if (auto name = trim(line); !name.empty()) remotes.insert(std::string(name));
      // With "cloud" and "molvane-cloud" both taken, n = 1 gives "molvane-cloud" and n = 2 gives
      // "molvane-cloud-2", which is free. The fetch writes refs without adding a remote, so the
      // next take-in finds the same name free and updates the same refs.
      std::string remote = "cloud";
      for (uint64_t n = 1; remotes.contains(remote); ++n)
        remote = n == 1 ? "molvane-cloud" : "molvane-cloud-" + std::to_string(n);
      // The cloud's "main" lands in refs/remotes/cloud/main, so the owner's own branches and
      // working files are not touched. The "+" lets a branch whose history was rewritten in the
      // cloud replace its earlier ref.
      const auto fetched =
          files::run_cli(state, project, "git",
                         {"fetch", "--no-tags", bundle.string(), "+refs/heads/*:refs/remotes/" + remote + "/*"}, 600);
      fs::remove(bundle, ec);  // whatever git did; a leftover is written over next time
      if (!fetched.ok)
        return fail(tr("ดึงงานของทีมบนคลาวด์เข้า Git ไม่สำเร็จ:", "Could not fetch the cloud team's work into Git:") + " " +
                    std::string(trim(fetched.output)));
      // Lists whatever is under the remote name now, including branches from an earlier take-in
      // that this bundle no longer has, since the fetch does not prune.
      const auto refs = files::run_cli(state, project, "git",
                                       {"for-each-ref", "--format=%(refname:short)", "refs/remotes/" + remote}, 60);
      for (std::string line : split(refs.output, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto name = trim(line); !name.empty()) branches.push_back(std::string(name));
      }
    } else if (!code->files.empty()) {
      const CopyPlace place = code_copy_place(state, project);
      fs::path target = place.base / (place.name + " (cloud)");
      // symlink_status looks at the name itself, so a link pointing nowhere still counts as taken.
      // When "app (cloud)" exists, "app (cloud 2)" is tried next.
      for (uint64_t n = 2; fs::exists(fs::symlink_status(target, ec)); ++n)
        target = place.base / (place.name + " (cloud " + std::to_string(n) + ")");
      const fs::path journal = take_in_journal(state, team->id);
      // Written before the restore begins, or a run cut off midway would leave no record of the
      // folder it was filling.
      TRY(write_file_atomic(journal, dump_compact(Json{{"parent", path_text(target.parent_path())},
                                                       {"name", target.filename().string()}})));
      auto restored = restore_code_copy_for(state, *code, target);
      // Removed before the result is looked at: a restore that failed but returned is not a
      // cut-off one.
      fs::remove(journal, ec);
      if (!restored) return fail(restored.error());
      folder = path_text(target);
    }
  }
  return Json{{"done", std::move(done)},
              {"branches", std::move(branches)},
              {"folder", std::move(folder)},
              {"kept", std::move(kept)}};
}

namespace {

// Refusals come first, then the upload, then the room key, and the call to the cloud last, so a
// failure at any step leaves the cloud set-up unsent.
Result<Json> cloud_setup(AppState& state, const std::string& id, const std::optional<std::string>& claude,
                         const std::optional<std::string>& openai) {
  const auto team = find_project(state, id);
  if (!team) return fail(no_project());
  const std::vector<std::string> off = load_space_code_settings(facts_of(state).data_dir);
  if (std::ranges::find(off, team->id) != off.end())
    return fail(tr("ไฟล์ของโปรเจกต์นี้ถูกตั้งไม่ให้ขึ้นพื้นที่บนคลาวด์ ทีมบนคลาวด์จึงทำงานกับมันไม่ได้ — เปิดได้ที่แผง Cloud space",
                   "This project's files are kept out of the cloud space, so a team in the cloud cannot work on them "
                   "— turn them on in the Cloud space panel"));
  // A key that is missing or does not parse goes through space_key_check, whose error ends the
  // set-up before anything is uploaded.
  const auto code = facts_of(state).secrets.get("space-key");
  if (!code || !parse_key_code(*code)) TRY(space_key_check(state));
  TRY(push_project_to_space(state, team->id));
  // A key already on this computer is used again; a fresh one at each set-up would leave room
  // state sealed under the old key unreadable here.
  std::optional<RoomKey> room = cloud_room_key(state, team->id);
  if (!room) {
    std::string raw;
    try {
      raw = random_bytes(32);
    } catch (const std::exception&) {
      return fail("random");
    }
    // Saved before it is sent. If the call below fails, the next set-up finds this key again; sent
    // first and then not saved, it would leave the cloud with a key this computer lacks.
    TRY(facts_of(state).secrets.set("cloud-room:" + team->id, base64_encode(raw)));
    room.emplace();
    std::copy(raw.begin(), raw.end(), room->begin());
  }
  // The sign-ins are handed on to the cloud only: never logged, kept or put in a text.
  Json signins = Json::object();
  // A sign-in that was not given is left out altogether rather than sent as blank text. Blanks
  // around a pasted token are trimmed.
  if (claude) signins["claude"] = std::string(trim_unicode(*claude));
  if (openai) signins["openai"] = std::string(trim_unicode(*openai));
  // The key is encoded afresh from its 32 bytes, so the cloud gets standard base64 even if the
  // secret was stored in the URL-safe form.
  const Json doc = {{"name", team->name},
                    {"lang", current_lang()},
                    {"relay_key", base64_encode(std::string_view(reinterpret_cast<const char*>(room->data()), 32))},
                    {"signins", std::move(signins)}};
  return cloud_call(state, "PUT", cloud_project_url(team->id), doc);
}

// Uploads again at each start, so the cloud team begins from the project as it is now. An unknown
// project is refused inside the upload, before the cloud is called.
Result<Json> cloud_start(AppState& state, const std::string& id) {
  TRY(push_project_to_space(state, id));
  return cloud_call(state, "POST", cloud_project_url(id, "/start"), Json::object());
}

// Both upload under the space round's lock, which a backup round may hold for long: they wait on a
// thread of their own. The arguments are read before it starts.
void cloud_setup_later(AppState& state, const Args& args, app::Reply reply) {
  // `reply` is used once on each path: with the error of the first bad argument, or moved to the
  // thread, which then answers.
  auto id = args.text("team");
  if (!id) return reply(fail(id.error()));
  auto claude = args.opt_text("claude");
  if (!claude) return reply(fail(claude.error()));
  auto openai = args.opt_text("openai");
  if (!openai) return reply(fail(openai.error()));
  // The lambda holds its own copies, because this function returns, and its locals end, while the
  // work may still be waiting.
  answer_on_own_thread(
      state, "cloud set-up", std::move(reply),
      [id = *id, claude = *claude, openai = *openai](AppState& s) { return cloud_setup(s, id, claude, openai); });
}

void cloud_start_later(AppState& state, const Args& args, app::Reply reply) {
  auto id = args.text("team");
  if (!id) return reply(fail(id.error()));
  answer_on_own_thread(state, "cloud start", std::move(reply), [id = *id](AppState& s) { return cloud_start(s, id); });
}

Result<Json> cloud_forget(AppState& state, const Args& args) {
  const std::string id = TRY(args.text("team"));
  (void)TRY(cloud_call(state, "DELETE", cloud_project_url(id)));
  TRY(facts_of(state).secrets.set("cloud-room:" + id, ""));
  return Json(nullptr);
}

// Answers once the console window has been started, not with the token: the owner copies that over
// by hand.
Result<Json> cloud_claude_token(AppState& state, const Args&) {
  // The path is copied out under the lock, which is released at the end of this statement and not
  // held while the window opens.
  std::string program = facts_of(state).config.lock()->settings.claude_path;
  if (trim(program).empty()) program = "claude";
  TRY(providers::run_in_console_window(
      state, "claude-setup-token", tr("token ของ Claude สำหรับทีมบนคลาวด์", "A Claude token for the cloud team"),
      {providers::echo_step(tr("Claude จะเปิดหน้าให้เข้าสู่ระบบ แล้วพิมพ์ token ยาว ๆ ออกมา — คัดลอก token นั้นไปวางใน Molvane",
                               "Claude opens a page to sign in, then prints a long token — copy that token into "
                               "Molvane")),
       providers::run_step(program, {"setup-token"})}));
  return Json(nullptr);
}

}  // namespace

// Rows with a null handler name a second function that takes the reply and answers later from its
// own thread; the others return their result directly.
std::vector<app::CommandRow> cloud_command_rows() {
  std::vector<app::CommandRow> rows = {
      {"space_bring",
       Mode::outside,
       {"team", "parent"},
       [](AppState& state, const Args& args) -> Result<Json> {
         const std::string team = TRY(args.text("team"));
         const std::string parent = TRY(args.text("parent"));
         return space_bring(state, team, parent);
       }},
      {"cloud_state",
       Mode::outside,
       {},
       [](AppState& state, const Args&) { return cloud_call(state, "GET", "/api/v1/cloud"); }},
      {"cloud_setup", Mode::outside, {"team", "claude", "openai"}, nullptr, cloud_setup_later},
      {"cloud_start", Mode::outside, {"team"}, nullptr, cloud_start_later},
      {"cloud_stop",
       Mode::outside,
       {"team"},
       [](AppState& state, const Args& args) -> Result<Json> {
         const std::string id = TRY(args.text("team"));
         // Unlike start, stop uploads nothing first, so it does not wait for the space round's
         // lock.
         return cloud_call(state, "POST", cloud_project_url(id, "/stop"), Json::object());
       }},
      {"cloud_forget", Mode::outside, {"team"}, cloud_forget},
      {"cloud_take_in",
       Mode::outside,
       {"team"},
       [](AppState& state, const Args& args) -> Result<Json> { return cloud_take_in(state, TRY(args.text("team"))); }},
      {"cloud_claude_token", Mode::immediate, {}, cloud_claude_token},
  };
  std::ranges::move(cloud_room_command_rows(), std::back_inserter(rows));
  return rows;
}

}  // namespace molvane::space
