#pragma once
// Inside the config area: the search for the provider programs that missing path settings take.
#include "config/config.hpp"

namespace molvane::config {

struct MissingPaths {
  bool claude = false;
  bool codex = false;
  bool gemini = false;
  bool opencode = false;
};

// Sets each path marked missing to the program found on PATH (and the usual tool folders), else to
// the bare program name.
void fill_program_paths(Settings& settings, MissingPaths missing);

}  // namespace molvane::config
