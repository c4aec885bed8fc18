#pragma once
// Waiting in tests for something another thread or process does on its own time: poll the thing itself
// with a short pause that grows from 1 ms to 20 ms. The deadline only bounds a failing test; a passing one
// goes on as soon as the condition holds. The call site says what it waited for:
//   ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << "the agent's marker";
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace molvane::testing {

// True once done() holds; false when `deadline` passes first (done() is asked once more at the end, so
// a slow last pause never turns a held condition into a failure). A test that acts on the moment the
// condition begins to hold gives a shorter `longest_pause`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                std::chrono::milliseconds longest_pause = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto pause = std::min(std::chrono::milliseconds(1), longest_pause);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, longest_pause);
  }
  return true;
}

// The value get() gives once good(value) holds, or the last one it gave when the deadline passed: the
// call site checks the value itself, so a failure shows what there was instead.
template <class G, class P>
auto eventually_value(G&& get, P&& good, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  auto value = get();
  eventually(
      [&] {
        if (good(value)) return true;
        value = get();
        return good(value);
      },
      deadline);
  return value;
}

}  // namespace molvane::testing
