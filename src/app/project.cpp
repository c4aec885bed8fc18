/*
 * Resolves paths against a team's configured folder, writes files there, and gathers short
 * descriptions of what the folder holds. Containment is judged in two steps: a path is first
 * resolved on disk, then lies_inside compares it with the folder part by part. A save takes two
 * calls: project_write_path checks the path and makes its folders, then write_in_project resolves
 * the place again and replaces the content. The readers share read_text_under, which refuses
 * whatever resolves outside the folder given. Nothing is cached between calls, so each one looks
 * at the configuration and the disk afresh.
 */
#include "app/project.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "app/facts.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"

namespace molvane::app {

namespace fs = std::filesystem;

// ---- project folders ---------------------------------------------------------------------------

std::optional<std::string> project_folder(AppState& state, std::string_view team) {
  // Answers a copy of cwd, because t points into the configuration that the lock guards. The disk
  // is touched only afterwards, in canonical_text.
  auto cwd = facts_of(state).config.with([&](config::Config& c) -> std::optional<std::string> {
    const auto* t = config::find_team(c.teams, team);
    if (!t) return std::nullopt;
    return t->cwd;
  });
  if (!cwd || trim(*cwd).empty()) return std::nullopt;
  auto resolved = canonical_text(fs::path(*cwd));
  if (!resolved) return std::nullopt;
  return *resolved;
}

// Compares text only and never looks at the disk, so callers resolve links and ".." first:
// "/a/b/../c" would count as inside "/a/b". Going by whole parts keeps "/a/bc" out of "/a/b",
// which a plain prefix test would let in.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last part of "a/b/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// An unknown team leaves the roots empty: a relative path then fails with "Project folder not
// found", while an absolute one that resolves fails as outside the project. A relative path is
// tried against the first root only, but its resolved form may lie in any of them.
Result<std::string> project_read_path(AppState& state, std::string_view team, std::string_view path) {
  std::vector<std::string> roots;
  facts_of(state).config.with([&](config::Config& c) {
    const auto* t = config::find_team(c.teams, team);
    if (!t) return;
    // The team's own folder goes first, since roots.front() is the base for relative paths. If it
    // does not resolve, the first agent folder that does takes that place.
    std::vector<std::string> stored{t->cwd};
    for (const auto& a : t->agents) stored.push_back(a.cwd);
    for (const auto& cwd : stored) {
      if (trim_unicode(cwd).empty()) continue;
      if (auto resolved = canonical_text(fs::path(cwd))) roots.push_back(std::move(*resolved));
    }
  });
  fs::path given(path);
  fs::path candidate;
  if (given.is_absolute()) {
    candidate = given;
  } else {
    if (roots.empty()) return fail(tr("ไม่พบโฟลเดอร์โปรเจกต์", "Project folder not found"));
    candidate = fs::path(roots.front()) / given;
  }
  // Resolved before the check, so ".." and links are judged by where they lead. The caller gets
  // this resolved path, not the one it passed in.
  auto resolved = canonical_text(candidate);
  if (!resolved) return fail(fill_positional(tr("ไม่พบไฟล์: {}", "File not found: {}"), {std::string(path)}));
  for (const auto& root : roots)
    if (lies_inside(fs::path(*resolved), fs::path(root))) return *resolved;
  return fail(tr("ไฟล์อยู่นอกโฟลเดอร์โปรเจกต์", "The file is outside the project folder"));
}

namespace {

std::string outside_project() { return tr("อยู่นอกโฟลเดอร์โปรเจกต์", "Outside the project folder"); }

// Where a link leads, link by link as the system follows them: the first part that is not a link.
Result<fs::path> link_end(const fs::path& file) {
  fs::path target = file;
  // Up to 40 links are followed. A chain with one more, or links that point at each other in a
  // circle, is refused instead of looping forever.
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    // A name that does not exist is not a link either, so a dangling link ends at the missing name
    // it points to. That lets a save create the target.
    if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
    if (hops == 40) return fail(outside_project());
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return fail(outside_project());
    // A relative link counts from the folder that holds it: "/p/docs/a.md" linking to "../b.md"
    // leads to "/p/b.md".
    target = (next.is_absolute() ? next : target.parent_path() / next).lexically_normal();
    // Only the folder is resolved; the last name is put back as it was, so the next round can see
    // whether it is a link itself.
    fs::path real = fs::weakly_canonical(target.parent_path(), ec);
    if (ec) return fail(outside_project());
    target = real / target.filename();
  }
}

}  // namespace

