#pragma once
// The application state's asks as a test answers them: an answer left empty is the default of an
// area that is not there.
#include <functional>
#include <string>

#include "app/state.hpp"

namespace molvane::app::testing {

class FakeAppAsks : public Asks {
 public:
  struct Answers {
    std::function<Json(AppState&)> goals_snapshot;
    std::function<Result<std::string>(AppState&, const std::string& team, const std::string& agent, const Json& body)>
        serve_tasks;
    std::function<std::string(AppState&, const std::string& team)> board_text;
    std::function<Result<void>(AppState&, const config::Config& saved)> export_project_files;
  };
  Answers answers;

  Json goals_snapshot(AppState& state) const override {
    return answers.goals_snapshot ? answers.goals_snapshot(state) : Asks::goals_snapshot(state);
  }
  Result<std::string> serve_tasks(AppState& state, const std::string& team, const std::string& agent,
                                  const Json& body) const override {
    return answers.serve_tasks ? answers.serve_tasks(state, team, agent, body)
                               : Asks::serve_tasks(state, team, agent, body);
  }
  std::string board_text(AppState& state, const std::string& team) const override {
    return answers.board_text ? answers.board_text(state, team) : Asks::board_text(state, team);
  }
  Result<void> export_project_files(AppState& state, const config::Config& saved) const override {
    return answers.export_project_files ? answers.export_project_files(state, saved)
                                        : Asks::export_project_files(state, saved);
  }
};

// The test's own answers, put into the state (which had none) and handed back for filling in.
inline FakeAppAsks& fake_app_asks(AppState& state) {
  auto fake = std::make_shared<FakeAppAsks>();
  state.asks = fake;
  return *fake;
}

}  // namespace molvane::app::testing
