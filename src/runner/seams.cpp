/*
 * Gives the rest of the runner its seams, its clock and its threads, all reached through the
 * state's facts. Starting a thread looks up the seams first and falls back to the state's workers
 * when no spawn seam is set.
 */
#include "runner/seams.hpp"

#include "app/facts.hpp"

namespace molvane::runner {

namespace {

std::string_view thread_name(ThreadKind kind) {
  switch (kind) {
    case ThreadKind::worker:
      return "member turn";
    case ThreadKind::delayed_kick:
      return "scheduled turn start";
    case ThreadKind::retry_kick:
      return "turn retry";
    case ThreadKind::slim_logs:
      return "log slimming";
    case ThreadKind::requeue_unread:
      return "unread messages";
    case ThreadKind::final_question:
      return "closing question";
    case ThreadKind::limit_watcher:
      return "limit watcher";
    case ThreadKind::rekick_provider:
      return "provider wake-up";
    case ThreadKind::auto_approve:
      return "auto-approve";
    case ThreadKind::go_live:
      return "go-live question";
    case ThreadKind::handover_writer:
      return "hand-over writer";
    case ThreadKind::judge_attempts:
      return "attempt judging";
    case ThreadKind::usage_count:
      return "usage count";
    case ThreadKind::first_point:
      return "first restore point";
  }
  // Reached by kinds without a case above, such as goal_check and goal_question.
  return "runner thread";
}

}  // namespace

const Seams& seams_of(app::AppState& state) {
  // One empty set shared by all states without seams; being static, it outlives the call, so the
  // returned reference stays valid.
  static const Seams none;
  return facts_of(state).runner_seams ? *facts_of(state).runner_seams : none;
}

uint64_t clock_ms(app::AppState& state) {
  int64_t ms = facts_of(state).clock->now_ms();
  // Clamped before the cast: -5 would otherwise wrap to a huge unsigned time.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

Result<void> start_thread(app::AppState& state, ThreadKind kind, std::function<void(std::stop_token)> body) {
  const Seams& seams = seams_of(state);
  // The seam gets the kind itself; the readable name is made only for the workers.
  if (seams.spawn) return seams.spawn(kind, std::move(body));
  return workers_of(state).start(std::string(thread_name(kind)), std::move(body));
}

}  // namespace molvane::runner
