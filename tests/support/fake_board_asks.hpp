/*
 * Stands in for the board's Asks in tests, with a function slot for each ask overridden here.
 * Every override makes the same choice: call the slot if it holds a function, else the base
 * version by its qualified name, which keeps the call from coming back to the override. Arguments
 * and results pass through untouched, failures included. Nothing is recorded or locked, so a test
 * that counts calls does it in its own lambda, with its own lock if several threads ask.
 */
#pragma once
// The board's asks as a test answers them: an answer left empty is the default of an area that is
// not there.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "board/asks.hpp"

namespace molvane::board::testing {

class FakeBoardAsks : public Asks {
 public:
  struct Answers {
    std::function<Json(app::AppState&)> model_catalogue;
    std::function<bool(app::AppState&, const std::string& team)> handover_in_progress;
    std::function<std::optional<ChecksVerdict>(app::AppState&, const config::Team&, const std::string& member)>
        run_project_checks;
    // The only slot that gets no state: an answer that depends on the state must capture it.
    std::function<bool()> find_browser;
    // `since` is handed on without being compared to anything, so an answer that ignores it gives
    // the same reply for every time asked about.
    std::function<bool(app::AppState&, const std::string& team, const std::string& member, uint64_t since)>
        took_screenshot_since;
    std::function<Result<std::string>(app::AppState&, const std::string& team, const std::string& member,
                                      WorkspaceSwitch wished)>
        set_separate_workspace;
    std::function<Result<std::string>(app::AppState&, const std::string& team, const std::string& member)>
        merge_member_branch;
    // Three outcomes fit in here: a failure, a success without a text and a success with one.
    // Checking the Result alone does not yet tell the last two apart.
    std::function<Result<std::optional<std::string>>(app::AppState&, const std::string& team, const Json& meta)>
        point_before_merge;
  };
  Answers answers;

  Json model_catalogue(app::AppState& state) const override {
    return answers.model_catalogue ? answers.model_catalogue(state) : Asks::model_catalogue(state);
  }
  bool handover_in_progress(app::AppState& state, const std::string& team) const override {
    return answers.handover_in_progress ? answers.handover_in_progress(state, team)
                                        : Asks::handover_in_progress(state, team);
  }
  std::optional<ChecksVerdict> run_project_checks(app::AppState& state, const config::Team& team,
                                                  const std::string& member) const override {
    return answers.run_project_checks ? answers.run_project_checks(state, team, member)
                                      : Asks::run_project_checks(state, team, member);
  }
  bool find_browser() const override { return answers.find_browser ? answers.find_browser() : Asks::find_browser(); }
  bool took_screenshot_since(app::AppState& state, const std::string& team, const std::string& member,
                             uint64_t since) const override {
    return answers.took_screenshot_since ? answers.took_screenshot_since(state, team, member, since)
                                         : Asks::took_screenshot_since(state, team, member, since);
  }
  Result<std::string> set_separate_workspace(app::AppState& state, const std::string& team, const std::string& member,
                                             WorkspaceSwitch wished) const override {
    // A failure from the answer goes back to the caller as it is; the default serves an empty slot
    // and is no second try after a failed answer.
    return answers.set_separate_workspace ? answers.set_separate_workspace(state, team, member, wished)
                                          : Asks::set_separate_workspace(state, team, member, wished);
  }
  Result<std::string> merge_member_branch(app::AppState& state, const std::string& team,
                                          const std::string& member) const override {
    return answers.merge_member_branch ? answers.merge_member_branch(state, team, member)
                                       : Asks::merge_member_branch(state, team, member);
  }
  Result<std::optional<std::string>> point_before_merge(app::AppState& state, const std::string& team,
                                                        const Json& meta) const override {
    return answers.point_before_merge ? answers.point_before_merge(state, team, meta)
                                      : Asks::point_before_merge(state, team, meta);
  }
};

}  // namespace molvane::board::testing
