#include "git/checkpoint.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "frame/watch.hpp"
#include "runner/log.hpp"
#include "runner/seams.hpp"

namespace molvane::git {

using app::AppState;

namespace {

// Dependency, build and cache folders stay out of the history; .molvane is the desk's own.
constexpr const char* excluded[] = {"node_modules/", "target/",      "dist/",     "build/",       ".next/",
                                    ".nuxt/",        ".venv/",       "venv/",     "__pycache__/", ".gradle/",
                                    "Pods/",         "DerivedData/", ".DS_Store", "*.log",        ".molvane/"};

constexpr const char* gitlink_mode = "160000";
// How many of the left-out paths a point's meta names.
constexpr size_t named_in_meta = 50;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// File bytes are kept as they are: no line-ending conversion, and none of the folder's own filters,
// keyword expansion or re-encoding, whatever its .gitattributes asks.
constexpr std::string_view point_attributes = "* -text -filter -ident -working-tree-encoding\n";

Result<void> ensure_repository(AppState& state, const PointRepo& repo) {
  std::error_code ec;
  if (!is_file(repo.git_dir / "HEAD")) {
    fs::create_directories(repo.git_dir, ec);
    if (ec) return fail(ec.message());
    TRY(checkpoint_git(state, repo, {"init", "-q"}));
  }
  // Checked every time: a first point cut off between "init" and this write must not go without it.
  const fs::path attributes = repo.git_dir / "info" / "attributes";
  if (auto now = read_file(attributes); now && *now == point_attributes) return {};
  fs::create_directories(repo.git_dir / "info", ec);
  if (ec) return fail(ec.message());
  return write_file_atomic(attributes, point_attributes);
}

std::string exclusions_text() {
  std::string text;
  for (const char* pattern : excluded) text += std::string(pattern) + "\n";
  return text;
}

bool exclusions_as_written(const PointRepo& repo) {
  auto now = read_file(repo.git_dir / "info" / "exclude");
  return now && *now == exclusions_text();
}

Result<void> write_exclusions(const PointRepo& repo) {
  const std::string text = exclusions_text();
  const fs::path file = repo.git_dir / "info" / "exclude";
  if (auto now = read_file(file); now && *now == text) return {};
  std::error_code ec;
  fs::create_directories(repo.git_dir / "info", ec);
  if (ec) return fail(ec.message());
  return write_file_atomic(file, text);
}

// Present while a git of the points that may write objects runs: one cut off leaves it behind, and
// only then are the object folders searched for what it left.
constexpr const char* writing_mark = "molvane-writing";
// The points' index as the last staging left it: when it is still so, no other git changed it since
// (an older desk, a person, a restore), and one `git status` tells all a staging needs.
constexpr const char* index_note = "molvane-index-seen";

bool may_write_objects(const std::vector<std::string>& args) {
  static const std::set<std::string_view> reading = {"status",   "ls-files", "rev-parse", "diff",    "log",
                                                     "cat-file", "ls-tree",  "show",      "rev-list"};
  for (const std::string& arg : args)
    if (!arg.starts_with('-')) return !reading.contains(arg);
  return true;
}

std::string index_signature(const PointRepo& repo) {
  struct stat st{};
  if (::stat((repo.git_dir / "index").c_str(), &st) != 0) return {};
  return fmt::format("{} {} {}.{:09} {}.{:09}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The note says too whether the index holds a file in a folder the watch skips by name (an ignore
// file brought it in once): a change there comes with no event, so no clean mark may vouch for it.
void note_index(const PointRepo& repo, bool holds_unwatched) {
  std::string now = index_signature(repo);
  if (now.empty()) return;
  now += holds_unwatched ? "\tunwatched" : "\twatched";
  if (auto seen = read_file(repo.git_dir / index_note); seen && *seen == now) return;
  // Only a hint: lost, the next staging scans the whole folder.
  log_failed_write("restore points: the index as left",
                   write_file_atomic(repo.git_dir / index_note, now, {.sync = false}));
}

// Whether the index holds a file in a skipped folder, when it is as the last staging left it.
std::optional<bool> index_as_noted(const PointRepo& repo) {
  const std::string now = index_signature(repo);
  if (now.empty()) return std::nullopt;
  auto seen = read_file(repo.git_dir / index_note);
  if (!seen || !seen->starts_with(now)) return std::nullopt;
  const std::string_view flag = std::string_view(*seen).substr(now.size());
  if (flag == "\tunwatched") return true;
  if (flag == "\twatched") return false;
  return std::nullopt;
}

std::optional<uint64_t> count_field(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return parse_count(s);
}

bool is_point_id(std::string_view id) {
  return id.size() == 40 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A point taken on a clean mark reads nothing of the folder, so a write no watch sees (through a shared
// mapping of a file kept open) would stay out of the points: after this many such points, or this long
// after the last full reading, the next point reads the folder again.
constexpr uint32_t points_on_a_mark = 9;
constexpr int64_t mark_age_ms = 2 * 60 * 1000;

// The folders the points never cover, by name: not watched either.
std::vector<std::string> unwatched_names() {
  std::vector<std::string> names;
  for (std::string_view pattern : excluded)
    if (pattern.ends_with('/')) names.emplace_back(pattern.substr(0, pattern.size() - 1));
  return names;
}

// Whether a folder on the path is one the watch skips.
bool under_unwatched(std::string_view path) {
  static const std::vector<std::string> names = unwatched_names();
  size_t at = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', at)) {
    if (std::find(names.begin(), names.end(), path.substr(at, slash - at)) != names.end()) return true;
    at = slash + 1;
  }
  return false;
}

std::shared_ptr<FolderWatcher> point_watcher(AppState& state) {
  if (auto made = *state_of(state).watcher.lock()) return made;
  // Made outside the lock (it reads the system's watch limit); the first one kept wins.
  auto fresh = std::make_shared<FolderWatcher>(FolderWatcher::Options{.skip_names = unwatched_names()});
  auto slot = state_of(state).watcher.lock();
  if (!*slot) *slot = std::move(fresh);
  return *slot;
}

std::string repo_key(const PointRepo& repo) { return repo.git_dir.lexically_normal().string(); }

// The commit HEAD's branch names, read from its file; empty when it is not a plain branch file.
std::string head_ref_text(const PointRepo& repo) {
  auto head = read_file(repo.git_dir / "HEAD");
  if (!head || !head->starts_with("ref: refs/heads/") || head->size() > 1024) return {};
  const std::string ref(trim(std::string_view(*head).substr(5)));
  if (ref.find("..") != std::string::npos) return {};
  auto id = read_file(repo.git_dir / ref);
  if (!id || id->size() > 128) return {};
  return std::string(trim(*id));
}

void forget_mark(AppState& state, const PointRepo& repo) { state_of(state).clean.lock()->erase(repo_key(repo)); }

// Notes that the index holds `head` and the folder as the staging after `generation` read it.
void note_clean(AppState& state, const PointRepo& repo, std::optional<uint64_t> generation, const std::string& head,
                const Coverage& coverage) {
  CleanMark mark;
  if (generation) {
    mark.generation = *generation;
    mark.head = head;
    mark.index = index_signature(repo);
    mark.left_out = coverage.left_out;
    mark.nested = coverage.nested;
    mark.noted_ms = facts_of(state).clock->monotonic_ms();
  }
  const bool trusted = generation && !mark.index.empty() && is_point_id(head) && head_ref_text(repo) == head;
  auto marks = state_of(state).clean.lock();
  if (trusted)
    (*marks)[repo_key(repo)] = std::move(mark);
  else
    marks->erase(repo_key(repo));
}

// The newest point and its coverage when nothing changed since the mark: the folder's watch saw no
// event, nobody wrote the index or moved HEAD, no git of the points was cut off. Any doubt drops the
// mark, and the point reads the folder as before.
std::optional<std::pair<std::string, Coverage>> unchanged_on_mark(AppState& state, const PointRepo& repo,
                                                                  std::optional<uint64_t> generation) {
  std::optional<CleanMark> mark;
  {
    auto marks = state_of(state).clean.lock();
    auto it = marks->find(repo_key(repo));
    if (it == marks->end()) return std::nullopt;
    mark = it->second;
  }
  std::error_code ec;
  const bool trusted = generation && *generation == mark->generation && mark->skips < points_on_a_mark &&
                       facts_of(state).clock->monotonic_ms() - mark->noted_ms < mark_age_ms &&
                       index_signature(repo) == mark->index && head_ref_text(repo) == mark->head &&
                       exclusions_as_written(repo) && !fs::exists(repo.git_dir / "index.lock", ec) &&
                       !fs::exists(repo.git_dir / writing_mark, ec);
  auto marks = state_of(state).clean.lock();
  if (!trusted) {
    marks->erase(repo_key(repo));
    return std::nullopt;
  }
  auto it = marks->find(repo_key(repo));
  if (it == marks->end()) return std::nullopt;
  ++it->second.skips;
  return std::pair{mark->head, Coverage{mark->left_out, mark->nested}};
}

// The file's size when it is a regular file (a link is stored as its target's text, never followed).
std::optional<uint64_t> file_bytes(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  uint64_t n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// What the folder holds against the points' index, before anything is staged.
struct FolderScan {
  Coverage coverage;
  std::vector<std::string> drop;                            // in the index, but no longer covered
  std::vector<std::pair<std::string, uint64_t>> untracked;  // covered files the index lacks, with sizes
  uint64_t untracked_bytes = 0;
  uint64_t tracked_bytes = 0;    // of the covered files the index holds, as the folder has them now
  bool holds_unwatched = false;  // a file the index holds or takes is in a folder the watch skips
};

// Whether the index file is git's and ends in the SHA-1 of what comes before it (git itself reads an
// index without that check, and takes a cut one for entries of zeros). Read in parts.
bool index_checksum_holds(const fs::path& index) {
  UniqueFd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) return false;
  constexpr size_t trailer = 20;
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < 12 + trailer) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return false;
  size_t left = static_cast<size_t>(st.st_size) - trailer;
  std::string buf(64 * 1024, '\0');
  bool header = true;
  while (left > 0) {
    const ssize_t n = ::read(fd.get(), buf.data(), std::min(left, buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (header && (n < 4 || std::string_view(buf.data(), 4) != "DIRC")) return false;
    header = false;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return false;
    left -= static_cast<size_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1 || md_len != trailer) return false;
  char stored[trailer];
  size_t got = 0;
  while (got < trailer) {
    const ssize_t n = ::read(fd.get(), stored + got, trailer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  // A git asked to skip the hash (index.skipHash) leaves zeros there.
  return std::memcmp(stored, md, trailer) == 0 || std::all_of(stored, stored + trailer, [](char c) { return c == 0; });
}

// The points' index is only what their last staging found of the folder: a damaged one (cut short by
// a crash of the machine, say) would fail every later point, or stage entries of zeros. It is set
// aside, and the folder is staged whole again.
void set_aside_damaged_index(const PointRepo& repo) {
  const fs::path index = repo.git_dir / "index";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(index, ec)) || index_checksum_holds(index)) return;
  fs::rename(index, repo.git_dir / "molvane-index-damaged", ec);
  if (ec) log_failed_write("restore points: setting a damaged index aside", Result<void>(fail(ec.message())));
}

Result<FolderScan> scan_folder(AppState& state, const PointRepo& repo) {
  FolderScan scan;
  // mode SP object SP stage TAB path; a repository of its own in the index is a link to its commit.
  if (!index_as_noted(repo)) set_aside_damaged_index(repo);
  std::string staged = TRY(checkpoint_git(state, repo, {"ls-files", "-z", "-s"}));
  std::vector<std::string> tracked;
  for (const std::string& item : split_nonempty(staged, '\0')) {
    size_t tab = item.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = item.substr(tab + 1);
    if (under_unwatched(path)) scan.holds_unwatched = true;
    tracked.push_back(path);
    if (item.starts_with(gitlink_mode)) {
      scan.coverage.nested.push_back(path);
      scan.drop.push_back(std::move(path));
    } else if (auto n = file_bytes(repo.work / path); n && *n > max_point_file_bytes) {
      scan.coverage.left_out.push_back(path);
      scan.drop.push_back(std::move(path));
    } else {
      scan.tracked_bytes += n.value_or(0);
    }
  }
  // git shows a folder with a repository of its own as that folder, "name/", and goes no deeper.
  std::string others = TRY(checkpoint_git(state, repo, {"ls-files", "-z", "-o", "--exclude-standard"}));
  for (std::string& path : split_nonempty(others, '\0')) {
    if (path.ends_with('/')) {
      path.pop_back();
      scan.coverage.nested.push_back(std::move(path));
      continue;
    }
    auto n = file_bytes(repo.work / path);
    if (n && *n > max_point_file_bytes) {
      scan.coverage.left_out.push_back(std::move(path));
    } else {
      if (under_unwatched(path)) scan.holds_unwatched = true;
      scan.untracked_bytes += n.value_or(0);
      scan.untracked.emplace_back(std::move(path), n.value_or(0));
    }
  }
  for (auto* list : {&scan.coverage.left_out, &scan.coverage.nested}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  // Files stored before their folder got a repository of its own go out of the index too.
  if (!scan.coverage.nested.empty())
    for (const std::string& path : tracked)
      if (!scan.coverage.covers(path)) scan.drop.push_back(path);
  std::sort(scan.drop.begin(), scan.drop.end());
  scan.drop.erase(std::unique(scan.drop.begin(), scan.drop.end()), scan.drop.end());
  return scan;
}

void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// What one `git status` gives of the folder against the points' index and newest point (git lists
// the untracked from its cache of the folders it saw unchanged, and re-reads only files whose stat
// changed). None when only the whole scan can tell (no point yet, a link to a repository's commit in
// the index, a conflict).
struct StatusScan {
  std::string head;
  FolderScan scan;
  std::vector<std::string> changed;  // tracked files changed or gone, still covered
  uint64_t changed_bytes = 0;
  bool staged = false;  // the index already differs from the newest point
};

std::optional<StatusScan> status_scan(AppState& state, const PointRepo& repo) {
  auto out = checkpoint_git(state, repo,
                            {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all",
                             "--ignore-submodules=all", "--no-renames"});
  if (!out) return std::nullopt;
  StatusScan s;
  for (const std::string& item : split_nonempty(*out, '\0')) {
    if (item.starts_with("# branch.oid ")) {
      s.head = item.substr(13);
      continue;
    }
    if (item.starts_with("# ")) continue;
    if (item.starts_with("? ")) {
      std::string path = item.substr(2);
      if (path.ends_with('/')) {
        path.pop_back();
        s.scan.coverage.nested.push_back(std::move(path));
        continue;
      }
      auto n = file_bytes(repo.work / path);
      if (n && *n > max_point_file_bytes) {
        s.scan.coverage.left_out.push_back(std::move(path));
      } else {
        s.scan.untracked_bytes += n.value_or(0);
        s.scan.untracked.emplace_back(std::move(path), n.value_or(0));
      }
      continue;
    }
    // "1 XY sub mH mI mW hH hI path": anything else (a rename, a conflict) is the whole scan's.
    if (!item.starts_with("1 ")) return std::nullopt;
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (fields.size() < 8) {
      size_t space = item.find(' ', at);
      if (space == std::string::npos) return std::nullopt;
      fields.push_back(std::string_view(item).substr(at, space - at));
      at = space + 1;
    }
    if (fields[1].size() != 2) return std::nullopt;
    for (size_t i = 3; i <= 5; ++i)
      if (fields[i] == gitlink_mode) return std::nullopt;
    std::string path = item.substr(at);
    if (fields[1][0] != '.') s.staged = true;
    if (fields[1][1] == '.') continue;
    auto n = file_bytes(repo.work / path);
    if (n && *n > max_point_file_bytes) {
      s.scan.coverage.left_out.push_back(path);
      s.scan.drop.push_back(std::move(path));
    } else {
      s.changed_bytes += n.value_or(0);
      s.changed.push_back(std::move(path));
    }
  }
  if (!is_point_id(s.head)) return std::nullopt;
  sort_unique(s.scan.coverage.left_out);
  sort_unique(s.scan.coverage.nested);
  sort_unique(s.scan.drop);
  return s;
}

// What a staging did: what the points cover, and whether the index is just the newest point's.
struct Staged {
  Coverage coverage;
  std::string head;        // the newest point as the staging found it; empty when it did not look
  bool unchanged = false;  // nothing was staged and the index holds the newest point
  bool holds_unwatched = false;
};

// `git add -A` of the whole folder but what it cannot cover.
Result<void> add_all(AppState& state, const CheckpointLock& held, const PointRepo& repo, const Coverage& coverage,
                     GitLimit limit, uint64_t to_store) {
  std::vector<std::string> specs = {"."};
  for (const auto* list : {&coverage.left_out, &coverage.nested})
    for (const auto& path : *list) specs.push_back(":(exclude,literal)" + path);
  std::string from = TRY(pathspec_argument(repo, specs));
  auto added = checkpoint_git(state, repo, {"add", "-A", from, "--pathspec-file-nul"}, limit, {}, to_store);
  if (!added) {
    clear_killed_git(held, repo);
    return std::unexpected(added.error());
  }
  return {};
}

Result<void> drop_from_index(AppState& state, const PointRepo& repo, const std::vector<std::string>& drop) {
  if (drop.empty()) return {};
  // Out of the points' own index only; the folder's files are not touched.
  std::string from = TRY(pathspec_argument(repo, drop));
  TRY(checkpoint_git(
      state, repo,
      {"--literal-pathspecs", "rm", "-q", "-r", "--cached", "--ignore-unmatch", from, "--pathspec-file-nul"}));
  return {};
}

// Past this many paths to stage by name, one `git add -A` of the whole folder is quicker.
constexpr size_t named_staging_paths = 2000;

// The staging from one `git status`, when the index is as the last staging left it; none when the
// whole scan has to do it.
Result<std::optional<Staged>> stage_from_status(AppState& state, const CheckpointLock& held, const PointRepo& repo,
                                                GitLimit limit) {
  const std::optional<bool> noted = index_as_noted(repo);
  if (!noted) return std::optional<Staged>{};
  auto status = status_scan(state, repo);
  if (!status) return std::optional<Staged>{};
  TRY(drop_from_index(state, repo, status->scan.drop));
  std::vector<std::string> paths = std::move(status->changed);
  for (auto& [path, bytes] : status->scan.untracked) paths.push_back(std::move(path));
  const uint64_t to_store = status->changed_bytes + status->scan.untracked_bytes;
  if (paths.size() > named_staging_paths) {
    TRY(add_all(state, held, repo, status->scan.coverage, limit, to_store));
  } else if (!paths.empty()) {
    // By name: git reads only those files and the folders on their way.
    std::string from = TRY(pathspec_argument(repo, paths));
    auto added = checkpoint_git(state, repo, {"--literal-pathspecs", "add", "-A", from, "--pathspec-file-nul"}, limit,
                                {}, to_store);
    if (!added) {
      clear_killed_git(held, repo);
      if (added.error() == "timeout") return std::unexpected(added.error());
      // A file gone since the status fails the named staging; the whole one takes what is there.
      return std::optional<Staged>{};
    }
  }
  Staged staged{std::move(status->scan.coverage), std::move(status->head),
                status->scan.drop.empty() && paths.empty() && !status->staged,
                *noted || std::ranges::any_of(paths, [](const std::string& p) { return under_unwatched(p); })};
  note_index(repo, staged.holds_unwatched);
  return std::optional<Staged>(std::move(staged));
}

Result<Staged> stage_scanned(AppState& state, const CheckpointLock& held, const PointRepo& repo, GitLimit limit) {
  clear_killed_git(held, repo);
  TRY(write_exclusions(repo));
  if (auto quick = TRY(stage_from_status(state, held, repo, limit))) return std::move(*quick);
  // A file that comes or goes while git walks the folder (a build, an editor's swap file) fails that
  // walk: the folder is read again and staged again, a few times, before the point gives up.
  constexpr int walks = 4;
  for (int walk = 1;; ++walk) {
    FolderScan scan = TRY(scan_folder(state, repo));
    TRY(drop_from_index(state, repo, scan.drop));
    auto added = add_all(state, held, repo, scan.coverage, limit, scan.untracked_bytes + scan.tracked_bytes);
    if (!added && (walk == walks || added.error() == "timeout")) return std::unexpected(added.error());
    if (!added) continue;
    note_index(repo, scan.holds_unwatched);
    return Staged{std::move(scan.coverage), {}, false, scan.holds_unwatched};
  }
}

Json meta_with(const Json& meta, const Coverage& coverage) {
  Json out = meta;
  auto named = [](const std::vector<std::string>& paths) {
    Json list = Json::array();
    for (size_t i = 0; i < paths.size() && i < named_in_meta; ++i) list.push_back(to_valid_utf8(paths[i]));
    return list;
  };
  if (!coverage.left_out.empty()) out["left_out"] = named(coverage.left_out);
  if (!coverage.nested.empty()) out["nested"] = named(coverage.nested);
  return out;
}

bool first_point_running(AppState& state, const PointRepo& repo) {
  auto running = state_of(state).first_points.lock();
  return running->contains(repo.git_dir.lexically_normal().string());
}

std::string first_point_text() {
  return tr("จุดย้อนกลับแรกของโฟลเดอร์นี้ยังทำอยู่: โฟลเดอร์ใหญ่ใช้เวลาสักพัก",
            "The folder's first restore point is still being made: a big folder takes a while");
}

void tell(AppState& state, const std::string& team, const std::string& member, std::string text, Json data) {
  runner::append_event(state, team, member, "info", std::move(text), std::move(data));
}

void tell_no_point(AppState& state, const std::string& team, const std::string& member, const std::string& why) {
  tell(state, team, member,
       replace_all(tr("รอบนี้ทำงานโดยไม่มีจุดย้อนกลับ: {why}", "This turn runs without a restore point: {why}"), "{why}", why),
       Json{{"no_point", why}});
}

void tell_left_out(AppState& state, const std::string& team, const std::string& member,
                   const std::vector<std::string>& told) {
  if (told.empty()) return;
  Json names = Json::array();
  for (const auto& n : told) names.push_back(to_valid_utf8(n));
  tell(state, team, member,
       replace_all(tr("จุดย้อนกลับไม่เก็บสิ่งเหล่านี้ และการย้อนกลับจะคงไว้ตามเดิม: {list} (ไฟล์ที่ใหญ่กว่า 100 MB "
                      "และโฟลเดอร์ที่มี Git repository ของตัวเอง)",
                      "Restore points leave these out, and a restore leaves them as they are: {list} (files over "
                      "100 MB and folders with a Git repository of their own)"),
                   "{list}", cut_chars(to_valid_utf8(join(told, ", ")), 600)),
       Json{{"left_out", std::move(names)}});
}

Json turn_meta(const config::Agent& member) {
  Json meta = Json::object();
  meta["label"] = "turn";
  meta["agent"] = member.id;
  meta["name"] = member.name;
  return meta;
}

}  // namespace

Result<std::string> pathspec_argument(const PointRepo& repo, const std::vector<std::string>& specs,
                                      std::string_view name) {
  std::string text;
  for (const auto& spec : specs) {
    text += spec;
    text.push_back('\0');
  }
  const fs::path file = repo.git_dir / std::string(name);
  // Read once by the git that follows; a crash leaves nothing that needs it.
  TRY(write_file_atomic(file, text, {.sync = false}));
  return "--pathspec-from-file=" + file.string();
}

bool Coverage::covers(std::string_view path) const {
  if (std::binary_search(left_out.begin(), left_out.end(), path)) return false;
  return std::none_of(nested.begin(), nested.end(), [&](const std::string& n) {
    return path == n || (path.size() > n.size() && path.starts_with(n) && path[n.size()] == '/');
  });
}

std::vector<std::string> Coverage::names() const {
  std::vector<std::string> out = left_out;
  for (const auto& n : nested) out.push_back(n + "/");
  return out;
}

void clear_killed_git(const CheckpointLock&, const PointRepo& repo) {
  // No other git works on the repository while its turn is held, so none of these is in use. Only
  // names git gives its own unfinished files, only inside the points' own folder, links not followed.
  std::error_code ec;
  bool cut = fs::remove(repo.git_dir / "index.lock", ec);
  cut = fs::remove(repo.git_dir / writing_mark, ec) || cut;
  cut = fs::exists(fs::symlink_status(repo.git_dir / "molvane-restore.index.lock", ec)) || cut;
  // Every git that writes objects runs with the mark or takes an index lock: with neither left behind,
  // none was cut off, and the object folders (thousands of files in a big folder's points) stay unread.
  if (!cut) return;
  const fs::path objects = repo.git_dir / "objects";
  if (!fs::is_directory(fs::symlink_status(objects, ec))) return;
  auto clear_in = [](const fs::path& folder) {
    std::error_code it_ec;
    std::vector<fs::path> gone;
    for (const auto& entry : fs::directory_iterator(folder, it_ec)) {
      std::error_code st_ec;
      const std::string name = entry.path().filename().string();
      if (name.starts_with("tmp_") && fs::is_regular_file(entry.symlink_status(st_ec))) gone.push_back(entry.path());
    }
    for (const auto& p : gone) {
      std::error_code rm_ec;
      fs::remove(p, rm_ec);
    }
  };
  clear_in(objects);
  for (const auto& entry : fs::directory_iterator(objects, ec)) {
    std::error_code st_ec;
    const std::string name = entry.path().filename().string();
    if ((name.size() == 2 || name == "pack") && fs::is_directory(entry.symlink_status(st_ec))) clear_in(entry.path());
  }
}

std::vector<std::string> newly_left_out(const CheckpointLock&, const PointRepo& repo, const Coverage& coverage) {
  const fs::path file = repo.git_dir / "molvane-told.json";
  std::set<std::string> told;
  if (auto text = read_file(file)) {
    Json seen = Json::parse(*text, nullptr, false);
    if (seen.is_array())
      for (const auto& n : seen)
        if (n.is_string()) told.insert(n.get<std::string>());
  }
  std::vector<std::string> fresh;
  Json now = Json::array();
  for (const std::string& name : coverage.names()) {
    if (!told.contains(name)) fresh.push_back(name);
    now.push_back(name);
  }
  // Only what is left out now stays told: a file that shrank and grew again is told again.
  if (now.size() != told.size() || !fresh.empty())
    log_failed_write("restore points: what was told",
                     write_file_atomic(file, now.dump(-1, ' ', false, Json::error_handler_t::replace)));
  return fresh;
}

CheckpointLock::CheckpointLock(AppState& state, const PointRepo& repo)
    : turn_(state_of(state).repos, repo.git_dir.lexically_normal().string()) {}

std::string folder_hash(std::string_view path_text) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (unsigned char c : path_text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

Result<fs::path> checkpoint_git_dir(const fs::path& data_dir, std::string_view project,
                                    std::string_view working_folder) {
  fs::path dir = TRY(config::id_file_path(data_dir / "checkpoints", project));
  return dir / (folder_hash(working_folder) + ".git");
}

Result<PointRepo> checkpoint_repo(AppState& state, std::string_view project, std::string_view member) {
  std::string id, folder;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* team = config::find_team(cfg->teams, project);
    if (!team) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    id = team->id;
    folder = team->cwd;
    const config::Agent* m = member.empty() ? nullptr : config::find_member(team->agents, member);
    if (m && !trim(m->cwd).empty()) folder = m->cwd;
  }
  fs::path git_dir = TRY(checkpoint_git_dir(facts_of(state).data_dir, id, folder));
  return PointRepo{std::move(git_dir), fs::path(folder)};
}

namespace {

// Its own settings, not the desk's other git calls': nothing of the machine's or the project's own
// setup may change what a point holds.
std::vector<std::string> point_git_args(const PointRepo& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--git-dir=" + repo.git_dir.string(),
                                  "--work-tree=" + repo.work.string(),
                                  "-c",
                                  "user.name=Molvane",
                                  "-c",
                                  "user.email=restore-points@molvane.invalid",
                                  "-c",
                                  "core.quotepath=false",
                                  "-c",
                                  "gc.auto=0",
                                  "-c",
                                  "commit.gpgsign=false",
                                  "-c",
                                  "core.autocrlf=false",
                                  "-c",
                                  "core.safecrlf=false"};
  // The cache of untracked folders spares a status the walk of every folder that did not change (git
  // keeps it for `status -uall` only when it was made with that setting); no watcher daemon.
  for (const char* setting : {"core.untrackedCache=true", "status.showUntrackedFiles=all", "core.fsmonitor=false"}) {
    all.push_back("-c");
    all.push_back(setting);
  }
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Nothing inherited may point git at another repository or index.
std::vector<EnvVar> point_git_env(const fs::path& index) {
  return {{"GIT_TERMINAL_PROMPT", "0"},
          {"GIT_DIR", std::nullopt},
          {"GIT_WORK_TREE", std::nullopt},
          {"GIT_INDEX_FILE", index.empty() ? std::nullopt : std::optional<std::string>(index.string())}};
}

}  // namespace

Result<std::string> checkpoint_git(AppState& state, const PointRepo& repo, const std::vector<std::string>& args,
                                   GitLimit limit, const fs::path& index, uint64_t to_store) {
  RunOptions run{.program = "git",
                 .cwd = repo.work,
                 .stdin_from = StdinFrom::null_device,
                 .deadline_s = limit == GitLimit::staging ? staging_limit_for(to_store) : long_git_limit_s,
                 // A listing of a big project's files is long; a point built from half of one is wrong.
                 .max_output_bytes = point_git_output_bytes};
  run.args = point_git_args(repo, args);
  run.env = point_git_env(index);
  const fs::path mark = repo.git_dir / writing_mark;
  bool marked = false;
  if (may_write_objects(args)) {
    // Never through a link: the mark is the points' own file.
    int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    marked = fd >= 0 && ::close(fd) == 0;
  }
  auto r = facts_of(state).launcher->run(run);
  // A git that ended by itself left nothing part way; one that was cut off leaves the mark.
  if (marked && r) {
    std::error_code ec;
    fs::remove(mark, ec);
  }
  if (!r) {
    switch (r.error().kind) {
      case RunFailure::not_started:
        return fail("git: " + r.error().message);
      case RunFailure::timed_out:
        return fail("timeout");
      case RunFailure::wait_failed:
      case RunFailure::too_much_output:
        return fail(r.error().message);
    }
  }
  if (r->exit_code != 0) return fail(std::string(trim(to_valid_utf8(r->stderr))));
  if (r->cut) return fail(fmt::format("git wrote more than {} bytes", point_git_output_bytes));
  return std::move(r->stdout);
}

std::optional<std::string> checkpoint_head(AppState& state, const PointRepo& repo) {
  auto out = checkpoint_git(state, repo, {"rev-parse", "-q", "--verify", "HEAD"});
  if (!out) return std::nullopt;
  std::string head(trim(*out));
  if (head.empty()) return std::nullopt;
  return head;
}

void forget_clean_mark(AppState& state, const PointRepo& repo) { forget_mark(state, repo); }

Result<Coverage> stage_folder(AppState& state, const CheckpointLock& held, const PointRepo& repo, GitLimit limit) {
  // A git killed at its limit, or with the desk, leaves its lock and temporary packs behind: every later
  // stage would fail on the lock, and the packs would stay in the data folder.
  Staged staged = TRY(stage_scanned(state, held, repo, limit));
  return std::move(staged.coverage);
}

Result<std::string> commit_checkpoint(AppState& state, const CheckpointLock& held, const PointRepo& repo,
                                      const Json& meta, Coverage* seen, GitLimit limit) {
  std::error_code ec;
  if (!fs::is_directory(repo.work, ec)) return fail("no such folder");
  TRY(ensure_repository(state, repo));
  // Read before anything of the folder is: a change from here on moves it past what the mark notes.
  std::optional<uint64_t> generation = point_watcher(state)->generation(repo.work);
  if (auto kept = unchanged_on_mark(state, repo, generation)) {
    if (seen) *seen = std::move(kept->second);
    return std::move(kept->first);
  }
  Staged staged = TRY(stage_scanned(state, held, repo, limit));
  if (seen) *seen = staged.coverage;
  if (staged.holds_unwatched) generation.reset();
  if (staged.unchanged) {
    note_clean(state, repo, generation, staged.head, staged.coverage);
    return staged.head;
  }
  auto head = staged.head.empty() ? checkpoint_head(state, repo) : std::optional<std::string>(staged.head);
  if (head) {
    if (checkpoint_git(state, repo, {"diff", "--cached", "--quiet", "HEAD"})) {
      note_clean(state, repo, generation, *head, staged.coverage);
      return *head;
    }
  }
  forget_mark(state, repo);
  TRY(checkpoint_git(state, repo,
                     {"commit", "-q", "--allow-empty", "--no-verify", "-m",
                      meta_with(meta, staged.coverage).dump(-1, ' ', false, Json::error_handler_t::replace)}));
  note_index(repo, staged.holds_unwatched);
  auto made = checkpoint_head(state, repo);
  if (!made) return fail("no point was made");
  note_clean(state, repo, generation, *made, staged.coverage);
  return *made;
}

Result<void> no_first_point_under_way(AppState& state, const PointRepo& repo) {
  if (first_point_running(state, repo)) return fail(first_point_text());
  return {};
}

Result<std::string> take_checkpoint(AppState& state, const PointRepo& repo, const Json& meta) {
  // The background first point holds the turn for as long as it takes; nobody waits that long for it.
  TRY(no_first_point_under_way(state, repo));
  CheckpointLock held(state, repo);
  return commit_checkpoint(state, held, repo, meta);
}

Result<void> checkpoint_exists(AppState& state, const PointRepo& repo, std::string_view id) {
  if (!is_point_id(id)) return fail("bad point id");
  if (!checkpoint_git(state, repo, {"cat-file", "-e", std::string(id) + "^{commit}"})) return fail("unknown point");
  return {};
}

std::optional<CheckpointRow> checkpoint_row(std::string_view line) {
  size_t first = line.find('\x1f');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = line.find('\x1f', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto seconds = count_field(line.substr(first + 1, second - first - 1));
  if (!seconds || *seconds > UINT64_MAX / 1000) return std::nullopt;
  std::string subject(line.substr(second + 1));
  Json meta = Json::parse(subject, nullptr, false);
  if (meta.is_discarded()) meta = Json{{"label", to_valid_utf8(subject)}};
  return CheckpointRow{std::string(line.substr(0, first)), *seconds * 1000, std::move(meta)};
}

Result<std::vector<CheckpointRow>> read_checkpoints(AppState& state, const PointRepo& repo, uint32_t count) {
  std::vector<CheckpointRow> rows;
  if (count == 0) return rows;
  SpawnOptions spawn{.program = "git",
                     .args = point_git_args(repo, {"log", "-n" + std::to_string(count), "--format=%H%x1f%ct%x1f%s"}),
                     .cwd = repo.work,
                     .env = point_git_env({}),
                     .stdin_from = Stdio::null_device,
                     .stdout_to = Stdio::pipe,
                     .stderr_to = Stdio::null_device};
  auto started = facts_of(state).launcher->spawn(spawn);
  if (!started) return rows;  // as a git that fails: no points to list
  ChildProcess child = std::move(*started);
  UniqueFd out = std::move(child.stdout_pipe);
  // Read as it comes: only the rows are held, each cut to its bound, and the whole reading has one
  // bound too, however many calls run at once and whatever the git found first on the PATH writes.
  const uint64_t most = uint64_t{count} * point_row_bytes + point_row_bytes;
  const int64_t deadline = monotonic_ms() + static_cast<int64_t>(long_git_limit_s) * 1000;
  uint64_t read_bytes = 0;
  std::string line;
  const auto take = [&] {
    if (line.ends_with('\r')) line.pop_back();
    if (auto row = checkpoint_row(line)) rows.push_back(std::move(*row));
    line.clear();
  };
  char buf[65536];
  while (rows.size() < count) {
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) {
      child.kill_and_reap();
      return fail("timeout");
    }
    pollfd p{out.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready <= 0) continue;
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    read_bytes += static_cast<uint64_t>(n);
    if (read_bytes > most) {
      child.kill_and_reap();
      return fail(fmt::format("git wrote more than {} bytes for {} restore points", most, count));
    }
    std::string_view rest(buf, static_cast<size_t>(n));
    while (!rest.empty() && rows.size() < count) {
      const size_t nl = rest.find('\n');
      const std::string_view part = rest.substr(0, nl);
      line.append(part.substr(0, point_row_bytes > line.size() ? point_row_bytes - line.size() : 0));
      if (nl == std::string_view::npos) break;
      take();
      rest.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() && rows.size() < count) take();
  if (rows.size() >= count) {
    child.kill_and_reap();  // what it would write next is not asked for
    return rows;
  }
  out.reset();
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) return fail(ended.error());
    if (*ended) return **ended == 0 ? rows : std::vector<CheckpointRow>{};  // no repository or no point yet
    if (monotonic_ms() >= deadline) {
      child.kill_and_reap();
      return fail("timeout");
    }
    ::poll(nullptr, 0, 10);
  }
}

std::vector<CheckpointRow> list_checkpoints(AppState& state, const PointRepo& repo, uint32_t count) {
  auto rows = read_checkpoints(state, repo, count);
  if (!rows) return {};
  return std::move(*rows);
}

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::vector<NumstatEntry> numstat_entries(std::string_view numstat) {
  std::vector<NumstatEntry> out;
  for (std::string_view line : output_lines(numstat)) {
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    NumstatEntry entry{to_valid_utf8(line.substr(t2 + 1)), std::nullopt};
    auto added = count_field(line.substr(0, t1));
    auto removed = count_field(line.substr(t1 + 1, t2 - t1 - 1));
    if (added && removed) entry.counts = std::pair{*added, *removed};
    out.push_back(std::move(entry));
  }
  return out;
}

runner::ChangedFiles changed_files_of(const std::vector<NumstatEntry>& entries) {
  runner::ChangedFiles out;
  uint64_t added = 0, removed = 0;
  for (const auto& e : entries) {
    if (e.counts) {
      added += e.counts->first;
      removed += e.counts->second;
    }
    if (out.count < 30)
      out.files.push_back(e.counts ? Json::array({e.path, e.counts->first, e.counts->second})
                                   : Json::array({e.path, nullptr, nullptr}));
    ++out.count;
  }
  out.files_sum = Json::array({out.count, added, removed});
  return out;
}

std::optional<runner::RestorePoint> checkpoint_before_turn(AppState& state, const config::Team& team,
                                                           const config::Agent& member, const fs::path& folder) {
  std::error_code ec;
  if (!team.checkpoints || trim(team.cwd).empty() || !fs::is_directory(folder, ec)) return std::nullopt;
  auto git_dir = checkpoint_git_dir(facts_of(state).data_dir, team.id, folder.string());
  if (!git_dir) return std::nullopt;
  const PointRepo repo{*git_dir, folder};
  if (first_point_running(state, repo)) {
    tell_no_point(state, team.id, member.id, first_point_text());
    return std::nullopt;
  }
  Coverage coverage;
  std::vector<std::string> told;
  Result<std::string> id = fail(std::string());
  {
    CheckpointLock held(state, repo);
    id = [&]() -> Result<std::string> {
      TRY(ensure_repository(state, repo));
      // HEAD's branch file, when it names a commit, says what a `rev-parse` would, without a git.
      if (is_point_id(head_ref_text(repo)) || checkpoint_head(state, repo))
        return commit_checkpoint(state, held, repo, turn_meta(member), &coverage);
      // A first point stores every file; past a size a turn can wait for, it is made in the background.
      clear_killed_git(held, repo);
      TRY(write_exclusions(repo));
      FolderScan scan = TRY(scan_folder(state, repo));
      if (scan.untracked_bytes <= first_point_inline_bytes && scan.untracked.size() <= first_point_inline_files)
        return commit_checkpoint(state, held, repo, turn_meta(member), &coverage);
      state_of(state).first_points.lock()->insert(repo.git_dir.lexically_normal().string());
      auto self = shared_of(state);
      auto started = runner::start_thread(state, runner::ThreadKind::first_point,
                                          [self, repo, team_id = team.id, member](std::stop_token stop) {
                                            make_first_point(*self, repo, team_id, member, stop);
                                          });
      if (!started) {
        state_of(state).first_points.lock()->erase(repo.git_dir.lexically_normal().string());
        return std::unexpected(started.error());
      }
      return fail(first_point_text());
    }();
    if (id) told = newly_left_out(held, repo, coverage);
  }
  if (!id) {
    tell_no_point(state, team.id, member.id, id.error());
    return std::nullopt;
  }
  tell_left_out(state, team.id, member.id, told);
  return runner::RestorePoint{*git_dir, *id};
}

void make_first_point(AppState& state, const PointRepo& repo, const std::string& team, const config::Agent& member,
                      std::stop_token stop) {
  const std::string key = repo.git_dir.lexically_normal().string();
  std::vector<std::string> told;
  Result<std::string> made = fail(std::string());
  {
    CheckpointLock held(state, repo);
    made = [&]() -> Result<std::string> {
      TRY(ensure_repository(state, repo));
      clear_killed_git(held, repo);
      TRY(write_exclusions(repo));
      FolderScan scan = TRY(scan_folder(state, repo));
      // In parts, each with a limit of its own: the index keeps what each part stored, so the last
      // staging only looks at what is left, and a stop waits for one part at most.
      size_t next = 0;
      while (next < scan.untracked.size()) {
        if (stop.stop_requested()) return fail(std::string("stopped"));
        std::vector<std::string> part;
        uint64_t bytes = 0;
        while (next < scan.untracked.size() && part.size() < first_point_part_files &&
               (part.empty() || bytes + scan.untracked[next].second <= first_point_part_bytes)) {
          bytes += scan.untracked[next].second;
          part.push_back(scan.untracked[next++].first);
        }
        std::string from = TRY(pathspec_argument(repo, part));
        auto added = checkpoint_git(state, repo, {"--literal-pathspecs", "add", from, "--pathspec-file-nul"},
                                    GitLimit::long_run);
        // A file gone since the scan fails its part; the last staging below takes what is there.
        if (!added && added.error() == "timeout") {
          clear_killed_git(held, repo);
          return std::unexpected(added.error());
        }
      }
      if (stop.stop_requested()) return fail(std::string("stopped"));
      Coverage coverage;
      Json meta = Json::object();
      meta["label"] = "first";
      meta["agent"] = member.id;
      meta["name"] = member.name;
      auto id = commit_checkpoint(state, held, repo, meta, &coverage, GitLimit::long_run);
      if (id) told = newly_left_out(held, repo, coverage);
      return id;
    }();
  }
  state_of(state).first_points.lock()->erase(key);
  if (stop.stop_requested()) return;  // the next start makes it again, from what the index holds
  if (!made) {
    tell(state, team, member.id,
         replace_all(
             tr("ทำจุดย้อนกลับแรกของโฟลเดอร์ไม่ได้: {why}", "The folder's first restore point could not be made: {why}"),
             "{why}", made.error()),
         Json{{"no_point", made.error()}});
    return;
  }
  tell(state, team, member.id, tr("จุดย้อนกลับแรกของโฟลเดอร์ทำเสร็จแล้ว", "The folder's first restore point is made"),
       Json{{"point", *made}});
  tell_left_out(state, team, member.id, told);
}

Result<std::optional<std::string>> point_before_write(AppState& state, std::string_view team, const Json& meta) {
  bool wanted = false;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team);
    wanted = t && t->checkpoints && !trim(t->cwd).empty();
  }
  if (!wanted) return std::optional<std::string>{};
  PointRepo repo = TRY(checkpoint_repo(state, team, ""));
  return std::optional<std::string>(TRY(take_checkpoint(state, repo, meta)));
}

std::optional<runner::ChangedFiles> turn_changes(AppState& state, const runner::RestorePoint& point,
                                                 const fs::path& folder) {
  const PointRepo repo{point.git_dir, folder};
  CheckpointLock held(state, repo);
  if (!checkpoint_exists(state, repo, point.commit)) return std::nullopt;
  // Read before the staging reads the folder, as a point's staging does.
  std::optional<uint64_t> generation = point_watcher(state)->generation(repo.work);
  auto staged = stage_scanned(state, held, repo, GitLimit::staging);
  if (!staged) return std::nullopt;
  const Coverage& coverage = staged->coverage;
  // A turn that changed nothing left the index as the newest point: the next turn's point needs
  // no git while the folder's watch sees no change either.
  if (staged->unchanged)
    note_clean(state, repo, staged->holds_unwatched ? std::nullopt : generation, staged->head, coverage);
  auto diff = checkpoint_git(state, repo, {"diff", "--cached", "--numstat", "--no-renames", point.commit});
  if (!diff) return std::nullopt;
  // A file left out since the point is no change of the turn's.
  auto entries = numstat_entries(*diff);
  std::erase_if(entries, [&](const NumstatEntry& e) { return !coverage.covers(e.path); });
  return changed_files_of(entries);
}

}  // namespace molvane::git
