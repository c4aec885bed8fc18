#include "core/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"

namespace molvane {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Owns the descriptor, so the early returns hidden in TRY close it too. Copying is deleted because
// two owners would close the same number twice; a negative descriptor is held but not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for the socket within one phase's limit, the whole deadline and the stop check.
class Waiter {
 public:
  explicit Waiter(const LoopbackRequest& request) : request_(request) {}

  Result<void> wait(int fd, short events, const std::optional<milliseconds>& phase) const {
    // Fixed once on entry, so interrupted polls and short slices do not extend the phase. Each new
    // call starts the phase afresh.
    const auto phase_end = phase ? std::optional(steady_clock::now() + *phase) : std::nullopt;
    for (;;) {
      if (request_.stop && request_.stop()) return fail("stopped");
      auto end = phase_end;
      // The earlier of the two ends wins, and either may be missing.
      if (request_.limits.deadline && (!end || *request_.limits.deadline < *end)) end = request_.limits.deadline;
      // With neither an end nor a stop check, -1 makes poll wait without limit.
      milliseconds slice = milliseconds(-1);
      if (end) {
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and report a
        // timeout too soon.
        const auto left = std::chrono::ceil<milliseconds>(*end - steady_clock::now());
        if (left <= milliseconds(0)) return fail(system_text(ETIMEDOUT));
        // Capped so the count fits poll's int argument; a longer wait simply goes round the loop
        // again.
        slice = std::min(left, milliseconds(1 << 30));
      }
      // A stop check needs regular wake-ups: no limit becomes 100 ms, 5000 ms becomes 100 ms, and
      // 30 ms stays 30 ms.
      if (request_.stop) slice = slice < milliseconds(0) ? milliseconds(100) : std::min(slice, milliseconds(100));
      pollfd p{fd, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(system_text(errno));
      }
      // Error and hang-up events count as ready too, and the caller's next socket call finds out
      // which it was. A result of 0 only means the slice is over, so the top of the loop decides
      // whether time has run out.
      if (ready > 0) return ok();
    }
  }

 private:
  const LoopbackRequest& request_;
};

// A non-blocking connect usually returns EINPROGRESS; the socket turns writable once the attempt
// has ended either way.
Result<void> connect_to(int fd, uint16_t port, const Waiter& waiter, const LoopbackLimits& limits) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return ok();
  if (errno != EINPROGRESS) return fail(system_text(errno));
  TRY(waiter.wait(fd, POLLOUT, limits.connect));
  // Writable does not mean connected: a refused attempt wakes the poll as well, and only SO_ERROR
  // tells the two apart.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(system_text(errno));
  if (error != 0) return fail(system_text(error));
  return ok();
}

// Tries to send first and waits only when the socket's buffer is full, so the send limit restarts
// at each stall. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that
// would end the process.
Result<void> send_all(int fd, std::string_view data, const Waiter& waiter, const LoopbackLimits& limits) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        TRY(waiter.wait(fd, POLLOUT, limits.send));
        continue;
      }
      return fail(system_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Some bytes of the answer, empty at its end.
Result<std::string_view> receive(int fd, char* buf, size_t size, const Waiter& waiter, const LoopbackLimits& limits) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    // Zero bytes means the peer closed its side. The view points into buf and holds only until the
    // next receive into it.
    if (n >= 0) return std::string_view(buf, static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(system_text(errno));
    TRY(waiter.wait(fd, POLLIN, limits.silence));
  }
}

// Fills status and content_length from head.text, which may be a head cut short; what cannot be
// read keeps its default.
void read_head(LoopbackHead& head) {
  std::string_view text = head.text;
  const std::string_view first = text.substr(0, text.find('\n'));
  if (first.starts_with("HTTP/")) {
    const size_t space = first.find(' ');
    if (space != std::string_view::npos && space + 4 <= first.size()) {
      int code = 0;
      // For "HTTP/1.1 200 OK" the code grows 2, 20, 200. A character that is no digit sets -1,
      // which the later digits cannot undo.
      for (char c : first.substr(space + 1, 3)) code = c >= '0' && c <= '9' && code >= 0 ? code * 10 + (c - '0') : -1;
      // The character after the three digits must end the code, so "2000" is not taken for 200.
      if (code > 0 && (space + 4 == first.size() || first[space + 4] == ' ' || first[space + 4] == '\r'))
        head.status = code;
    }
  }
  for (const auto& line : split(text, '\n')) {
    const std::string_view l = trim(line);
    if (l.size() < 15 || ascii_lower(l.substr(0, 15)) != "content-length:") continue;
    // The first length that parses wins; one that does not is passed over and the search goes on.
    if (auto v = parse_count(trim(l.substr(15)))) {
      head.content_length = static_cast<size_t>(*v);
      break;
    }
  }
}

