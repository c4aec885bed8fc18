#include "browser/cdp.hpp"

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <system_error>

#include "bridge/tool_paths.hpp"
#include "browser/url.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WsStream {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
};

WsConnection::WsConnection() = default;
WsConnection::WsConnection(std::unique_ptr<WsStream> stream) : stream_(std::move(stream)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

bool WsConnection::is_open() const { return stream_ && stream_->ws.is_open() && stream_->ws.next_layer().is_open(); }

namespace {

constexpr std::string_view closed_text = "the browser closed the connection";
constexpr std::string_view broken_text = "the connection to the browser is broken";

std::string timed_out_text() { return std::make_error_code(std::errc::timed_out).message(); }

// Runs one asynchronous operation on the connection's own context for at most `limit`. None when it did
// not finish in time: the socket is then closed, since part of a frame may be left in flight.
template <typename Start>
std::optional<beast::error_code> run_for(WsStream& s, std::chrono::milliseconds limit, Start start) {
  std::optional<beast::error_code> done;
  s.io.restart();
  start([&done](beast::error_code ec, auto&&...) { done = ec; });
  s.io.run_for(limit);
  if (done) return done;
  beast::error_code ignored;
  s.ws.next_layer().close(ignored);
  s.io.restart();
  s.io.run();
  return std::nullopt;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }
const Json null_json;
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) return null_json;
  auto it = object.find(key);
  return it == object.end() ? null_json : *it;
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

void handle_event(CdpConnection& cdp, const std::string& method, const Json& params) {
  if (method == "Fetch.requestPaused") {
    std::string url = text_of(member(member(params, "request"), "url"));
    Json id = text_of(member(params, "requestId"));
    if (is_local_web_url(url) || (starts_with(url, "file://") && file_url_within(url, cdp.file_root))) {
      (void)cdp_send(cdp, "Fetch.continueRequest", Json{{"requestId", id}});  // the browser's answer decides
    } else {
      cdp.blocked = true;
      (void)cdp_send(cdp, "Fetch.failRequest", Json{{"requestId", id}, {"errorReason", "BlockedByClient"}});
      add_console_line(
          cdp.console,
          "[blocked] " + tr("ไม่ไปยังหน้าที่อยู่นอกเครื่องนี้:", "Not going to a page off this machine:") + " " + url);
    }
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
    (void)cdp_send(cdp, "Page.handleJavaScriptDialog", Json{{"accept", true}});  // a failed reply changes nothing
    add_console_line(cdp.console, "[dialog " + text_of(member(params, "type")) + "] " +
                                      text_of(member(params, "message")) + " (" + tr("ยอมรับแล้ว", "accepted") + ")");
  }
}

}  // namespace

Result<WsConnection> ws_connect(std::string_view address) {
  if (!starts_with(address, "ws://")) return std::unexpected(std::string("not a ws:// address"));
  std::string_view rest = address.substr(5);
  size_t slash = rest.find('/');
  std::string host_port(rest.substr(0, slash));
  std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  std::string host = host_port.substr(0, host_port.find(':'));
  if (host != "127.0.0.1" && host != "localhost") return std::unexpected(std::string("only this computer"));
  host_port = replace_all(host_port, "localhost", "127.0.0.1");
  size_t colon = host_port.find(':');
  std::string port = colon == std::string::npos ? std::string("80") : host_port.substr(colon + 1);

  auto stream = std::make_unique<WsStream>();
  beast::error_code ec;
  tcp::resolver resolver(stream->io);
  auto endpoints = resolver.resolve("127.0.0.1", port, ec);
  if (ec) return std::unexpected(ec.message());
  if (endpoints.empty()) return std::unexpected(std::string("no address"));
  net::connect(stream->ws.next_layer(), endpoints, ec);
  if (ec) return std::unexpected(ec.message());
  stream->ws.next_layer().set_option(tcp::no_delay(true), ec);

  WsConnection connection(std::move(stream));
  WsStream& s = connection.stream();
  s.ws.auto_fragment(false);
  s.ws.read_message_max(max_ws_message);
  s.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  websocket::response_type answer;
  auto done = run_for(s, connection.read_timeout,
                      [&](auto handler) { s.ws.async_handshake(answer, host_port, "/" + path, std::move(handler)); });
  if (!done) return std::unexpected(timed_out_text());
  if (!*done) return connection;
  if (*done == beast::http::error::end_of_stream || *done == net::error::eof ||
      *done == beast::http::error::header_limit || *done == net::error::connection_reset) {
    return std::unexpected(std::string(closed_text));
  }
  if (answer.result_int() != 0) {
    return std::unexpected(fmt::format("the browser refused: HTTP/{}.{} {} {}", answer.version() / 10,
                                       answer.version() % 10, answer.result_int(), std::string_view(answer.reason())));
  }
  return std::unexpected(done->message());
}

