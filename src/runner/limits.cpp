/*
 * Ends provider limits held in the shared limits table and gets the affected members working
 * again. A limit goes either when clear_limit drops all of a provider's entries, or when the
 * watcher thread finds it due through limit_due_at. Both routes then emit the new table, wake
 * members and resume goal rounds. Locks are held only to copy or erase, and the emitting, kicking
 * and telling run after they are released.
 */
#include "runner/limits.hpp"

#include <algorithm>
#include <cstdio>

#include "agents/backend.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/approvals.hpp"
#include "runner/events.hpp"
#include "runner/kick.hpp"
#include "runner/park.hpp"
#include "runner/seams.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"

namespace molvane::runner {

using app::AppState;

namespace {

// A limit can outlast its due time by up to about this long, since only a pass removes it.
constexpr int64_t watch_every_ms = 10000;
constexpr int64_t rekick_gap_ms = 4000;

}  // namespace

std::vector<Limit> list_limits(AppState& state) {
  std::vector<Limit> out;
  auto limits = state_of(state).limits.lock();
  for (const auto& [key, limit] : *limits) out.push_back(limit);
  return out;
}

std::string provider_display(std::string_view word) {
  auto ai = parse_ai(word);
  auto provider = ai ? config::provider_from_word(*ai) : std::nullopt;
  return provider ? std::string(agents::backend_for(*provider).display_name()) : "AI";
}

void clear_limit(AppState& state, std::string_view provider) {
  // The lock is a temporary of this statement, so it is already released when emit_limits runs.
  std::erase_if(*state_of(state).limits.lock(), [&](const auto& entry) { return entry.second.provider == provider; });
  emit_limits(state);
  kick_provider_members(state, provider);
  notify_quota_back(state, provider);
  resume_goal_rounds(state);
}

// Matches on the member's home provider, not the one it runs on now; members without a home are
// left out.
void notify_quota_back(AppState& state, std::string_view provider) {
  struct Waiting {
    std::string team;
    std::vector<std::string> names;
  };
  // Names are copied out so the configuration lock is free before the notices are sent.
  std::vector<Waiting> projects;
  {
    auto cfg = facts_of(state).config.lock();
    for (const auto& t : cfg->teams) {
      Waiting w{t.name, {}};
      for (const auto& a : t.agents)
        if (a.home && config::provider_word(a.home->provider) == provider) w.names.push_back(a.name);
      if (!w.names.empty()) projects.push_back(std::move(w));
    }
  }
  if (projects.empty() || !heard<OwnerNotice>(state)) return;
  const std::string display = provider_display(provider);
  for (const auto& p : projects) {
    const std::string names = join(p.names, ", ");
    std::string body =
        not_thai() ? display + " quota is back. " + names + " can move back to " + display + ": open the app to decide."
                   : "โควต้า " + display + " กลับมาแล้ว " + names + " ย้ายกลับไปใช้ " + display + " ได้ — เปิดแอปเพื่อเลือก";
    tell(state, OwnerNotice{p.team, body});
  }
}

// A parked limit gets a minute's margin after its reset: resets_at 5000000 falls due at 5060000,
// while a busy one falls due at 5000000 exactly. With no reset time, only a parked limit with an
// empty why expires, 30 minutes after since.
std::optional<uint64_t> limit_due_at(const Limit& limit) {
  if (limit.resets_at) return limit.busy ? *limit.resets_at : *limit.resets_at + 60000;
  if (limit.busy || !limit.why.empty()) return std::nullopt;
  return limit.since + 1800000;
}

// Reads the configuration without locking, so the caller holds the lock; the ids are copies and
// outlive it.
std::vector<std::pair<std::string, std::string>> provider_members(const config::Config& config,
                                                                  std::string_view provider) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : config.teams)
    for (const auto& a : t.agents)
      if (config::provider_word(a.provider) == provider) out.emplace_back(t.id, a.id);
  return out;
}

void limit_watcher_pass(const std::shared_ptr<AppState>& state) {
  const uint64_t now = clock_ms(*state);
  std::vector<Limit> due;
  {
    auto limits = state_of(*state).limits.lock();
    for (const auto& [key, limit] : *limits)
      if (auto at = limit_due_at(limit); at && now >= *at) due.push_back(limit);
  }
  for (const auto& limit : due) {
    state_of(*state).limits.lock()->erase(limit.provider + ":" + limit.account);
    emit_limits(*state);
    if (limit.busy) {
      // Runs on its own thread because the gaps between kicks would hold up the watcher; state and
      // provider word are captured by value to outlive this pass.
      auto started = start_thread(*state, ThreadKind::rekick_provider,
                                  [state, p = limit.provider](std::stop_token s) { rekick_provider(state, p, s); });
      if (!started) std::fprintf(stderr, "limit watcher: %s\n", started.error().c_str());
    } else {
      kick_provider_members(*state, limit.provider);
      // A limit that ended by the 30-minute rule has no known reset, so its members are kicked
      // without a notice.
      if (limit.resets_at) notify_quota_back(*state, limit.provider);
    }
    resume_goal_rounds(*state);
  }
}

// The wait comes first, so the first pass runs one interval after the start.
void limit_watcher(std::shared_ptr<AppState> state, std::stop_token stop) {
  while (facts_of(*state).clock->wait_ms(watch_every_ms, stop)) limit_watcher_pass(state);
}

Result<void> start_limit_watcher(const std::shared_ptr<AppState>& state) {
  return start_thread(*state, ThreadKind::limit_watcher, [state](std::stop_token stop) { limit_watcher(state, stop); });
}

void rekick_provider(std::shared_ptr<AppState> state, std::string provider, std::stop_token stop) {
  std::vector<std::pair<std::string, std::string>> members;
  {
    auto cfg = facts_of(*state).config.lock();
    members = provider_members(*cfg, provider);
  }
  for (const auto& [team, member] : members) {
    bool qualifies = false;
    {
      auto runs = state_of(*state).runs.lock();
      auto it = runs->find(member_key(team, member));
      qualifies = it != runs->end() && !it->second.running &&
                  std::any_of(it->second.queue.begin(), it->second.queue.end(), [](const Inbox& m) { return m.wake; });
    }
    // Skipped members cost no gap: three that qualify are kicked at about 0, 4 and 8 seconds.
    if (!qualifies) continue;
    {
      auto limits = state_of(*state).limits.lock();
      bool limited_again = std::any_of(limits->begin(), limits->end(),
                                       [&](const auto& entry) { return entry.second.provider == provider; });
      // Checked again before each kick; a limit on any account of the provider ends the round,
      // leaving the remaining members unkicked.
      if (limited_again) return;
    }
    kick_member(*state, team, member);
    if (!facts_of(*state).clock->wait_ms(rekick_gap_ms, stop)) return;
  }
}

}  // namespace molvane::runner
