/*
 * Packs a project folder into one archive for the space and takes such an archive apart again. The
 * layout is a magic, a 4-byte header length, a JSON header, one record per file (2-byte path
 * length, path, 8-byte size, content) and then the Git bundle up to the end, with integers low
 * byte first. The backup settles its file list and fingerprint first, then streams the parts
 * through a CopyWriter. Two readers share that layout: one holds the contents in memory, the other
 * keeps only offsets into the source file, which must therefore stay in place until the contents
 * have been written out.
 */
#include "space/code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/cli.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/log.hpp"
#include "space/read_at.hpp"

namespace molvane::space {

namespace fs = std::filesystem;
using app::AppState;

namespace {

// Five bytes long: both readers take the header length at offset 5 and the header at offset 9, so
// a magic of another length means changing those numbers too.
constexpr std::string_view code_magic = "MQKC1";
// Compared exactly, case included, with folder names at any depth of the plain walk; a regular
// file named "build" is still listed. The Git listing goes by ignore rules instead.
constexpr std::array<std::string_view, 22> skipped_folders = {
    "out",     "obj",      ".git",        ".next",       "dist",         "venv",         "Pods",   "Temp",
    "build",   ".nuxt",    ".venv",       ".idea",       "target",       ".cache",       ".turbo", ".gradle",
    "Library", "coverage", "__pycache__", "DerivedData", "node_modules", ".parcel-cache"};

std::string damaged_text() { return code_copy_damaged(); }

// Looks at the name itself, not its target. A missing path also gives false, so backup_code asks
// for a directory as well.
bool is_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Size and last write (Unix ms, 0 before 1970) with links followed; 0 and 0 when unreadable.
std::pair<uint64_t, uint64_t> size_and_time(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {0, 0};
  // 1 s and 234,567,890 ns give 1234 ms. Half a second before 1970 is stored as -1 s and
  // 500,000,000 ns, which gives -500 and so 0.
  const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return {static_cast<uint64_t>(st.st_size), ms < 0 ? 0 : static_cast<uint64_t>(ms)};
}

// A regular file reached from the project folder without passing a link: a pipe at the name would
// hold the round, and a linked folder leads out of the project.
bool is_plain_file(const fs::path& root, const fs::path& relative) {
  // Checks each step down from the root: for "src/lib/a.txt", src and lib must be real folders and
  // a.txt a regular file.
  fs::path at = root;
  struct stat st{};
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    // A trailing slash yields an empty last part, which is how Git lists an untracked nested
    // repository ("dir/"); such an entry is refused here.
    if (part->empty() || *part == "." || *part == "..") return false;
    at /= *part;
    if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    if (std::next(part) != relative.end() && !S_ISDIR(st.st_mode)) return false;
  }
  // `st` holds the last part. An empty relative path leaves it zeroed, which is not a regular
  // file, so the answer is false.
  return S_ISREG(st.st_mode);
}

files::CliOutput git(AppState& state, const fs::path& folder, std::vector<std::string> args, uint64_t limit_s) {
  return files::run_cli(state, folder, "git", args, limit_s);
}

// The KiB of loose and packed objects that `git count-objects -v` reports.
uint64_t history_kib(std::string_view output) {
  // "size: 12" and "size-pack: 2048" give 2060. Lines such as "count" or "size-garbage" are passed
  // over, and so is a value that is not plain digits.
  uint64_t sum = 0;
  for (const std::string& line_text : split(output, '\n')) {
    const std::string_view line = line_text;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (key != "size" && key != "size-pack") continue;
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) continue;
    uint64_t n = 0;
    // Tested before multiplying, so n * 10 + 9 still fits. Once at UINT64_MAX the value stays
    // there, and a huge number reads as too large instead of wrapping to a small one.
    for (char c : value) n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(c - '0');
    sum = sum > UINT64_MAX - n ? UINT64_MAX : sum + n;
  }
  return sum;
}

// Low byte first: 0x0102 is written as 02 01. get_le reads the same order, so the writers and the
// reader must change together.
void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// The caller makes sure that `at + n` lies within `bytes` and that n is at most 8. The cast
// through uint8_t matters where char is signed: a byte of 0xff would otherwise widen to all ones
// and overwrite the higher bytes.
uint64_t get_le(std::string_view bytes, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return v;
}

