// The board file and its journal: their paths, the journal's lines and their replay, the file and
// journal read as one, the whole file's save, and the journal's appends and cuts.
#include "board/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "board/form.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"

namespace molvane::board {

using namespace form;

Result<fs::path> board_path(const fs::path& data_dir, std::string_view team) {
  return config::id_file_path(data_dir / "boards", team, ".json");
}

Result<fs::path> journal_path(const fs::path& data_dir, std::string_view team) {
  return config::id_file_path(data_dir / "boards", team, ".journal");
}

namespace {

// Ties a journal to the exact text of the board file: once that text changes, a base line carrying
// the old key no longer matches.
std::string text_key(const std::optional<std::string>& file) { return file ? sha256_hex(*file) : ""; }

Json numbers_json(const std::vector<uint32_t>& list) {
  Json a = Json::array();
  for (auto n : list) a.push_back(n);
  return a;
}

}  // namespace

// Says that the file with this key already holds everything up to `seq`, so replay_journal applies
// only the records numbered above it.
std::string base_line(std::string_view key, uint64_t seq) {
  return dump_compact(Json{{"base", std::string(key)}, {"seq", seq}}) + "\n";
}

// `order` and `history` are written only when set, since a missing key means "leave as it is" to
// apply_record while an empty history would clear the board's. The newline closes the record: a
// line without one is taken as torn.
std::string record_line(const Record& r) {
  Json tasks = Json::array();
  for (const auto& t : r.tasks) tasks.push_back(task_to_json(t));
  Json j{{"seq", r.seq}, {"next", r.next}, {"tasks", std::move(tasks)}, {"removed", numbers_json(r.removed)}};
  if (r.order) j["order"] = numbers_json(*r.order);
  if (r.history) j["history"] = history_json(*r.history);
  return dump_compact(j) + "\n";
}

namespace {

// One item that is no unsigned number within 32 bits refuses the whole list.
Result<std::vector<uint32_t>> read_numbers(const Node& v, std::string_view key) {
  std::vector<uint32_t> out;
  TRY(read_list(v, key, out, [&](const Node& n) -> Result<uint32_t> {
    uint32_t x = 0;
    TRY(read_uint(n, key, x));
    return x;
  }));
  return out;
}
}  // namespace

// Reads base lines and records alike; `base` being set tells them apart. `seq` is the one key that
// must be there, as a line without it could not be placed among the others. A key given twice
// refuses the line.
Result<Record> read_record(std::string_view line) {
  auto node = parse_strict_json(line, {.duplicates = Duplicates::reject});
  if (!node) return fail(node.error().text());
  Record r;
  bool has_seq = false;
  TRY(each_member(*node, "journal", [&](const std::string& k, const Node& v) -> Result<void> {
    if (k == "base") {
      r.base.emplace();
      return read_text(v, k, *r.base);
    }
    if (k == "seq") {
      // Noted apart from the value, because a missing `seq` would otherwise look the same as the
      // field's starting value.
      has_seq = true;
      return read_uint(v, k, r.seq);
    }
    if (k == "next") return read_uint(v, k, r.next);
    if (k == "tasks") return read_list(v, k, r.tasks, read_task);
    if (k == "removed") {
      r.removed = TRY(read_numbers(v, k));
      return ok();
    }
    if (k == "order") {
      r.order = TRY(read_numbers(v, k));
      return ok();
    }
    if (k == "history") {
      r.history.emplace();
      return read_list(v, k, *r.history, read_finished);
    }
    // An unknown key is passed over, so it does not make the line, and with it the rest of the
    // journal, unreadable.
    return ok();
  }));
  if (!has_seq) return fail("no seq");
  return r;
}

// The steps run in a fixed order: a changed task is replaced where it stands and a new one goes to
// the end, then removals, then the order, which has to come last to place the new tasks too.
// `next` is set by every record; `history` replaces the whole list rather than adding to it.
void apply_record(Board& b, const Record& r) {
  for (const auto& t : r.tasks) {
    if (Task* at = find_task(b, t.id))
      *at = t;
    else
      b.tasks.push_back(t);
  }
  if (!r.removed.empty()) {
    std::set<uint32_t> gone(r.removed.begin(), r.removed.end());
    std::erase_if(b.tasks, [&](const Task& t) { return gone.contains(t.id); });
  }
  // With order {5, 2} and tasks 2, 5, 9 the result is 5, 2, 9: task 9 is not listed, gets place 2
  // (the number of places) and so sorts behind the listed ones. The sort is stable, so unlisted
  // tasks keep their order among themselves.
  if (r.order) {
    std::map<uint32_t, size_t> place;
    for (size_t i = 0; i < r.order->size(); ++i) place.emplace((*r.order)[i], i);
    std::stable_sort(b.tasks.begin(), b.tasks.end(), [&](const Task& x, const Task& y) {
      auto px = place.find(x.id), py = place.find(y.id);
      return (px == place.end() ? place.size() : px->second) < (py == place.end() ? place.size() : py->second);
    });
  }
  b.next = r.next;
  if (r.history) b.history = *r.history;
}

// Compares numbers only, not contents; boards with different counts of tasks are never in the same
// order.
bool same_order(const Board& a, const Board& b) {
  return std::equal(a.tasks.begin(), a.tasks.end(), b.tasks.begin(), b.tasks.end(),
                    [](const Task& x, const Task& y) { return x.id == y.id; });
}

// Finds the differences by comparing whole boards. From 1, 2, 3 to 1, 3, 4: the shared start is 1;
// of the rest, 3 is recorded only if it changed, 4 is recorded as new, and 2 is left over and so
// removed. `order` is not filled in, so a pure reordering does not show in the result.
Record record_between(const Board& before, const Board& board, uint64_t seq) {
  Record r{.seq = seq, .next = board.next};
  size_t i = 0;
  for (; i < before.tasks.size() && i < board.tasks.size() && before.tasks[i].id == board.tasks[i].id; ++i)
    if (before.tasks[i] != board.tasks[i]) r.tasks.push_back(board.tasks[i]);
  // Holds pointers into `before`, which stays unchanged while they are in use.
  std::map<uint32_t, const Task*> rest;
  for (size_t k = i; k < before.tasks.size(); ++k) rest.emplace(before.tasks[k].id, &before.tasks[k]);
  for (size_t k = i; k < board.tasks.size(); ++k) {
    const Task& t = board.tasks[k];
    auto it = rest.find(t.id);
    if (it == rest.end() || *it->second != t) r.tasks.push_back(t);
    if (it != rest.end()) rest.erase(it);
  }
  for (const auto& [id, _] : rest) r.removed.push_back(id);
  if (before.history != board.history) r.history = board.history;
  return r;
}

// The cheaper way when the caller knows which tasks it touched: a changed task missing from
// `touched` would not reach the journal. A number on neither board, such as a task added and
// dropped within one change, leaves no trace. `next` and the history are covered regardless.
Record record_for(const Board& before, const Board& board, const std::set<uint32_t>& touched, uint64_t seq) {
  Record r{.seq = seq, .next = board.next};
  for (uint32_t id : touched) {
    const Task* now = find_task(board, id);
    const Task* was = find_task(before, id);
    if (!now) {
      if (was) r.removed.push_back(id);
    } else if (!was || *was != *now) {
      r.tasks.push_back(*now);
    }
  }
  if (before.history != board.history) r.history = board.history;
  return r;
}

// `next` is compared as well, since it can move while the tasks end up as they were. `seq` does
// not count as a change.
bool changes_nothing(const Record& r, const Board& before) {
  return r.tasks.empty() && r.removed.empty() && !r.order && !r.history && r.next == before.next;
}

namespace {

// A reading of a file that is not followed through a link and never waits (a pipe at the name).
std::optional<std::string> read_plain(const fs::path& path) { return read_plain_file(path); }

}  // namespace

// Syncing a file does not by itself make its name in the folder last through a crash; that takes a
// sync of the folder.
Result<void> sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  Result<void> r = ok();
  if (::fsync(fd) != 0) r = fail(errno_text(errno));
  ::close(fd);
  return r;
}

