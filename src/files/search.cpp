/*
 * Searches a project's folder for a literal text and returns the hits as JSON. Inside a git
 * working tree git grep does the work, elsewhere plain grep; both print path:line:text, so one
 * parser serves both.
 */
#include "files/search.hpp"

#include "app/project.hpp"
#include "core/text.hpp"
#include "files/cli.hpp"
#include "files/project.hpp"
#include "frame/i18n.hpp"

namespace molvane::files {

namespace {

constexpr size_t max_hit_chars = 220;

}  // namespace

Json parse_search_hits(std::string_view output, size_t limit) {
  Json hits = Json::array();
  for (std::string line : split(output, '\n')) {
    if (hits.size() >= limit) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto first = line.find(':');
    if (first == std::string::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    auto number = parse_count(std::string_view(line).substr(first + 1, second - first - 1));
    if (!number) continue;
    std::string_view path = std::string_view(line).substr(0, first);
    while (path.starts_with("./")) path.remove_prefix(2);
    hits.push_back(Json{{"path", std::string(path)},
                        {"line", *number},
                        {"text", cut_chars(trim_unicode(line.substr(second + 1)), max_hit_chars)}});
  }
  return hits;
}

Result<Json> search_project(app::AppState& state, std::string_view team, std::string_view query) {
  const std::string folder = TRY(existing_project_folder(state, team));
  if (trim_unicode(query).empty()) return Json::array();
  const std::string q(query);
  CliOutput found;
  if (run_cli(state, folder, "git", {"rev-parse", "--is-inside-work-tree"}, 10).ok) {
    // -e keeps a query that starts with a dash from being read as an option, and quotepath=false
    // leaves non-ASCII paths unescaped.
    found = run_cli(state, folder, "git",
                    {"-c", "core.quotepath=false", "grep", "-n", "-I", "-i", "-F", "--untracked", "-e", q, "--", ".",
                     ":!.molvane/history.jsonl"},
                    30);
  } else {
    found = run_cli(state, folder, "grep",
                    {"-rnIiF", "--exclude-dir=.git", "--exclude-dir=node_modules", "--exclude-dir=target",
                     "--exclude-dir=dist", "--exclude-dir=build", "--exclude-dir=.next", "-e", q, "."},
                    30);
  }
  // grep also ends with a failure status when nothing matches, so a failed run with no output is
  // an empty result, not an error.
  if (!found.ok && !found.output.empty() && found.output.find(':') == std::string::npos) return fail(found.output);
  return parse_search_hits(found.output);
}

}  // namespace molvane::files