// May leave new folders behind, but never makes the file. For "docs/new/a.md" it makes "docs" and
// "docs/new" where missing, then answers the full path of "a.md".
Result<fs::path> project_write_path(AppState& state, std::string_view team, std::string_view path) {
  auto folder_text = project_folder(state, team);
  if (!folder_text) return fail(tr("ไม่พบโฟลเดอร์โปรเจกต์", "Project folder not found"));
  const fs::path folder(*folder_text);
  fs::path given(path);
  fs::path name = given.filename();
  // Checked before any folder is made. A path ending in a slash, such as "notes/", has an empty
  // file name and stops here.
  if (name.empty() || name == "." || name == "..") return fail(tr("ชื่อไฟล์ไม่ถูกต้อง", "Invalid file name"));
  // "." and ".." are folded before anything is judged or created.
  fs::path candidate = (given.is_absolute() ? given : folder / given).lexically_normal();
  fs::path parent = candidate.parent_path();
  const std::string outside = tr("อยู่นอกโฟลเดอร์โปรเจกต์", "Outside the project folder");
  if (!lies_inside(parent, folder) && given.is_absolute()) {
    // An absolute path may reach the project through a link: judged by where its existing part leads.
    std::error_code ec;
    // Takes the path as given, not the folded one, so a ".." after a link is resolved on disk.
    // With "/home/link" leading to the project "/srv/p", "/home/link/docs/a.md" gets the parent
    // "/srv/p/docs". Parts that do not exist yet are kept as text.
    fs::path real = fs::weakly_canonical(given.parent_path(), ec);
    if (!ec && lies_inside(real, folder)) parent = real.lexically_normal();
  }
  if (!lies_inside(parent, folder)) return fail(outside);
  // Down from the project folder one level at a time: each existing level is resolved and must
  // still lie inside, so a link can never lead the creation of folders elsewhere.
  fs::path at = folder;
  for (const auto& part : parent.lexically_relative(folder)) {
    // When the file sits directly in the project folder the relative path is ".", and there is no
    // level to make.
    if (part.empty() || part == ".") continue;
    fs::path next = at / part;
    std::error_code ec;
    // symlink_status also finds a dangling link, so no folder is made in its place. The error of
    // create_directory is not read here: a level that could not be made is caught when it fails to
    // resolve.
    if (!fs::exists(fs::symlink_status(next, ec))) fs::create_directory(next, ec);
    auto real = canonical_text(next);
    if (!real) return fail(tr("ไม่พบโฟลเดอร์ปลายทาง", "Destination folder not found"));
    if (!lies_inside(fs::path(*real), folder)) return fail(outside);
    // The next level is built on the resolved folder, so each check covers the real place reached
    // so far.
    at = fs::path(*real);
  }
  fs::path file = at / candidate.filename();
  // The name itself may be a link, dangling or not: where it leads must lie inside.
  fs::path target = TRY(link_end(file));
  // Equal paths mean the name is no link, and its folder has already been checked above.
  if (target != file && !lies_inside(target, folder)) return fail(outside);
  // Answers the link's own path, not its target; write_in_project follows the link again when it
  // writes.
  return file;
}

namespace {

// The old content cut and the new written over it: only where the content cannot be put in place
// whole (a folder this user may not write in, a file of another user).
Result<void> write_in_place(int dir, const fs::path& name, std::string_view bytes) {
  // Opened without O_TRUNC, so the content survives until the checks below have passed. O_NONBLOCK
  // keeps the open from waiting for a reader when the name is a pipe.
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(errno == ELOOP ? outside_project() : errno_text(errno));
  struct stat st{};
  // Asks the open descriptor, not the name, so the file judged is the very one that is written.
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return fail(tr("ไม่ใช่ไฟล์ธรรมดา", "Not a plain file"));
  if (::ftruncate(fd.get(), 0) != 0) return fail(errno_text(errno));
  TRY(write_fd(fd.get(), bytes));
  // Closed by hand because close can still report a failed write, which a destructor could not
  // pass on. release() gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return fail(errno_text(errno));
  return ok();
}

}  // namespace

