#pragma once
// One HTTP/1.x exchange with a server on this machine (127.0.0.1) over a plain socket: the desk's own
// bridge, a browser's page list, a local model server. No proxy, no TLS, no redirects: what goes
// further than loopback goes through core/http.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace molvane {

// Each limit left empty waits as long as it takes.
struct LoopbackLimits {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> send;                  // the longest one send may stall
  std::optional<std::chrono::milliseconds> silence;               // the longest wait for the answer's next bytes
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the whole exchange ends by then
  size_t max_head_bytes = 64 << 10;                               // past it the exchange fails
  size_t max_body_bytes = 4 << 20;  // a whole answer's body past it is cut; a streamed body has no bound
};

enum class BodyEnd { content_length, close };

struct LoopbackRequest {
  uint16_t port = 0;
  std::string method = "GET";
  std::string target = "/";
  std::string version = "HTTP/1.0";
  std::string host = "127.0.0.1";                            // the Host header's value
  std::vector<std::pair<std::string, std::string>> headers;  // after Host, in their order
  // Sent with its Content-Length, which a GET or HEAD without a body leaves out. Must outlive the call.
  std::string_view body;
  LoopbackLimits limits;
  // Asked at least every 100 ms while waiting; true ends the exchange with the error "stopped".
  std::function<bool()> stop;
  // Where the body ends: at the head's Content-Length, or only when the peer closes (for peers whose
  // answers have always been read to the close, whatever their head says).
  BodyEnd body_end = BodyEnd::content_length;
};

struct LoopbackHead {
  bool complete = false;  // false when the connection closed before the head's blank line
  int status = 0;         // 0 when the first line is not an HTTP status line
  std::string text;       // the status line and headers, without the blank line
  std::optional<size_t> content_length;
};

struct LoopbackAnswer {
  LoopbackHead head;
  std::string body;  // up to Content-Length, else to the end of the connection
  bool cut = false;  // the body went past max_body_bytes: `body` is its first max_body_bytes
};

// A port number in decimal digits only, so that a service name never picks some other port; the
// error is `invalid port number "<text>"`.
Result<uint16_t> parse_loopback_port(std::string_view text);

// The bytes the request sends: request line, Host, the headers, Content-Length, blank line, body.
std::string loopback_request_text(const LoopbackRequest& request);

// Sends the request and reads the whole answer. An answer that ends early is no failure: its head
// says whether it was complete. Fails with the system's text when the connection fails ("Connection
// refused"; a limit that runs out reads "Connection timed out"), when a header holds a line break or
// the head is too large.
Result<LoopbackAnswer> loopback_exchange(const LoopbackRequest& request);

// As loopback_exchange, but the body goes to `on_body` piece by piece as it comes; `on_body` returns
// false to end the exchange there. Gives the head.
Result<LoopbackHead> loopback_stream(const LoopbackRequest& request,
                                     const std::function<bool(std::string_view)>& on_body);

}  // namespace molvane
