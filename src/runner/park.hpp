#pragma once
// Parking a turn that failed on a provider's limit: the batch goes back to the head of the queue,
// an OpenRouter member carries on with its next fallback model, or the account is parked with a
// growing back-off for passing failures, optionally failing over to another signed-in account.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "runner/seams.hpp"

namespace molvane::runner {

// A failure that parks the account (what run_turn reports as failed).
struct ParkFailure {
  std::optional<uint64_t> resets_at;
  std::string text;
  bool transient = false;
};

enum class AfterPark {
  end_of_turn,  // go on to the normal end of the turn
  end_now,      // an OpenRouter model was turned away: the member is idle, retry_kick follows
};

struct ParkResult {
  AfterPark after = AfterPark::end_of_turn;
  // The account switched to (empty text: the machine's main account); none without a switch.
  std::optional<std::string> switched_to;
};

// Parks the failed turn of `start`. Call with no lock of the state held.
ParkResult park_failed_turn(app::AppState& state, const WorkerStart& start, const ParkFailure& failure)
    EXCLUDES(facts_of(state).config);

// After a good turn: the back-off of the turn's limit key starts again at 45 seconds.
void clear_backoff(app::AppState& state, const config::Agent& member, std::string_view account);

// The back-off after the n-th passing failure in a row (n ≥ 1): 45, 90, 180, 360, then 600 s.
uint64_t backoff_ms(uint32_t n);

// Turns the model away until `until_ms`, then gives the first model of the fallback list that is
// not turned away, or none.
std::optional<std::string> next_fallback_model(app::AppState& state, std::string_view model, uint64_t until_ms,
                                               std::string_view fallback);

// The limit key: the provider word, ":" and the account key.
std::string limit_key(config::Provider provider, std::string_view account);

// Sends the page the "limits" event with every parked limit.
void emit_limits(app::AppState& state);

}  // namespace molvane::runner