Result<void> write_in_project(AppState& state, std::string_view team, const fs::path& file, std::string_view bytes) {
  auto folder_text = project_folder(state, team);
  if (!folder_text) return fail(tr("ไม่พบโฟลเดอร์โปรเจกต์", "Project folder not found"));
  const fs::path folder(*folder_text);
  fs::path target = TRY(link_end(file));
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail(tr("ชื่อไฟล์ไม่ถูกต้อง", "Invalid file name"));
  // The later opens, links and renames go through this descriptor with a bare name. Swapping a
  // folder on the path after this point cannot send the write elsewhere.
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(tr("ไม่พบโฟลเดอร์ปลายทาง", "Destination folder not found"));
  // The folder actually opened, whatever links its path went through on the way.
  std::error_code ec;
  // The kernel's own path for the open folder. Without a readable /proc the save is refused.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(dir.get()), ec);
  if (ec || !lies_inside(opened, folder)) return fail(outside_project());
  // The file as it stands (if it does): its kind and its other names are judged before anything
  // is written, and its mode carries over to the new content.
  UniqueFd was(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!was && errno != ENOENT) return fail(errno_text(errno));
  if (!was) {
    // A new file has no old content to keep: made fresh, never through a link put there meanwhile.
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(errno == ELOOP ? outside_project() : errno_text(errno));
    TRY(write_fd(fd.get(), bytes));
    if (::close(fd.release()) != 0) return fail(errno_text(errno));
    return ok();
  }
  struct stat st{};
  if (::fstat(was.get(), &st) != 0) return fail(errno_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(outside_project());
  if (!S_ISREG(st.st_mode)) return fail(tr("ไม่ใช่ไฟล์ธรรมดา", "Not a plain file"));
  if (st.st_nlink > 1)
    return fail(tr("ไฟล์นี้มีชื่ออื่น (hard link) ที่อาจอยู่นอกโปรเจกต์ จึงไม่เขียนทับ",
                   "This file has other names (hard links), which may lie outside the project, so it is not "
                   "written"));
  // The new content is written whole beside the file and then put in its place, so a full disk or a
  // crash midway leaves the old content, never a cut one.
  if (st.st_uid != ::geteuid() && ::geteuid() != 0) return write_in_place(dir.get(), name, bytes);
  // Beside the file, by its name where that leaves room; a crash between the last two steps below
  // leaves it, and the next save of the file replaces it.
  const std::string shown = path_text(name);
  // "notes.md" gets ".notes.md.molvane-new". A name of 200 bytes grows to 213, within the usual
  // limit of 255; a longer one is replaced by its hash, 29 bytes in all.
  const std::string spare = shown.size() <= 200 ? "." + shown + ".molvane-new"
                                                : fmt::format(".molvane-new-{:016x}", std::hash<std::string>{}(shown));
  // An unnamed file vanishes when closed, so a failure before it is linked leaves nothing to clean
  // up. It is made in the same folder because a rename cannot cross file systems. Mode 0600 keeps
  // others out until the old mode is set.
  UniqueFd fd(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  bool named = false;
  // A refusal for lack of permission means no file can be made here, so the existing one is
  // rewritten instead. Other errors go on to the named file below.
  if (!fd && (errno == EACCES || errno == EPERM)) return write_in_place(dir.get(), name, bytes);
  if (!fd) {
    // A file system without unnamed files: a named one, made fresh.
    ::unlinkat(dir.get(), spare.c_str(), 0);
    fd = UniqueFd(::openat(dir.get(), spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(errno_text(errno));
    named = true;
  }
  // Removes the spare file only if it has a name. The error arrives as a finished value, so
  // unlinkat changing errno cannot alter the message.
  auto give_up = [&](Result<void> why) -> Result<void> {
    if (named) ::unlinkat(dir.get(), spare.c_str(), 0);
    return why;
  };
  if (auto wrote = write_fd(fd.get(), bytes); !wrote) return give_up(std::move(wrote));
  // The mask drops the file type bits: 0100644 becomes 0644. The content is forced to disk before
  // the rename, so the name never points at data that a crash could still lose.
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0 || ::fsync(fd.get()) != 0) return give_up(fail(errno_text(errno)));
  // The file's group stays where this user may give it (root keeps its owner too).
  (void)::fchown(fd.get(), st.st_uid, st.st_gid);
  if (!named) {
    ::unlinkat(dir.get(), spare.c_str(), 0);
    // linkat cannot replace an existing name, hence the unlink just before. Going through /proc
    // gives the unnamed file a name without special privileges.
    std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir.get(), spare.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return fail(errno_text(errno));
    named = true;
  }
  // The rename swaps the content in one step: whoever opens the name gets the whole old file or
  // the whole new one.
  if (::renameat(dir.get(), spare.c_str(), dir.get(), name.c_str()) != 0) return give_up(fail(errno_text(errno)));
  if (::close(fd.release()) != 0) return fail(errno_text(errno));
  return ok();
}

namespace {

struct Pair {
  std::string_view thai;
  std::string_view english;
};
constexpr Pair listing_heading = {"ระดับบนสุดของโฟลเดอร์โปรเจกต์", "Top level of the project folder"};
constexpr Pair scripts_heading = {"คำสั่งใน package.json", "Commands in package.json"};
constexpr Pair kinds_heading = {"พบเพิ่ม", "Also found"};

// Picks the language at each call, so a change of language shows in the next description.
std::string pick(const Pair& pair) { return tr(pair.thai, pair.english); }

// Splits a text into the tokens in which file names are looked for.
std::vector<std::string> mention_tokens(std::string_view text) {
  // A full stop and a colon are not separators, since names may hold them; mentioned_docs strips
  // them from the end of a token.
  static constexpr std::u32string_view separators = U"`'\"()[]<>,;|*";
  std::vector<std::string> out;
  std::string current;
  for (char32_t c : utf8_decode(text)) {
    if (is_unicode_space(c) || separators.find(c) != std::u32string_view::npos) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      utf8_append(current, c);
    }
  }
  // Neighbouring separators give empty tokens: "see (a.md), then" yields "see", "", "a.md", "",
  // "", "then". The caller's test of the ending drops the empty ones.
  out.push_back(std::move(current));
  return out;
}

// Looks for a part that is exactly "..", so "a..b.md" passes. Needed because lies_inside does not
// fold such parts.
bool has_parent_component(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

// A link is not followed, so one that leads to a regular file answers false, as does a missing
// name.
bool plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

}  // namespace

std::optional<std::string> read_text_under(const fs::path& folder, std::string_view relative) {
  auto file = canonical_text(folder / fs::path(relative));
  // The folder is resolved too; otherwise a folder reached through a link would not match its own
  // files.
  auto root = canonical_text(folder);
  if (!file || !root) return std::nullopt;
  if (!lies_inside(fs::path(*file), fs::path(*root))) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(fs::path(*file), ec))) return std::nullopt;
  auto text = read_file(fs::path(*file));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// ---- readers of the project's files

std::optional<std::string> read_file_under(const fs::path& folder, std::string_view relative) {
  auto text = read_text_under(folder, relative);
  if (!text) return std::nullopt;
  std::string_view trimmed = trim(*text);
  // A file holding only white space counts as absent, so callers never get an empty text.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::pair<std::string, uint64_t>> mentioned_docs(const fs::path& folder,
                                                             const std::vector<std::string>& texts, uint64_t min_size) {
  std::vector<std::pair<std::string, uint64_t>> out;
  const fs::path root = folder.lexically_normal();
  for (const auto& text : texts) {
    for (std::string token : mention_tokens(text)) {
      while (!token.empty() && (token.back() == '.' || token.back() == ':')) token.pop_back();
      while (starts_with(token, "./")) token.erase(0, 2);
      // Lower case serves only the test of the ending; the path keeps its spelling.
      // "./docs/Guide.MD." is first stripped to "docs/Guide.MD" and passes as ".md".
      std::string lowered = ascii_lower(token);
      if (!ends_with(lowered, ".md") && !ends_with(lowered, ".markdown") && !ends_with(lowered, ".txt")) continue;
      fs::path given(token);
      fs::path path = given.is_absolute() ? given : folder / given;
      if (has_parent_component(path) || !lies_inside(path, root)) continue;
      // Relative names make an absolute and a relative mention of one file equal, so the test
      // below lists it once.
      std::string name = path.lexically_relative(root).generic_string();
      if (name.empty()) name = token;
      if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == name; })) continue;
      std::error_code ec;
      auto status = fs::symlink_status(path, ec);
      if (ec || !fs::is_regular_file(status)) continue;
      uint64_t size = fs::file_size(path, ec);
      // A file of exactly min_size bytes is left out.
      if (ec || size <= min_size) continue;
      out.emplace_back(std::move(name), size);
    }
  }
  // Stable, so files of equal size stay in the order they were mentioned.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::vector<std::string> describe_project_folder(const fs::path& folder) {
  static constexpr std::array<std::string_view, 12> skipped = {"node_modules", "target",      "dist", "build",
                                                               "out",          "tmp",         "venv", "vendor",
                                                               "coverage",     "__pycache__", "Pods", "DerivedData"};
  std::vector<std::string> facts;
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives no names, and an error midway ends the walk with those
  // found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = to_valid_utf8(it->path().filename().string());
    if (starts_with(name, ".") && name != ".github") continue;
    std::error_code sec;
    // Links are not followed: a link to a folder is listed without a slash and is not held against
    // the skipped names. A plain file called "build" is listed too.
    bool dir = fs::is_directory(it->symlink_status(sec));
    if (dir && std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
    names.push_back(dir ? name + "/" : name);
  }
  if (!names.empty()) {
    // The file system gives entries in no set order; sorting keeps the text, and the choice of the
    // first 40, the same from call to call.
    std::sort(names.begin(), names.end());
    std::vector<std::string> shown(names.begin(),
                                   names.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(40, names.size())));
    std::string fact = pick(listing_heading) + ": " + join(shown, "  ");
    // With 53 entries, 40 are shown, followed by "(+13)".
    if (names.size() > 40) fact += "  (+" + std::to_string(names.size() - 40) + ")";
    facts.push_back(std::move(fact));
  }
  if (auto text = read_file_under(folder, "package.json")) {
    auto doc = parse_json(*text);
    if (doc && doc->is_object()) {
      auto scripts = doc->find("scripts");
      if (scripts != doc->end() && scripts->is_object() && !scripts->empty()) {
        std::vector<std::string> entries;
        for (auto it = scripts->begin(); it != scripts->end() && entries.size() < 14; ++it) {
          // A command that is not a string is shown as empty, because get<std::string> would throw
          // on it.
          std::string command = it.value().is_string() ? it.value().get<std::string>() : std::string();
          entries.push_back("`npm run " + it.key() + "` = " + cut_chars(command, 90));
        }
        facts.push_back(pick(scripts_heading) + ": " + join(entries, " · "));
      }
    }
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> markers = {{
      {"Cargo.toml", "Rust (Cargo)"},
      {"pyproject.toml", "Python (pyproject)"},
      {"requirements.txt", "Python (requirements.txt)"},
      {"go.mod", "Go"},
      {"Gemfile", "Ruby (Bundler)"},
      {"pubspec.yaml", "Flutter / Dart"},
      {"composer.json", "PHP (Composer)"},
      {"Package.swift", "Swift package"},
      {"pom.xml", "Java (Maven)"},
      {"build.gradle", "Gradle"},
      {"build.gradle.kts", "Gradle"},
      {"Makefile", "Makefile"},
      {"docker-compose.yml", "Docker Compose"},
      {"compose.yaml", "Docker Compose"},
  }};
  std::vector<std::string> kinds;
  for (const auto& [file, label] : markers)
    if (plain_file(folder / file)) kinds.emplace_back(label);
  if (!kinds.empty()) facts.push_back(pick(kinds_heading) + ": " + join(kinds, ", "));
  return facts;
}

