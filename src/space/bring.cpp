// Bringing a project kept in the cloud space onto this computer: a new folder with its files and
// history, opened the safe way, with its log, board and knowledge put back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "app/facts.hpp"
#include "board/board.hpp"
#include "config/page_form.hpp"
#include "core/crypto.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/sync.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"
#include "memory/knowledge.hpp"
#include "runner/log.hpp"
#include "space/bring.hpp"
#include "space/code.hpp"
#include "space/space.hpp"
#include "space/state.hpp"

namespace molvane::space {

namespace fs = std::filesystem;
using app::AppState;

namespace {

// One bring at a time, refused rather than waited for, so no worker waits on another's network.
class BringHold {
 public:
  // Sets the flag to true even when it was true already. That changes nothing for the bring in
  // progress, and held_ stays false here, so this object later leaves the flag alone.
  explicit BringHold(AppState& state) : flag_(state_of(state).bringing) {
    auto busy = flag_.lock();
    held_ = !*busy;
    *busy = true;
  }
  // Only the object that found the flag clear resets it. A refused second bring would otherwise
  // release the first one's hold while that one is still running.
  ~BringHold() {
    if (held_) *flag_.lock() = false;
  }
  bool held() const { return held_; }
  BringHold(const BringHold&) = delete;
  BringHold& operator=(const BringHold&) = delete;

 private:
  Guarded<bool>& flag_;
  bool held_ = false;
};

// Gives null both for a missing key and for a value that is not an object, so callers test the
// type of the result (is_string, is_object) and need no separate check that the key exists. The
// member is copied out.
Json member_of(const Json& copy, std::string_view key) {
  if (!copy.is_object()) return nullptr;
  auto it = copy.find(key);
  return it == copy.end() ? Json(nullptr) : *it;
}

// What a bring cut off by the desk's end leaves for the next start: where its folder goes and the
// settings it comes with. Gone when the bring returns, however it ended.
fs::path bring_journal(const AppState& state) { return facts_of(state).data_dir / "bring.json"; }

// Removes its file when the scope ends, on early returns as well. A process that dies never runs
// the destructor, and that is exactly how a journal survives for the next start to find.
class JournalHold {
 public:
  explicit JournalHold(fs::path file) : file_(std::move(file)) {}
  ~JournalHold() {
    std::error_code ec;
    fs::remove(file_, ec);
  }
  JournalHold(const JournalHold&) = delete;
  JournalHold& operator=(const JournalHold&) = delete;