namespace {

// Any failure of the call, not just a missing file, gives the empty stamp. Times are joined into
// one number of nanoseconds: 2 s and 5 ns become 2000000005.
FileStamp stamp_of(const fs::path& path, bool follow) {
  constexpr int64_t ns_per_s = 1000000000;
  struct stat st{};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return {};
  return {.there = true,
          .device = static_cast<uint64_t>(st.st_dev),
          .inode = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<uint64_t>(st.st_size),
          .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * ns_per_s + st.st_mtim.tv_nsec,
          .changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * ns_per_s + st.st_ctim.tv_nsec};
}

}  // namespace

// The board file may be a link, so its target is stamped. The journal is never followed through a
// link, here or when it is opened for writing, so the name itself is stamped.
FileStamp file_stamp(const fs::path& path) { return stamp_of(path, true); }
FileStamp journal_stamp(const fs::path& path) { return stamp_of(path, false); }

// Brings back a file and a journal that belong together. If the file was replaced while they were
// read, the journal may already have been cut to suit the new one, so both are read again, up to
// four times; after that the last reading stands. A journal that merely grew is no reason to
// repeat.
OnDisk read_on_disk(const fs::path& file, const fs::path& journal) {
  OnDisk d;
  for (int tries = 0; tries < 4; ++tries) {
    // Stamped before the texts are read, so a write that comes in between leaves a stamp older
    // than the text, never one newer.
    d.file_stamp = file_stamp(file);
    d.journal_stamp = journal_stamp(journal);
    // A file there that does not read is no missing one: the error goes with the empty board.
    auto text = read_store_file(file);
    d.file = text ? std::move(*text) : std::nullopt;
    d.file_error = text ? std::string() : text.error();
    d.journal = read_plain(journal);
    // Only a plain file is read again (a pipe at the name gives its text once).
    const FileStamp again = file_stamp(file);
    if (again == d.file_stamp || !fs::is_regular_file(file)) break;
  }
  return d;
}

