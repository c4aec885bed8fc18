#include "desk/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/files.hpp"

namespace molvane::desk {

namespace {

// The pipe's write end as the handler sees it. A signal handler reaches nothing but globals, so
// this one descriptor is the exception to keeping state in AppState; it is set once and never closed.
std::atomic<int> handler_pipe{-1};

void on_ending_signal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(handler_pipe.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

}  // namespace

Result<EndSignals> EndSignals::take() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("signal pipe: " + errno_text(errno));
  UniqueFd read_end(fds[0]);
  int expected = -1;
  if (!handler_pipe.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[1]);
    return fail("the ending signals are already taken");
  }
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    if (::sigaction(signal, &action, nullptr) != 0) return fail("sigaction: " + errno_text(errno));
  return EndSignals(std::move(read_end));
}

void EndSignals::watch(std::stop_token stop, const std::function<void(int)>& on_signal) const {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return;
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    unsigned char bytes[16];
    ssize_t n;
    while ((n = ::read(fd_.get(), bytes, sizeof bytes)) > 0)
      for (ssize_t i = 0; i < n; ++i) on_signal(bytes[i]);
    if (n == 0) return;
  }
}

}  // namespace molvane::desk
