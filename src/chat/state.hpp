#pragma once
// The notices' own state: the shell that shows them, the gates that space them out and the choices
// offered last. The desk makes one at start and hands it to the rows and the subscribers; the shell
// and the events are set before any thread starts.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/events.hpp"
#include "core/guarded.hpp"

namespace molvane::shell {
class Shell;  // shell/shell.hpp
}

namespace molvane::chat {

struct State {
  shell::Shell* shell = nullptr;                   // none: no window and no desktop notice
  std::shared_ptr<const Events> events;            // what this area tells the areas above it
  std::atomic<uint64_t> last_push_ms{0};           // the last phone push, Unix ms; 0 before the first
  Guarded<std::optional<int64_t>> last_notice_at;  // monotonic ms of the last notice past the gate
  Guarded<std::vector<std::string>> last_choices;  // the data of the last numbered reply line
};

}  // namespace molvane::chat
