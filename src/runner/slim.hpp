#pragma once
// The one-off slimming of old logs: repeated full standing instructions in "prompt" records
// become references (system_at) to the member's previous record with the same text. Each log is
// done once, as logs/slim-v1.json records.
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "app/state_fwd.hpp"

namespace molvane::runner {

// One compact JSON object of the table's names and counts.
std::string counts_to_json(const std::map<std::string, uint64_t>& counts);

// One pass over the logs folder now (no waiting); the thread body minus its 20-second wait.
void slim_logs_pass(app::AppState& state);
// Thread body: waits 20 seconds on the state's clock, then runs the pass; a stop during the wait
// ends it with nothing done.
void slim_logs(std::shared_ptr<app::AppState> state, std::stop_token stop);
// Starts slim_logs on a thread of its own (once per program start); false when it could not.
bool start_slim_logs(const std::shared_ptr<app::AppState>& state);

}  // namespace molvane::runner
