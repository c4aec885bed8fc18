/*
 * Puts a layer of test-given functions over the runner's Asks interface, so code that asks through
 * that interface gets what the test decided. Each override looks at one slot in the shared
 * `answers` struct: a filled slot is called with the caller's arguments and its result goes back
 * unchanged, while an empty one leads to the base class. The three calls that return nothing
 * simply end there instead. Slots do not know of each other, so a test that needs two answers to
 * agree has to fill both. The overrides take no lock and run the answer on the asking thread.
 */
#pragma once
// The runner's asks as a test answers them: an answer left empty is the default of an area that is
// not there (the feature off). Set the answers before the threads that ask start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/asks.hpp"

namespace molvane::runner::testing {

// The default is reached by a qualified `Asks::name(...)` call, which is bound to the base
// version; an unqualified call would be dispatched back to the override here and recurse without
// end. A new ask needs both a slot in Answers and an override that reads it: a slot alone has no
// effect.
class FakeAsks : public Asks {
 public:
  // std::function needs copyable targets, so a lambda that captures a std::unique_ptr does not fit
  // a slot; a std::shared_ptr does. Whatever a lambda captures by reference must live as long as
  // calls can still arrive.
  struct Answers {
    std::function<std::optional<BoardTask>(const std::filesystem::path& data_dir, const std::string& team,
                                           const std::string& member, const std::vector<uint32_t>& tasks)>
        current_task;
    std::function<std::optional<std::vector<BoardTask>>(const std::filesystem::path& data_dir, const std::string& team)>
        board_tasks;
    std::function<std::string(const std::vector<BoardTask>& tasks, const std::vector<config::Agent>& members,
                              const std::optional<std::string>& member)>
        render_board;
    std::function<std::vector<KnowledgeItem>(const std::filesystem::path& project_folder)> knowledge;
    std::function<std::vector<KnowledgeItem>(const std::filesystem::path& data_dir)> owner_facts;
    // The two unnamed paths are the project folder and then the workspace. They have the same
    // type, so a lambda that takes them the other way round still compiles and works on the wrong
    // folders.
    std::function<std::optional<std::string>(app::AppState&, const config::Team&, const std::filesystem::path&,
                                             const std::filesystem::path&)>
        prepare_worktree;
    std::function<std::optional<RestorePoint>(app::AppState&, const config::Team&, const config::Agent&,
                                              const std::filesystem::path&)>
        take_restore_point;
    std::function<std::optional<ChangedFiles>(app::AppState&, const RestorePoint&, const std::filesystem::path&)>
        restore_point_changes;
    // The string is the commit text, whereas push_pr_branch below gets the team and then the
    // member as its two strings.
    std::function<void(app::AppState&, const config::Team&, const config::Agent&, const std::string&)>
        commit_member_work;
    std::function<void(app::AppState&, const std::string&, const std::string&)> push_pr_branch;
    std::function<bool(app::AppState&)> openrouter_cap_reached;
    std::function<std::optional<std::string>(app::AppState&)> free_model;
    std::function<agents::LocalModels(app::AppState&)> local_models;
    std::function<std::optional<Json>(app::AppState&, const std::string& provider, const std::string& home,
                                      const std::string& path)>
        sign_in_status;
    std::function<std::optional<agents::ModelPrice>(app::AppState&, std::string_view model)> openrouter_price;
    std::function<std::optional<std::string>(app::AppState&, const std::string& team, uint32_t limit)>
        held_release_refusal;
    std::function<std::vector<std::string>(app::AppState&, const std::string& team, const std::string& agent)>
        open_questions_of;
    std::function<bool(app::AppState&, const std::string& team)> project_has_questions;
    std::function<void(app::AppState&, const std::string& team, const std::string& agent)> questions_turn_ended;
  };
  // Calls use the stored function itself, not a copy, and read it without a lock. Assigning a slot
  // while another thread asks is therefore a data race, and an answer must not replace its own
  // slot while it runs. Where a reply has to change midway, let the lambda read a variable that
  // the test guards.
  Answers answers;