// Where the file records of a copy of `size` bytes end: the Git bundle its header counts fills the rest.
Result<uint64_t> files_end_of(const Json& header, uint64_t size, uint64_t files_start) {
  // Stays 0 when the header has no unsigned count, and the records then run to the end of the
  // copy.
  uint64_t bundle_len = 0;
  if (header.is_object())
    if (auto b = header.find("git_bundle"); b != header.end() && b->is_number_unsigned())
      bundle_len = b->get<uint64_t>();
  // The first test keeps the subtraction from wrapping. With size 1000 and files_start 200, a
  // bundle of 300 ends the records at 700; one of 900 would end them at 100, inside the header, so
  // the copy is damaged.
  if (bundle_len > size || size - bundle_len < files_start) return fail(damaged_text());
  return size - bundle_len;
}

struct History {
  WorkFile bundle;           // the bundle's file, none without one
  uint64_t bundle_size = 0;  // its bytes
  // Set only when the history is over the limit. A bundle that could not be made leaves this false
  // with bundle_size at 0.
  bool left_out = false;
  std::string origin;
  std::string branch;
};

// Measures the history twice: the object count avoids building a bundle that is clearly too large,
// then the finished bundle's real size decides.
History read_history(AppState& state, const fs::path& folder) {
  History h;
  auto count = git(state, folder, {"count-objects", "-v"}, 60);
  // A failed count reads as 0, so the bundle is still tried and the size check after it applies.
  const uint64_t kib = count.ok ? history_kib(count.output) : 0;
  // The limit is 614,400 KiB: exactly that many pass, 614,401 do not. The test against UINT64_MAX
  // / 1024 comes first so that kib * 1024 cannot wrap.
  if (kib > code_history_limit / 1024 && (kib > UINT64_MAX / 1024 || kib * 1024 > code_history_limit)) {
    h.left_out = true;
  } else {
    // Read into the copy a piece at a time; the file goes with the history.
    WorkFile file(space_work_file(state, "bundle"));
    auto made = git(state, folder, {"bundle", "create", file.path().string(), "--all"}, 600);
    if (made.ok) {
      const uint64_t size = size_and_time(file.path()).first;
      if (size > code_history_limit) {
        h.left_out = true;
      } else if (size > 0) {
        // Moved out of this block because backup_code reads the file much later, after the header
        // that states its size.
        h.bundle = std::move(file);
        h.bundle_size = size;
      }
    }
  }
  if (auto origin = git(state, folder, {"remote", "get-url", "origin"}, 30); origin.ok)
    h.origin = std::string(trim(origin.output));
  // Fails on a detached HEAD, which names no branch; the branch then stays empty.
  if (auto branch = git(state, folder, {"symbolic-ref", "--short", "HEAD"}, 30); branch.ok)
    h.branch = std::string(trim(branch.output));
  return h;
}

}  // namespace

std::string code_copy_damaged() { return tr("สำเนาโค้ดบนคลาวด์เสียหาย", "The copy of the code in the cloud is damaged"); }

void walk_project_files(const fs::path& root, const fs::path& folder, std::vector<std::string>& list) {
  // Unreadable folders add nothing and raise no error. The order is whatever the directory gives,
  // so backup_code sorts afterwards.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& entry = it->path();
    const std::string name = to_valid_utf8(entry.filename().string());
    struct stat st{};
    // lstat does not follow links, so the recursion cannot be led into a loop or out of the
    // project by one.
    if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (std::ranges::find(skipped_folders, name) == skipped_folders.end()) walk_project_files(root, entry, list);
      continue;
    }
    if (!S_ISREG(st.st_mode) || name == ".DS_Store" || name == "Thumbs.db") continue;
    // `root` is handed down unchanged through the recursion, so a file two folders deep is still
    // listed by its full path from the project, as "src/lib/a.c".
    list.push_back(to_valid_utf8(entry.lexically_relative(root).generic_string()));
  }
}

void add_settings_folder_files(const fs::path& project, std::vector<std::string>& list) {
  std::error_code ec;
  fs::directory_iterator it(project / ".molvane", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path relative = fs::path(".molvane") / it->path().filename();
    // Checking the relative path from the project also refuses the files when .molvane itself is a
    // link. Git may have listed the same names already; backup_code removes the repeats.
    if (is_plain_file(project, relative)) list.push_back(to_valid_utf8(relative.generic_string()));
  }
}