// Starts from the file's board, or an empty one if the file is missing or does not read, and
// applies the records that a matching base line allows. The key comes from the file's text even
// when that text does not read as a board.
Replayed replay_journal(const std::optional<std::string>& file, std::string_view journal) {
  Replayed out;
  if (file)
    if (auto b = board_from_text(*file)) {
      out.board = std::move(*b);
      out.file_reads = true;
    }
  out.key = text_key(file);
  std::vector<Record> lines;
  out.clean = true;
  for (size_t at = 0; at < journal.size();) {
    size_t end = journal.find('\n', at);
    auto r = end == std::string_view::npos ? Result<Record>(fail("torn")) : read_record(journal.substr(at, end - at));
    if (!r) {
      // A line cut short by a stop, or anything after it: no record past it is taken.
      out.clean = false;
      break;
    }
    // The highest number of any line taken, base lines and skipped records included, whether or
    // not the journal matches the file.
    out.seq = std::max(out.seq, r->seq);
    lines.push_back(std::move(*r));
    at = end + 1;
  }
  std::optional<uint64_t> from;
  // The last matching base line wins. Without one the records belong to some other text, and the
  // file's board is returned alone with `based` left unset.
  for (const auto& r : lines)
    if (r.base && *r.base == out.key) from = r.seq;
  if (!from) return out;
  out.based = true;
  uint64_t last = *from;
  for (const auto& r : lines) {
    // Numbers must rise: after a base at 7, records 6, 7, 8, 8, 9 apply only the first 8 and the
    // 9. A record that stands before the base line still counts when its number is higher.
    if (r.base || r.seq <= last) continue;
    apply_record(out.board, r);
    last = r.seq;
    ++out.applied;
  }
  return out;
}

Board load_board(const fs::path& data_dir, std::string_view team) {
  auto path = board_path(data_dir, team);
  if (!path) return Board{};
  // The journal's path is used unchecked, as it is made from the same folder and id that
  // board_path has just accepted.
  auto disk = read_on_disk(*path, *journal_path(data_dir, team));
  return replay_journal(disk.file, disk.journal.value_or("")).board;
}

