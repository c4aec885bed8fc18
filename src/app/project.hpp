#pragma once
// A project's folder: finding it, paths inside it, and the readers of what it holds that the
// agents' instructions and the page's project context both use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace molvane::app {

struct AppState;

// The project's folder, canonical, as slash text; none for an unknown project or a folder that does
// not resolve. Takes the configuration lock only for the look-up.
std::optional<std::string> project_folder(AppState& state, std::string_view team);
// An existing file that may be read: inside the project folder or a member's own working folder
// (links followed). A relative path is taken from the project folder (the first root that resolves).
// The canonical path in slash form, or the one-line reason.
Result<std::string> project_read_path(AppState& state, std::string_view team, std::string_view path);
// A file path to be written inside the project folder: "." and ".." are folded, missing folders are
// created one level at a time, each checked once resolved, so nothing is made outside the project.
Result<std::filesystem::path> project_write_path(AppState& state, std::string_view team, std::string_view path);
// Writes `bytes` as the whole content of `file`, a path project_write_path answered. Where the last
// part is a link, its target is written when that lies inside the project; the file is then opened
// without following a link, in its folder as resolved at the open and found inside the project, so
// a link put in place meanwhile is refused too. A file with other hard links (which may lie
// anywhere) or one that is not a plain file is refused; a new file is made, an existing one keeps
// its mode. An existing file's new content is written whole beside it and then put in its place, so
// a save that fails midway leaves the old content.
Result<void> write_in_project(AppState& state, std::string_view team, const std::filesystem::path& file,
                              std::string_view bytes);
// True when `inner` lies inside `outer` (component by component; a folder lies inside itself).
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The file's text, untrimmed, when `relative` stays inside `folder` (links followed) and names a
// plain file of valid UTF-8.
std::optional<std::string> read_text_under(const std::filesystem::path& folder, std::string_view relative);
// The file's text when `relative` stays inside `folder` and names a readable plain file.
std::optional<std::string> read_file_under(const std::filesystem::path& folder, std::string_view relative);
// The files inside `folder` that the texts mention, exist as plain files and are larger than
// `min_size` bytes: (path relative to the folder, size), largest first.
std::vector<std::pair<std::string, uint64_t>> mentioned_docs(const std::filesystem::path& folder,
                                                             const std::vector<std::string>& texts, uint64_t min_size);
// Short facts about a folder (top-level entries, package scripts, project kinds), at most three.
std::vector<std::string> describe_project_folder(const std::filesystem::path& folder);
// The rule files other coding agents keep in a folder, as (file name, text), in a fixed order.
std::vector<std::pair<std::string, std::string>> read_agent_rule_files(const std::filesystem::path& folder);

}  // namespace molvane::app