 private:
  fs::path file_;
};

std::string cut_bring_text() {
  return tr("การนำโปรเจกต์นี้มาจากพื้นที่บนคลาวด์ถูกตัดกลางทาง ไฟล์มาถึงแล้ว — ดึงประวัติและบอร์ดงานได้จากแผง Cloud space",
            "Bringing this project from the cloud space was cut off part way: its files are here — take its history "
            "and task board from the Cloud space panel");
}

}  // namespace

// Clears the half-made work folders for `name` directly under `parent`. Both come from a journal
// on disk, so a name that is empty, a dot entry or more than one path component is refused before
// anything is deleted.
static void drop_work_folders(const fs::path& parent, const std::string& name) {
  if (name.empty() || name != fs::path(name).filename().string() || name == "." || name == "..") return;
  // The hidden work folder is the desk's own, never shown: it goes.
  const std::string prefix = work_folder_prefix(name);
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // Deletion needs an exact match: the prefix, then eight lowercase hex digits, the form
    // space_bring builds with random_hex(4). A longer name, other characters, or a link in place
    // of a folder is left alone.
    if (entry.size() == prefix.size() + 8 && entry.starts_with(prefix) &&
        entry.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos &&
        fs::is_directory(fs::symlink_status(it->path(), ec))) {
      // A separate error code, so a folder that cannot be removed does not end the loop, whose
      // condition tests `ec`.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// One journal per project slug. finish_cut_take_ins finds these by the "take-in-" start and the
// ".json" end, so a change to the name has to be made there too.
fs::path take_in_journal(const AppState& state, std::string_view team) {
  return facts_of(state).data_dir / ("take-in-" + space_slug(team) + ".json");
}

namespace {

// Also ends in ".json", so a scan must test for this suffix first, or a document journal would be
// taken for a plain take-in journal and deleted without its documents being put in place.
constexpr std::string_view docs_suffix = ".docs.json";

fs::path docs_journal(const AppState& state, std::string_view team) {
  return facts_of(state).data_dir / ("take-in-" + space_slug(team) + std::string(docs_suffix));
}

fs::path set_aside_root(const AppState& state) { return facts_of(state).data_dir / "set-aside"; }

// The set-aside folder opened without following a link (made first when `make` and missing): a link
// or a file at its name is refused, so nothing is kept in, or swept from, where it would point.
Result<UniqueFd> open_set_aside(const AppState& state, bool make) {
  const fs::path root = set_aside_root(state);
  // EEXIST is accepted whatever holds the name; the open below decides whether it is a real
  // folder. Mode 0700 keeps the replaced documents to the owner.
  if (make && ::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() >= 0) return Result<UniqueFd>(std::move(dir));
  // A link at the last path component may be reported as either of these codes when O_NOFOLLOW and
  // O_DIRECTORY are combined, so both lead to the same message. A missing folder with `make` false
  // falls through to the plain error text.
  if (errno == ELOOP || errno == ENOTDIR)
    return fail(replace_all(tr("{path} ไม่ใช่โฟลเดอร์ จึงเก็บบอร์ดงานและความจำเดิมไว้ที่นั่นไม่ได้: ย้ายมันออกไปแล้วลองใหม่",
                               "{path} is not a folder, so the task board and knowledge it replaces cannot be kept "
                               "there: move it away and try again"),
                            "{path}", path_text(root)));
  return fail(errno_text(errno));
}

// Removes `name` in the folder `at` with everything in it, following no link: a link inside goes as
// a link, and one at `name` itself is only unlinked.
void remove_tree_at(int at, const std::string& name, int depth = 0) {
  // Everything below goes through this descriptor rather than a path, so renaming or swapping a
  // parent folder meanwhile cannot redirect the deletion.
  UniqueFd dir(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    (void)::unlinkat(at, name.c_str(), 0);  // not a folder (or gone): best effort, the next start tries again
    return;
  }
  // Bounds the recursion, since each level keeps a descriptor open. A folder 64 levels down is not
  // emptied, so the final unlinkat removes it only if it is empty already, and the same then holds
  // for the folders above it.
  if (depth < 64) {
    // fdopendir takes over the descriptor it is given and closedir closes it. A duplicate is
    // handed over because `dir` is still needed for the fstatat and unlinkat calls after the
    // listing.
    const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr) {
      // Names are gathered first and the listing closed before anything is removed, so entries do
      // not vanish under readdir and no DIR stays open through the recursion.
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        if (entry != "." && entry != "..") names.push_back(entry);
      }
      ::closedir(d);
      for (const std::string& entry : names) {
        struct stat st{};
        if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
          remove_tree_at(dir.get(), entry, depth + 1);
        else
          (void)::unlinkat(dir.get(), entry.c_str(), 0);  // best effort, as above
      }
    } else if (listing >= 0) {
      ::close(listing);
    }
  }
  (void)::unlinkat(at, name.c_str(), AT_REMOVEDIR);  // best effort, as above
}

// Only ENOENT counts as free. A name that cannot be examined for another reason is treated as
// taken, so the caller picks a different one rather than risk writing over something.
bool entry_there(int at, const std::string& name) {
  struct stat st{};
  return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// UTC time for folder names, to the second: 86,400,000 ms gives "19700102-000000". Negative times
// become 0. Two calls within one second give the same text, so the caller must handle clashes.
std::string utc_stamp(int64_t ms) {
  const time_t secs = static_cast<time_t>(std::max<int64_t>(0, ms) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm));
}

// Flushes one file to disk. errno is saved before close, which may overwrite it, so the reported
// error is the one from fsync.
Result<void> sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errno_text(err));
  return ok();
}

std::string kept_text(const fs::path& kept) {
  return tr("บอร์ดงานและความจำที่งานจากทีมบนคลาวด์มาแทน เก็บไว้ที่:",
            "The task board and knowledge that the cloud team's work replaced are kept in:") +
         " " + path_text(kept);
}

// The documents the journal names, put in place; a take-in and the start after a cut both end here.
Result<void> put_take_in_docs(AppState& state, const std::string& team, const fs::path& cwd, const Json& board,
                              const Json& knowledge) {
  // A null document means that one is not replaced. The board goes first, and if it fails the
  // knowledge is not touched; running this again from the journal puts both, so a half-finished
  // earlier attempt does no harm.
  if (!board.is_null()) TRY(board::put_board(state, team, TRY(board::board_from_json(board))));
  if (!knowledge.is_null()) TRY(memory::put_knowledge(state, cwd, TRY(memory::knowledge_from_json(knowledge))));
  return ok();
}

