#pragma once
// Results at every module seam: a value or one line of text for the user.
#include <expected>
#include <string>
#include <utility>

namespace molvane {

template <typename T>
using Result = std::expected<T, std::string>;

// Result<void> success value.
inline Result<void> ok() { return {}; }

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace molvane

// TRY(expr): evaluates a Result; on error returns the error from the enclosing function,
// otherwise yields the value (void results yield nothing).
#define MOLVANE_CONCAT_(a, b) a##b
#define MOLVANE_CONCAT(a, b) MOLVANE_CONCAT_(a, b)
#define TRY(expr)                                                                  \
  ({                                                                               \
    auto&& MOLVANE_CONCAT(try_r_, __LINE__) = (expr);                              \
    if (!MOLVANE_CONCAT(try_r_, __LINE__))                                         \
      return std::unexpected(std::move(MOLVANE_CONCAT(try_r_, __LINE__)).error()); \
    std::move(MOLVANE_CONCAT(try_r_, __LINE__)).value();                           \
  })
