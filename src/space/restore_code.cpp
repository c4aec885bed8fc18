// Turning a code copy back into a working folder: files, history, branch, remote and index, built
// in a hidden sibling and renamed into place, so an error never leaves a half-made destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/project_doc.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/status.hpp"
#include "space/code.hpp"

namespace molvane::space {

namespace fs = std::filesystem;

namespace {

// git takes these paths as arguments, and the system limits how long a command line may be, so a
// long list is handed over in groups of this size.
constexpr size_t checkout_group = 200;

std::string uuid_hex() {
  std::string id = random_uuid();
  std::erase(id, '-');
  return id;
}

// Gives git's output only when the run ended with exit code 0 and nothing was cut off;
// run_git_step applies the same test, so a step also fails on too much output. With the terminal
// prompt off and a null input, git cannot sit waiting for someone to type a password.
std::optional<std::string> git_output(const std::string& git_path, const fs::path& folder,
                                      const std::vector<std::string>& args, uint64_t deadline_s) {
  auto r = run_with_deadline({.program = "git",
                              .args = args,
                              .cwd = folder,
                              .env = {{"PATH", git_path}, {"GIT_TERMINAL_PROMPT", "0"}},
                              .stdin_from = StdinFrom::null_device,
                              .deadline_s = deadline_s,
                              .max_output_bytes = 256ull * 1024 * 1024});
  // Part of an index listing would read as a smaller project.
  if (!r || r->exit_code != 0 || r->cut) return std::nullopt;
  return std::move(r->stdout);
}

// A copy's names must also open on the systems the copy may travel to.
bool refused_part(std::string_view part) {
  // Only the text before the first dot counts, because Windows reserves a device name whatever
  // extension follows: "aux.tar.gz" gives the stem "AUX" and is refused.
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The stem must be exactly four characters: "com1.txt" is refused, while "com10" has five and
  // passes.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9')
    return true;
  // Windows drops a trailing space or dot, so the file would end up there under another name.
  if (part.ends_with(' ') || part.ends_with('.')) return true;
  // Without the cast, bytes of UTF-8 text are negative where char is signed and would count as
  // control characters. Backslash and colon are missing here because join_copy_path refuses them.
  return std::ranges::any_of(part, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos;
  });
}

// Owns one descriptor and closes it on every way out of a function; -1 means it holds none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor moves into the source and closes with it: in open_parent, the folder just
    // left is closed when `next` goes out of scope.
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder that holds the last part of `parts`, reached from `root` without following a link;
// with `make`, missing folders are made on the way.
Result<Fd> open_parent(const fs::path& root, const std::vector<std::string>& parts, bool make) {
  Fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0) return fail(errno_text(errno));
  // The last part is left for the caller to open. For "src/a/b.txt" this opens "src" and then "a"
  // inside it; for a single name the loop does not run and the root itself is returned.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // An existing entry is no error yet: the openat below decides, and fails if the entry is a
    // link or not a folder.
    if (make && ::mkdirat(at.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return fail(errno_text(errno));
    Fd next(::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail(errno_text(errno));
    at = std::move(next);
  }
  return Result<Fd>(std::move(at));
}

// Makes the missing folders and writes one file of the copy, over any file already at that path.
// `parts` must not be empty; the caller sees to that by passing the path through join_copy_path
// first. Execute bits come later, from mark_executable.
Result<void> write_plain(const fs::path& root, const std::vector<std::string>& parts, const CodeCopy& copy,
                         const CodeFile& content) {
  Fd dir = TRY(open_parent(root, parts, true));
  Fd file(::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return fail(errno_text(errno));
  return write_copy_bytes(copy, content, file.get());
}

// The copy's history bundle as a new file at `path` (its folder made), through a ".tmp" sibling.
Result<void> write_bundle_file(const fs::path& path, const CodeCopy& copy) {
  std::error_code ec;
  // A failure here is not reported by itself: the open below then fails and gives the reason.
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  Fd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return fail(errno_text(errno));
  TRY(write_copy_bundle(copy, file.get()));
  // The content is flushed before the rename, so the final name is not given to a bundle whose
  // write failed.
  if (::fsync(file.get()) != 0) return fail(errno_text(errno));
  fs::rename(tmp, path, ec);
  if (ec) return fail(ec.message());
  return ok();
}

// Executable for whoever may read it; only a regular file reached without a link.
void mark_executable(const fs::path& root, const std::vector<std::string>& parts) {
  auto dir = open_parent(root, parts, false);
  if (!dir) return;
  // O_NONBLOCK matters for a named pipe, where a plain open for reading would wait for a writer.
  // The S_ISREG test below then turns the pipe away.
  Fd file(::openat(dir->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Each read bit is copied two places down to its execute bit: 0644 gains 0111 and becomes 0755,
  // while 0640 gains only 0110 and becomes 0750.
  const mode_t mode = st.st_mode & 07777;
  (void)::fchmod(file.get(), mode | ((mode & 0444) >> 2));  // a mode that does not take is not worth a word
}

std::vector<std::string> parts_of(std::string_view path) { return split(path, '/'); }

// Used when git could not rebuild the history: the bundle then travels inside the restored folder,
// so the commits are still there to be fetched by hand.
void keep_bundle(const fs::path& work, const CodeCopy& copy) {
  (void)write_bundle_file(work / ".molvane" / "git-history.bundle", copy);  // kept as far as it goes
}

// Reads a list from the copy's header without trusting its shape: a missing key or a value that is
// no array gives an empty list, and entries that are not strings are dropped.
std::vector<std::string> text_items(const Json& meta, std::string_view key) {
  std::vector<std::string> out;
  if (!meta.is_object()) return out;
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string meta_text(const Json& meta, std::string_view key) {
  if (!meta.is_object()) return "";
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// For a destination named "app" the prefix is ".app.molvane-", to which restore_code_copy adds
// eight random characters.
std::string work_folder_prefix(std::string_view destination_name) {
  return "." + std::string(destination_name) + ".molvane-";
}

bool run_git_step(const std::string& git_path, const fs::path& folder, const std::vector<std::string>& args,
                  uint64_t deadline_s) {
  return git_output(git_path, folder, args, deadline_s).has_value();
}

// Turns a path from the copy into one under `folder`, or gives nothing. One bad part refuses the
// whole path: "a/../b" is not tidied into "b".
std::optional<fs::path> join_copy_path(const fs::path& folder, std::string_view path) {
  // The length is given explicitly because the set ends in a NUL character, which a plain literal
  // would lose. Backslash and colon separate folders and drives on Windows.
  if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return std::nullopt;
  fs::path out = folder;
  for (const std::string& part : split(path, '/')) {
    if (part.empty() || part == "." || part == ".." || part == ".git") return std::nullopt;
    const fs::path p(part);
    if (p.has_root_path() || p.filename() != p) return std::nullopt;
    out /= p;
  }
  return out;
}

// The order matters: history first, while the work folder is empty, then the copy's own files,
// then the index, then the tracked files the copy left out, then execute bits, and last the
// rename. Files written after the history keep uncommitted edits as they were. A single file that
// cannot be written only lands in `skipped`; a failed git step costs the history but not the
// files.
Result<CodeRestore> restore_code_copy(const std::string& git_path, const CodeCopy& copy, const fs::path& destination) {
  std::error_code ec;
  // A trailing slash leaves a path without a file name: "/x/app/" is turned into "/x/app", so that
  // name and parent can be taken from it.
  const fs::path dest = destination.lexically_normal().has_filename() ? destination.lexically_normal()
                                                                      : destination.lexically_normal().parent_path();
  const auto not_empty = [] {
    return fail(
        tr("โฟลเดอร์ปลายทางมีไฟล์อยู่แล้ว เลือกโฟลเดอร์ว่าง", "The destination folder is not empty: choose an empty one"));
  };
  // The status is that of the entry itself, so a link is refused even when it points to an empty
  // folder.
  const fs::file_status st = fs::symlink_status(dest, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) return not_empty();
    fs::directory_iterator it(dest, ec);
    // A folder that cannot be listed counts as not empty, since nobody can tell what it holds.
    if (ec || it != fs::directory_iterator()) return not_empty();
  }
  if (!dest.has_filename() || !dest.has_parent_path() || dest.parent_path() == dest)
    return fail(tr("เลือกโฟลเดอร์อื่น", "Choose another folder"));
  const fs::path parent = dest.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  // The work folder sits beside the destination so that the last step is a rename within one
  // parent folder, not a copy.
  const fs::path work = parent / (work_folder_prefix(dest.filename().string()) + uuid_hex().substr(0, 8));
  // create_directory returns false without an error when the folder exists already; that case is
  // reported as EEXIST, so another restore's folder is not taken over.
  if (!fs::create_directory(work, ec)) return fail(ec ? ec.message() : errno_text(EEXIST));
  const auto drop_work = [&] {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  };

  CodeRestore out;
  const Json& meta = copy.header;
  if (copy.has_bundle()) {
    // Inside the work folder's .git, so a cut-off restore leaves it nowhere else.
    const fs::path bundle = work / ".git" / ("molvane-" + uuid_hex() + ".bundle");
    // init comes first because it makes the .git folder that the bundle is then written into.
    bool made = run_git_step(git_path, work, {"init", "--quiet"}, 60);
    if (made) {
      if (auto written = write_bundle_file(bundle, copy); !written) {
        drop_work();
        return fail(written.error());
      }
      // Plain fetch refuses to update the branch that HEAD points to in a repository with a
      // working folder; --update-head-ok lifts that, which does no harm while no files are checked
      // out.
      made = run_git_step(git_path, work,
                          {"fetch", "--quiet", "--update-head-ok", bundle.string(), "+refs/heads/*:refs/heads/*",
                           "+refs/tags/*:refs/tags/*"},
                          900);
    }
    if (made) {
      out.git = CodeHistory::restored;
      const std::string branch = meta_text(meta, "branch");
      // HEAD is moved only to a branch that the bundle really brought. symbolic-ref changes HEAD
      // alone and touches neither index nor files.
      if (!branch.empty() &&
          run_git_step(git_path, work, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch}, 30))
        (void)run_git_step(git_path, work, {"symbolic-ref", "HEAD", "refs/heads/" + branch}, 30);
      const std::string origin = meta_text(meta, "origin");
      // git would read a leading "-" as one of its options.
      if (!origin.empty() && !origin.starts_with('-'))
        (void)run_git_step(git_path, work, {"remote", "add", "origin", origin}, 30);
    } else {
      out.git = CodeHistory::lost;
      keep_bundle(work, copy);
      fs::remove_all(work / ".git", ec);
    }
    // Once fetched, the commits live in the repository's own store and the bundle is only a second
    // copy.
    fs::remove(bundle, ec);
  }

  std::vector<fs::path> written_files;
  for (const CodeFile& file : copy.files) {
    const auto place = join_copy_path(work, file.path);
    if (!place || std::ranges::any_of(parts_of(file.path), refused_part)) {
      out.skipped.push_back(file.path);
      continue;
    }
    if (auto written = write_plain(work, parts_of(file.path), copy, file); !written)
      out.skipped.push_back(file.path + " (" + written.error() + ")");
    else
      written_files.push_back(*place);
  }

  // A repository whose HEAD names no commit has nothing to fill the index from, so this whole step
  // is passed over.
  if (out.git == CodeHistory::restored &&
      run_git_step(git_path, work, {"rev-parse", "--verify", "--quiet", "HEAD"}, 30)) {
    // Both commands set the index to HEAD and leave the files alone, so edits that were not
    // committed show up as changes. read-tree is the second chance when reset fails.
    if (!run_git_step(git_path, work, {"reset", "--quiet"}, 300) &&
        !run_git_step(git_path, work, {"read-tree", "HEAD"}, 300)) {
      keep_bundle(work, copy);
      out.git = CodeHistory::lost;
    }
    // Only files the index (now HEAD's) holds, named literally: a "*" or a folder in the list must
    // not check files out over edits that were not committed. One listing, however long the list.
    std::vector<std::string> wanted;
    if (out.git == CodeHistory::restored)
      if (auto listed = git_output(git_path, work, {"ls-files", "-s", "-z"}, 120)) {
        std::vector<std::pair<std::string, bool>> tracked;  // path, whether it is a link
        for (const std::string& entry : split(*listed, '\0'))
          if (size_t tab = entry.find('\t'); tab != std::string::npos)
            tracked.emplace_back(entry.substr(tab + 1), entry.starts_with("120000 "));
        std::ranges::sort(tracked);
        std::vector<std::string> left_out = text_items(meta, "left_out");
        std::ranges::sort(left_out);
        left_out.erase(std::unique(left_out.begin(), left_out.end()), left_out.end());
        for (const std::string& path : left_out) {
          if (!join_copy_path(work, path)) continue;
          // false sorts before true, so searching for the path with false finds its entry whether
          // it is a file or a link.
          auto at = std::ranges::lower_bound(tracked, std::pair<std::string, bool>{path, false});
          if (at == tracked.end() || at->first != path) continue;
          // The desk writes the project's settings and knowledge there: never through a link.
          if (at->second && path == ".molvane") {
            out.skipped.push_back(path);
            continue;
          }
          wanted.push_back(path);
        }
      }
    // With 450 wanted paths this makes three runs, of 200, 200 and 50. A failed run does not stop
    // the ones after it.
    for (size_t at = 0; at < wanted.size(); at += checkout_group) {
      std::vector<std::string> args = {"--literal-pathspecs", "checkout", "HEAD", "--"};
      const size_t end = std::min(wanted.size(), at + checkout_group);
      args.insert(args.end(), wanted.begin() + static_cast<std::ptrdiff_t>(at),
                  wanted.begin() + static_cast<std::ptrdiff_t>(end));
      (void)run_git_step(git_path, work, args, 600);
    }
  }

  // What the history checked out over a written file (a link in its place) is not a file brought.
  for (const fs::path& file : written_files)
    if (fs::is_regular_file(fs::symlink_status(file, ec))) ++out.files;

  // The header's own list wins; the modes in the index are asked only when that list is empty.
  // They are needed because write_plain creates each file as 0644.
  std::vector<std::string> exec = text_items(meta, "exec");
  if (exec.empty() && out.git == CodeHistory::restored)
    if (auto listed = git_output(git_path, work, {"ls-files", "-s", "-z"}, 120))
      for (const std::string& entry : split(*listed, '\0'))
        if (entry.starts_with("100755 "))
          if (size_t tab = entry.find('\t'); tab != std::string::npos) exec.push_back(entry.substr(tab + 1));
  for (const std::string& path : exec)
    if (join_copy_path(work, path)) mark_executable(work, parts_of(path));

  if (meta.is_object() && meta.contains("history_left_out") && meta["history_left_out"] == true)
    out.history_note = files::mask_url_secrets(meta_text(meta, "origin"));

  // remove takes away only an empty folder. If files appeared in the destination meanwhile, it
  // stays, the rename fails, and the work folder is dropped instead.
  if (fs::is_directory(fs::symlink_status(dest, ec))) fs::remove(dest, ec);
  fs::rename(work, dest, ec);
  if (ec) {
    const std::string text = ec.message();
    drop_work();
    return fail(text);
  }
  return out;
}

Result<CodeRestore> restore_code_copy_for(app::AppState& state, const CodeCopy& copy, const fs::path& destination) {
  return restore_code_copy(runner::cli_path(state), copy, destination);
}

CopyPlace code_copy_place(app::AppState& state, const fs::path& project_folder) {
  const fs::path folder = project_folder.lexically_normal().has_filename()
                              ? project_folder.lexically_normal()
                              : project_folder.lexically_normal().parent_path();
  const bool has_parent = folder.has_parent_path() && folder.parent_path() != folder;
  const std::string name = folder.has_filename() ? to_valid_utf8(folder.filename().string()) : "";
  // "/home/me/app/" gives the parent "/home/me" and the name "app". The root folder has neither,
  // so it gives the data folder and "project".
  return CopyPlace{has_parent ? folder.parent_path() : facts_of(state).data_dir, name.empty() ? "project" : name};
}

}  // namespace molvane::space
