#pragma once
// The read side of the code view: one file for the editor, every file of the project, the changed
// files and one file's diff.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::files {

namespace fs = std::filesystem;

// The project's folder (canonical), or "Project folder not found" for an unknown project or a folder
// that does not resolve.
Result<std::string> existing_project_folder(app::AppState& state, std::string_view team);

// Folder listings and walks pass over these names (exact, case-sensitive), files and folders alike.
inline constexpr std::array<std::string_view, 12> skipped_names = {
    ".git",  "dist",   "venv",    "Temp",      "build",       ".next",
    ".venv", "target", "Library", ".DS_Store", "__pycache__", "node_modules"};
bool is_skipped_name(std::string_view name);

// The last write of a file in whole Unix milliseconds (links followed); 0 when missing, unreadable
// or before 1970.
uint64_t mtime_ms(const fs::path& path);
// The same, none when the file is missing or unreadable.
std::optional<uint64_t> mtime_ms_if_found(const fs::path& path);

// Larger files are not read for the editor; longer texts reach it cut.
inline constexpr uint64_t huge_file_bytes = 20'000'000;
inline constexpr size_t editor_text_bytes = 5'000'000;

// {path, truncated, size, mtime} for a huge file, {path, binary, size} for one with a zero byte in its
// first 8000, else {path, content, truncated, not_utf8, size, mtime}.
Result<Json> read_project_file(app::AppState& state, std::string_view team, std::string_view path);
// The shape of read_project_file for bytes already read.
Json text_file_json(const std::string& path, const std::string& bytes, uint64_t mtime);

// Every file relative to the project folder with "/", sorted: git's tracked and untracked (not
// ignored) files in a repository, else a walk that skips links and the skipped names. At most 50,000.
Result<std::vector<std::string>> list_project_files(app::AppState& state, std::string_view team);
// The walk alone, for a folder.
std::vector<std::string> walk_project_files(const fs::path& folder);

// {repo, files: [{status, path}], branch}; {repo: false, files: []} without a repository.
Json list_project_changes(app::AppState& state, std::string_view team);

// The file's diff against the last commit, else against the index; cut to 300,000 characters.
Result<std::string> diff_project_file(app::AppState& state, std::string_view team, std::string_view path);

}  // namespace molvane::files
