#include "browser/cdp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "bridge/tool_paths.hpp"
#include "browser/url.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane {

namespace {

constexpr std::string_view closed_text = "the browser closed the connection";
constexpr std::string_view broken_text = "the connection to the browser is broken";
// Bytes asked of the pipe at a time.
constexpr size_t read_chunk = 256 * 1024;
// A buffer grown past this for one large message is given back once it is read.
constexpr size_t kept_buffer = 1024 * 1024;
// Targets held until their interception is in place; past it a new target is left waiting.
constexpr size_t max_held_targets = 256;
// An address in a refusal line is cut to this many characters.
constexpr size_t refused_address_chars = 300;

std::string timed_out_text() { return std::make_error_code(std::errc::timed_out).message(); }
std::string errno_text(int err) { return std::strerror(err); }

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }
const Json null_json;
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) return null_json;
  auto it = object.find(key);
  return it == object.end() ? null_json : *it;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The message with every \u escape of half a surrogate pair that has no other half turned into
// U+FFFD: a page's text cut in the middle of a pair comes that way, and the JSON reader refuses it.
std::string mend_lone_surrogates(std::string_view text) {
  auto escape_at = [&](size_t i) -> std::optional<unsigned> {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      const int d = c >= '0' && c <= '9'                     ? c - '0'
                    : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                             : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    const auto v = escape_at(i);
    if (!v) {  // another escape, kept whole so that an escaped backslash is never read as a start
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (*v >= 0xD800 && *v <= 0xDBFF) {
      if (const auto low = escape_at(i + 6); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.append(*v >= 0xD800 && *v <= 0xDFFF ? std::string_view("\\ufffd") : text.substr(i, 6));
    i += 6;
  }
  return out;
}

// Every request of every page, frame and worker, paused before it is sent.
Json all_requests() {
  return Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}};
}
// New frames and workers of a target attach to the link and wait there until they are let run.
Json auto_attach() { return Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}; }

void note_refused(CdpConnection& cdp, std::string line) {
  BlockedRequests& r = cdp.refused;
  if (std::ranges::find(r.lines, line) != r.lines.end()) return;
  if (r.lines.size() >= max_blocked_lines) {
    ++r.more;
    return;
  }
  r.lines.push_back(std::move(line));
}

// A target that attached (the page, a frame in a process of its own, a worker, a service worker):
// its requests are held to the rule, and so are those of the targets it starts; one that waits is let
// run only once both are answered, so nothing of it is sent before.
void hold_target(CdpConnection& cdp, const Json& params) {
  const std::string child = text_of(member(params, "sessionId"));
  if (child.empty()) return;
  const std::string type = text_of(member(member(params, "targetInfo"), "type"));
  const bool waiting = member(params, "waitingForDebugger") == Json(true);
  if (type == "browser_ui") {  // the browser's own window parts: no page runs there
    if (waiting) (void)cdp_send_to(cdp, child, "Runtime.runIfWaitingForDebugger", Json::object());  // nothing to do
    return;
  }
  if (type == "page" && cdp.page_session.empty()) cdp.page_session = child;
  auto fetch = cdp_send_to(cdp, child, "Fetch.enable", all_requests());
  auto attach = cdp_send_to(cdp, child, "Target.setAutoAttach", auto_attach());
  // A target past the bound, or one whose commands could not go, stays waiting: it sends nothing.
  if (!waiting || !fetch || !attach || cdp.held_targets.size() + 2 > max_held_targets) return;
  cdp.held_targets[*fetch] = child;
  cdp.held_targets[*attach] = child;
}

// The answer of a command sent for a held target: once none is left, the target runs.
void answered(CdpConnection& cdp, uint64_t id) {
  auto it = cdp.held_targets.find(id);
  if (it == cdp.held_targets.end()) return;
  const std::string session = std::move(it->second);
  cdp.held_targets.erase(it);
  for (const auto& [other, waiting] : cdp.held_targets)
    if (waiting == session) return;
  (void)cdp_send_to(cdp, session, "Runtime.runIfWaitingForDebugger", Json::object());  // a gone target is no loss
}

