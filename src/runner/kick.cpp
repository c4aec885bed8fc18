/*
 * Turns a member's waiting messages into a worker thread, a scheduled later start, or nothing for
 * now. kick_member is the centre: it copies the configuration under its lock, settles which model
 * and account the turn would use, asks queue_due about the queue, then takes the queue as one
 * batch for the turn runner. The running flag is set under the same hold of the runs lock that
 * empties the queue, so two kicks cannot both start a turn for one member. The delayed and retry
 * thread bodies wait on the state's clock and come back through kick_member, so the decision is
 * made afresh from the state of that moment.
 */
#include "runner/kick.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "agents/backend.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/secrets.hpp"
#include "runner/asks.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

using app::AppState;

namespace {

// Sticks at the top instead of wrapping: a wrapped time would be small and look long overdue. The
// test subtracts from the maximum so that it cannot overflow itself.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// A deadline equal to now counts as reached. With due 5000, now 4200 gives a wait of 800 and now
// 5000 gives none; the early return keeps the subtraction from going below zero.
Due due_at(uint64_t due, uint64_t now) {
  if (due <= now) return {false, 0};
  return {true, due - now};
}

}  // namespace

// The order of the tests is the rule: a message from the owner or the system, or a resumed one,
// starts the turn at once whatever else waits; news alone waits for its own deadline; anything
// else waits out the gathering time. The caller must keep the queue unchanged during the call, as
// pointers into it are held.
Due queue_due(const MemberRun& run, uint64_t gather_secs, uint64_t now) {
  std::vector<const Inbox*> waking;
  for (const auto& m : run.queue)
    if (m.wake) waking.push_back(&m);
  if (waking.empty()) return {true, never_due};
  for (const Inbox* m : waking)
    if (m->from == "you" || m->from == "system" || m->resumed) return {false, 0};
  bool all_news = std::all_of(waking.begin(), waking.end(), [](const Inbox* m) { return m->news; });
  if (all_news) {
    // The earliest deadline among the news wins. News at 10000 with news_secs 60 is due at 70000
    // and news at 20000 with news_secs 0 at 620000, so the turn is due at 70000.
    uint64_t due = UINT64_MAX;
    for (const Inbox* m : waking) {
      uint64_t wait = m->news_secs == 0 ? 600000 : sat_mul(m->news_secs, 1000);
      due = std::min(due, sat_add(m->at, wait));
    }
    return due_at(due, now);
  }
  if (gather_secs == 0) return {false, 0};
  // Gathering counts from the newest ordinary message, so each new one pushes the start back:
  // messages at 1000 and 4000 with gather_secs 5 are due at 9000. News is skipped so that its
  // arrival does not prolong the wait; at least one ordinary message exists here, since all_news
  // was false.
  uint64_t latest = 0;
  for (const Inbox* m : waking)
    if (!m->news) latest = std::max(latest, m->at);
  return due_at(sat_add(latest, sat_mul(gather_secs, 1000)), now);
}

std::string account_key(const config::Settings& settings, const config::Agent& member) {
  return agents::backend_for(member.provider).account_key(settings, member);
}

std::vector<config::McpServer> member_mcp_servers(const config::Config& config, const config::Team& team,
                                                  const config::Agent& member) {
  std::vector<config::McpServer> out;
  for (const auto& server : config.mcp_servers) {
    // Going through the servers rather than the names adds a server once even when both lists name
    // it, and passes over names that match no server.
    bool named = std::find(member.mcp.begin(), member.mcp.end(), server.id) != member.mcp.end() ||
                 std::find(team.mcp.begin(), team.mcp.end(), server.id) != team.mcp.end();
    // What a server sent runs nothing here until the owner trusts it.
    if (named && !server.untrusted) out.push_back(server);
  }
  return out;
}

std::vector<std::string> split_model_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last piece is closed like the others; the size test
  // comes first, so that step reads no character. "a, b,,a" gives "a" and "b".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') continue;
    std::string piece(trim(text.substr(start, i - start)));
    start = i + 1;
    if (piece.empty() || std::find(out.begin(), out.end(), piece) != out.end()) continue;
    out.push_back(std::move(piece));
  }
  return out;
}

// ---- turned-away OpenRouter models --------------------------------------------------------------

bool model_turned_away(AppState& state, std::string_view model) {
  uint64_t now = clock_ms(state);
  auto until = state_of(state).turned_away_models.lock();
  // After this sweep whatever is left is still in force, so finding the model is answer enough and
  // its time need not be compared.
  std::erase_if(*until, [now](const auto& entry) { return entry.second <= now; });
  return until->find(model) != until->end();
}

void turn_away_model(AppState& state, std::string_view model, uint64_t until_ms) {
  (*state_of(state).turned_away_models.lock())[std::string(model)] = until_ms;
}