std::vector<std::pair<std::string, std::string>> read_agent_rule_files(const fs::path& folder) {
  std::vector<std::string> names = {"CLAUDE.md",     "AGENTS.md",      "GEMINI.md",
                                    ".cursorrules",  ".windsurfrules", ".github/copilot-instructions.md",
                                    "CONVENTIONS.md"};
  std::vector<fs::path> cursor;
  std::error_code ec;
  for (fs::directory_iterator it(folder / ".cursor" / "rules", ec), end; !ec && it != end; it.increment(ec))
    cursor.push_back(it->path());
  // Sorted before the limit of six is applied, so the choice does not depend on the order of the
  // directory.
  std::sort(cursor.begin(), cursor.end());
  size_t taken = 0;
  for (const auto& p : cursor) {
    if (taken == 6) break;
    std::string file = p.filename().string();
    if (!is_valid_utf8(file)) continue;
    size_t dot = file.rfind('.');
    // Skips names without an ending and those whose only dot comes first, such as ".md".
    if (dot == std::string::npos || dot == 0) continue;
    std::string_view ext = std::string_view(file).substr(dot + 1);
    if (ext != "md" && ext != "mdc") continue;
    names.push_back(".cursor/rules/" + file);
    // Counts names, not texts: a rule file that later proves empty or unreadable has still used
    // one of the six places.
    ++taken;
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : names) {
    auto text = read_file_under(folder, name);
    if (!text) continue;
    // Identical texts are kept once, under the earliest name: if AGENTS.md repeats CLAUDE.md, only
    // CLAUDE.md is answered. The texts are compared trimmed, so white space at the ends makes no
    // difference.
    if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.second == *text; })) continue;
    out.emplace_back(name, std::move(*text));
  }
  return out;
}

}  // namespace molvane::app