void handle_event(CdpConnection& cdp, const std::string& session, const std::string& method, const Json& params) {
  if (method == "Fetch.requestPaused") {
    const std::string url = text_of(member(member(params, "request"), "url"));
    const Json id = text_of(member(params, "requestId"));
    if (request_allowed(url, cdp.file_root)) {
      (void)cdp_send_to(cdp, session, "Fetch.continueRequest",
                        Json{{"requestId", id}});  // the browser's answer decides
      return;
    }
    (void)cdp_send_to(cdp, session, "Fetch.failRequest", Json{{"requestId", id}, {"errorReason", "BlockedByClient"}});
    const bool page = text_of(member(params, "resourceType")) == "Document";
    if (page) cdp.blocked = true;
    note_refused(cdp, cut_chars("[blocked] " +
                                    (page ? tr("ไม่ไปยังหน้าที่อยู่นอกเครื่องนี้:", "Not going to a page off this machine:")
                                          : tr("ไม่ส่งคำขอไปนอกเครื่องนี้หรือนอกโปรเจกต์:",
                                               "Not sent, off this machine or outside the project:")) +
                                    " " + cut_chars(url, refused_address_chars),
                                max_console_chars));
  } else if (method == "Target.attachedToTarget") {
    hold_target(cdp, params);
  } else if (method == "Log.entryAdded") {
    const Json& entry = member(params, "entry");
    std::string level = text_of(member(entry, "level"));
    if (level != "warning" && level != "error") return;
    std::string source = text_of(member(entry, "source"));
    std::string line =
        "[" + (source.empty() ? std::string("browser") : source) + " " + level + "] " + text_of(member(entry, "text"));
    if (const Json& url = member(entry, "url"); url.is_string() && !url.get<std::string>().empty()) {
      line += " " + url.get<std::string>();
    }
    add_console_line(cdp.console, line);
  } else if (method == "Runtime.exceptionThrown") {
    const Json& details = member(params, "exceptionDetails");
    const Json& description = member(member(details, "exception"), "description");
    const Json& text = member(details, "text");
    std::string message = description.is_string() ? description.get<std::string>()
                          : text.is_string()      ? text.get<std::string>()
                                                  : std::string("exception");
    add_console_line(cdp.console, "[error] " + message);
  } else if (method == "Runtime.consoleAPICalled") {
    std::vector<std::string> parts;
    if (const Json& args = member(params, "args"); args.is_array()) {
      for (const auto& arg : args) parts.push_back(console_arg_text(arg));
    }
    std::string type = text_of(member(params, "type"));
    add_console_line(cdp.console, "[" + (type.empty() ? std::string("log") : type) + "] " + join(parts, " "));
  } else if (method == "Page.javascriptDialogOpening") {
    // A failed reply changes nothing.
    (void)cdp_send_to(cdp, session, "Page.handleJavaScriptDialog", Json{{"accept", true}});
    add_console_line(cdp.console, "[dialog " + text_of(member(params, "type")) + "] " +
                                      text_of(member(params, "message")) + " (" + tr("ยอมรับแล้ว", "accepted") + ")");
  }
}

// One message from the browser: the answer to `id` when it is that, else handled and none.
std::optional<Json> take_message(CdpConnection& cdp, const std::string& message, uint64_t id) {
  auto parsed = parse_json(message);
  if (!parsed) parsed = parse_json(mend_lone_surrogates(message));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& answer_id = member(*parsed, "id");
  if (answer_id.is_number_integer()) {
    if (answer_id.get<int64_t>() < 0) return std::nullopt;
    if (id != 0 && answer_id.get<uint64_t>() == id) return std::move(*parsed);
    answered(cdp, answer_id.get<uint64_t>());
    return std::nullopt;
  }
  if (const Json& event = member(*parsed, "method"); event.is_string())
    handle_event(cdp, text_of(member(*parsed, "sessionId")), event.get<std::string>(), member(*parsed, "params"));
  return std::nullopt;
}

}  // namespace

