#pragma once
// The write side of the code view and its file commands: saving with the changed-elsewhere check,
// attachments, folder listings, pictures, new files, renames and the trash.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::files {

namespace fs = std::filesystem;

// Standard base64 with required, canonical padding and no line breaks; the error is one line.
Result<std::string> decode_base64_strict(std::string_view text);

// Writes `content` in place; with `expected_mtime` refuses ("CHANGED: …") a file that exists and was
// written since. {path, mtime}.
Result<Json> write_project_file(app::AppState& state, std::string_view team, std::string_view path,
                                std::string_view content, std::optional<uint64_t> expected_mtime);
Result<Json> write_project_file_b64(app::AppState& state, std::string_view team, std::string_view path,
                                    std::string_view data);

// Attachments larger than this are refused; exactly this size is taken.
inline constexpr uint64_t max_attachment_bytes = 40ull * 1024 * 1024;
// .molvane/attachments of the project, made when missing with a .gitignore of "*".
Result<fs::path> attachments_dir(app::AppState& state, std::string_view team);
// <ms % 100,000,000>-<cleaned name> in `folder`; touches nothing.
fs::path attachment_file_path(const fs::path& folder, std::string_view wished, uint64_t now_ms);
// The project-relative path of the stored attachment.
Result<std::string> save_attachment(app::AppState& state, std::string_view team, std::string_view name,
                                    std::string_view data);
Result<std::string> import_attachment(app::AppState& state, std::string_view team, std::string_view path);

// {dir, items: [{name, dir, size}]}: folders first, then by lower-case name; at most 2000.
Result<Json> list_dir(app::AppState& state, std::string_view team, std::string_view path);
// "data:<type>;base64,…" of a picture of at most 5 MB.
Result<std::string> read_image(app::AppState& state, std::string_view team, std::string_view path);
Result<void> create_path(app::AppState& state, std::string_view team, std::string_view path, bool dir);
Result<void> rename_path(app::AppState& state, std::string_view team, std::string_view from, std::string_view to);
Result<void> trash_path(app::AppState& state, std::string_view team, std::string_view path);
// 0 for anything that is not a readable path inside the project.
uint64_t file_mtime(app::AppState& state, std::string_view team, std::string_view path);

// Moves `path` into the freedesktop trash under `trash_root` (files/ and info/*.trashinfo); the
// error is one line. Only within one file system: a path elsewhere is refused with a clear text.
Result<void> move_to_trash(const fs::path& path, const fs::path& trash_root);
// move_to_trash giving the name it has in the Trash (the path's own, or with ".2", ".3", … added).
Result<std::string> trash_named(const fs::path& path, const fs::path& trash_root);
// $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
fs::path home_trash();

}  // namespace molvane::files
