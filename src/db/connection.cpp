/*
 * Checks a stored host by its characters and shape, without any name lookup, and waits on a socket
 * in short slices, so that a stop or a deadline is noticed while the server is silent.
 */
#include "db/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "frame/i18n.hpp"

namespace molvane::db {

bool valid_db_host(std::string_view host) {
  if (host.empty()) return true;
  if (host.size() > 255) return false;
  if (host.front() == '[') {
    // "[]" is refused here, before its empty inside is taken; "[::1]" goes on as "::1".
    if (host.size() < 3 || host.back() != ']') return false;
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
  }
  bool only_digits_and_dots = true;
  for (char c : host) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.' && c != '_') return false;
    if (!(c >= '0' && c <= '9') && c != '.') only_digits_and_dots = false;
  }
  // "a..b" and "-db" are refused; a single dot at the end passes.
  if (host.front() == '-' || host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  if (only_digits_and_dots) {
    // Something like "1.2.3" would be read as an address by some resolvers and a name by others.
    std::string text(host);
    in_addr addr{};
    return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
  }
  return true;
}

std::string invalid_host_text() { return tr("ที่อยู่โฮสต์ของฐานข้อมูลไม่ถูกต้อง", "Invalid database host"); }

SocketWait wait_socket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                       const std::stop_token& stop, short* came) {
  using namespace std::chrono;
  constexpr milliseconds slice(100);
  for (;;) {
    if (stop.stop_requested()) return SocketWait::stopped;
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as timed out. It also keeps
    // a negative wait, which poll takes as endless, from being passed.
    if (left <= milliseconds(0)) return SocketWait::timed_out;
    pollfd p{fd, events, 0};
    // With 250 ms left the waits are about 100, 100 and 50 ms. A slice that runs out or a signal
    // goes round again.
    int rc = ::poll(&p, 1, static_cast<int>(std::min(left, slice).count()));
    // An error or a hang-up is the client's to read: it is ready to fail.
    if (rc > 0 || (rc < 0 && errno != EINTR)) {
      if (came) *came = rc > 0 ? p.revents : events;
      return SocketWait::ready;
    }
  }
}

std::string connect_stopped_text() { return tr("หยุดแล้วตามที่คุณสั่ง", "Stopped, as you asked"); }

}  // namespace molvane::db
