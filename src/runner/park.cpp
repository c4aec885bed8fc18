/*
 * Handles a turn that ended in a provider failure: its messages return to the member's queue and
 * the account is recorded as limited under a "provider:account" key. An OpenRouter member with a
 * fallback list may instead carry on with another model, and then no limit is recorded. Otherwise
 * a passing failure waits by a count kept for the key, while a lasting one may switch the
 * provider's active account. The outcome goes to the log, the page and, for lasting failures, the
 * owner.
 */
#include "runner/park.hpp"

#include <algorithm>

#include "agents/backend.hpp"
#include "agents/parse.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/secrets.hpp"
#include "runner/asks.hpp"
#include "runner/events.hpp"
#include "runner/kick.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"

namespace molvane::runner {

using app::AppState;

namespace {

// Every kind other than sign-in and billing gives an empty text, which park_failed_turn words to
// the owner as a used-up quota.
std::string why_of(std::string_view text) {
  switch (agents::classify_agent_error(text)) {
    case agents::FailureKind::sign_in:
      return "signin";
    case agents::FailureKind::billing:
      return "billing";
    default:
      return "";
  }
}

// An account fail_over may switch to; an empty `id` is the main account, both in the active
// setting and after the colon of a limit key.
struct Candidate {
  std::string id;
  std::optional<std::string> home;  // none for the machine's main account
};

// The first other signed-in, unparked account of the member's provider, made active; none when
// nothing qualifies. Only a back end with an active account setting has one to switch.
std::optional<std::string> fail_over(AppState& state, config::Provider provider) {
  std::string config::Settings::* const active_field = agents::backend_for(provider).active_account();
  if (!active_field) return std::nullopt;
  // A copy, so the config lock is not held while each candidate's sign-in status is asked for.
  config::Settings settings = facts_of(state).config.lock()->settings;
  const std::string word(config::provider_word(provider));
  const std::string active = settings.*active_field;

  std::vector<Candidate> candidates = {{"", std::nullopt}};
  for (const auto& a : settings.accounts)
    if (a.provider == word) candidates.push_back({a.id, a.home});

  const Asks& asks = asks_of(state);
  for (const auto& c : candidates) {
    if (c.id == active) continue;
    if (state_of(state).limits.lock()->contains(word + ":" + c.id)) continue;
    auto status = asks.sign_in_status(state, word, c.home.value_or(""), cli_path(state));
    if (!status) continue;
    const Json& answer = *status;
    auto logged = answer.is_object() ? answer.find("logged_in") : answer.end();
    // Only an object whose logged_in is the boolean true qualifies; a missing field or another
    // type passes the account over.
    if (!answer.is_object() || logged == answer.end() || !logged->is_boolean() || !logged->get<bool>()) continue;
    {
      auto cfg = facts_of(state).config.lock();
      cfg->settings.*active_field = c.id;
    }
    app::persist_config(state);
    return c.id;
  }
  return std::nullopt;
}

void put_batch_back(AppState& state, const WorkerStart& start) {
  (*state_of(state).runs.lock())[member_key(start.team.id, start.member.id)].put_back(start.batch);
}

}  // namespace

// The step is held at 4 so the shift stays small for huge counts: n = 3 gives 45000 << 2 = 180000
// ms, n = 5 gives 720000, cut to 600000. A count of 0 is treated as 1.
uint64_t backoff_ms(uint32_t n) {
  uint32_t step = std::min<uint32_t>(n == 0 ? 0 : n - 1, 4);
  return std::min<uint64_t>(45000ULL << step, 600000ULL);
}

std::string limit_key(config::Provider provider, std::string_view account) {
  return std::string(config::provider_word(provider)) + ":" + std::string(account);
}

std::optional<std::string> next_fallback_model(AppState& state, std::string_view model, uint64_t until_ms,
                                               std::string_view fallback) {
  // Comes before the search, so the model that just failed is not picked again when the fallback
  // list names it too.
  turn_away_model(state, model, until_ms);
  for (const auto& m : split_model_list(fallback))
    if (!model_turned_away(state, m)) return m;
  return std::nullopt;
}

void emit_limits(AppState& state) { app::emit(state, "limits", limits_json(state)); }

void clear_backoff(AppState& state, const config::Agent& member, std::string_view account) {
  state_of(state).transient_failures.lock()->erase(limit_key(member.provider, account));
}

ParkResult park_failed_turn(AppState& state, const WorkerStart& start, const ParkFailure& failure) {
  const config::Agent& member = start.member;
  const std::string& team = start.team.id;
  const std::string word(config::provider_word(member.provider));
  const std::string key = limit_key(member.provider, start.account);
  const uint64_t now = clock_ms(state);

  put_batch_back(state, start);

  if (start.account == "openrouter" && agents::backend_for(member.provider).falls_back_to_openrouter() &&
      !trim(member.fallback).empty()) {
    // A reset time that is missing or already past gives way to 30 minutes from now.
    uint64_t until = failure.resets_at && *failure.resets_at > now ? *failure.resets_at : now + 1800000;
    if (auto next = next_fallback_model(state, member.model, until, member.fallback)) {
      std::string text = tr("OpenRouter ใช้ {model} ไม่ได้ตอนนี้: {name} ทำต่อด้วย {next}",
                            "OpenRouter turned {model} away for now: {name} carries on with {next}");
      text = replace_all(replace_all(replace_all(std::move(text), "{model}", member.model), "{name}", member.name),
                         "{next}", *next);
      Json data = Json::object();
      data["fallback"] = true;
      data["next"] = *next;
      data["message"] = cut_chars(failure.text, 300);
      append_event(state, team, member.id, "info", std::move(text), std::move(data));
      {
        // The messages already wait in the queue, and pending_document writes both lists, so a
        // batch left here would be saved twice.
        auto runs = state_of(state).runs.lock();
        auto& run = (*runs)[member_key(team, member.id)];
        run.running = false;
        run.pid.reset();
        run.batch.clear();
      }
      // Without the thread the batch still waits at the head of the queue for the next kick.
      start_retry_kick(state, team, member.id);
      return {.after = AfterPark::end_now, .switched_to = std::nullopt};
    }
  }

  std::optional<Limit> parked;
  {
    auto limits = state_of(state).limits.lock();
    if (auto it = limits->find(key); it != limits->end()) parked = it->second;
  }

  std::optional<uint64_t> resets_at;
  std::optional<std::string> switched_to;
  std::string why;
  // A passing failure on an account that already has a limit keeps that limit and its count, so a
  // second member failing there does not lengthen the back-off. A lasting failure replaces
  // whatever is recorded.
  if (parked && failure.transient) {
    resets_at = parked->resets_at;
  } else {
    if (failure.transient) {
      uint32_t n = 0;
      {
        auto failures = state_of(state).transient_failures.lock();
        uint32_t& count = (*failures)[key];
        // Stops at the top of the range, since wrapping to 0 would bring the wait back to 45 s.
        if (count < UINT32_MAX) ++count;
        n = count;
      }
      resets_at = now + backoff_ms(n);
    } else {
      resets_at = failure.resets_at;
      why = why_of(failure.text);
    }
    Limit limit{
        .provider = word,
        .account = start.account,
        .message = failure.text,
        .resets_at = resets_at,
        .since = now,
        .busy = failure.transient,
        .why = why,
    };
    (*state_of(state).limits.lock())[key] = std::move(limit);

    bool failover = false;
    if (!failure.transient) failover = facts_of(state).config.lock()->settings.auto_failover;
    // The limit must be stored by now: it keeps fail_over from choosing start.account when the
    // active account has changed since the turn began.
    if (failover) switched_to = fail_over(state, member.provider);
  }

  Json data = Json::object();
  data["provider"] = word;
  data["account"] = start.account;
  data["resets_at"] = resets_at ? Json(*resets_at) : Json(nullptr);
  // An empty id is still a value, so a switch to the main account is logged as "" and no switch as
  // null.
  data["switched_to"] = switched_to ? Json(*switched_to) : Json(nullptr);
  data["busy"] = failure.transient;
  data["why"] = why;
  append_event(state, team, member.id, "limit", failure.text, std::move(data));
  emit_limits(state);

  if (!failure.transient) {
    if (heard<OwnerNotice>(state)) {
      std::string body =
          why == "signin" ? tr("AI หลุดจากระบบ งานถูกพักไว้ — เปิดแอปแล้วกดเข้าสู่ระบบ งานจะทำต่อเอง",
                               "An AI is signed out. Work is parked — open the app and sign in, and the work continues "
                               "by itself.")
          : why == "billing"
              ? tr("เครดิต API หมดหรือถึงวงเงินที่ตั้งไว้ งานถูกพักไว้ — เติมเครดิตที่ผู้ให้บริการ แล้วกดลองใหม่ในแอป",
                   "API credit ran out or the spending limit was reached. Work is parked — add credit at "
                   "the provider, then press Try again in the app.")
              : tr("โควต้า AI หมด งานถูกพักไว้และจะทำต่อเองเมื่อรีเซ็ต — หรือเปิดแอปเพื่อย้ายสมาชิกไป AI อีกตัวชั่วคราว",
                   "AI quota ran out. Work is parked and continues by itself after the reset — or open "
                   "the app to move the members to another AI for now.");
      tell(state, OwnerNotice{start.team.name, body});
    }
  }
  return {.after = AfterPark::end_of_turn, .switched_to = switched_to};
}

}  // namespace molvane::runner
