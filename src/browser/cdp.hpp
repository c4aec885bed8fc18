#pragma once
// The DevTools connection of a driven browser: a WebSocket client limited to this computer, and on it
// one command at a time with the page's events handled while the answer is awaited.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane {

// Largest message taken from the browser.
inline constexpr size_t max_ws_message = 64u * 1024u * 1024u;
// Largest answer head of the WebSocket handshake.
inline constexpr size_t max_ws_handshake_head = 16385;
// The console keeps this many lines of at most max_console_chars characters each.
inline constexpr size_t max_console_lines = 200;
inline constexpr size_t max_console_chars = 400;

enum class WsOpcode : uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct WsStream;  // the Beast stream and its I/O context, kept out of this header

// An open WebSocket connection to 127.0.0.1. Move-only; closing happens when it goes.
class WsConnection {
 public:
  WsConnection();
  explicit WsConnection(std::unique_ptr<WsStream> stream);
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  bool is_open() const;
  WsStream& stream() { return *stream_; }

  // The wait for any one message; a read that waits longer fails with the system's time-out text.
  std::chrono::milliseconds read_timeout{30000};

 private:
  std::unique_ptr<WsStream> stream_;
};

// Opens "ws://127.0.0.1:PORT/PATH" or "ws://localhost:PORT/PATH"; any other host fails with
// "only this computer", any other scheme with "not a ws:// address".
Result<WsConnection> ws_connect(std::string_view address);
// Sends one whole message (text, binary) or control frame (ping, pong, close); the socket's error text
// on failure.
Result<void> ws_send_frame(WsConnection& ws, WsOpcode opcode, std::string_view payload);
// Reads one whole message: pings are answered and pongs passed over on the way. Fails with "the
// browser closed the connection", "message too large", "not text", or the socket's text (a stall longer
// than read_timeout gives the time-out text).
Result<std::string> ws_read_message(WsConnection& ws);
// Closes the connection at once; nothing is sent.
void ws_close(WsConnection& ws);

// The page's console: lines oldest first, at most max_console_lines of at most max_console_chars
// characters; `dropped` counts the lines pushed out of the front, `mark` is the absolute number of lines
// (dropped ones counted) that have been reported already.
struct PageConsole {
  std::deque<std::string> lines;
  uint64_t dropped = 0;
  uint64_t mark = 0;
};

// Appends one line, cut to max_console_chars characters and "…" when longer; pushes the oldest out
// past max_console_lines.
void add_console_line(PageConsole& console, std::string_view text);
// The lines not reported yet (those still kept), and marks every line as reported.
std::vector<std::string> take_unreported_lines(PageConsole& console);

// One DevTools link of a session. Only the holder of the session's lock uses it.
struct CdpConnection {
  WsConnection ws;
  uint64_t next_id = 0;  // the last request id used; the first command carries 1
  PageConsole console;
  // Set when a page load leaving this machine was refused; the page guard reads and clears it.
  bool blocked = false;
  // File pages inside this folder (the project's) load as well as this machine's web pages.
  std::filesystem::path file_root;
  // Set when the stream can no longer be trusted (a read or write failed or timed out, part of a
  // frame may be left unread, the browser closed it): the session must be replaced, not read on.
  bool dead = false;
  // The clock's monotonic reading when a command was last sent.
  int64_t last_used_ms = 0;
  const Clock* clock = &SystemClock::instance();
  // How long one command waits for its answer while other messages keep coming.
  std::chrono::milliseconds answer_wait{30000};
};

// Sends {"id","method","params"} without waiting; the id used, or the error text.
Result<uint64_t> cdp_send(CdpConnection& cdp, std::string_view method, const Json& params);
// Sends one command and reads until its answer: the answer's "result" (null when absent), or
// "METHOD: message" for an error answer, "METHOD: no answer" when it does not come in time, or the
// connection's error text. Meanwhile page loads off this machine are refused, console, log and exception
// lines collected and dialogs accepted.
Result<Json> cdp_call(CdpConnection& cdp, std::string_view method, const Json& params);
// Whether a file address names a file inside the folder, links followed; false for an empty folder.
bool file_url_within(std::string_view address, const std::filesystem::path& folder);
// A console call's argument as text: its text value, else its description, else compact JSON.
std::string console_arg_text(const Json& argument);

}  // namespace molvane
