/*
 * Works out where a path really lands on disk and judges it against folders. normalise_tool_path
 * picks the starting folder, walk follows links and "..", and resolve_path settles what exists and
 * puts the missing tail back. The questions about roots, private folders and writing all rest on
 * components_below, which compares names without touching the disk. Callers therefore have to
 * resolve both sides first, or a link or ".." would be compared as plain text.
 */
#include "bridge/tool_paths.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/text.hpp"

namespace molvane::bridge {

namespace {

// Folders and files of the project that steer git, the desk or the agents' programs.
constexpr std::array<std::string_view, 8> protected_names = {".git",   ".molvane", ".claude",   ".mcp.json",
                                                             ".codex", ".gemini",  ".opencode", ".vscode"};

// Links followed in one walk before the rest is taken as it stands (a loop of links ends there).
constexpr int link_budget = 40;

std::string component_text(const fs::path& component) { return to_valid_utf8(component.string()); }

// The comparison ignores ASCII case, so ".Git" counts as ".git".
bool is_protected(std::string_view name) {
  // Backslashes are ordinary in Linux names, but a name holding one is judged by each part too: asking
  // about "a\.git" costs nothing.
  for (const auto& part : split(name, '\\'))
    for (auto p : protected_names)
      if (ascii_lower(part) == p) return true;
  return false;
}

// `start` walked one component at a time: links followed as they are met, "." dropped and ".."
// taken from the folder reached so far.
fs::path walk(const fs::path& start, int& budget) {
  fs::path current = start.root_path();
  for (const auto& part : start.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // At the root ".." stays at the root.
      if (current.has_relative_path()) current = current.parent_path();
      continue;
    }
    fs::path next = current / part;
    std::error_code ec;
    // symlink_status looks at the link itself, not its target. A name that does not exist is no
    // link and is kept as it stands.
    if (budget > 0 && fs::is_symlink(fs::symlink_status(next, ec))) {
      fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        --budget;
        // A relative target counts from the folder holding the link: /a/l pointing to ../b walks
        // /a/../b and gives /b. The recursion also follows links inside the target, on the same
        // budget.
        current = walk(target.is_absolute() ? target : current / target, budget);
        continue;
      }
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace

// Climbs until a prefix exists, then appends the names passed on the way in reverse: with only /p
// existing, /p/new/x collects x and new and gives /p/new/x.
fs::path resolve_path(const fs::path& path) {
  fs::path current = path;
  std::vector<fs::path> trailing;
  for (;;) {
    std::error_code ec;
    fs::path resolved = fs::canonical(current, ec);
    if (!ec) {
      for (auto it = trailing.rbegin(); it != trailing.rend(); ++it) resolved /= *it;
      return resolved;
    }
    fs::path name = current.filename();
    fs::path parent = current.parent_path();
    // A relative path runs out at an empty parent, and the root is its own parent; either would
    // loop for ever without this.
    if (parent.empty() || parent == current) return path;
    if (!name.empty()) trailing.push_back(std::move(name));
    current = std::move(parent);
  }
}

fs::path normalise_tool_path(std::string_view text, const fs::path& working, const fs::path& home) {
  const std::string t = trim_unicode(text);
  fs::path start;
  if (t == "~")
    start = home;
  else if (t.starts_with("~/"))
    start = home / t.substr(2);
  else
    start = working / t;
  int budget = link_budget;
  return resolve_path(walk(start, budget));
}

// Whole names are compared, so /a/bc is not below /a/b.
std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& r : root) {
    if (r.empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != r) return std::nullopt;
    ++p;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest.push_back(component_text(*p));
  return rest;
}

// An empty root has no components and would otherwise contain every path.
bool path_within(const fs::path& path, const fs::path& root) {
  return !root.empty() && components_below(path, root).has_value();
}

std::vector<fs::path> allowed_roots(std::string_view project_folder, std::string_view member_folder) {
  std::vector<fs::path> roots;
  if (!trim_unicode(project_folder).empty()) roots.push_back(resolve_path(fs::path(std::string(project_folder))));
  if (!trim_unicode(member_folder).empty()) roots.push_back(resolve_path(fs::path(std::string(member_folder))));
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  roots.push_back(resolve_path(ec ? fs::path("/tmp") : temp));
  return roots;
}

bool is_private_path(const fs::path& path, std::span<const fs::path> private_folders, std::span<const fs::path> roots) {
  for (const auto& folder : private_folders) {
    if (!path_within(path, folder)) continue;
    // A root equal to the private folder does not count, only one strictly inside it.
    auto own_root = [&](const fs::path& root) {
      auto inside = components_below(root, folder);
      return inside && !inside->empty() && path_within(path, root);
    };
    if (std::none_of(roots.begin(), roots.end(), own_root)) return true;
  }
  return false;
}

bool is_writable_path(const fs::path& path, std::span<const fs::path> roots) {
  for (const auto& root : roots) {
    if (root.empty()) continue;
    auto rest = components_below(path, root);
    if (!rest || rest->empty()) continue;
    size_t from = 0;
    // .claude/worktrees/w/src/a skips three names and checks src and a; .claude/worktrees alone
    // stays protected.
    if (rest->size() >= 3 && ascii_lower((*rest)[0]) == ".claude" && ascii_lower((*rest)[1]) == "worktrees") {
      if (rest->size() == 3) return true;
      from = 3;
    }
    bool touches = false;
    for (size_t i = from; i < rest->size() && !touches; ++i) touches = is_protected((*rest)[i]);
    if (!touches) return true;
  }
  return false;
}

}  // namespace molvane::bridge
