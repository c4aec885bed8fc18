/*
 * Serves the read side of a project: file contents, the file list, the changed files and single
 * diffs. Paths named by the caller go through app::project_read_path before a file is read or
 * diffed. Listing asks git first and falls back to a folder walk, while changes and diffs come
 * from git alone. Text handed out is made valid UTF-8 where it is built from raw bytes or file
 * names, and each kind of result has its own size limit. Nothing is cached between calls.
 */
#include "files/project.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "app/facts.hpp"
#include "app/project.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/cli.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/status.hpp"

namespace molvane::files {

namespace {

constexpr size_t max_listed_files = 50'000;
constexpr size_t binary_probe_bytes = 8000;
constexpr size_t max_status_lines = 400;
constexpr size_t max_diff_chars = 300'000;

// True when the only fault of `bytes` is a character cut at its very end.
bool valid_but_cut(std::string_view bytes) {
  // Looks back from the end for the last lead byte; a character has at most four bytes, so a cut
  // one leaves at most three. For "a" E2 82, 82 is a continuation byte, then E2 at back = 2 needs
  // 3 bytes, so it is cut and the rest, "a", is checked.
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // 0 for ASCII and for bytes that cannot lead a character, which makes the next test answer
    // false, as it does for a complete character.
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (need <= back) return false;
    return is_valid_utf8(bytes.substr(0, bytes.size() - back));
  }
  return false;
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

bool is_skipped_name(std::string_view name) {
  return std::find(skipped_names.begin(), skipped_names.end(), name) != skipped_names.end();
}

Result<std::string> existing_project_folder(app::AppState& state, std::string_view team) {
  auto folder = app::project_folder(state, team);
  if (!folder) return fail(tr("ไม่พบโฟลเดอร์โปรเจกต์", "Project folder not found"));
  return std::move(*folder);
}

std::optional<uint64_t> mtime_ms_if_found(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A negative time would wrap to a huge value in the unsigned result.
  if (st.st_mtim.tv_sec < 0) return 0;
  // 1 s and 500,000,000 ns give 1000 + 500 = 1500.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

uint64_t mtime_ms(const fs::path& path) { return mtime_ms_if_found(path).value_or(0); }

Json text_file_json(const std::string& path, const std::string& bytes, uint64_t mtime) {
  std::string_view probe = std::string_view(bytes).substr(0, binary_probe_bytes);
  if (probe.find('\0') != std::string_view::npos) return Json{{"path", path}, {"binary", true}, {"size", bytes.size()}};
  const bool truncated = bytes.size() > editor_text_bytes;
  // The cut counts bytes and can split a character.
  std::string_view kept = std::string_view(bytes).substr(0, editor_text_bytes);
  bool not_utf8 = !is_valid_utf8(kept);
  // A character split by our own cut is not the file's fault, so it does not mark the file as not
  // UTF-8.
  if (not_utf8 && truncated && valid_but_cut(kept)) not_utf8 = false;
  return Json{{"path", path},         {"content", to_valid_utf8(kept)}, {"truncated", truncated},
              {"not_utf8", not_utf8}, {"size", bytes.size()},           {"mtime", mtime}};
}

Result<Json> read_project_file(app::AppState& state, std::string_view team, std::string_view path) {
  std::string resolved = TRY(app::project_read_path(state, team, path));
  std::error_code ec;
  const uint64_t size = fs::file_size(resolved, ec);
  if (ec) return fail(system_text(ec));
  // Taken before the bytes are read: a write in between leaves an older time beside newer text, so
  // a later comparison sees a change instead of missing it.
  const uint64_t mtime = mtime_ms(resolved);
  if (size > huge_file_bytes) return Json{{"path", resolved}, {"truncated", true}, {"size", size}, {"mtime", mtime}};
  std::string bytes = TRY(read_file(resolved));
  return text_file_json(resolved, bytes, mtime);
}

// Goes through the folders with a stack instead of recursion. A folder that cannot be opened or
// read further is left at that point and the walk goes on with the others.
std::vector<std::string> walk_project_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::string name = entry.path().filename().string();
      if (is_skipped_name(name)) continue;
      std::error_code sec;
      // The link itself is examined, not its target, so links are skipped and cannot lead the walk
      // out of the folder or round in a circle.
      auto status = entry.symlink_status(sec);
      if (sec || fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        stack.push_back(entry.path());
        continue;
      }
      out.push_back(to_valid_utf8(entry.path().lexically_relative(folder).generic_string()));
      // The limit stops the walk where it stands, so the result is the first 50,000 files met,
      // sorted, not the first 50,000 by name.
      if (out.size() >= max_listed_files) {
        std::sort(out.begin(), out.end());
        return out;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> list_project_files(app::AppState& state, std::string_view team) {
  const std::string folder = TRY(existing_project_folder(state, team));
  std::error_code ec;
  // Any kind of entry counts, since .git is a plain file in a linked worktree.
  if (fs::exists(fs::symlink_status(fs::path(folder) / ".git", ec))) {
    // With -z git ends each name with a zero byte and does not quote it, so names with spaces,
    // line breaks or Thai letters arrive as they are.
    RunOptions run{.program = "git",
                   .args = {"ls-files", "-z", "--cached", "--others", "--exclude-standard"},
                   .cwd = folder,
                   .stdin_from = StdinFrom::null_device,
                   .deadline_s = 20};
    std::string path = runner::cli_path(state);
    if (!path.empty()) run.env.push_back({"PATH", path});
    auto listed = facts_of(state).launcher->run(run);
    if (listed && listed->exit_code == 0) {
      std::vector<std::string> names;
      auto pieces = split(to_valid_utf8(listed->stdout), '\0');
      if (listed->cut && !pieces.empty()) pieces.pop_back();  // the last name may be part of one
      for (auto& piece : pieces) {
        if (piece.empty()) continue;
        names.push_back(std::move(piece));
        if (names.size() >= max_listed_files) break;
      }
      // git lists a file in conflict once per stage; sorting brings equal names together, which
      // std::unique needs to drop them.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      return names;
    }
  }
  // Reached without a .git entry and also when git could not be run or failed.
  return walk_project_files(folder);
}

Json list_project_changes(app::AppState& state, std::string_view team) {
  const Json none{{"repo", false}, {"files", Json::array()}};
  auto folder = app::project_folder(state, team);
  if (!folder) return none;
  // quotepath=false keeps Thai names from being written as octal escapes; -uall names each file of
  // an untracked folder instead of the folder alone.
  auto status = git_output(state, *folder, {"-c", "core.quotepath=false", "status", "--porcelain=v1", "-uall"});
  if (!status) return none;
  Json files = Json::array();
  auto lines = split(*status, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (size_t i = 0; i < lines.size() && i < max_status_lines; ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 4) continue;
    // " M src/a.cpp" gives the status "M" and the path "src/a.cpp".
    std::string code(trim(std::string_view(line).substr(0, 2)));
    std::string_view path = std::string_view(line).substr(3);
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
    files.push_back(Json{{"status", code}, {"path", std::string(path)}});
  }
  // Fails in a repository without a commit, which leaves the branch empty; a detached checkout
  // gives "HEAD".
  auto head = git_output(state, *folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  return Json{{"repo", true}, {"files", std::move(files)}, {"branch", head ? trim_unicode(*head) : std::string()}};
}

Result<std::string> diff_project_file(app::AppState& state, std::string_view team, std::string_view path) {
  std::string resolved = TRY(app::project_read_path(state, team, path));
  const std::string folder = TRY(existing_project_folder(state, team));
  std::string diff;
  // Against HEAD, staged and unstaged changes show together. Without a commit this fails, and the
  // diff against the index is used instead.
  auto against_head = git_output(state, folder, {"diff", "HEAD", "--", resolved});
  if (against_head && !trim_unicode(*against_head).empty()) {
    diff = std::move(*against_head);
  } else {
    diff = git_output(state, folder, {"diff", "--", resolved}).value_or("");
  }
  return cut_chars(diff, max_diff_chars);
}

}  // namespace molvane::files