// Finishes the replacement that replace_take_in_docs had journaled when it was cut. The journal
// holds the full new documents, so nothing has to be fetched again.
void finish_cut_doc_replace(AppState& state, const fs::path& journal) {
  // Reads at most 256 MiB (256 << 20 = 268,435,456 bytes). If the file cannot be read or is not a
  // JSON object, the function returns and leaves it where it is.
  const auto text = read_plain_file(journal, 256u << 20);
  const auto doc = text ? parse_json(*text) : Result<Json>(fail(""));
  if (!doc || !doc->is_object()) return;
  const Json team = member_of(*doc, "team");
  const Json cwd = member_of(*doc, "cwd");
  if (!team.is_string() || !cwd.is_string()) return;
  // The project is gone: nothing is left to put the documents in, and every start would try again.
  const bool known = facts_of(state).config.with(
      [&](config::Config& c) { return config::find_team(c.teams, team.get<std::string>()) != nullptr; });
  if (!known) {
    std::error_code ec;
    fs::remove(journal, ec);
    std::fputs(fmt::format("{}: the project {} no longer exists; its take-in is dropped\n", path_text(journal),
                           team.get<std::string>())
                   .c_str(),
               stderr);
    return;
  }
  // Kept for the next start when this one cannot write either.
  if (auto put = put_take_in_docs(state, team.get<std::string>(), cwd.get<std::string>(), member_of(*doc, "board"),
                                  member_of(*doc, "knowledge"));
      !put) {
    log_failed_write(path_text(journal), put);
    return;
  }
  // `kept` is null when nothing was worth keeping, and then no note is written. The note comes
  // before the journal is removed, so a stop between the two can repeat it but not lose it.
  if (const Json kept = member_of(*doc, "kept"); kept.is_string())
    runner::append_event(state, team.get<std::string>(), "", "info", kept_text(kept.get<std::string>()),
                         Json{{"space", true}, {"kept", kept}});
  std::error_code ec;
  fs::remove(journal, ec);
}

}  // namespace

// Makes and opens the set-aside folder just as replace_take_in_docs does, then closes it again. A
// caller learns of a refusal here before any document is replaced.
Result<void> check_set_aside(AppState& state) {
  (void)TRY(open_set_aside(state, true));
  return ok();
}

// Replaces the board, the knowledge or both in an order that survives a stop: copy the old ones
// aside, journal the new ones, put them in place, note it in the log, drop the journal. Returns
// the path of the kept folder, or null when nothing was kept.
Result<Json> replace_take_in_docs(AppState& state, const config::Team& team, const Json& board, const Json& knowledge) {
  const int64_t now = std::max<int64_t>(0, facts_of(state).clock->now_ms());
  std::error_code ec;
  const board::Board old_board = board::current_board(state, team.id);
  const fs::path knowledge_at = memory::knowledge_file(team.cwd);
  // A board with neither tasks nor history holds nothing to lose, so no copy is made. The same
  // goes for a board that is not being replaced at all.
  const bool keep_board = !board.is_null() && (!old_board.tasks.empty() || !old_board.history.empty());
  // The link itself is examined, not its target, so knowledge reached through a link is not copied
  // aside.
  const bool keep_knowledge = !knowledge.is_null() && fs::is_regular_file(fs::symlink_status(knowledge_at, ec));
  Json kept = nullptr;
  if (keep_board || keep_knowledge) {
    // Made whole under a hidden name, then renamed: a kept folder is never half a copy. Every step
    // goes through the folder opened without following a link.
    const UniqueFd root_fd = TRY(open_set_aside(state, true));
    const fs::path root = set_aside_root(state);
    const std::string name = space_slug(team.id) + "-" + utc_stamp(now);
    std::string dest = name;
    // Finds a free name: after "x-19700102-000000" come the same name with "-2", then "-3".
    for (uint64_t n = 2; entry_there(root_fd.get(), dest); ++n) dest = name + "-" + std::to_string(n);
    const std::string part = "." + dest + ".part";
    // A leftover from an earlier attempt under this name would make the mkdirat below fail with
    // EEXIST.
    remove_tree_at(root_fd.get(), part);
    if (::mkdirat(root_fd.get(), part.c_str(), 0700) != 0) return fail(errno_text(errno));
    if (keep_board) TRY(board::save_board(root / part, team.id, old_board, static_cast<uint64_t>(now / 1000)));
    if (keep_knowledge) {
      fs::copy_file(knowledge_at, root / part / "knowledge.json", ec);
      if (ec) return fail(ec.message());
      // The content is flushed before the rename, so the final name does not appear over a file
      // whose data never reached the disk.
      TRY(sync_path(root / part / "knowledge.json", O_RDONLY));
    }
    if (::renameat(root_fd.get(), part.c_str(), root_fd.get(), dest.c_str()) != 0) return fail(errno_text(errno));
    (void)::fsync(root_fd.get());  // the rename lasts on most file systems without it
    kept = path_text(root / dest);
  }
  const fs::path journal = docs_journal(state, team.id);
  // Written only once the kept folder has its final name, so a journal never points at half a
  // copy. A stop before this leaves the old documents in use; a stop after it lets the next start
  // finish with the new ones.
  TRY(write_file_atomic(
      journal, dump_compact(Json{
                   {"team", team.id}, {"cwd", team.cwd}, {"kept", kept}, {"board", board}, {"knowledge", knowledge}})));
  // An error returns from here with the journal still on disk, so finish_cut_take_ins can try the
  // same documents again at the next start.
  TRY(put_take_in_docs(state, team.id, team.cwd, board, knowledge));
  if (kept.is_string())
    runner::append_event(state, team.id, "", "info", kept_text(kept.get<std::string>()),
                         Json{{"space", true}, {"kept", kept}});
  fs::remove(journal, ec);
  return kept;
}