Result<CdpPipes> make_cdp_pipes() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(errno_text(errno));
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno_text(errno));
  UniqueFd out_read(out[0]), out_write(out[1]);
  set_nonblocking(in_write.get());
  set_nonblocking(out_read.get());
  CdpPipes pipes;
  pipes.desk.to_browser = std::move(in_write);
  pipes.desk.from_browser = std::move(out_read);
  pipes.browser_reads = std::move(in_read);
  pipes.browser_writes = std::move(out_write);
  return pipes;
}

Result<void> pipe_send(CdpPipe& pipe, std::string_view message) {
  if (!pipe.is_open()) return fail(std::string(broken_text));
  std::string framed;
  framed.reserve(message.size() + 1);
  framed.append(message);
  framed.push_back('\0');
  return write_all_within(pipe.to_browser.get(), framed, pipe.read_timeout.count());
}

Result<std::string> pipe_read_message(CdpPipe& pipe, std::chrono::milliseconds wait) {
  if (!pipe.is_open()) return fail(std::string(broken_text));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (const size_t nul = pipe.pending.find('\0', pipe.scanned); nul != std::string::npos) {
      std::string message = pipe.pending.substr(0, nul);
      pipe.pending.erase(0, nul + 1);
      pipe.scanned = 0;
      if (pipe.pending.capacity() > kept_buffer && pipe.pending.size() < kept_buffer) pipe.pending.shrink_to_fit();
      if (!is_valid_utf8(message)) return fail(std::string("not text"));
      return message;
    }
    pipe.scanned = pipe.pending.size();
    if (pipe.pending.size() > max_cdp_message) return fail(std::string("message too large"));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(timed_out_text());
    pollfd p{pipe.from_browser.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
    if (ready < 0 && errno != EINTR) return fail(errno_text(errno));
    if (ready <= 0) continue;
    // Never more than one byte past the bound, so a message without end costs at most that much.
    const size_t room = std::min(read_chunk, max_cdp_message + 1 - pipe.pending.size());
    const size_t had = pipe.pending.size();
    pipe.pending.resize(had + room);
    const ssize_t n = ::read(pipe.from_browser.get(), pipe.pending.data() + had, room);
    pipe.pending.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return fail(std::string(closed_text));
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(errno_text(errno));
  }
}

void pipe_close(CdpPipe& pipe) {
  pipe.to_browser.reset();
  pipe.from_browser.reset();
  pipe.pending.clear();
  pipe.pending.shrink_to_fit();
  pipe.scanned = 0;
}

void add_console_line(PageConsole& console, std::string_view text) {
  console.lines.push_back(cut_chars(text, max_console_chars));
  while (console.lines.size() > max_console_lines) {
    console.lines.pop_front();
    ++console.dropped;
  }
}

std::vector<std::string> take_unreported_lines(PageConsole& console) {
  uint64_t first = std::max(console.mark, console.dropped) - console.dropped;
  std::vector<std::string> out;
  for (size_t i = first; i < console.lines.size(); ++i) out.push_back(console.lines[i]);
  console.mark = console.dropped + console.lines.size();
  return out;
}

std::string console_arg_text(const Json& argument) {
  const Json& value = member(argument, "value");
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return text_of(member(argument, "description"));
  return dump_compact(value);
}

bool file_url_within(std::string_view address, const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  auto url = parse_url(address);
  if (!url) return false;
  auto path = file_url_path(*url);
  if (!path) return false;
  return bridge::path_within(bridge::resolve_path(*path), bridge::resolve_path(std::filesystem::absolute(folder)));
}

bool request_allowed(std::string_view address, const std::filesystem::path& folder) {
  if (is_local_web_url(address)) return true;
  if (starts_with(address, "file://")) return file_url_within(address, folder);
  // The page's own bytes and objects: nothing is sent anywhere.
  return starts_with(address, "data:") || starts_with(address, "blob:");
}

