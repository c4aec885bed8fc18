/*
 * Gives each question of Asks its neutral answer: an empty optional or container, false, or no
 * effect. An implementation therefore overrides just the questions it can answer and inherits the
 * rest. Callers go through asks_of, which picks the object held in the state's facts or falls back
 * on the one shared by no_asks.
 */
#include "runner/asks.hpp"

namespace molvane::runner {

namespace fs = std::filesystem;

std::optional<BoardTask> Asks::current_task(const fs::path&, const std::string&, const std::string&,
                                            const std::vector<uint32_t>&) const {
  return std::nullopt;
}
// Empty optional rather than an empty vector, which would claim a board that exists and has no
// tasks.
std::optional<std::vector<BoardTask>> Asks::board_tasks(const fs::path&, const std::string&) const {
  return std::nullopt;
}
std::string Asks::render_board(const std::vector<BoardTask>&, const std::vector<config::Agent>&,
                               const std::optional<std::string>&) const {
  return "";
}
std::vector<KnowledgeItem> Asks::knowledge(const fs::path&) const { return {}; }
std::vector<KnowledgeItem> Asks::owner_facts(const fs::path&) const { return {}; }
std::optional<std::string> Asks::prepare_worktree(app::AppState&, const config::Team&, const fs::path&,
                                                  const fs::path&) const {
  return std::nullopt;
}
std::optional<RestorePoint> Asks::take_restore_point(app::AppState&, const config::Team&, const config::Agent&,
                                                     const fs::path&) const {
  return std::nullopt;
}
// No value keeps "unknown" apart from a ChangedFiles whose count is 0, which would report a turn
// that changed nothing.
std::optional<ChangedFiles> Asks::restore_point_changes(app::AppState&, const RestorePoint&, const fs::path&) const {
  return std::nullopt;
}
void Asks::commit_member_work(app::AppState&, const config::Team&, const config::Agent&, const std::string&) const {}
void Asks::push_pr_branch(app::AppState&, const std::string&, const std::string&) const {}
bool Asks::openrouter_cap_reached(app::AppState&) const { return false; }
std::optional<std::string> Asks::free_model(app::AppState&) const { return std::nullopt; }
agents::LocalModels Asks::local_models(app::AppState&) const { return {}; }
std::optional<Json> Asks::sign_in_status(app::AppState&, const std::string&, const std::string&,
                                         const std::string&) const {
  return std::nullopt;
}
std::optional<agents::ModelPrice> Asks::openrouter_price(app::AppState&, std::string_view) const {
  return std::nullopt;
}
// Empty means permission here, while in sign_in_status it means that nobody qualifies, so callers
// can't treat all empty answers alike.
std::optional<std::string> Asks::held_release_refusal(app::AppState&, const std::string&, uint32_t) const {
  return std::nullopt;
}
std::vector<std::string> Asks::open_questions_of(app::AppState&, const std::string&, const std::string&) const {
  return {};
}
bool Asks::project_has_questions(app::AppState&, const std::string&) const { return false; }
void Asks::questions_turn_ended(app::AppState&, const std::string&, const std::string&) const {}

// Built on the first call, which C++ makes safe when several runner threads arrive together, and
// then shared by all callers.
const Asks& no_asks() {
  static const Asks none;
  return none;
}

// Returns a reference in both cases, so callers need no null check; it points into the facts when
// they hold an object.
const Asks& asks_of(app::AppState& state) {
  return facts_of(state).runner_asks ? *facts_of(state).runner_asks : no_asks();
}

}  // namespace molvane::runner
