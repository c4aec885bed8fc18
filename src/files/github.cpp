/*
 * Runs the gh tool to tell whether it is installed and signed in, and to make a GitHub repository
 * from a project folder. The status is read from gh's exit codes and printed text; creation checks
 * the name and asks git for a commit before gh is started.
 */
#include "files/github.hpp"

#include "app/project.hpp"
#include "app/state_fwd.hpp"
#include "core/text.hpp"
#include "files/cli.hpp"
#include "files/git_view.hpp"
#include "files/project.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"

namespace molvane::files {

namespace fs = std::filesystem;

// Takes the first line with "account " and the first word after it: "Logged in to host account ana
// (keyring)" gives "ana". The text is also cut at a second "account " on that line.
Json gh_user_of(std::string_view output) {
  constexpr std::string_view word = "account ";
  for (const auto& line : split(output, '\n')) {
    auto at = line.find(word);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + word.size());
    if (auto next = rest.find(word); next != std::string::npos) rest.resize(next);
    size_t b = 0;
    while (b < rest.size() && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
    size_t e = b;
    while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
    return rest.substr(b, e - b);
  }
  return nullptr;
}

Json gh_status(app::AppState& state) {
  const fs::path home(home_dir());
  // When the version call fails the answer ends here, without a "user" key.
  if (!run_cli(state, home, "gh", {"--version"}, 10).ok) return Json{{"installed", false}, {"logged_in", false}};
  auto status = run_cli(state, home, "gh", {"auth", "status"}, 15);
  return Json{{"installed", true}, {"logged_in", status.ok}, {"user", gh_user_of(status.output)}};
}

Result<std::string> gh_create(app::AppState& state, std::string_view team, std::string_view raw_name, bool is_private) {
  std::string name(trim(raw_name));
  bool bad = name.empty() || name.front() == '-';  // a leading "-" would reach gh as an option
  for (char c : name)
    bad = bad || !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c == '.' || c == '/');
  if (bad) return fail(tr("ชื่อ repo ใช้ได้เฉพาะ a-z 0-9 - _ .", "A repo name may only use a-z 0-9 - _ ."));
  // HEAD resolves only once a commit exists, and --push below needs something to push.
  if (!git_in_project(state, team, {"rev-parse", "HEAD"}, 10))
    return fail(tr("ต้องมีอย่างน้อยหนึ่ง commit ก่อน", "At least one commit is needed first"));
  const std::string folder = TRY(existing_project_folder(state, team));
  // gh runs in the project folder, which is why the source is "."; 180 seconds leave time for the
  // push.
  auto out = run_cli(
      state, fs::path(folder), "gh",
      {"repo", "create", name, is_private ? "--private" : "--public", "--source", ".", "--remote", "origin", "--push"},
      180);
  if (!out.ok) return fail(out.output);
  return out.output;
}

}  // namespace molvane::files