// `known` is a text the caller already vouches for; an old file equal to it is not parsed again.
// The time is passed on in milliseconds, so 5 becomes 5000.
Result<void> save_board_text(const fs::path& data_dir, std::string_view team, const std::string& text,
                             uint64_t now_secs, const std::optional<std::string>& known) {
  auto path = TRY(board_path(data_dir, team));
  // Keep what the owner may still want from a damaged board before it is replaced.
  return replace_document(
      path, text, [&](std::string_view old) { return (known && old == *known) || board_from_text(old).has_value(); },
      static_cast<int64_t>(now_secs) * 1000);
}

// Leaves the journal alone. Once the file's text differs, earlier records no longer apply unless
// the journal has a base line for the new text.
Result<void> save_board(const fs::path& data_dir, std::string_view team, const Board& board, uint64_t now_secs) {
  return save_board_text(data_dir, team, board_file_text(board), now_secs);
}

// Opening and writing happen under the files lock, while the slow syncing comes after it, so other
// writers need not wait for the disk.
Result<Appended> append_journal(BoardStore& store, const fs::path& path, std::string_view lines,
                                std::optional<uint64_t> made_after) {
  int fd = -1;
  bool made = false;
  {
    // lock-scope: a line goes in whole, and never while the journal is cut after a whole write
    MutexLock f(store.files_lock);
    // The caller's lines were made against a journal that has been cut since; nothing is written
    // and the caller learns of it.
    if (made_after && *made_after != store.journal_cuts) return Appended::cut;
    // A link at the name makes the open fail with ELOOP, and a pipe with no reader fails with
    // ENXIO instead of waiting.
    constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      // Created only after a plain open found nothing, so `made` is true just for a file made
      // here. O_EXCL turns a name taken in between into EEXIST.
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
      made = fd >= 0;
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == EEXIST) return Appended::not_plain;
      return fail(errno_text(errno));
    }
    struct stat st{};
    // Checked on the open file rather than the name, which could change in between. More than one
    // hard link means the write would also show up under another name.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ::close(fd);
      return Appended::not_plain;
    }
    if (auto written = write_fd(fd, lines); !written) {
      ::close(fd);
      return std::unexpected(written.error());
    }
  }
  Result<void> synced = ok();
  if (::fdatasync(fd) != 0) synced = fail(errno_text(errno));
  if (::close(fd) != 0 && synced) synced = fail(errno_text(errno));
  // A journal made now is only there after a crash once its folder is synced too.
  if (synced && made) synced = sync_folder(path.parent_path());
  // An error here does not mean the lines are absent: they were written, but may not last through
  // a crash.
  if (!synced) return std::unexpected(synced.error());
  return Appended::done;
}

// Drops what the board file already holds: with `seq` 8, records 7, 8 and 9 leave the marker and
// the line of 9. Old base lines go too, as does everything from the first unreadable or unfinished
// line on. Returns the journal's new text, or nothing when there was no journal.
Result<std::optional<std::string>> cut_journal(const fs::path& path, const std::string& marker, uint64_t seq) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) return std::nullopt;
  std::string kept;
  if (auto text = read_plain(path)) {
    std::string_view all(*text);
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      if (end == std::string_view::npos) break;
      auto r = read_record(all.substr(at, end - at));
      if (!r) break;
      // Copies the line's own bytes with its newline, so kept records are not written anew in
      // another form.
      if (!r->base && r->seq > seq) kept += all.substr(at, end + 1 - at);
      at = end + 1;
    }
  }
  // With nothing to keep, the file is emptied in place, under the same checks for a plain file as
  // in append_journal. If any step fails, the code below replaces the file instead.
  if (kept.empty() && fs::is_regular_file(status)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    bool emptied = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                   ::ftruncate(fd, 0) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (emptied) return std::string();
  }
  // The marker goes first so that the kept records have a base line to match; an empty journal
  // gets none.
  std::string text = kept.empty() ? "" : marker + kept;
  // The rename replaces whatever was at the name.
  TRY(write_file_atomic(path, text));
  return text;
}

}  // namespace molvane::board