uint32_t batch_hop(const std::vector<Inbox>& batch) {
  uint32_t hop = 0;
  // A copy with hop 4 beside a direct message with hop 2 gives 2, so copies do not raise the count
  // of the turn.
  for (const auto& m : batch)
    if (!m.from.starts_with("CC: ")) hop = std::max(hop, m.hop);
  return hop;
}

// ---- the kick -----------------------------------------------------------------------------------

namespace {

bool openrouter_key_present(AppState& state) {
  auto key = facts_of(state).secrets.get("openrouter-key");
  return key && !trim(*key).empty();
}

std::string fill(std::string text, std::string_view hole, std::string_view value) {
  return replace_all(std::move(text), hole, value);
}

}  // namespace

void kick_member(AppState& state, std::string_view team_id, std::string_view member_id) {
  // These early returns leave the queue as it is, so the messages wait for a later kick.
  if (state_of(state).paused.lock()->contains(std::string(team_id))) return;
  if (state_of(state).hold_turns.load()) return;
  // Until the usage counters are counted from the logs a turn would log partial totals and meet
  // the budgets with a wrong count; the count's end kicks every member.
  if (state_of(state).usage_counting.load()) return;

  // Copies, because the pointers found below lead into the configuration and must not be used once
  // its lock is released. They also let the fallback steps change model and route for this turn
  // without touching the owner's settings.
  config::Team team;
  config::Agent member;
  std::vector<config::McpServer> mcp;
  std::string account;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team_id);
    if (!t) return;
    const config::Agent* a = config::find_member(t->agents, member_id);
    if (!a) return;
    mcp = member_mcp_servers(*cfg, *t, *a);
    team = *t;
    member = *a;
    account = account_key(cfg->settings, *a);
  }
  uint64_t gather_secs = facts_of(state).config.lock()->settings.gather_secs;

  std::string word(config::provider_word(member.provider));
  bool parked = state_of(state).limits.lock()->contains(word + ":" + account);

  // The key and the cap matter only to a parked Claude member with fallback models, so the secret
  // store is not asked on every kick.
  const bool openrouter_fallback = agents::backend_for(member.provider).falls_back_to_openrouter();
  if (parked && openrouter_fallback && member.via != "openrouter" && !trim(member.fallback).empty() &&
      openrouter_key_present(state) && !asks_of(state).openrouter_cap_reached(state)) {
    // Takes the first model not turned away. When there is none, parked stays true and the kick
    // ends below.
    for (const auto& model : split_model_list(member.fallback)) {
      if (model_turned_away(state, model)) continue;
      member.model = model;
      member.effort.clear();
      member.via = "openrouter";
      account = "openrouter";
      // The route has changed, so the limit to ask about is now OpenRouter's own; it may be parked
      // as well.
      parked = state_of(state).limits.lock()->contains("claude:openrouter");
      break;
    }
  }
  // A member that runs through OpenRouter itself moves past a turned-away model to its next
  // fallback model; with none left the parked "openrouter" account keeps it waiting.
  if (!parked && openrouter_fallback && member.via == "openrouter" && !trim(member.fallback).empty() &&
      model_turned_away(state, member.model)) {
    for (const auto& model : split_model_list(member.fallback)) {
      if (model_turned_away(state, model)) continue;
      member.model = model;
      member.effort.clear();
      break;
    }
  }
  if (parked) return;  // clearing the limit kicks again

  const std::string key = member_key(team_id, member_id);

  std::optional<bool> notice;  // true: carrying on through OpenRouter; false: back on Claude
  {
    auto runs = state_of(state).runs.lock();
    // Creates the member's entry on its first kick.
    MemberRun& run = (*runs)[key];
    if (account == "openrouter") {
      bool want = !member.fallback.empty();
      // Only a change of the flag gives a notice, so repeated kicks do not repeat it. While a turn
      // runs the flag is left alone, and a later kick settles it.
      if (run.fallback != want && !run.running) {
        run.fallback = want;
        notice = want;
      }
    } else if (run.fallback && !run.running) {
      run.fallback = false;
      notice = false;
    }
  }
  if (notice) {
    std::string text = *notice ? tr("โควต้า Claude ของ {name} หมด: ทำต่อด้วย {model} ผ่าน OpenRouter จนกว่าโควต้าจะกลับมา",
                                    "{name}'s Claude quota is out: carrying on with {model} through OpenRouter "
                                    "until it is back")
                               : tr("โควต้า Claude กลับมาแล้ว: {name} กลับมาใช้ Claude",
                                    "Claude's quota is back: {name} is on Claude again");
    text = fill(fill(std::move(text), "{name}", member.name), "{model}", member.model);
    Json data = Json::object();
    data["fallback"] = *notice;
    append_event(state, team_id, member_id, "info", std::move(text), std::move(data));
  }

  // Threads get an owning pointer so that the state outlives them. When it is null, no start can
  // be scheduled and no worker started.
  std::shared_ptr<AppState> shared = weak_of(state).lock();
  std::vector<Inbox> batch;
  {
    auto runs = state_of(state).runs.lock();
    MemberRun& run = (*runs)[key];
    // The lock was released since the notice step, so the run is looked at afresh. From this test
    // to the emptied queue the lock must be held without a break.
    if (run.running) return;  // the end of that turn kicks again
    if (std::none_of(run.queue.begin(), run.queue.end(), [](const Inbox& m) { return m.wake; })) return;
    uint64_t now = clock_ms(state);
    Due due = queue_due(run, gather_secs, now);
    // A turn that could not start for a shortage is tried again after its backoff.
    if (run.retry_at > now && (!due.wait || due.delay < run.retry_at - now)) due = {true, run.retry_at - now};
    if (due.wait) {
      uint64_t due_time = sat_add(now, due.delay);
      // A scheduled start that comes no later than this one is enough: when it fires, the kick
      // works out the due time again and schedules the rest. Only an earlier time needs another
      // thread.
      if ((run.wake_at == 0 || run.wake_at > due_time) && shared) {
        // wake_at is set only when the scheduled start exists, or no later kick would start one.
        auto started =
            start_thread(state, ThreadKind::delayed_kick,
                         [shared, t = std::string(team_id), m = std::string(member_id), d = due.delay,
                          due_time](std::stop_token stop) { delayed_kick(shared, t, m, d, due_time, stop); });
        if (started)
          run.wake_at = due_time;
        else
          std::fputs(("schedule turn: " + started.error() + "\n").c_str(), stderr);
      }
      return;
    }
    run.running = true;
    run.running_since = now;
    run.stop = false;
    run.failed = false;
    // Takes the whole queue, including messages that do not wake the member and news not yet due;
    // they ride along with the turn.
    batch.assign(std::make_move_iterator(run.queue.begin()), std::make_move_iterator(run.queue.end()));
    run.queue.clear();
    run.hop = batch_hop(batch);
    // run.task is left to the worker: its new-task rule compares the batch's task with it.
    run.batch = batch;
  }
  save_pending(state);

  std::string why;
  const Seams& seams = seams_of(state);
  if (!seams.turn_runner) {
    why = "no turn runner";
  } else if (!shared) {
    why = "the state is not shared";
  } else {
    // The batch is copied, not moved, because the path for a failed start below puts it back.
    WorkerStart start{
        .state = shared,
        .team = std::move(team),
        .member = std::move(member),
        .mcp = std::move(mcp),
        .batch = batch,
        .account = std::move(account),
    };
    auto started = start_thread(state, ThreadKind::worker,
                                [run_turn = seams.turn_runner, start = std::move(start)](std::stop_token) mutable {
                                  run_turn(std::move(start));
                                });
    if (started) return;
    why = started.error();
  }
  // No worker: the batch goes back to the head of the queue, so nothing is lost and the next kick
  // tries again.
  {
    auto runs = state_of(state).runs.lock();
    MemberRun& run = (*runs)[key];
    // Messages that came in meanwhile stay behind the older ones: a batch of 1, 2 and a queue
    // holding 3 become 1, 2, 3.
    run.queue.insert(run.queue.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    run.batch.clear();
    run.running = false;
  }
  std::fputs(("start turn: " + why + "\n").c_str(), stderr);
  save_pending(state);
}

