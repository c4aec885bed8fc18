#pragma once
// Our own shared modules (the desk, the GTK shell), opened only in the mode that needs them.
#include <string_view>

#include "core/result.hpp"

namespace molvane {

// The entry point `symbol` of our module `file_name`, looked for beside the executable (a build)
// and under lib/molvane (installed); the module stays loaded for the life of the process. `what`
// names it in the errors, e.g. "the desk module".
Result<void*> own_module_entry(std::string_view what, std::string_view file_name, const char* symbol, int dlopen_flags);

}  // namespace molvane
