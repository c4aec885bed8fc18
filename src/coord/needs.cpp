/*
 * Adds up four kinds of waiting work from the runner's tables and this module's own into one
 * number.
 */
#include "coord/needs.hpp"

#include "coord/state.hpp"
#include "runner/state.hpp"

namespace molvane::coord {

uint64_t owner_need_count(app::AppState& state) {
  uint64_t need = 0;
  {
    auto runs = runner::state_of(state).runs.lock();
    for (const auto& [key, run] : *runs)
      if (run.failed && !run.running) ++need;
  }
  // The guard is a temporary, so this lock is gone again at the end of the statement.
  need += runner::state_of(state).approvals.lock()->size();
  need += state_of(state).questions.lock()->size();
  {
    auto limits = runner::state_of(state).limits.lock();
    for (const auto& [key, limit] : *limits)
      if (!limit.busy) ++need;
  }
  return need;
}

}  // namespace molvane::coord
