#include "agents/codex/turn_client.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"

extern char** environ;

namespace molvane::agents {

namespace {

constexpr std::string_view codex_args_var = "MOLVANE_CODEX_ARGS";
constexpr std::string_view codex_env_var = "MOLVANE_CODEX_ENV";

// A variable that is unset or not valid text reads as empty.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return {};
  return value;
}

std::vector<std::string> env_list(const char* name) {
  auto list = parse_string_list(env_text(name));
  return list ? std::move(*list) : std::vector<std::string>{};
}

// Standard input to its end; a read error keeps what came before it, a closed input reads empty.
std::string read_stdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return is_valid_utf8(text) ? text : std::string();
}

void write_failed_line(std::string_view message) {
  Json line = {{"type", "turn.failed"}, {"error", {{"message", std::string(message)}}}};
  // Quietly: a closed output means the runner reading it is gone, and there is no one else to tell.
  (void)write_all(STDOUT_FILENO, dump_compact(line) + "\n");
}

// Reads a socket line by line; a line keeps its LF, a last line without one comes as it is.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, none at the end of the stream.
  Result<std::optional<std::string>> next() {
    for (;;) {
      size_t lf = buf_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        scanned_ = 0;
        return std::optional<std::string>(std::exchange(buf_, {}));
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

Result<void> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

bool is_direct_run_line(const std::string& line) {
  if (line.find("molvane.exec") == std::string::npos) return false;
  auto value = parse_json(line);
  if (!value || !value->is_object()) return false;
  auto type = value->find("type");
  return type != value->end() && type->is_string() && type->get<std::string>() == "molvane.exec";
}

enum class TurnEnd { stream_ended, direct_run, output_closed };

// Sends the request and copies the reply's body lines; fails when the desk can't be reached or
// the reply can't be read.
Result<TurnEnd> relay_turn(const std::string& port, const std::string& body) {
  UniqueFd conn = TRY(connect_local("127.0.0.1:" + port));
  TRY(send_all(conn.get(), codex_turn_request(body)));
  LineReader reader(conn.get());
  // Status line and headers, through the first empty line; none of them is looked at.
  for (;;) {
    auto line = TRY(reader.next());
    if (!line) return TurnEnd::stream_ended;
    if (*line == "\n" || *line == "\r\n") break;
  }
  for (;;) {
    auto line = TRY(reader.next());
    if (!line) return TurnEnd::stream_ended;
    if (line->ends_with('\n')) line->pop_back();
    if (line->ends_with('\r')) line->pop_back();
    if (!is_valid_utf8(*line)) return fail("the reply is not valid UTF-8 text");
    if (is_direct_run_line(*line)) return TurnEnd::direct_run;
    line->push_back('\n');
    if (!write_all(STDOUT_FILENO, *line)) return TurnEnd::output_closed;
  }
}

}  // namespace

Result<std::vector<std::string>> parse_string_list(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  if (!value->is_array()) return fail("not a JSON array");
  std::vector<std::string> list;
  for (const auto& item : *value) {
    if (!item.is_string()) return fail("not a JSON array of strings");
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::optional<std::pair<std::string, std::string>> next_env_pair(EnvCursor& cursor,
                                                                 const std::vector<std::string>& extra_names) {
  while (cursor.at && *cursor.at) {
    std::string_view entry = *cursor.at++;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    std::string_view value = entry.substr(eq + 1);
    if (name == codex_args_var || name == codex_env_var) continue;
    bool wanted = name.starts_with("MOLVANE_") || name.starts_with("CODEX_") || name.starts_with("OPENAI_");
    for (const auto& extra : extra_names) wanted = wanted || name == extra;
    if (!wanted || !is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    return std::pair{std::string(name), std::string(value)};
  }
  return std::nullopt;
}

Result<UniqueFd> connect_local(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  // Only a plain port number: a service name must not pick some other port.
  bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(port) <= 65535;
  if (!numeric) return fail(fmt::format("invalid port number \"{}\"", port));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) return fail(::gai_strerror(rc));
  std::string last_error = "no address to connect to";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    last_error = std::strerror(errno);
  }
  ::freeaddrinfo(found);
  return fail(last_error);
}

int exec_codex_directly(ProcessLauncher& launcher, const std::vector<std::string>& command, std::string_view prompt) {
  if (command.empty()) return 1;
  auto child = launcher.spawn({
      .program = command.front(),
      .args = std::vector<std::string>(command.begin() + 1, command.end()),
      .env = {{std::string(codex_args_var), std::nullopt}, {std::string(codex_env_var), std::nullopt}},
      .stdin_from = Stdio::pipe,
      // Stays in our group, so that ending the runner's tree ends Codex too.
      .group = ProcessGroup::callers,
  });
  if (!child) {
    write_failed_line("codex: " + child.error());
    return 1;
  }
  // Quietly: a child that does not read its prompt ends, and its exit is what the turn reports.
  (void)write_all(child->stdin_pipe.get(), prompt);
  child->stdin_pipe.reset();
  auto code = child->wait();
  return code ? static_cast<int>(*code) : 1;
}

std::string codex_turn_request(std::string_view body) {
  return fmt::format(
      "POST /codex/turn HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

int codex_turn_client() {
  // The environment the runner gave the turn is read here, once.
  const std::string port = env_text("MOLVANE_PORT");
  const std::string prompt = read_stdin();
  const std::vector<std::string> args = env_list("MOLVANE_CODEX_ARGS");
  const std::vector<std::string> extra_names = env_list("MOLVANE_CODEX_ENV");
  Json env = Json::array();
  EnvCursor cursor{environ};
  while (auto pair = next_env_pair(cursor, extra_names)) env.push_back(Json::array({pair->first, pair->second}));

  Json body;
  body["token"] = env_text("MOLVANE_TOKEN");
  body["team"] = env_text("MOLVANE_TEAM");
  body["agent"] = env_text("MOLVANE_AGENT");
  body["args"] = args;
  body["env"] = std::move(env);
  body["path"] = env_text("PATH");
  body["prompt"] = prompt;

  auto end = relay_turn(port, dump_compact(body));
  if (!end) {
    write_failed_line("Molvane could not reach its Codex server: " + end.error());
    return 0;
  }
  switch (*end) {
    case TurnEnd::stream_ended:
      return 0;
    case TurnEnd::direct_run: {
      PosixLauncher launcher;
      return exec_codex_directly(launcher, args, prompt);
    }
    // Nobody reads our output any more; the failure line could not reach anyone either.
    case TurnEnd::output_closed:
      return 1;
  }
  return 0;
}

}  // namespace molvane::agents
