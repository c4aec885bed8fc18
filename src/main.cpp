// The process entry: picks one of the three modes by the command line and does nothing else.
#include <string_view>

#include "agents/codexapp.hpp"
#include "desk/startup.hpp"
#include "mcp/mcp_stdio.hpp"

namespace {

// Every argument counts, the program's own path included; matching is exact.
bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && wanted == argv[i]) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (has_argument(argc, argv, "--codex-turn")) return molvane::agents::codex_turn_client();
  if (has_argument(argc, argv, "--mcp-bridge")) {
    molvane::mcp::serve_mcp_stdio();
    return 0;
  }
  return molvane::desk::run_desktop_app(argc, argv);
}
