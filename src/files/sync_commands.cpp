// The page commands of the import, the separate workspaces, merges, the code view's git and GitHub.
#include "app/commands.hpp"
#include "app/facts.hpp"
#include "files/git_view.hpp"
#include "files/github.hpp"
#include "files/merge.hpp"
#include "files/project_doc.hpp"
#include "files/sync.hpp"
#include "files/worktree.hpp"

namespace molvane::files {

namespace {

// Passes an error through unchanged and wraps the text of a success as a JSON string, so handlers
// whose worker gives a plain string can share the Result<Json> the rows need.
Result<Json> text_answer(Result<std::string> r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

// What import_project gives when the owner must decide first: the page sends `hash` back with
// `trust` set to true, and the import goes ahead only while that hash still fits the questions.
Json asks_answer(TrustQuestions questions) {
  return Json{{"asks", std::move(questions.asks)}, {"hash", std::move(questions.hash)}};
}

// Takes one call or two. With `trust` left out the document is judged first, and any questions are
// given back instead of a project. With `trust` set the import runs at once: false takes the safe
// way, true needs the hash. The answer holds either `team`, or `asks` and `hash`.
Result<Json> import_project(app::AppState& state, const app::Args& args) {
  auto folder = TRY(args.text("folder"));
  auto trust = TRY(args.opt_boolean("trust"));
  // A trusted import takes only what the owner was shown: the hash the asks answer carried.
  auto shown = TRY(args.opt_text("hash"));
  auto read = TRY(read_project_document(folder));
  if (!trust) {
    TrustQuestions questions;
    {
      // The inner block lets the configuration lock go before import_project_document, which is
      // handed the state and not this locked configuration.
      auto cfg = facts_of(state).config.lock();
      questions = trust_questions(read, *cfg);
    }
    if (!questions.asks.empty()) return asks_answer(std::move(questions));
    // There is nothing to ask, so the hash of the empty questions is used as the one shown. If the
    // configuration changes before the import judges them again, the questions come back instead
    // of a project.
    shown = questions.hash;
  }
  // `trust` missing (no questions were found) and `trust` true both import as trusted; only false
  // takes the safe way. A trusted call without a hash passes an empty text.
  auto imported = TRY(
      import_project_document(state, read, !trust || *trust ? Trust::trusted : Trust::safe_way, shown.value_or("")));
  // No team and no error means the questions judged now do not hash to `shown`.
  if (!imported.team) return asks_answer(std::move(imported.again));
  return Json{{"team", config::team_to_json(*imported.team)}};
}

}  // namespace

// Each handler reads only argument names that its own row lists; keep the two in step when adding
// one.
std::vector<app::CommandRow> sync_command_rows() {
  return {
      {"import_project", app::Mode::immediate, {"folder", "trust", "hash"}, import_project},
      {"mcp_trust_server",
       app::Mode::immediate,
       {"id"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         TRY(trust_mcp_server(state, TRY(args.text("id"))));
         return Json(nullptr);
       }},
      {"set_isolated",
       app::Mode::task,
       {"team", "agent", "on", "confirm"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         auto team = TRY(args.text("team"));
         auto agent = TRY(args.text("agent"));
         bool on = TRY(args.boolean("on"));
         // The owner's yes to the answer that named repositories with unpushed commits.
         bool confirmed = TRY(args.opt_boolean("confirm")).value_or(false);
         // Leaving `confirm` out counts as no, so unpushed commits then make the call refuse.
         return text_answer(set_separate_workspace(state, team, agent, on ? Workspace::on : Workspace::off,
                                                   confirmed ? Unpushed::to_trash : Unpushed::refuse));
       }},
      {"worktree_status",
       app::Mode::task,
       {"team"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         return worktree_status(state, TRY(args.text("team")));
       }},
      {"worktree_diff",
       app::Mode::task,
       {"team", "agent"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         // Read in a statement of its own: C++ leaves the order of argument evaluation open, and
         // this way a missing `team` is reported before a missing `agent`.
         auto team = TRY(args.text("team"));
         return text_answer(worktree_diff(state, team, TRY(args.text("agent"))));
       }},
      {"merge_member",
       app::Mode::task,
       {"team", "agent"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         auto team = TRY(args.text("team"));
         return text_answer(merge_member_branch(state, team, TRY(args.text("agent")), Gates::off));
       }},
      {"git_info",
       app::Mode::task,
       {"team"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         return git_info(state, TRY(args.text("team")));
       }},
      {"git_changes",
       app::Mode::task,
       {"team"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         return git_changes(state, TRY(args.text("team")));
       }},
      {"git_head_file",
       app::Mode::task,
       {"team", "path"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         auto team = TRY(args.text("team"));
         return text_answer(git_head_file(state, team, TRY(args.text("path"))));
       }},
      {"git_discard",
       app::Mode::task,
       {"team", "path"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         auto team = TRY(args.text("team"));
         TRY(git_discard(state, team, TRY(args.text("path"))));
         return Json(nullptr);
       }},
      {"git_action",
       app::Mode::outside,
       {"team", "action", "a", "b"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         auto team = TRY(args.text("team"));
         auto action = TRY(args.text("action"));
         auto a = TRY(args.opt_text("a"));
         auto b = TRY(args.opt_text("b"));
         // `a` and `b` may be left out; git_action then gets empty texts.
         return text_answer(git_action(state, team, action, a.value_or(""), b.value_or("")));
       }},
      {"git_clone",
       app::Mode::outside,
       {"url", "parent"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         auto url = TRY(args.text("url"));
         return text_answer(git_clone(state, url, TRY(args.text("parent"))));
       }},
      {"gh_status",
       app::Mode::outside,
       {},
       [](app::AppState& state, const app::Args&) -> Result<Json> { return gh_status(state); }},
      {"gh_create",
       app::Mode::outside,
       {"team", "name", "private"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         auto team = TRY(args.text("team"));
         auto name = TRY(args.text("name"));
         return text_answer(gh_create(state, team, name, TRY(args.boolean("private"))));
       }},
  };
}

}  // namespace molvane::files
