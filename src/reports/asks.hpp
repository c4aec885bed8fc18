#pragma once
// What this area asks the desktop above it: showing a written file to the owner.
#include <filesystem>

#include "core/result.hpp"

namespace molvane::reports {

class Asks {
 public:
  virtual ~Asks() = default;
  // Shows the file selected in the file manager without waiting for it. Off by default.
  virtual Result<void> show_file(const std::filesystem::path&) const { return ok(); }
};

}  // namespace molvane::reports
