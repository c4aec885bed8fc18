// The process entry: picks one of the three modes by the command line and does nothing else. The
// tool-server modes are linked in; the desktop application is a module opened only when it runs.
// `--list-commands` (the page's build reads it) prints the desk's command rows from the same module.
#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agents/codex/turn_client.hpp"
#include "frame/module.hpp"
#include "mcp/mcp_stdio.hpp"

namespace {

// Every argument counts, the program's own path included; matching is exact.
bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && wanted == argv[i]) return true;
  return false;
}

// The desk's threads share this many heaps instead of one each: a big piece of work on a pool
// thread otherwise leaves its own heap grown by what it read, which no other thread reuses.
constexpr int desk_arenas = 8;

int run_desk(int argc, char** argv, const char* entry_name) {
  // Before any thread starts (the desk module starts them all).
  ::mallopt(M_ARENA_MAX, desk_arenas);
  // The MongoDB client library keeps per-process statistics in a shared-memory file that a killed desk
  // leaves behind, and a later process given the same number then warns on stderr. Nothing reads them.
  setenv("MONGOC_DISABLE_SHM", "1", 0);
  // Global, so the window shell's own module finds the desk's functions in it.
  auto entry = molvane::own_module_entry("the desk module", MOLVANE_DESK_MODULE, entry_name, RTLD_NOW | RTLD_GLOBAL);
  if (!entry) {
    std::fprintf(stderr, "molvane: %s\n", entry.error().c_str());
    return 1;
  }
  return reinterpret_cast<int (*)(int, char**)>(*entry)(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (has_argument(argc, argv, "--codex-turn")) return molvane::agents::codex_turn_client();
  if (has_argument(argc, argv, "--mcp-bridge")) {
    molvane::mcp::serve_mcp_stdio();
    return 0;
  }
  if (has_argument(argc, argv, "--list-commands")) return run_desk(argc, argv, "molvane_list_commands");
  return run_desk(argc, argv, "molvane_desk_main");
}
