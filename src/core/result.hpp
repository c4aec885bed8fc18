#pragma once
// Results at every module seam: a value or one line of text for the user.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace molvane {

// A std::expected<T, std::string> that may not be dropped: a caller that lets one go says why with
// a (void) cast and a comment.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
  // The comparisons of std::expected, with a result on the left taken as one (its own would take
  // another result for a plain value).
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <typename E>
  friend bool operator==(const Result& a, const std::unexpected<E>& b) {
    return static_cast<const Base&>(a) == b;
  }
  template <typename U>
    requires(!std::is_base_of_v<std::expected<T, std::string>, U> && !std::is_same_v<T, void>)
  friend bool operator==(const Result& a, const U& b) {
    return static_cast<const Base&>(a) == b;
  }
};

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
