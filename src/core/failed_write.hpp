#pragma once
// A background write that failed says so on stderr, one line "<what>: <error>", and goes on: nobody
// waits for its answer, and the next change writes the file again.
#include <cstdio>
#include <string_view>

#include "core/result.hpp"

namespace molvane {

template <typename T>
void log_failed_write(std::string_view what, const Result<T>& result) {
  if (!result) std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), result.error().c_str());
}

}  // namespace molvane
