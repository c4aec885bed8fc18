#pragma once
// The system's default program for an address or a path.
#include <string>

#include "core/result.hpp"

namespace molvane::shell {

// Starts xdg-open with `target` as its one argument (never through a shell), detached from the desk
// (see start_detached), and returns once it has started.
Result<void> open_with_system(const std::string& target);

}  // namespace molvane::shell
