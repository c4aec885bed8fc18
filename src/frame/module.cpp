/*
 * Finds a shared module relative to the running executable, loads it and returns the address of
 * one symbol, with each failure turned into an error text.
 */
#include "frame/module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace molvane {

namespace fs = std::filesystem;

Result<void*> own_module_entry(std::string_view what, std::string_view file_name, const char* symbol,
                               int dlopen_flags) {
  const std::string not_found = std::string(what) + " " + std::string(file_name) + " was not found beside the program";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(not_found);
  fs::path dir = exe.parent_path();
  fs::path module;
  // The first regular file wins: for a program in /usr/bin that is /usr/bin itself, then
  // /usr/lib/molvane.
  for (const fs::path& p : {dir / file_name, dir.parent_path() / "lib" / "molvane" / file_name}) {
    if (fs::is_regular_file(p, ec)) {
      module = p;
      break;
    }
  }
  if (module.empty()) return fail(not_found);
  void* handle = ::dlopen(module.c_str(), dlopen_flags);
  if (!handle) {
    // Read once into a variable, because dlerror clears its message when called.
    const char* why = ::dlerror();
    return fail(std::string(what) + " could not be loaded: " + (why ? why : "unknown error"));
  }
  void* entry = ::dlsym(handle, symbol);
  if (!entry) return fail(std::string(what) + " has no entry point");
  return entry;
}

}  // namespace molvane
