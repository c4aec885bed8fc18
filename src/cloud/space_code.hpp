#pragma once
// A project's code copy in the space: the files git tracks or would track (or, outside git, the
// folder's files), its history as a git bundle, and the archive that carries both.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/space.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::cloud {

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
struct CodeFile {
  std::string path;
  std::string content;
};
struct CodeCopy {
  Json header;
  std::vector<CodeFile> files;
  std::string bundle;
};
// The parts of an inflated code copy; any damage gives "The copy of the code in the cloud is damaged".
Result<CodeCopy> restore_code_bundle(std::string_view payload);

}  // namespace molvane::cloud