SpaceResult<std::optional<std::string>> backup_code(AppState& state, const SpaceKey& key, const config::Team& team,
                                                    const std::optional<std::string>& previous) {
  using Answer = std::optional<std::string>;
  const std::string folder_text(trim(team.cwd));
  if (folder_text.empty()) return Answer{};
  const fs::path folder = folder_text;
  std::error_code ec;
  // is_directory follows links, so the link test has to be made separately. A folder that cannot
  // be used is no error: the answer is just empty.
  if (is_link(folder) || !fs::is_directory(folder, ec)) return Answer{};

  // The file list: what git tracks or would track, else the folder's own files.
  std::vector<std::string> list;
  // Decides whether history goes along, not how files are listed: a subfolder of a larger
  // repository uses Git's list but carries no bundle.
  bool git_mode = false;
  auto top = git(state, folder, {"rev-parse", "--show-toplevel"}, 120);
  files::CliOutput listing;
  // -z separates the names with NUL and leaves them unquoted, so spaces, newlines and non-ASCII
  // letters arrive as they are.
  if (top.ok) listing = git(state, folder, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}, 120);
  if (top.ok && listing.ok) {
    // The index still names tracked files that were deleted from the folder; the check drops those
    // along with links.
    for (const std::string& piece : split(listing.output, '\0'))
      if (!piece.empty() && is_plain_file(folder, piece)) list.emplace_back(piece);
    add_settings_folder_files(folder, list);
    auto top_canon = canonical_text(std::string(trim(top.output)));
    auto here_canon = canonical_text(folder);
    // Both sides are made canonical because the project's path may pass through a link that Git's
    // answer has resolved.
    const bool at_top = top_canon && here_canon && fs::path(*top_canon) == fs::path(*here_canon);
    // Fails in a repository without a commit, where there is no history to bundle.
    const bool has_head = git(state, folder, {"rev-parse", "--verify", "HEAD"}, 120).ok;
    git_mode = at_top && has_head;
  } else {
    walk_project_files(folder, folder, list);
    add_settings_folder_files(folder, list);
  }
  // Sorting makes the fingerprint independent of the listing order, and unique removes only
  // neighbours, so it must come first.
  std::ranges::sort(list);
  list.erase(std::unique(list.begin(), list.end()), list.end());

  // The fingerprint reads attributes and two short git answers, never a file's content.
  std::string seen;
  for (const std::string& path : list) {
    const auto [size, at] = size_and_time(folder / path);
    // A path cannot contain NUL, so path, size and time cannot run into one another and make two
    // different lists look alike.
    seen += path + '\0' + std::to_string(size) + '\0' + std::to_string(at) + '\n';
  }
  if (git_mode) {
    // A new commit on another branch or a new tag changes the history without touching a listed
    // file; the refs make that count as a change.
    seen += git(state, folder, {"for-each-ref", "--format=%(refname) %(objectname)"}, 60).output;
    seen += git(state, folder, {"rev-parse", "HEAD"}, 60).output;
  }
  const std::string fingerprint = sha256_hex(seen);
  // Compared before any content is read or a bundle built, so an unchanged project costs only file
  // attributes and short Git calls.
  if (previous && *previous == fingerprint) return Answer{};

  std::vector<std::string> carried;
  Json left_out = Json::array();
  uint64_t total = 0;
  for (const std::string& path : list) {
    const uint64_t size = size_and_time(folder / path).first;
    // A file that does not fit is passed over, and later ones may still fit: with 600,000,000
    // bytes taken, one of 50,000,000 is left out but a following 20,000,000 goes in. The path
    // limit is the largest length the 2-byte field can hold.
    if (size <= code_file_limit && total + size <= code_total_limit && path.size() <= code_path_limit) {
      carried.push_back(path);
      total += size;
    } else {
      left_out.push_back(path);
    }
  }

  // Must come before the header, which states the bundle's exact size; the readers find the end of
  // the records from that number.
  History history = git_mode ? read_history(state, folder) : History{};
  Json header = {{"git_bundle", history.bundle_size},
                 {"origin", history.origin},
                 {"branch", history.branch},
                 {"exec", Json::array()},
                 {"left_out", left_out},
                 {"history_left_out", history.left_out}};
  const std::string header_text = dump_compact(header);

  // Written as it is read, one file at a time (each at most code_file_limit), deflated to disk.
  auto writer = TRY(CopyWriter::open(state));
  std::string head(code_magic);
  put_u32(head, static_cast<uint32_t>(header_text.size()));
  head += header_text;
  TRY(writer->add(head));
  uint64_t records = 0;
  for (const std::string& path : carried) {
    if (!is_plain_file(folder, path)) continue;  // changed since the listing: left out without a word
    auto content = read_plain_file(folder / path, code_file_limit);
    if (!content) continue;
    std::string record;
    put_u16(record, static_cast<uint16_t>(path.size()));
    record += path;
    // The length of the bytes just read, not the size seen earlier, so the record stays consistent
    // if the file changed in between.
    put_u64(record, content->size());
    TRY(writer->add(record));
    TRY(writer->add(*content));
    ++records;
  }
  if (history.bundle_size > 0) {
    const int fd = ::open(history.bundle.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(errno_text(errno));
    std::string piece(1 << 20, '\0');
    uint64_t left = history.bundle_size;
    // Failures are kept here instead of returned at once, so that the descriptor is closed on each
    // way out of the loop.
    Result<void> fed = ok();
    while (left > 0 && fed) {
      // Never reads past the size promised in the header, even if the file holds more.
      const ssize_t n = ::read(fd, piece.data(), std::min<uint64_t>(left, piece.size()));
      if (n < 0 && errno == EINTR) continue;
      // An end of file here means fewer bytes than the header promises, which would shift where
      // readers look for the bundle, so the backup fails.
      if (n <= 0) {
        fed = fail(n < 0 ? errno_text(errno) : std::string("git bundle cut short"));
        break;
      }
      fed = writer->add(std::string_view(piece.data(), static_cast<size_t>(n)));
      left -= static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (!fed) return fail(fed.error());
  }
  // The writer has taken in the whole bundle, so its work file can go before the copy is stored.
  history.bundle = WorkFile();
  // "files" counts the records really written; "skipped" counts what the limits left out, not
  // files that vanished or could not be read meanwhile.
  const Json extra = {{"files", records}, {"git", git_mode && !history.left_out}, {"skipped", left_out.size()}};
  (void)TRY(writer->store(state, key, CopyOwner{team.id, team.name}, CopyKind::code, extra));
  writer.reset();

  if (!left_out.empty()) {
    std::string names;
    // Names at most the first five: with seven left out, the last two are not mentioned.
    for (size_t i = 0; i < left_out.size() && i < 5; ++i) names += (i ? ", " : "") + left_out[i].get<std::string>();
    runner::append_event(
        state, team.id, "", "info",
        tr("สำรองโค้ดขึ้นคลาวด์แล้ว ยกเว้นไฟล์ใหญ่เกิน 100 MB:", "Code backed up to the cloud, except files over 100 MB:") +
            " " + names,
        Json{{"space", true}});
  }
  if (history.left_out)
    runner::append_event(
        state, team.id, "", "info",
        tr("สำรองไฟล์ของโปรเจกต์ขึ้นคลาวด์แล้ว แต่ไม่รวมประวัติ Git เพราะใหญ่เกิน 600 MB: ประวัติยังอยู่ใน Git "
           "ของเครื่องนี้ และที่ remote ถ้าคุณ push ไว้",
           "The project's files are backed up to the cloud, but not its Git history, which is over 600 MB: the "
           "history stays in this computer's Git, and on its remote if you push there"),
        Json{{"space", true}});
  // Taken before the contents were read: a file saved during the backup differs from it in size or
  // time, so the next round copies again.
  return Answer{fingerprint};
}

Result<CodeCopy> restore_code_bundle(std::string_view payload) {
  const uint64_t size = payload.size();
  // Nine bytes are the least that hold the magic and the header length, so the read at offset 5
  // stays inside.
  if (size <= 8 || !payload.starts_with(code_magic)) return fail(damaged_text());
  const uint64_t header_len = get_le(payload, 5, 4);
  // The length comes from four bytes, so this 64-bit sum cannot wrap.
  const uint64_t files_start = 9 + header_len;
  if (files_start > size) return fail(damaged_text());
  auto header = parse_json(payload.substr(9, header_len));
  if (!header) return fail(damaged_text());
  const uint64_t files_end = TRY(files_end_of(*header, size, files_start));
  CodeCopy copy;
  uint64_t at = files_start;
  while (at < files_end) {
    // Each length is compared with what is left, `files_end - at`, and not added to `at` first, so
    // a huge length cannot wrap past the check. Since `at` never passes files_end, the subtraction
    // is sound too. A record for "a.txt" with 3 bytes takes 2 + 5 + 8 + 3 = 18.
    if (files_end - at < 2) return fail(damaged_text());
    const uint64_t len = get_le(payload, at, 2);
    at += 2;
    if (files_end - at < len) return fail(damaged_text());
    std::string_view path = payload.substr(at, len);
    if (!is_valid_utf8(path)) return fail(damaged_text());
    at += len;
    if (files_end - at < 8) return fail(damaged_text());
    const uint64_t n = get_le(payload, at, 8);
    at += 8;
    if (files_end - at < n) return fail(damaged_text());
    copy.files.push_back({std::string(path), std::string(payload.substr(at, n))});
    at += n;
  }
  copy.header = std::move(*header);
  // Whatever follows the records; empty when the header counts no bundle, which is what has_bundle
  // tests.
  copy.bundle = std::string(payload.substr(files_end));
  return copy;
}

namespace {

// All `n` bytes at `offset`: a copy that ends sooner, or cannot be read, is damaged.
Result<std::string> read_range(int fd, uint64_t offset, size_t n) {
  auto got = read_at(fd, offset, n);
  if (!got || got->size() != n) return fail(damaged_text());
  return got;
}

// Copies in pieces of at most 1 MiB, so a large bundle is never held whole: 2,500,000 bytes go as
// 1,048,576 twice and then 402,848. `to` stays open and belongs to the caller.
Result<void> copy_range(const std::filesystem::path& source, uint64_t offset, uint64_t size, int to) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno_text(errno));
  Result<void> done = ok();
  for (uint64_t at = 0; at < size && done;) {
    auto piece = read_range(fd, offset + at, static_cast<size_t>(std::min<uint64_t>(size - at, 1 << 20)));
    if (!piece) {
      done = fail(piece.error());
      break;
    }
    done = write_fd(to, *piece);
    at += piece->size();
  }
  ::close(fd);
  return done;
}

}  // namespace