  std::optional<BoardTask> current_task(const std::filesystem::path& data_dir, const std::string& team,
                                        const std::string& member, const std::vector<uint32_t>& tasks) const override {
    // The choice depends on whether the slot is filled, not on what it returns: an answer that
    // gives std::nullopt hands std::nullopt to the caller, and the default is not tried after it.
    return answers.current_task ? answers.current_task(data_dir, team, member, tasks)
                                : Asks::current_task(data_dir, team, member, tasks);
  }
  std::optional<std::vector<BoardTask>> board_tasks(const std::filesystem::path& data_dir,
                                                    const std::string& team) const override {
    // An empty list and std::nullopt are different results, and both pass through as they are, so
    // the answer has to pick the one the test means.
    return answers.board_tasks ? answers.board_tasks(data_dir, team) : Asks::board_tasks(data_dir, team);
  }
  std::string render_board(const std::vector<BoardTask>& tasks, const std::vector<config::Agent>& members,
                           const std::optional<std::string>& member) const override {
    return answers.render_board ? answers.render_board(tasks, members, member)
                                : Asks::render_board(tasks, members, member);
  }
  std::vector<KnowledgeItem> knowledge(const std::filesystem::path& project_folder) const override {
    return answers.knowledge ? answers.knowledge(project_folder) : Asks::knowledge(project_folder);
  }
  std::vector<KnowledgeItem> owner_facts(const std::filesystem::path& data_dir) const override {
    return answers.owner_facts ? answers.owner_facts(data_dir) : Asks::owner_facts(data_dir);
  }
  std::optional<std::string> prepare_worktree(app::AppState& state, const config::Team& team,
                                              const std::filesystem::path& project_folder,
                                              const std::filesystem::path& workspace) const override {
    return answers.prepare_worktree ? answers.prepare_worktree(state, team, project_folder, workspace)
                                    : Asks::prepare_worktree(state, team, project_folder, workspace);
  }
  std::optional<RestorePoint> take_restore_point(app::AppState& state, const config::Team& team,
                                                 const config::Agent& member,
                                                 const std::filesystem::path& folder) const override {
    return answers.take_restore_point ? answers.take_restore_point(state, team, member, folder)
                                      : Asks::take_restore_point(state, team, member, folder);
  }
  std::optional<ChangedFiles> restore_point_changes(app::AppState& state, const RestorePoint& point,
                                                    const std::filesystem::path& folder) const override {
    return answers.restore_point_changes ? answers.restore_point_changes(state, point, folder)
                                         : Asks::restore_point_changes(state, point, folder);
  }
  void commit_member_work(app::AppState& state, const config::Team& team, const config::Agent& member,
                          const std::string& commit_text) const override {
    // There is no fallback to Asks here: with the slot empty the call does nothing, and any work
    // in the base version would not run. push_pr_branch and questions_turn_ended behave the same
    // way.
    if (answers.commit_member_work) answers.commit_member_work(state, team, member, commit_text);
  }
  void push_pr_branch(app::AppState& state, const std::string& team, const std::string& member) const override {
    if (answers.push_pr_branch) answers.push_pr_branch(state, team, member);
  }
  bool openrouter_cap_reached(app::AppState& state) const override {
    return answers.openrouter_cap_reached ? answers.openrouter_cap_reached(state) : Asks::openrouter_cap_reached(state);
  }
  std::optional<std::string> free_model(app::AppState& state) const override {
    return answers.free_model ? answers.free_model(state) : Asks::free_model(state);
  }
  agents::LocalModels local_models(app::AppState& state) const override {
    return answers.local_models ? answers.local_models(state) : Asks::local_models(state);
  }
  std::optional<Json> sign_in_status(app::AppState& state, const std::string& provider, const std::string& home,
                                     const std::string& path) const override {
    return answers.sign_in_status ? answers.sign_in_status(state, provider, home, path)
                                  : Asks::sign_in_status(state, provider, home, path);
  }
  std::optional<agents::ModelPrice> openrouter_price(app::AppState& state, std::string_view model) const override {
    // `model` is only a view of the caller's text; an answer that records it must copy it into a
    // std::string, since the view may dangle once the call is over.
    return answers.openrouter_price ? answers.openrouter_price(state, model) : Asks::openrouter_price(state, model);
  }
  std::optional<std::string> held_release_refusal(app::AppState& state, const std::string& team,
                                                  uint32_t limit) const override {
    return answers.held_release_refusal ? answers.held_release_refusal(state, team, limit)
                                        : Asks::held_release_refusal(state, team, limit);
  }
  std::vector<std::string> open_questions_of(app::AppState& state, const std::string& team,
                                             const std::string& agent) const override {
    return answers.open_questions_of ? answers.open_questions_of(state, team, agent)
                                     : Asks::open_questions_of(state, team, agent);
  }
  bool project_has_questions(app::AppState& state, const std::string& team) const override {
    // The result is not derived from open_questions_of: with only that slot filled, say with two
    // questions, this one still gives the default.
    return answers.project_has_questions ? answers.project_has_questions(state, team)
                                         : Asks::project_has_questions(state, team);
  }
  void questions_turn_ended(app::AppState& state, const std::string& team, const std::string& agent) const override {
    if (answers.questions_turn_ended) answers.questions_turn_ended(state, team, agent);
  }
};

}  // namespace molvane::runner::testing
