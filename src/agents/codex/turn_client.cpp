#include "agents/codex/turn_client.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "agents/parse_io.hpp"
#include "core/json.hpp"
#include "core/loopback_http.hpp"
#include "core/text.hpp"

extern char** environ;

namespace molvane::agents {

namespace {

constexpr std::string_view codex_args_var = "MOLVANE_CODEX_ARGS";
constexpr std::string_view codex_env_var = "MOLVANE_CODEX_ENV";
// A reply line past it is refused rather than passed on: the runner reads no longer line whole.
constexpr size_t max_line_bytes = LineReader::line_cap;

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

bool is_direct_run_line(const std::string& line) {
  if (line.find("molvane.exec") == std::string::npos) return false;
  auto value = parse_json(line);
  if (!value || !value->is_object()) return false;
  auto type = value->find("type");
  return type != value->end() && type->is_string() && type->get<std::string>() == "molvane.exec";
}

LoopbackRequest turn_request(uint16_t port, std::string_view body) {
  return {.port = port,
          .method = "POST",
          .target = "/codex/turn",
          .headers = {{"Content-Type", "application/json"}},
          .body = body};
}

enum class TurnEnd { stream_ended, direct_run, output_closed };

// Sends the request and copies the reply's body lines; fails when the desk can't be reached or
// the reply can't be read. The status line and headers are not looked at.
Result<TurnEnd> relay_turn(const std::string& port_text, const std::string& body) {
  const uint16_t port = TRY(parse_loopback_port(port_text));
  LoopbackRequest request = turn_request(port, body);
  request.body_end = BodyEnd::close;  // the turn's stream ends when the desk closes it
  std::optional<TurnEnd> end;
  std::string error;
  std::string pending;  // a line's start, until its LF comes
  // One line without its line end; false ends the relay.
  auto copy_line = [&](std::string line) {
    if (line.ends_with('\r')) line.pop_back();
    if (!is_valid_utf8(line)) {
      error = "the reply is not valid UTF-8 text";
      return false;
    }
    if (is_direct_run_line(line)) {
      end = TurnEnd::direct_run;
      return false;
    }
    line.push_back('\n');
    if (!write_all(STDOUT_FILENO, line)) {
      end = TurnEnd::output_closed;
      return false;
    }
    return true;
  };
  // A line is held until its LF, up to the bound; past it the relay ends with an error, so an
  // endless line costs no more memory than the bound.
  auto fits = [&](size_t more) {
    if (pending.size() + more <= max_line_bytes) return true;
    error = fmt::format("a line of the reply is longer than {} MiB", max_line_bytes >> 20);
    return false;
  };
  auto head = loopback_stream(request, [&](std::string_view piece) {
    for (size_t lf; (lf = piece.find('\n')) != std::string_view::npos;) {
      if (!fits(lf)) return false;
      pending.append(piece.substr(0, lf));
      piece.remove_prefix(lf + 1);
      if (!copy_line(std::exchange(pending, {}))) return false;
    }
    if (!fits(piece.size())) return false;
    pending.append(piece);
    return true;
  });
  if (!error.empty()) return fail(error);
  if (!head) return fail(head.error());
  if (end) return *end;
  // A last line without its LF comes as it is.
  if (!pending.empty() && !copy_line(std::exchange(pending, {}))) {
    if (!error.empty()) return fail(error);
    return *end;
  }
  return TurnEnd::stream_ended;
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

std::string codex_turn_request(std::string_view body) { return loopback_request_text(turn_request(0, body)); }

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
