#pragma once
// Reading a stretch of a copy's file in place, for the copies read a piece at a time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace molvane::space {

// Reads exactly `n` bytes at `offset` (fewer only at the file's end).
Result<std::string> read_at(int fd, uint64_t offset, size_t n);

}  // namespace molvane::space