// Cleans up after take-ins that were cut. Paths are collected first and handled after the scan,
// because handling them deletes files from the folder being listed.
void finish_cut_take_ins(AppState& state) {
  std::error_code ec;
  std::vector<fs::path> found;
  std::vector<fs::path> replacing;
  for (fs::directory_iterator it(facts_of(state).data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with("take-in-") && entry.ends_with(docs_suffix))
      replacing.push_back(it->path());
    else if (entry.starts_with("take-in-") && entry.ends_with(".json"))
      found.push_back(it->path());
    // A history a cut-off take-in was fetching from, or a copy on its way out or in; they may be large.
    if (((entry.starts_with("cloud-") && entry.ends_with(".bundle")) ||
         (entry.starts_with("space-work-") && entry.ends_with(".tmp"))) &&
        it->is_regular_file(ec))
      found.push_back(it->path());
  }
  for (const fs::path& journal : replacing) finish_cut_doc_replace(state, journal);
  // A kept folder the cut stopped before its rename: the documents it copies are still in place.
  // A link or a file at set-aside's name is left alone: nothing where it points is the desk's.
  if (auto root = open_set_aside(state, false)) {
    std::vector<std::string> parts;
    const int listing = ::fcntl(root->get(), F_DUPFD_CLOEXEC, 0);
    if (DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr) {
      while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        // Matches the hidden names replace_take_in_docs uses while copying. Six is the length of
        // "." and ".part" together, so at least one character must stand between them.
        if (entry.size() > 6 && entry.starts_with(".") && entry.ends_with(".part")) parts.push_back(entry);
      }
      ::closedir(d);
    } else if (listing >= 0) {
      ::close(listing);
    }
    for (const std::string& entry : parts) {
      struct stat st{};
      if (::fstatat(root->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        remove_tree_at(root->get(), entry);
    }
  }
  // This list mixes journals with bundles and work files. Each is deleted when its turn ends, even
  // through `continue`; only those that parse as an object with a parent and a name also have
  // their work folders cleared.
  for (const fs::path& journal : found) {
    JournalHold drop(journal);
    const auto text = read_file(journal);
    const auto doc = text ? parse_json(*text) : Result<Json>(fail(""));
    if (!doc || !doc->is_object()) continue;
    const Json parent_v = member_of(*doc, "parent");
    const Json name_v = member_of(*doc, "name");
    if (parent_v.is_string() && name_v.is_string())
      drop_work_folders(parent_v.get<std::string>(), name_v.get<std::string>());
  }
}

// Settles a bring that was cut: clears its work folders, and if the project folder itself arrived,
// makes sure it is a project here and notes that history and board are still to be fetched.
void finish_cut_bring(AppState& state) {
  finish_cut_take_ins(state);
  const fs::path journal = bring_journal(state);
  const auto text = read_file(journal);
  if (!text) return;
  // From here the journal goes on every return, so this is tried once and not at each start. A
  // missing journal has returned already.
  JournalHold drop(journal);
  const auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return;
  const Json parent_v = member_of(*doc, "parent");
  const Json name_v = member_of(*doc, "name");
  if (!parent_v.is_string() || !name_v.is_string()) return;
  const fs::path parent = parent_v.get<std::string>();
  const std::string name = name_v.get<std::string>();
  // The same check as in drop_work_folders, repeated because `dest` is built from this name below
  // and must be a direct child of `parent`.
  if (name.empty() || name != fs::path(name).filename().string() || name == "." || name == "..") return;
  drop_work_folders(parent, name);
  std::error_code ec;
  const fs::path dest = parent / name;
  // No folder under the final name means the files never arrived, so there is nothing to import. A
  // link there does not count as a folder.
  if (!fs::is_directory(fs::symlink_status(dest, ec))) return;
  std::optional<config::Team> team;
  {
    // Projects keep the folder with links followed, as the import found it.
    const fs::path want = fs::weakly_canonical(dest, ec);
    // Copies the list so the config lock is released before the file system is asked about each
    // project's folder.
    const std::vector<config::Team> teams = facts_of(state).config.lock()->teams;
    for (const auto& t : teams)
      if (std::error_code other; fs::weakly_canonical(t.cwd, other) == want) team = t;
  }
  // The cut came before the import was recorded, so it is done now. If the project is already in
  // the config, only the note below is added.
  if (!team) {
    const fs::path settings = dest / ".molvane" / "project.json";
    // Settings that came with the files win; the journal's copy fills in only when there are none,
    // since the import needs a settings document.
    if (const Json project = member_of(*doc, "project"); project.is_object() && !fs::exists(settings, ec)) {
      fs::create_directories(dest / ".molvane", ec);
      log_failed_write("project.json", write_file_atomic(settings, project.dump(2) + "\n"));
    }
    auto imported = files::import_project_folder(state, dest, files::Trust::safe_way, files::Source::server);
    if (!imported) {
      log_failed_write(path_text(dest), Result<void>(fail(imported.error())));
      return;
    }
    team = std::move(*imported);
    app::emit(state, "config", config::config_to_page_json(facts_of(state).config.copy()));
  }
  runner::append_event(state, team->id, "", "info", cut_bring_text(), Json{{"space", true}});
}

namespace {

// retag_log over a work file, a line at a time; a line past 64 MiB has no record worth carrying.
Result<WorkFile> retag_log_file(AppState& state, const WorkFile& from, const std::string& team) {
  // 67,108,864 bytes. This bounds how far `line` can grow, whatever the input holds.
  constexpr size_t line_cap = size_t{64} << 20;
  WorkFile out(space_work_file(state, "in"));
  const int in_fd = ::open(from.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in_fd < 0) return fail(errno_text(errno));
  const int out_fd = ::open(out.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out_fd < 0) {
    const int err = errno;
    ::close(in_fd);
    return fail(errno_text(err));
  }
  std::string line;
  std::string piece(1 << 20, '\0');
  bool dropping = false;
  Result<void> written = ok();
  // Ends the current line: parses it, gives it the new project id and writes it, then resets for
  // the next. After a failed write nothing more is written, and the first error is what the caller
  // gets.
  const auto take = [&] {
    if (!dropping && written) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A record that is not an object has no project to carry.
      if (auto record = parse_json(line); record && record->is_object())
        written = write_fd(out_fd, files::retag_log_line(team, std::move(*record)));
    }
    line.clear();
    dropping = false;
  };
  for (;;) {
    const ssize_t n = ::read(in_fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = fail(errno_text(errno));
      break;
    }
    if (n == 0) break;
    std::string_view rest(piece.data(), static_cast<size_t>(n));
    while (!rest.empty() && written) {
      const size_t nl = rest.find('\n');
      const std::string_view part = rest.substr(0, nl);
      // A line of exactly the cap still fits. Once one goes over, its text is discarded and the
      // later pieces are skipped until a newline, where take() clears `dropping` and normal
      // reading resumes.
      if (!dropping && line.size() + part.size() <= line_cap)
        line.append(part);
      else {
        dropping = true;
        line.clear();
      }
      // The line continues in the next read; what arrived so far is already in `line`.
      if (nl == std::string_view::npos) break;
      take();
      rest.remove_prefix(nl + 1);
    }
  }
  // Handles a last line without a newline. A log that ends in one leaves `line` empty, so no extra
  // record is attempted.
  if (!line.empty() || dropping) take();
  ::close(in_fd);
  ::close(out_fd);
  if (!written) return fail(written.error());
  return out;
}

}  // namespace