Result<void> ws_send_frame(WsConnection& ws, WsOpcode opcode, std::string_view payload) {
  if (!ws.is_open()) return std::unexpected(std::string(broken_text));
  WsStream& s = ws.stream();
  std::optional<beast::error_code> done;
  switch (opcode) {
    case WsOpcode::text:
    case WsOpcode::binary:
      s.ws.text(opcode == WsOpcode::text);
      done = run_for(s, ws.read_timeout,
                     [&](auto handler) { s.ws.async_write(net::buffer(payload), std::move(handler)); });
      break;
    case WsOpcode::ping:
    case WsOpcode::pong: {
      std::string_view cut = payload.substr(0, 125);
      websocket::ping_data data(cut.data(), cut.size());
      done = run_for(s, ws.read_timeout, [&](auto handler) {
        if (opcode == WsOpcode::ping) {
          s.ws.async_ping(data, std::move(handler));
        } else {
          s.ws.async_pong(data, std::move(handler));
        }
      });
      break;
    }
    case WsOpcode::close:
      ws_close(ws);
      return {};
    case WsOpcode::continuation:
      return std::unexpected(std::string("not a whole message"));
  }
  if (!done) return std::unexpected(timed_out_text());
  if (*done) return std::unexpected(done->message());
  return {};
}

Result<std::string> ws_read_message(WsConnection& ws) {
  if (!ws.is_open()) return std::unexpected(std::string(broken_text));
  WsStream& s = ws.stream();
  s.buffer.clear();
  auto done = run_for(s, ws.read_timeout, [&](auto handler) { s.ws.async_read(s.buffer, std::move(handler)); });
  if (!done) return std::unexpected(timed_out_text());
  if (*done == websocket::error::closed) return std::unexpected(std::string(closed_text));
  if (*done == websocket::error::message_too_big) return std::unexpected(std::string("message too large"));
  if (*done == websocket::error::bad_frame_payload) return std::unexpected(std::string("not text"));
  if (*done) return std::unexpected(done->message());
  std::string message = beast::buffers_to_string(s.buffer.data());
  s.buffer.clear();
  if (!is_valid_utf8(message)) return std::unexpected(std::string("not text"));
  return message;
}

void ws_close(WsConnection& ws) {
  if (!ws.is_open()) return;
  beast::error_code ignored;
  ws.stream().ws.next_layer().close(ignored);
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

Result<uint64_t> cdp_send(CdpConnection& cdp, std::string_view method, const Json& params) {
  if (cdp.dead) return std::unexpected(std::string(broken_text));
  uint64_t id = ++cdp.next_id;
  Json command = {{"id", id}, {"method", method}, {"params", params}};
  auto sent = ws_send_frame(cdp.ws, WsOpcode::text, dump_compact(command));
  if (!sent) {
    cdp.dead = true;  // part of the frame may have gone out
    return std::unexpected(sent.error());
  }
  return id;
}

Result<Json> cdp_call(CdpConnection& cdp, std::string_view method, const Json& params) {
  auto id = cdp_send(cdp, method, params);
  if (!id) return std::unexpected(id.error());
  cdp.last_used_ms = cdp.clock->monotonic_ms();
  auto deadline = std::chrono::steady_clock::now() + cdp.answer_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = ws_read_message(cdp.ws);
    if (!message) {
      // The stream is out of step (or gone): reading on would take the middle of a frame for a head.
      cdp.dead = true;
      return std::unexpected(message.error());
    }
    auto parsed = parse_json(*message);
    if (!parsed) parsed = parse_json(mend_lone_surrogates(*message));
    if (!parsed || !parsed->is_object()) continue;
    const Json& answer = *parsed;
    const Json& answer_id = member(answer, "id");
    if (answer_id.is_number_integer() && answer_id.get<int64_t>() >= 0 && answer_id.get<uint64_t>() == *id) {
      if (answer.contains("error")) {
        const Json& text = member(member(answer, "error"), "message");
        return std::unexpected(std::string(method) + ": " +
                               (text.is_string() ? text.get<std::string>() : std::string("error")));
      }
      return answer.contains("result") ? answer.at("result") : Json();
    }
    if (const Json& event = member(answer, "method"); event.is_string()) {
      handle_event(cdp, event.get<std::string>(), member(answer, "params"));
    }
  }
  return std::unexpected(std::string(method) + ": no answer");
}

}  // namespace molvane