void delayed_kick(std::shared_ptr<AppState> state, std::string team, std::string member, uint64_t delay_ms,
                  uint64_t due_at, std::stop_token stop) {
  // The clock takes a signed time, so a very large delay is capped rather than turned negative.
  if (!facts_of(*state).clock->wait_ms(static_cast<int64_t>(std::min<uint64_t>(delay_ms, INT64_MAX)), stop)) return;
  {
    auto runs = state_of(*state).runs.lock();
    auto it = runs->find(member_key(team, member));
    // Must happen before the kick: a wake_at left in the past would count as an earlier start
    // already scheduled, and the kick would schedule none. Another value belongs to a different
    // scheduled start and is left to it.
    if (it != runs->end() && it->second.wake_at == due_at) it->second.wake_at = 0;
  }
  kick_member(*state, team, member);
}

void retry_kick(std::shared_ptr<AppState> state, std::string team, std::string member, std::stop_token stop) {
  if (!facts_of(*state).clock->wait_ms(1500, stop)) return;
  kick_member(*state, team, member);
}

bool start_retry_kick(AppState& state, std::string_view team, std::string_view member) {
  std::shared_ptr<AppState> shared = weak_of(state).lock();
  if (!shared) return false;
  // The names are copied into strings because the thread can outlive the caller's views.
  auto started = start_thread(state, ThreadKind::retry_kick,
                              [shared, t = std::string(team), m = std::string(member)](std::stop_token stop) {
                                retry_kick(shared, t, m, stop);
                              });
  return started.has_value();
}

}  // namespace molvane::runner
