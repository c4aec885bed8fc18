#pragma once
// The DevTools connection of a driven browser: the pipe it was started with (it reads its descriptor
// 3 and writes its 4; each message is a JSON text ended by a NUL byte), so no browser of the desk
// listens on any socket. On it one command at a time, with the events of every target of the browser
// handled while the answer is awaited: each request of a page, frame or worker is held to the rule of
// the addresses an agent may open.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/process.hpp"

namespace molvane {

// Largest message taken from the browser.
inline constexpr size_t max_cdp_message = 64u * 1024u * 1024u;
// The console keeps this many lines of at most max_console_chars characters each.
inline constexpr size_t max_console_lines = 200;
inline constexpr size_t max_console_chars = 400;
// Refused requests are listed up to this many distinct lines (of at most max_console_chars
// characters); the rest are only counted.
inline constexpr size_t max_blocked_lines = 20;

// The desk's ends of a browser's DevTools pipe. Only the holder of the session's lock uses it.
struct CdpPipe {
  UniqueFd to_browser;    // non-blocking; the browser reads it as its descriptor 3
  UniqueFd from_browser;  // the browser writes its descriptor 4 into it
  std::string pending;    // bytes read after the last whole message
  size_t scanned = 0;     // the start of `pending` known to hold no NUL
  // The wait for any one message, and for a write to go.
  std::chrono::milliseconds read_timeout{30000};

  bool is_open() const { return to_browser && from_browser; }
};

// A new pipe pair: the desk's ends, and the two the browser gets as its 3 (it reads) and 4 (it writes);
// every end is close-on-exec. The system's text on failure.
struct CdpPipes {
  CdpPipe desk;
  UniqueFd browser_reads;
  UniqueFd browser_writes;
};
Result<CdpPipes> make_cdp_pipes();

// Sends one message and its NUL within the read time-out; "the connection to the browser is broken",
// the system's time-out text or its error text otherwise.
Result<void> pipe_send(CdpPipe& pipe, std::string_view message);
// Reads one whole message, waiting at most `wait` for it. Fails with "the browser closed the
// connection", "message too large" (past max_cdp_message without its NUL), "not text", the system's
// time-out text, or the system's error text.
Result<std::string> pipe_read_message(CdpPipe& pipe, std::chrono::milliseconds wait);
// Closes both ends at once; nothing is sent.
void pipe_close(CdpPipe& pipe);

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

// The requests refused since the last answer: distinct lines in the order met, at most
// max_blocked_lines; `more` counts the refusals past them.
struct BlockedRequests {
  std::vector<std::string> lines;
  uint64_t more = 0;
};

// One DevTools link of a session. Only the holder of the session's lock uses it.
struct CdpConnection {
  CdpPipe pipe;
  // The flat session of the driven page; commands without a session of their own go to it, or to
  // the browser itself while it is empty.
  std::string page_session;
  uint64_t next_id = 0;  // the last request id used; the first command carries 1
  PageConsole console;
  // Set when a page or frame load was refused; the page guard reads and clears it.
  bool blocked = false;
  BlockedRequests refused;
  // Targets that wait to run until the commands that hold their requests are answered: the id of each
  // such command and the target's session.
  std::map<uint64_t, std::string> held_targets;
  // File pages inside this folder (the project's) load as well as this machine's web pages.
  std::filesystem::path file_root;
  // Set when the stream can no longer be trusted (a read or write failed or timed out, the browser
  // closed it): the session must be replaced, not read on.
  bool dead = false;
  // The clock's monotonic reading when a command was last sent.
  int64_t last_used_ms = 0;
  const Clock* clock = &SystemClock::instance();
  // How long one command waits for its answer while other messages keep coming.
  std::chrono::milliseconds answer_wait{30000};
};

// Sends {"id","method","params"} to the page (see page_session) without waiting; the id used, or the
// error text.
Result<uint64_t> cdp_send(CdpConnection& cdp, std::string_view method, const Json& params);
// The same to the flat session `session`, or to the browser itself when it is empty.
Result<uint64_t> cdp_send_to(CdpConnection& cdp, std::string_view session, std::string_view method, const Json& params);
// Sends one command to the page and reads until its answer: the answer's "result" (null when absent),
// or "METHOD: message" for an error answer, "METHOD: no answer" when it does not come in time, or the
// connection's error text. Meanwhile the browser's events are handled: every target that attaches has
// its requests held, each request off this machine or out of the file root is refused (and listed),
// console, log and exception lines are collected and dialogs accepted.
Result<Json> cdp_call(CdpConnection& cdp, std::string_view method, const Json& params);
// cdp_call to the flat session `session`, or to the browser itself when it is empty.
Result<Json> cdp_call_to(CdpConnection& cdp, std::string_view session, std::string_view method, const Json& params);
// cdp_call to the page that waits at most `wait` for its answer: none when it has not come by then
// (the browser is quiet or busy, not broken: the connection stays usable, and the late answer is
// dropped when it comes).
Result<std::optional<Json>> cdp_call_within(CdpConnection& cdp, std::string_view method, const Json& params,
                                            std::chrono::milliseconds wait);
// Handles the browser's events for about `span` without sending anything, so that a page's requests
// go on while the caller waits; the connection's error text when it broke.
Result<void> cdp_pump(CdpConnection& cdp, std::chrono::milliseconds span);
// The refused requests not listed yet, and none listed from then on.
BlockedRequests take_refused(CdpConnection& cdp);

// Whether a page of the browser may send a request to the address: a web page of this machine, a
// file inside the folder, or data and blob addresses, which reach no server.
bool request_allowed(std::string_view address, const std::filesystem::path& folder);
// Whether a file address names a file inside the folder, links followed; false for an empty folder.
bool file_url_within(std::string_view address, const std::filesystem::path& folder);
// A console call's argument as text: its text value, else its description, else compact JSON.
std::string console_arg_text(const Json& argument);

}  // namespace molvane
