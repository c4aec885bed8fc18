#pragma once
// What the bridge may run for a member's Codex turn handed to the desk's kept app server: the
// Codex command line (program first), the variables it gets and the tool PATH.
#include <string>
#include <utility>
#include <vector>

namespace molvane::agents {

struct CodexTurnCommand {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string path;
};

}  // namespace molvane::agents