Result<CodeCopy> restore_code_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st{};
  const bool stated = ::fstat(fd, &st) == 0;
  // A lambda, so that each early return, those inside TRY included, still reaches the close below.
  const auto parse = [&]() -> Result<CodeCopy> {
    if (!stated) return fail(damaged_text());
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size <= 8) return fail(damaged_text());
    const std::string start = TRY(read_range(fd, 0, 9));
    if (!std::string_view(start).starts_with(code_magic)) return fail(damaged_text());
    const uint64_t header_len = get_le(start, 5, 4);
    const uint64_t files_start = 9 + header_len;
    // The header lists paths: a few megabytes at most, never the size of the copy.
    if (files_start > size || header_len > (64u << 20)) return fail(damaged_text());
    auto header = parse_json(TRY(read_range(fd, 9, header_len)));
    if (!header) return fail(damaged_text());
    const uint64_t files_end = TRY(files_end_of(*header, size, files_start));
    CodeCopy copy;
    uint64_t at = files_start;
    while (at < files_end) {
      if (files_end - at < 2) return fail(damaged_text());
      const uint64_t len = get_le(TRY(read_range(fd, at, 2)), 0, 2);
      at += 2;
      // The path and the 8-byte content size are fetched in one read. len is at most 65,535, so
      // the sum cannot wrap.
      if (files_end - at < len + 8) return fail(damaged_text());
      const std::string record = TRY(read_range(fd, at, static_cast<size_t>(len + 8)));
      const std::string_view path = std::string_view(record).substr(0, len);
      if (!is_valid_utf8(path)) return fail(damaged_text());
      at += len;
      const uint64_t n = get_le(record, len, 8);
      at += 8;
      if (files_end - at < n) return fail(damaged_text());
      // `at` is now the content's first byte. For a record at 500 with a 5-byte path the content
      // starts at 515, and with 3 bytes of content the next record is at 518.
      copy.files.push_back({std::string(path), "", at, n});
      at += n;
    }
    copy.header = std::move(*header);
    // A set source is what tells write_copy_bytes and write_copy_bundle to read ranges from the
    // file, which they open again by this path.
    copy.source = file;
    copy.bundle_offset = files_end;
    copy.bundle_size = size - files_end;
    return copy;
  };
  auto copy = parse();
  ::close(fd);
  return copy;
}

// `file` must come from this same `copy`, since its offset only has meaning within copy.source.
Result<void> write_copy_bytes(const CodeCopy& copy, const CodeFile& file, int fd) {
  if (copy.source.empty()) return write_fd(fd, file.content);
  return copy_range(copy.source, file.offset, file.size, fd);
}

// Without a bundle this writes nothing and can still succeed, so has_bundle is the way to tell the
// two cases apart.
Result<void> write_copy_bundle(const CodeCopy& copy, int fd) {
  if (copy.source.empty()) return write_fd(fd, copy.bundle);
  return copy_range(copy.source, copy.bundle_offset, copy.bundle_size, fd);
}

}  // namespace molvane::space
