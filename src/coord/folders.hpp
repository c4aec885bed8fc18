#pragma once
// Project folders: the rules a folder must meet to hold a project, its short state for an approval
// card, the folder name made from a project name, the project already working in a folder, and the
// short ids of new projects and members.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/result.hpp"

namespace molvane::coord {

// The resolved folder, or the owner-facing refusal. A leading "~" is `home`; the folder must be a
// full path, not the home folder or above it, not under a hidden folder (or Library, AppData) of the
// home, not a system top folder (etc, usr, bin, sbin, lib*, boot, dev, proc, sys, run, root), not
// inside the data directory nor holding it, and not an existing file.
Result<std::filesystem::path> check_project_folder(std::string_view folder, const std::string& home,
                                                   const std::filesystem::path& data_dir);

// check_project_folder, and not the folder of a project in `teams`: a new project's folder.
Result<std::filesystem::path> check_new_project_folder(std::string_view folder, const std::string& home,
                                                       const std::filesystem::path& data_dir,
                                                       const std::vector<config::Team>& teams);

// "not there yet: the app creates it", "exists, empty" or "exists, {n} items" (at most "1000+").
std::string folder_status(const std::filesystem::path& folder);

// The project name with control characters and /\:*?"<>| turned into "-", trimmed of blanks and dots;
// may be empty.
std::string safe_folder_name(std::string_view name);

// The first project (in list order, `leave_out` skipped) whose folder resolves to `folder`.
const config::Team* find_team_by_folder(const std::vector<config::Team>& teams, const std::filesystem::path& folder,
                                        std::string_view leave_out = {});

// 8 lower-case hexadecimal digits of a random version-4 UUID, drawn again while it is in `taken`.
std::string new_short_id(const std::set<std::string>& taken = {});

}  // namespace molvane::coord
