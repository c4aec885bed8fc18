/*
 * Answers short questions about members' runs and makes small changes to the runner's state, each
 * under the lock of the table it touches. Looking up a member goes through find, so asking about
 * one without a run state does not create it. Kicks and the rebuilding of the search path start
 * only after the lock taken here is let go.
 */
#include "runner/status.hpp"

#include <utility>
#include <vector>

#include "frame/process.hpp"
#include "runner/kick.hpp"
#include "runner/limits.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

using app::AppState;

Json member_status(AppState& state) {
  Json table = Json::object();
  auto runs = state_of(state).runs.lock();
  for (const auto& [key, run] : *runs) table[key] = member_status_json(run);
  return table;
}

bool member_idle(AppState& state, std::string_view team, std::string_view member) {
  auto runs = state_of(state).runs.lock();
  auto it = runs->find(member_key(team, member));
  return it == runs->end() || (it->second.queue.empty() && !it->second.running);
}

bool member_running(AppState& state, std::string_view team, std::string_view member) {
  auto runs = state_of(state).runs.lock();
  auto it = runs->find(member_key(team, member));
  return it != runs->end() && it->second.running;
}

void reset_member_model(AppState& state, std::string_view team, std::string_view member) {
  {
    auto runs = state_of(state).runs.lock();
    auto it = runs->find(member_key(team, member));
    if (it != runs->end()) it->second.model.clear();
  }
  kick_member(state, team, member);
}

void kick_provider_members(AppState& state, std::string_view provider) {
  std::vector<std::pair<std::string, std::string>> members;
  {
    auto cfg = facts_of(state).config.lock();
    members = provider_members(*cfg, provider);
  }
  for (const auto& [team, member] : members) kick_member(state, team, member);
}

void mark_team_paused(AppState& state, std::string_view team) {
  state_of(state).paused.lock()->insert(std::string(team));
}

std::string cli_path(AppState& state) { return facts_of(state).tool_path.lock()->text; }

void refresh_cli_path(AppState& state) {
  int64_t now = facts_of(state).clock->monotonic_ms();
  {
    auto tp = facts_of(state).tool_path.lock();
    // An empty text is built whatever its age. Otherwise a text built at 5,000 ms is kept at
    // 14,999 ms and built anew from 15,000 ms on.
    if (!tp->text.empty() && now - tp->built_ms < 10'000) return;
  }
  std::string text = refresh_path();  // built with no lock held
  auto tp = facts_of(state).tool_path.lock();
  tp->text = std::move(text);
  // The clock is read again because `now` dates from before the build; the ten seconds count from
  // its end.
  tp->built_ms = facts_of(state).clock->monotonic_ms();
}

}  // namespace molvane::runner
