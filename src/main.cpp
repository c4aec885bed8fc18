// The process entry: picks one of the three modes by the command line and does nothing else. The
// tool-server modes are linked in; the desktop application is a module opened only when it runs.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "agents/codexapp.hpp"
#include "mcp/mcp_stdio.hpp"

namespace {

namespace fs = std::filesystem;

// Every argument counts, the program's own path included; matching is exact.
bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && wanted == argv[i]) return true;
  return false;
}

// Beside the executable in a build, under lib/molvane when installed.
fs::path desk_module() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path dir = exe.parent_path();
  for (const fs::path& p : {dir / MOLVANE_DESK_MODULE, dir.parent_path() / "lib" / "molvane" / MOLVANE_DESK_MODULE})
    if (fs::is_regular_file(p, ec)) return p;
  return {};
}

int run_desk(int argc, char** argv) {
  fs::path module = desk_module();
  if (module.empty()) {
    std::fprintf(stderr, "molvane: the desk module %s was not found beside the program\n", MOLVANE_DESK_MODULE);
    return 1;
  }
  // Global, so the window shell's own module finds the desk's functions in it.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "molvane: the desk module could not be loaded: %s\n", why ? why : "unknown error");
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "molvane_desk_main"));
  if (!entry) {
    std::fprintf(stderr, "molvane: the desk module has no entry point\n");
    return 1;
  }
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (has_argument(argc, argv, "--codex-turn")) return molvane::agents::codex_turn_client();
  if (has_argument(argc, argv, "--mcp-bridge")) {
    molvane::mcp::serve_mcp_stdio();
    return 0;
  }
  return run_desk(argc, argv);
}
