#include "mcp/forward.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "bridge/listener.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "mcp/json_read.hpp"

namespace molvane::mcp {

namespace {

// Unset or not valid UTF-8: the empty text.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return {};
  return value;
}

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// A limit that ran out reads as the system's own time-out.
std::string io_error_text(int code) { return system_text(code == EAGAIN || code == EWOULDBLOCK ? ETIMEDOUT : code); }

timeval to_timeval(std::chrono::milliseconds limit) {
  auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 1);
  return timeval{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Only a plain port number: a service name must not pick some other port.
Result<in_port_t> port_number(std::string_view text) {
  bool digits = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || std::stoul(std::string(text)) > 65535) return fail(fmt::format("invalid port number \"{}\"", text));
  return static_cast<in_port_t>(std::stoul(std::string(text)));
}

// A TCP connection to 127.0.0.1 on the port, then blocking with the send and answer limits on it.
Result<UniqueFd> connect_bridge(std::string_view port_text, const ForwardLimits& limits) {
  in_port_t port = TRY(port_number(port_text));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(system_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return fail(system_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(limits.connect.count(), 1 << 30)));
    while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(system_text(errno));
    if (ready == 0) return fail(system_text(ETIMEDOUT));
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(system_text(errno));
    if (error != 0) return fail(system_text(error));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(system_text(errno));
  timeval send_limit = to_timeval(limits.send);
  timeval answer_limit = to_timeval(limits.answer);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &answer_limit, sizeof answer_limit) != 0)
    return fail(system_text(errno));
  return fd;
}

Result<void> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Everything until the desk closes the connection (HTTP/1.0: it closes after its answer).
Result<std::string> receive_all(int fd) {
  std::string received;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text(errno));
    }
    if (n == 0) return received;
    received.append(chunk, static_cast<size_t>(n));
  }
}

Result<std::string> exchange(const Caller& caller, std::string_view path, std::string_view body,
                             const ForwardLimits& limits) {
  UniqueFd conn = TRY(connect_bridge(caller.port, limits));
  TRY(send_all(conn.get(), bridge_request(path, body, caller)));
  return receive_all(conn.get());
}

// The bridge refuses a body past its cap before reading it; the agent is told why in the answer's
// own form rather than "no reply".
ForwardResult too_large(size_t cap) {
  std::string text = fill_positional(tr("คำขอเครื่องมือใหญ่เกินกว่าที่แอป Molvane รับได้ (เกิน {} MB): ส่งให้น้อยลงในครั้งเดียว "
                                        "เช่น ส่งที่อยู่ไฟล์แทนเนื้อหาของไฟล์",
                                        "The tool call is too large for the Molvane app (over {} MB): send less at "
                                        "once, for example a file's path instead of its content"),
                                     {std::to_string(cap >> 20)});
  Json answer = Json{{"ok", false}, {"text", text}};
  return {.ok = false, .text = std::move(text), .answer = std::move(answer)};
}

// The status code of an answer's first line; 0 when there is none.
int status_of(std::string_view reply) {
  if (!reply.starts_with("HTTP/") || reply.size() < 12) return 0;
  size_t space = reply.find(' ');
  if (space == std::string_view::npos || space + 4 > reply.size()) return 0;
  int code = 0;
  for (char c : reply.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

ForwardResult unreachable(const std::string& why) {
  return {.ok = false,
          .text = tr("ติดต่อแอป Molvane ไม่ได้:", "Could not reach the Molvane app:") + " " + why,
          .answer = nullptr};
}

}  // namespace

std::string bridge_request(std::string_view path, std::string_view body, const Caller& caller) {
  std::string identity;
  auto header_safe = [](std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; };
  if (!caller.token.empty() && header_safe(caller.team) && header_safe(caller.agent) && header_safe(caller.token))
    identity = fmt::format("X-Molvane-Team: {}\r\nX-Molvane-Agent: {}\r\nX-Molvane-Token: {}\r\n", caller.team,
                           caller.agent, caller.token);
  return fmt::format(
      "POST {} HTTP/1.0\r\nHost: 127.0.0.1\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", path,
      identity, body.size(), body);
}

Caller caller_from_env() {
  return {.port = env_text("MOLVANE_PORT"),
          .token = env_text("MOLVANE_TOKEN"),
          .team = env_text("MOLVANE_TEAM"),
          .agent = env_text("MOLVANE_AGENT")};
}

ForwardResult forward_tool_call(const Caller& caller, std::string_view path, Json body, const ForwardLimits& limits) {
  if (!body.is_object()) body = Json::object();
  // An argument of the same name is overwritten in its place; new keys go to the end.
  body["token"] = caller.token;
  body["team"] = caller.team;
  body["agent"] = caller.agent;

  const std::string text = dump_compact(body);
  const size_t cap = bridge::ListenerLimits{}.max_body_bytes;
  if (text.size() > cap) return too_large(cap);
  auto reply = exchange(caller, path, text, limits);
  if (!reply) return unreachable(reply.error());

  // Neither the status line nor the headers count: only the body after the first blank line.
  size_t blank = reply->find("\r\n\r\n");
  std::string_view answer_text =
      blank == std::string::npos ? std::string_view() : std::string_view(*reply).substr(blank + 4);
  // A broken byte in the desk's text must not lose the whole answer.
  auto answer = read_json_strictly_bounded(to_valid_utf8(answer_text));

  ForwardResult result{.ok = false, .text = "no reply", .answer = answer ? std::move(*answer) : Json(nullptr)};
  if (const Json& a = result.answer; a.is_object()) {
    auto ok = a.find("ok");
    auto text = a.find("text");
    // Only a JSON true is a success.
    result.ok = ok != a.end() && ok->is_boolean() && ok->get<bool>();
    if (text != a.end() && text->is_string()) result.text = text->get<std::string>();
  } else if (status_of(*reply) == 413) {
    return too_large(cap);
  }
  return result;
}

}  // namespace molvane::mcp