// Turns the copy's folder name, or else its project name, into one path component. Characters
// other than letters, digits, space, "-", "_" and "." become "-", so "a/b:c" gives "a-b-c" and no
// separator is left.
std::string bring_folder_name(const Json& copy) {
  const Json folder = member_of(copy, "folder");
  const Json name = member_of(copy, "name");
  const std::string base = folder.is_string() ? folder.get<std::string>()
                           : name.is_string() ? name.get<std::string>()
                                              : "project";
  std::string out;
  for (const char32_t c : utf8_decode(base))
    utf8_append(out, is_unicode_alnum(c) || c == ' ' || c == '-' || c == '_' || c == '.' ? c : U'-');
  // Trims spaces and dots at both ends: " .a b. " has first 2 and last 4, which gives "a b". The
  // result can thus be neither hidden nor "..", and a name made of nothing else becomes "project".
  const size_t first = out.find_first_not_of(" .");
  if (first == std::string::npos) return "project";
  return out.substr(first, out.find_last_not_of(" .") - first + 1);
}

// The in-memory counterpart of retag_log_file, for a log already held as text. It has no limit on
// line length.
std::string retag_log(const std::string& log, const std::string& team) {
  std::string out;
  for (std::string line : split(log, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto record = parse_json(line);
    // A record that is not an object has no project to carry.
    if (!record || !record->is_object()) continue;
    out += files::retag_log_line(team, std::move(*record));
  }
  return out;
}

// Checks come first, then the journal, and only then is anything made in the chosen folder. After
// the import the log, board and knowledge are put in, and space.json is set so that scheduled
// backups do not at once send the project back.
Result<Json> space_bring(AppState& state, const std::string& team_arg, const std::string& parent_arg) {
  BringHold hold(state);
  if (!hold.held())
    return fail(tr("กำลังนำโปรเจกต์อื่นมาที่เครื่องนี้อยู่ รอให้เสร็จก่อน",
                   "Another project is being brought to this machine: wait until it is done"));
  const SpaceKey key = TRY(ensure_space_key(state));
  {
    // Compared by slug, not by id, because copies are named by slug: two ids with one slug share
    // the same copy.
    const std::string wanted = space_slug(team_arg);
    auto cfg = facts_of(state).config.lock();
    for (const auto& t : cfg->teams)
      if (space_slug(t.id) == wanted)
        return fail(tr("โปรเจกต์นี้อยู่ในเครื่องนี้แล้ว", "This project is on this machine already"));
  }
  OpenedCopy opened = TRY(open_project_copy(state, key, team_arg));
  const Json& copy = opened.doc;
  std::error_code ec;
  const fs::path parent = parent_arg;
  if (parent_arg.empty() || !fs::is_directory(parent, ec))
    return fail(tr("ไม่พบโฟลเดอร์ที่เลือก", "The chosen folder was not found"));
  {
    // A project's repository would hold the new one's inside it.
    const fs::path want = fs::weakly_canonical(parent, ec);
    const std::vector<config::Team> teams = facts_of(state).config.lock()->teams;
    for (const auto& t : teams) {
      std::error_code other;
      const fs::path folder = fs::weakly_canonical(t.cwd, other);
      if (other || t.cwd.empty() || folder.empty()) continue;
      // With a project at /w/p, the choice /w/p/sub gives "sub" and /w/p itself gives ".", both
      // refused; /w/q gives "../q" and is allowed.
      const auto rel = want.lexically_relative(folder);
      if (!rel.empty() && *rel.begin() != "..")
        return fail(replace_all(tr("โฟลเดอร์ที่เลือกอยู่ในโปรเจกต์ {name} — เลือกโฟลเดอร์ที่อยู่นอกทุกโปรเจกต์ "
                                   "เพื่อไม่ให้ repository ของโปรเจกต์ใหม่ซ้อนอยู่ในอีกโปรเจกต์",
                                   "The chosen folder is inside the project {name}: choose a folder outside every "
                                   "project, so the new project's repository is not nested in another"),
                                "{name}", t.name));
    }
  }
  // Without a settings document the folder cannot be opened as a project: refused before it is made.
  const auto no_settings = [] {
    return fail(tr("สำเนานี้ไม่มีเอกสารการตั้งค่าของโปรเจกต์ จึงนำมาเป็นโปรเจกต์ไม่ได้",
                   "This copy has no project settings document, so it cannot be brought as a project"));
  };
  // The settings may come from the copy's document or from a file in the code copy. Each branch
  // below makes sure one of them exists before it creates the folder.
  const bool copy_settings = member_of(copy, "project").is_object();
  const std::string name = bring_folder_name(copy);
  fs::path dest = parent / name;
  // Examines the name itself, so even a link that leads nowhere counts as taken. Later tries are
  // "name (2)", "name (3)" and so on.
  for (uint64_t n = 2; fs::exists(fs::symlink_status(dest, ec)); ++n)
    dest = parent / (name + " (" + std::to_string(n) + ")");

  // Written before the folder exists and with its final name, any number included, so a cut at a
  // later point can be traced to the right place by finish_cut_bring.
  TRY(write_file_atomic(bring_journal(state), dump_compact(Json{{"team", team_arg},
                                                                {"parent", path_text(parent)},
                                                                {"name", dest.filename().string()},
                                                                {"project", member_of(copy, "project")}})));
  JournalHold journal(bring_journal(state));

  const Json listing = TRY(list_space(state));
  const std::string code_item = space_item_name(CopyKind::code, team_arg);
  const auto code_index = TRY(read_space_item(state, key, code_item, &listing));
  CodeRestore restored;
  // The project has no code copy in the space, so it gets a folder that holds only its settings.
  if (!code_index) {
    if (!copy_settings) return no_settings();
    fs::create_directories(dest, ec);
    if (ec) return fail(ec.message());
  } else {
    WorkFile inflated;
    TRY(read_project_copy_to(state, key, team_arg, CopyKind::code, inflated));
    auto code = restore_code_file(inflated.path());
    if (!code) return fail(code_copy_damaged());
    if (!copy_settings &&
        std::ranges::none_of(code->files, [](const CodeFile& f) { return f.path == ".molvane/project.json"; }))
      return no_settings();
    restored = TRY(restore_code_copy_for(state, *code, dest));
  }

  const fs::path settings = dest / ".molvane" / "project.json";
  // A settings file restored with the code is kept. The copy's own document is written only when
  // that file is missing.
  if (const Json project = member_of(copy, "project"); !fs::exists(settings, ec) && project.is_object()) {
    fs::create_directories(dest / ".molvane", ec);  // the write below says what went wrong
    TRY(write_file_atomic(settings, project.dump(2) + "\n"));
  }

  std::vector<std::string> untrusted;
  auto imported = files::import_project_folder(state, dest, files::Trust::safe_way, files::Source::server, &untrusted);
  if (!imported) {
    // The folder this bring made goes again, so a second try takes its name and not "name (2)". As
    // a hidden work folder first: a stop part way leaves one the next start clears.
    const fs::path aside = parent / (work_folder_prefix(dest.filename().string()) + random_hex(4));
    if (fs::rename(dest, aside, ec); !ec) fs::remove_all(aside, ec);
    return fail(imported.error());
  }
  // The id the import gives need not be the one asked for, so everything from here on uses
  // team.id.
  const config::Team team = std::move(*imported);

  bool log_replaced = false;
  if (std::error_code size_ec; opened.has_log && fs::file_size(opened.log.path(), size_ec) > 0 && !size_ec) {
    const Json from = member_of(copy, "team");
    // Records carry their project's id, so they are rewritten unless the copy names this same
    // project. A copy that names none counts as different.
    if (!from.is_string() || from.get<std::string>() != team.id)
      opened.log = TRY(retag_log_file(state, opened.log, team.id));
    log_replaced = TRY(replace_project_log_file(state, team.id, opened.log, LogReplace::always));
  }
  // A board that cannot be read or has no tasks is passed over without failing the bring; failing
  // to store a good one does fail it.
  if (auto board = board::board_from_json(member_of(copy, "board")); board && !board->tasks.empty())
    TRY(board::put_board(state, team.id, *board));
  // Knowledge that is already in the project folder, for instance restored with the code, is not
  // overwritten by the copy's.
  if (auto knowledge = memory::knowledge_from_json(member_of(copy, "knowledge"));
      knowledge && !knowledge->items.empty() && memory::load_knowledge(team.cwd).items.empty())
    TRY(memory::put_knowledge(state, team.cwd, *knowledge));

  app::emit(state, "config", config::config_to_page_json(facts_of(state).config.copy()));
  const int64_t now = std::max<int64_t>(0, facts_of(state).clock->now_ms());
  // The two times keep scheduled rounds from sending either copy for one pace. When files were
  // skipped, code_hold stops scheduled code copies beyond that, so the fuller cloud copy is not
  // replaced by this smaller set. A round that is not scheduled ignores the hold, and a code copy
  // it sends clears it.
  save_space_state(state, team.id,
                   Json{{"size", log_file_size(facts_of(state).logs_dir, team.id)},
                        {"at", now},
                        {"code_at", now},
                        {"code_hold", !restored.skipped.empty()}});

  // The copy's log replaced what the import noted.
  if (log_replaced) files::log_untrusted_servers(state, team.id, untrusted);
  const Json mark = {{"space", true}};
  if (!restored.skipped.empty()) {
    std::string names;
    // Names at most 12 files and counts the rest: 15 skipped files give 12 names and " (+3)".
    for (size_t i = 0; i < restored.skipped.size() && i < 12; ++i) names += (i ? ", " : "") + restored.skipped[i];
    if (restored.skipped.size() > 12) names += " (+" + std::to_string(restored.skipped.size() - 12) + ")";
    runner::append_event(state, team.id, "", "info",
                         tr("ไฟล์ที่นำมาไม่ได้บนเครื่องนี้ (ชื่อที่ระบบนี้ไม่รับ หรือเขียนไม่ได้):",
                            "Files that could not be brought to this computer (names this system does not take, or "
                            "could not be written):") +
                             " " + names,
                         mark);
    runner::append_event(
        state, team.id, "", "info",
        tr("สำเนาบนคลาวด์ของโปรเจกต์นี้จะไม่ถูกแทนอัตโนมัติ เพราะยังมีไฟล์ที่อยู่ในสำเนาแต่ไม่อยู่ในเครื่องนี้ — ส่งเองได้จากแผง Cloud space "
           "เมื่อพร้อม",
           "The cloud copy of this project is not replaced by itself, since it has files this computer does not — send "
           "it yourself from the Cloud space panel when ready"),
        mark);
  }
  // Being set at all means the history was left out for its size; the text inside, when not empty,
  // is the remote it can be fetched from.
  if (restored.history_note) {
    std::string text = tr("ไฟล์ครบแล้ว แต่สำเนานี้ไม่มีประวัติ Git เพราะประวัติใหญ่เกินกว่าจะเก็บบนคลาวด์ (เกิน 600 MB)",
                          "The files are all here, but this copy has no Git history: it was too large to keep in the "
                          "cloud (over 600 MB).");
    if (!restored.history_note->empty())
      text += " " + tr("ดึงประวัติได้จาก remote ของโปรเจกต์:", "Its history can be fetched from the project's remote:") +
              " " + *restored.history_note;
    runner::append_event(state, team.id, "", "info", text, mark);
  }
  if (restored.git == CodeHistory::lost)
    runner::append_event(
        state, team.id, "", "info",
        tr("ไฟล์ครบแล้ว แต่ประวัติ Git นำกลับมาไม่ได้ (เครื่องนี้มี Git ไหม?) ประวัติเก็บไว้ที่ .molvane/git-history.bundle — ใช้ "
           "git clone กับไฟล์นั้นได้",
           "The files are all here, but the Git history could not be restored (is Git installed?). It is kept in "
           ".molvane/git-history.bundle — git clone that file to get it."),
        mark);

  // "skipped" is a count, not the names. "git" has three states: null when the copy had no
  // history, true when it was restored, false otherwise.
  return Json{{"team", config::team_to_json(team)},
              {"folder", path_text(dest)},
              {"files", restored.files},
              {"skipped", restored.skipped.size()},
              {"git", restored.git == CodeHistory::none ? Json(nullptr) : Json(restored.git == CodeHistory::restored)}};
}

}  // namespace molvane::space
