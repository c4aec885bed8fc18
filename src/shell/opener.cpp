#include "shell/opener.hpp"

#include <thread>

#include "frame/process.hpp"

namespace molvane::shell {

Result<void> open_with_system(const std::string& target) {
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {target};
  options.stdin_from = Stdio::null_device;
  options.stdout_to = Stdio::null_device;
  auto child = spawn_process(options);
  if (!child) return fail("xdg-open: " + child.error());
  // Some openers stay until the program they started ends; wait for it away from the caller.
  auto running = std::make_shared<ChildProcess>(std::move(*child));
  try {
    std::thread([running] { (void)running->wait(); }).detach();
  } catch (const std::system_error&) {
    (void)running->wait();
  }
  return ok();
}

}  // namespace molvane::shell
