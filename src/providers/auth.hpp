#pragma once
// Sign-in state of every provider (auth_status) and the Codex env_vars probe.
#include <optional>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "core/json.hpp"

namespace molvane::providers {

// The sign-in probes; `home` is the account's folder, none for the machine's main sign-in.
Json claude_auth_status(app::AppState& state, const std::string& program, std::string_view path,
                        const std::optional<std::string>& home);
Json codex_auth_status(app::AppState& state, const std::string& program, std::string_view path,
                       const std::optional<std::string>& home);
Json agy_auth_status(app::AppState& state, const std::string& program, std::string_view path);
Json opencode_auth_status(app::AppState& state, const std::string& program, std::string_view path,
                          const std::optional<std::string>& key);
// The probe of a provider word, as the runner asks it ("logged_in" is what it reads).
Json auth_probe(app::AppState& state, const std::string& provider, const std::string& home, const std::string& path);

// {claude, codex, gemini, opencode, acp, auto_failover}.
Json provider_status(app::AppState& state);

// Whether this Codex program takes env_vars in an MCP entry; asked once per program file.
bool codex_accepts_env_vars(app::AppState& state, const std::string& program, std::string_view path);
// Whether a listing names MOLVANE_PROBE inside an env_vars array.
bool mentions_probe_var(const Json& value);

}  // namespace molvane::providers