// Where the head ends and its body starts: at the first empty line, CRLF or a bare LF.
std::optional<std::pair<size_t, size_t>> blank_line(std::string_view text, size_t from) {
  // In "a\r\n\r\nB" the line feed at 2 is followed by CR LF, giving 1 as the head's end and 5 as
  // the body's start.
  for (size_t lf = text.find('\n', from); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
    if (lf + 1 < text.size() && text[lf + 1] == '\n')
      return std::pair{lf > 0 && text[lf - 1] == '\r' ? lf - 1 : lf, lf + 2};
    if (lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n')
      return std::pair{lf > 0 && text[lf - 1] == '\r' ? lf - 1 : lf, lf + 3};
  }
  return std::nullopt;
}

// A line break inside a field would end its line early and turn the rest into another header.
bool header_safe(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

Result<uint16_t> parse_loopback_port(std::string_view text) {
  // Checked before std::stoul, which throws on empty text and accepts signs, blanks and trailing
  // letters. Five digits at most also keep it from overflowing.
  const bool digits =
      !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || std::stoul(std::string(text)) > 65535) return fail(fmt::format("invalid port number \"{}\"", text));
  return static_cast<uint16_t>(std::stoul(std::string(text)));
}

std::string loopback_request_text(const LoopbackRequest& request) {
  std::string out =
      fmt::format("{} {} {}\r\nHost: {}\r\n", request.method, request.target, request.version, request.host);
  for (const auto& [name, value] : request.headers) out += fmt::format("{}: {}\r\n", name, value);
  // Other methods state a length even when it is 0, as a POST with no body does.
  const bool bodiless = (request.method == "GET" || request.method == "HEAD") && request.body.empty();
  if (!bodiless) out += fmt::format("Content-Length: {}\r\n", request.body.size());
  out += "\r\n";
  out += request.body;
  return out;
}

Result<LoopbackHead> loopback_stream(const LoopbackRequest& request,
                                     const std::function<bool(std::string_view)>& on_body) {
  bool safe = header_safe(request.method) && header_safe(request.target) && header_safe(request.version) &&
              header_safe(request.host);
  for (const auto& [name, value] : request.headers) safe = safe && header_safe(name) && header_safe(value);
  if (!safe) return fail("a header holds a line break");

  const Waiter waiter(request);
  const LoopbackLimits& limits = request.limits;
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return fail(system_text(errno));
  TRY(connect_to(socket.get(), request.port, waiter, limits));
  TRY(send_all(socket.get(), loopback_request_text(request), waiter, limits));

  LoopbackHead head;
  std::string pending;  // the head as it comes
  char buf[65536];
  for (;;) {
    const std::string_view got = TRY(receive(socket.get(), buf, sizeof buf, waiter, limits));
    // Closed before the blank line: still a result, with complete left false and on_body not
    // called.
    if (got.empty()) {
      head.text = std::move(pending);
      read_head(head);
      return head;
    }
    // The blank line may straddle two pieces: look again from a few bytes back.
    const size_t from = pending.size() < 3 ? 0 : pending.size() - 3;
    pending.append(got);
    const auto blank = blank_line(pending, from);
    // Only head bytes count, so body bytes that came in the same piece cannot push it over the
    // limit.
    if (std::min(blank ? blank->first : pending.size(), pending.size()) > limits.max_head_bytes)
      return fail(fmt::format("the answer's head is over {} bytes", limits.max_head_bytes));
    if (!blank) continue;
    head.complete = true;
    head.text = pending.substr(0, blank->first);
    read_head(head);
    // What remains is the start of the body that arrived with the head; it becomes the first piece
    // below.
    pending.erase(0, blank->second);
    break;
  }

  // SIZE_MAX stands for no known length: the body then runs until the peer closes.
  size_t left = request.body_end == BodyEnd::content_length ? head.content_length.value_or(SIZE_MAX) : SIZE_MAX;
  std::string_view piece = pending;
  for (;;) {
    // Drops bytes past the stated length, which also keeps left from wrapping below zero: with 5
    // left and a piece of 8, on_body gets 5.
    piece = piece.substr(0, left);
    left -= piece.size();
    if (!piece.empty() && !on_body(piece)) return head;
    // Tested before the next receive, since a peer that keeps the connection open would otherwise
    // be waited for.
    if (left == 0) return head;
    piece = TRY(receive(socket.get(), buf, sizeof buf, waiter, limits));
    if (piece.empty()) return head;
  }
}

Result<LoopbackAnswer> loopback_exchange(const LoopbackRequest& request) {
  LoopbackAnswer answer;
  const size_t bound = request.limits.max_body_bytes;
  auto head = loopback_stream(request, [&](std::string_view piece) {
    // Cannot wrap, since no append exceeds the room. With a bound of 10 and 7 bytes held, a piece
    // of 5 adds 3 and sets cut; a piece of exactly 3 fills the body without a cut, and the stream
    // goes on.
    const size_t room = bound - answer.body.size();
    answer.body.append(piece.substr(0, room));
    answer.cut = piece.size() > room;
    return !answer.cut;
  });
  if (!head) return fail(head.error());
  answer.head = std::move(*head);
  return answer;
}

}  // namespace molvane
