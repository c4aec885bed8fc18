#include "shell/opener.hpp"

#include "frame/process.hpp"

namespace molvane::shell {

Result<void> open_with_system(const std::string& target) {
  // Some openers stay until the program they started ends; the desk does not wait for either.
  auto started = start_detached({.program = "xdg-open", .args = {target}});
  if (!started) return fail("xdg-open: " + started.error());
  return ok();
}

}  // namespace molvane::shell
