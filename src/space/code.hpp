#pragma once
// A project's code copy in the space: the files git tracks or would track (or, outside git, the
// folder's files), its history as a git bundle, and the archive that carries both.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "space/space.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::space {

// The limits of a code copy: one file, all files together, one path, and the history.
inline constexpr uint64_t code_file_limit = 104'857'600;
inline constexpr uint64_t code_total_limit = 629'145'600;
inline constexpr size_t code_path_limit = 65'535;
inline constexpr uint64_t code_history_limit = 629'145'600;

// Appends the files under `folder` (paths relative to `root`, "/" between components), leaving out
// links, build and tool folders and the desktop's litter files.
void walk_project_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                        std::vector<std::string>& list);
// Appends ".molvane/NAME" for each plain file directly inside the project's .molvane folder.
void add_settings_folder_files(const std::filesystem::path& project, std::vector<std::string>& list);

// Makes and stores the project's code copy ("c-" and the slug). The new fingerprint when a copy was
// stored; none when the folder is not usable or nothing changed since `previous`.
SpaceResult<std::optional<std::string>> backup_code(app::AppState& state, const SpaceKey& key, const config::Team& team,
                                                    const std::optional<std::string>& previous);

// A code copy as read back: its header, its files in archive order, and the git bundle ("" when none).
// One read from a file (`source` set) holds no content: each file's and the bundle's bytes are the
// range at `offset` of `size` bytes of that file.
struct CodeFile {
  std::string path;
  std::string content;
  uint64_t offset = 0;
  uint64_t size = 0;
};
struct CodeCopy {
  Json header;
  std::vector<CodeFile> files;
  std::string bundle;
  std::filesystem::path source;
  uint64_t bundle_offset = 0;
  uint64_t bundle_size = 0;
  bool has_bundle() const { return source.empty() ? !bundle.empty() : bundle_size > 0; }
};
// The parts of an inflated code copy; any damage gives code_copy_damaged().
Result<CodeCopy> restore_code_bundle(std::string_view payload);
// The same from an inflated copy in a file, read a record at a time (the contents stay in the file).
Result<CodeCopy> restore_code_file(const std::filesystem::path& file);
// Writes a file's content, or the bundle, of a copy to `fd`, a piece at a time from its source.
Result<void> write_copy_bytes(const CodeCopy& copy, const CodeFile& file, int fd);
Result<void> write_copy_bundle(const CodeCopy& copy, int fd);
// "The copy of the code in the cloud is damaged", in the user's language.
std::string code_copy_damaged();

// What a restore did: files not written (their path, or "{path} ({error})"), the remote to fetch a
// history that was too large to keep (masked), files written, and the history's fate.
enum class CodeHistory { lost = 0, restored = 1, none = 2 };
struct CodeRestore {
  std::vector<std::string> skipped;
  std::optional<std::string> history_note;
  uint64_t files = 0;
  CodeHistory git = CodeHistory::none;
};
// Builds the copy in a hidden sibling of `destination` (which must be missing or an empty folder)
// and renames it into place; git runs with `git_path` as its PATH. Blocks for the git steps; an
// error leaves no destination behind.
Result<CodeRestore> restore_code_copy(const std::string& git_path, const CodeCopy& copy,
                                      const std::filesystem::path& destination);
// The start of the name of the hidden work folder a restore into `destination_name` builds in (eight
// hex digits follow).
std::string work_folder_prefix(std::string_view destination_name);
// The same with the tool search PATH.
Result<CodeRestore> restore_code_copy_for(app::AppState& state, const CodeCopy& copy,
                                          const std::filesystem::path& destination);
// git ARGS in `folder` with only PATH and GIT_TERMINAL_PROMPT=0 set, no input: true when it ended
// with code 0 within the deadline.
bool run_git_step(const std::string& git_path, const std::filesystem::path& folder,
                  const std::vector<std::string>& args, uint64_t deadline_s);
// The place of a copy's relative path ("/" between parts) under `folder`; none for an empty path, a
// backslash, colon or NUL, an empty, ".", ".." or rooted part, or a part that is exactly ".git".
std::optional<std::filesystem::path> join_copy_path(const std::filesystem::path& folder, std::string_view path);
// Where a copy restored beside a project goes: the folder's parent (the data directory without one)
// and the folder's last name ("project" without one).
struct CopyPlace {
  std::filesystem::path base;
  std::string name;
};
CopyPlace code_copy_place(app::AppState& state, const std::filesystem::path& project_folder);

}  // namespace molvane::space