BlockedRequests take_refused(CdpConnection& cdp) { return std::exchange(cdp.refused, BlockedRequests{}); }

Result<uint64_t> cdp_send_to(CdpConnection& cdp, std::string_view session, std::string_view method,
                             const Json& params) {
  if (cdp.dead) return fail(std::string(broken_text));
  uint64_t id = ++cdp.next_id;
  Json command = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) command["sessionId"] = session;
  if (auto sent = pipe_send(cdp.pipe, dump_compact(command)); !sent) {
    cdp.dead = true;  // part of the message may have gone out
    return fail(sent.error());
  }
  return id;
}

Result<uint64_t> cdp_send(CdpConnection& cdp, std::string_view method, const Json& params) {
  return cdp_send_to(cdp, cdp.page_session, method, params);
}

namespace {

// A call's answer: its result, or its error named after the method.
Result<Json> answer_result(std::string_view method, const Json& answer) {
  if (answer.contains("error")) {
    const Json& text = member(member(answer, "error"), "message");
    return std::unexpected(std::string(method) + ": " +
                           (text.is_string() ? text.get<std::string>() : std::string("error")));
  }
  return answer.contains("result") ? answer.at("result") : Json();
}

}  // namespace

Result<Json> cdp_call_to(CdpConnection& cdp, std::string_view session, std::string_view method, const Json& params) {
  auto id = cdp_send_to(cdp, session, method, params);
  if (!id) return std::unexpected(id.error());
  cdp.last_used_ms = cdp.clock->monotonic_ms();
  auto deadline = std::chrono::steady_clock::now() + cdp.answer_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = pipe_read_message(cdp.pipe, cdp.pipe.read_timeout);
    if (!message) {
      // A browser silent this long, gone, or past the bounds is not read on.
      cdp.dead = true;
      return std::unexpected(message.error());
    }
    auto answer = take_message(cdp, *message, *id);
    if (!answer) continue;
    return answer_result(method, *answer);
  }
  return std::unexpected(std::string(method) + ": no answer");
}

Result<Json> cdp_call(CdpConnection& cdp, std::string_view method, const Json& params) {
  return cdp_call_to(cdp, cdp.page_session, method, params);
}

Result<std::optional<Json>> cdp_call_within(CdpConnection& cdp, std::string_view method, const Json& params,
                                            std::chrono::milliseconds wait) {
  auto id = cdp_send(cdp, method, params);
  if (!id) return std::unexpected(id.error());
  cdp.last_used_ms = cdp.clock->monotonic_ms();
  const auto deadline = std::chrono::steady_clock::now() + std::min(wait, cdp.answer_wait);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<Json>();
    auto message = pipe_read_message(cdp.pipe, std::min(left, cdp.pipe.read_timeout));
    if (!message) {
      // Quiet until the end of the wait: a message begun stays in the buffer for the next read.
      if (message.error() == timed_out_text() && left <= cdp.pipe.read_timeout) return std::optional<Json>();
      cdp.dead = true;
      return std::unexpected(message.error());
    }
    auto answer = take_message(cdp, *message, *id);
    if (!answer) continue;
    auto result = answer_result(method, *answer);
    if (!result) return std::unexpected(result.error());
    return std::optional<Json>(std::move(*result));
  }
}

Result<void> cdp_pump(CdpConnection& cdp, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  for (;;) {
    if (cdp.dead) return fail(std::string(broken_text));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ok();
    auto message = pipe_read_message(cdp.pipe, left);
    if (!message) {
      // Quiet until the end of the span: a message begun stays in the buffer for the next read.
      if (message.error() == timed_out_text()) return ok();
      cdp.dead = true;
      return std::unexpected(message.error());
    }
    (void)take_message(cdp, *message, 0);  // no command of ours is awaited here
  }
}

}  // namespace molvane
