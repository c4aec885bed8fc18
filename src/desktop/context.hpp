#pragma once
// Helpers for setting a project up: what its folder tells an agent, prototype templates placed into
// a folder and sample folders under ~/Molvane.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desktop {

using app::AppState;

// {files: [{name, chars}], facts: [...]}; both empty for an unknown project.
Json project_context(AppState& state, std::string_view team);

// Checks a folder offered as a project folder: a leading "~" is the home folder; it must be a full
// path, not a system folder, the home folder or above it, a hidden folder of the home, inside the
// data directory, or an existing file. Answers the resolved folder or the owner-facing refusal.
Result<std::filesystem::path> check_project_folder(std::string_view folder, const std::string& home,
                                                   const std::filesystem::path& data_dir);

struct TemplateFile {
  std::string name;
  std::string text;
};
// Places the template's files into a new prototype folder of `dir`; answers "<folder>/index.html".
Result<std::string> template_place(const std::filesystem::path& data_dir, std::string_view dir, std::string_view key,
                                   const std::vector<TemplateFile>& files);
// Reads the page's `files` argument: an array of [name, text] pairs. The error is the reader's
// description ("invalid length 1, expected a tuple of size 2", …).
Result<std::vector<TemplateFile>> template_files_from_json(const Json& value);

// What the new-project dialog says under its folder field, without touching the disk:
// {state: "git" | "folder" | "missing" | "refused", text}. A folder project creation would refuse
// (the rules of check_project_folder, or another project's folder) is "refused" with the reason.
Json project_folder_state(AppState& state, std::string_view folder);
// Makes the folder of a new project on the same rules (nothing when it exists); answers its path.
Result<std::string> make_project_folder(AppState& state, std::string_view folder);

// The first free ~/Molvane/todo-sample (or -2 … -999) that no project has; made later, by
// make_project_folder, when the project is created.
Result<std::string> sample_folder(AppState& state);

}  // namespace molvane::desktop
