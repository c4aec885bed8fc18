#pragma once
// The models OpenCode, the agy program and the local model servers offer on this computer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"

namespace molvane::providers {

// OpenCode's model names, cached for 900 s (20 s while empty) whatever the program, PATH or key.
std::vector<std::string> opencode_models(app::AppState& state, const std::string& program, std::string_view path,
                                         const std::optional<std::string>& key);
// Empties the OpenCode cache, so the next listing runs the program again.
void forget_opencode_models(app::AppState& state);
// "opencode/…" holding "free" or "big-pickle", in any letter case.
bool is_free_model(std::string_view model);
// The first free OpenCode model, else "opencode/big-pickle".
std::string default_free_model(app::AppState& state);
// The agy program's (id, label) pairs, cached for 600 s (20 s while empty).
std::vector<std::pair<std::string, std::string>> agy_models(app::AppState& state, const std::string& program,
                                                            std::string_view path);
// One HTTP/1.0 GET to 127.0.0.1:`port` (250 ms to connect, 800 ms per read, 4 MiB of body); the body's
// JSON or none.
std::optional<Json> local_http_get(uint16_t port, std::string_view path);
// Model names of Ollama on 11434, model ids of LM Studio on 1234 (embedding models left out).
std::vector<std::string> ollama_models();
std::vector<std::string> lmstudio_models();
// The same from an answer each server gave, for tests.
std::vector<std::string> ollama_names(const std::optional<Json>& answer);
std::vector<std::string> lmstudio_ids(const std::optional<Json>& answer);

// The stored OpenRouter key when it is there and not blank, as stored.
std::optional<std::string> openrouter_key(app::AppState& state);

}  // namespace molvane::providers
