#pragma once
// The agents' bridge put together: its services over the shared state and the handler of every
// tool whose subsystem exists. A later subsystem adds its handler here; the other paths answer
// "not found" until then.
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desk {

// The bridge over `state`; the handlers hold the state for as long as the bridge lives.
std::unique_ptr<bridge::Bridge> make_bridge(const std::shared_ptr<app::AppState>& state,
                                            std::vector<std::string> allowed_origins);

// The set_preview tool: the project's run command and preview address (trimmed; an empty one left
// as it was), saved and logged as a "preview" event.
bridge::ToolAnswer set_preview(app::AppState& state, const bridge::ToolCall& call);

}  // namespace molvane::desk
