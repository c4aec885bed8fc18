// The codex-turn client, run as the real executable against a scripted desk on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "agents/codex/turn_client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/process.hpp"

using namespace molvane;
using namespace molvane::agents;

namespace {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Listens on a port the system picks, takes one connection, reads one request (headers and a
// Content-Length body), answers with the scripted bytes and then keeps reading until the client
// closes, so that anything sent after the body shows up in the captured request.
class ScriptedDesk {
 public:
  // With `endless`, the reply goes on with that byte, a MiB at a time, until the client hangs up.
  explicit ScriptedDesk(std::string reply, std::optional<char> endless = std::nullopt)
      : reply_(std::move(reply)), endless_(endless) {
    // The socket listens before the constructor returns, so a client started right afterwards
    // connects even if the thread has not reached its poll yet.
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero, so bind lets the system choose one. getsockname then writes
    // the chosen number back into addr for port_.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("could not listen");
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses listener_ and the test hands out port_ as soon as the
    // constructor is done.
    thread_ = std::thread([this] { serve(); });
  }
  // Joining here keeps serve() from using members that are being destroyed. If no client ever
  // connects, this waits until the 30-second poll runs out.
  ~ScriptedDesk() {
    if (thread_.joinable()) thread_.join();
  }

  std::string port() const { return std::to_string(port_); }
  // Everything the client sent; waits for the client to close.
  const std::string& request() {
    // The thread is the only writer of request_, so the join is what makes reading it here free of
    // a race. A later call finds nothing to join and returns the same string.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{listener_.get(), POLLIN, 0};
    // With no client in 30 seconds the request stays empty, and the test fails on its comparison
    // instead of hanging in the join.
    if (::poll(&p, 1, 30000) != 1) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    // Bounds each recv as well: a client that stalls with the connection open ends serve() after
    // 30 seconds.
    timeval limit{30, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Adds whatever arrived to request_. A closed connection, an error and a timeout all give
    // false, which ends the loop that called it.
    auto receive = [&]() {
      char buf[65536];
      ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n > 0) request_.append(buf, static_cast<size_t>(n));
      return n > 0;
    };
    size_t head_end;
    // The headers may arrive in several pieces, so the search runs again after each one. head_end
    // is left at the start of the blank-line marker.
    while ((head_end = request_.find("\r\n\r\n")) == std::string::npos)
      if (!receive()) return;
    size_t length = 0;
    // The name with its colon and space is 16 characters, so the number starts at at + 16, and
    // stoul stops at the CR. A match past head_end belongs to the body and is ignored.
    if (auto at = request_.find("Content-Length: "); at != std::string::npos && at < head_end)
      length = std::stoul(request_.substr(at + 16));
    // The 4 is the CR LF CR LF after the headers. Part of the body may already have come with
    // them, so the total size is compared, not the bytes still to read.
    while (request_.size() < head_end + 4 + length)
      if (!receive()) return;
    (void)::send(conn.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    // The only way out of this loop is a failed send once the client has closed. MSG_NOSIGNAL
    // turns that into an error return; without it SIGPIPE would end the whole test program.
    if (endless_) {
      const std::string more(size_t{1} << 20, *endless_);
      while (::send(conn.get(), more.data(), more.size(), MSG_NOSIGNAL) > 0) {
      }
      return;
    }
    ::shutdown(conn.get(), SHUT_WR);
    // The write side is shut, so the client sees the end of the reply while this side can still
    // collect late bytes.
    while (receive()) {
    }
  }

  std::string reply_;
  std::optional<char> endless_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Runs the built executable in exactly the given environment (in that order) with the input; with
// `data_limit_kib`, under that limit of its data memory (heap included).
ProcessOutput run_molvane(const EnvList& env, const std::string& input,
                          std::vector<std::string> args = {"--codex-turn"},
                          std::optional<size_t> data_limit_kib = std::nullopt) {
  // env -i starts from an empty environment, so the test machine's own variables cannot reach the
  // client. The assignments must stand before the program, as env takes the first argument without
  // an equals sign as the command.
  std::vector<std::string> argv = {"-i"};
  for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
  argv.push_back(MOLVANE_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  std::string program = "/usr/bin/env";
  if (data_limit_kib) {
    // The shell takes "sh" as $0, so "$@" begins with /usr/bin/env and runs the same command as
    // without a limit. ulimit -d counts in KiB, and the limit carries over through exec. The old
    // program must be inserted before it is replaced below.
    argv.insert(argv.begin(),
                {"-c", "ulimit -d " + std::to_string(*data_limit_kib) + " && exec \"$@\"", "sh", program});
    program = "/bin/sh";
  }
  // Some replies are megabytes long: more than a run keeps by default.
  auto result = run_with_deadline(
      {.program = program, .args = argv, .input = input, .deadline_s = 60, .max_output_bytes = size_t{64} << 20});
  // The function returns a value, so a fatal ASSERT cannot be used here. The failure is recorded
  // and the caller goes on with an empty result.
  if (!result) {
    ADD_FAILURE() << "molvane did not finish: " << result.error().message;
    return {};
  }
  return *result;
}

// Stops inside the message string, so a test can append the reason and the closing quote and
// braces to get the full line.
const std::string failure_prefix =
    R"({"type":"turn.failed","error":{"message":"Molvane could not reach its Codex server: )";

// One failure line, the client's own, and nothing else.
void expect_failure_line(const std::string& out) {
  // Also catches empty output, which the newline check alone would let through: find gives npos,
  // and size() - 1 wraps round to the same value.
  EXPECT_TRUE(out.starts_with(failure_prefix)) << out;
  EXPECT_TRUE(out.ends_with("\"}}\n")) << out;
  // The first newline must be the last character, which rules out a second line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

// Port zero makes the system pick an unused port, whose number is read back. The socket is bound
// but never listens, and UniqueFd closes it on return.
std::string free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return std::to_string(ntohs(addr.sin_port));  // closed again: nobody listens there
}

}  // namespace

TEST(CodexTurnClient, SendsTheRequestByteForByte) {
  // A reply without a body, so the client has nothing to print and the empty output checked below
  // is the expected result.
  ScriptedDesk desk("HTTP/1.0 200 OK\r\n\r\n");
  // The Thai letters and the dash take several bytes each in UTF-8, and the line break and quotes
  // need JSON escapes.
  const std::string prompt = "Fix the login — แก้ด่วน\n\"quoted\"";
  auto out = run_molvane({{"MOLVANE_PORT", desk.port()},
                          {"MOLVANE_TOKEN", "tok-1"},
                          {"MOLVANE_TEAM", "team-a"},
                          {"MOLVANE_AGENT", "dev"},
                          {"PATH", "/usr/bin:/bin"},
                          {"MOLVANE_CODEX_ARGS", R"(["codex","exec","--json"])"},
                          {"LANG", "C"}},
                         prompt);
  // The env list keeps the order in which the variables were given. PATH and MOLVANE_CODEX_ARGS
  // are absent from it because they have fields of their own, path and args, and LANG is not sent
  // at all.
  const std::string body = R"({"token":"tok-1","team":"team-a","agent":"dev","args":["codex","exec","--json"],)"
                           R"("env":[["MOLVANE_PORT",")" +
                           desk.port() +
                           R"("],["MOLVANE_TOKEN","tok-1"],)"
                           R"(["MOLVANE_TEAM","team-a"],["MOLVANE_AGENT","dev"]],"path":"/usr/bin:/bin",)"
                           R"("prompt":"Fix the login — แก้ด่วน\n\"quoted\""})";
  // Guards the test itself: with a plain ASCII prompt both counts would agree, and a length
  // counted in characters would pass unnoticed.
  ASSERT_GT(body.size(), char_count(body));  // the length must count bytes
  // request() returns only after the client has closed, so this comparison also fails on bytes
  // sent after the body.
  EXPECT_EQ(desk.request(),
            "POST /codex/turn HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(out.exit_code, 0u);
  EXPECT_EQ(out.stdout, "");
  EXPECT_EQ(out.stderr, "");
}

TEST(CodexTurnClient, PassesOnTheSelectedVariablesInTheirOrder) {
  ScriptedDesk desk("HTTP/1.0 200 OK\r\n\r\n");
  // MOLVANE_CODEX_ENV names further variables to send, which is how HOME_X gets in.
  // MOLVANE_CODEX_ARGS stays out although it is named there too, and codex_home stays out because
  // case counts.
  run_molvane({{"HOME_X", "1"},
               {"CODEX_HOME", "/c"},
               {"OPENAI_API_BASE", "http://x"},
               {"codex_home", "low"},
               {"MOLVANE_TEAM", "t"},
               {"MOLVANE_CODEX_ENV", R"(["HOME_X","MOLVANE_CODEX_ARGS"])"},
               {"MOLVANE_CODEX_ARGS", R"(["codex"])"},
               {"MOLVANE_TOKEN", "\xff\xfe"},  // not text: counts as unset
               {"MOLVANE_PORT", desk.port()}},
              "\xff\xfe not text");
  const std::string& request = desk.request();
  // The 4 skips the blank line after the headers, leaving the JSON body.
  auto body = parse_json(request.substr(request.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << request;
  // JSON arrays compare in order, so this checks the sequence as well as the selection.
  EXPECT_EQ((*body)["env"], Json::parse(R"([["HOME_X","1"],["CODEX_HOME","/c"],)"
                                        R"(["OPENAI_API_BASE","http://x"],["MOLVANE_TEAM","t"],)"
                                        R"(["MOLVANE_PORT",")" +
                                        desk.port() + R"("]])"));
  // An unusable token is sent as an empty string, not left out. The prompt and the unset PATH
  // below are treated the same way.
  EXPECT_EQ((*body)["token"], "");
  EXPECT_EQ((*body)["prompt"], "");  // standard input that is not UTF-8
  EXPECT_EQ((*body)["args"], Json::parse(R"(["codex"])"));
  EXPECT_EQ((*body)["path"], "");
}

TEST(CodexTurnClient, CopiesTheReplyBodyLines) {
  // exit_code defaults to zero, so only the direct-run row has to name one.
  struct Case {
    std::string name, reply, out;
    uint32_t exit_code = 0;
  };
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: application/x-ndjson\r\n\r\n";
  // Only one CR directly before the LF is dropped: "a\rb\r\r\n" comes out as "a\rb\r\n". In the
  // last row MOLVANE_CODEX_ARGS is unset, so there is no command to run: the line before the
  // direct-run line is copied, that line and the one after it are not.
  for (const auto& c : std::vector<Case>{
           {"lines, CR LF to LF, empty lines kept, last line without LF",
            ok + "{\"type\":\"a\"}\r\n\r\n\n{\"type\":\"b\"}\nlast", "{\"type\":\"a\"}\n\n\n{\"type\":\"b\"}\nlast\n"},
           {"only the CR before the LF goes", ok + "a\rb\r\r\n", "a\rb\r\n"},
           {"status line and headers only", ok, ""},
           {"ends before the empty line", "HTTP/1.0 200 OK\r\nContent-Type: x\r\n", ""},
           {"nothing at all", "", ""},
           {"headers ended by a bare LF", "HTTP/1.0 200 OK\nX: 1\n\n{\"x\":1}\n", "{\"x\":1}\n"},
           {"molvane.exec as a text member is copied", ok + "{\"type\":\"text\",\"text\":\"molvane.exec\"}\n",
            "{\"type\":\"text\",\"text\":\"molvane.exec\"}\n"},
           {"molvane.exec in a line that is not JSON is copied", ok + "see molvane.exec\n", "see molvane.exec\n"},
           {"an error response is copied like any other", "HTTP/1.0 401 Unauthorized\r\n\r\nbad token\n",
            "bad token\n"},
           {"the direct-run line with an empty command line ends with 1 and nothing more",
            ok + "{\"type\":\"x\"}\n{\"type\":\"molvane.exec\",\"why\":\"no app server\"}\n{\"type\":\"y\"}\n",
            "{\"type\":\"x\"}\n", 1},
       }) {
    // A desk serves a single connection, so each case needs its own.
    ScriptedDesk desk(c.reply);
    auto out = run_molvane({{"MOLVANE_PORT", desk.port()}}, "prompt");
    EXPECT_EQ(out.stdout, c.out) << c.name;
    EXPECT_EQ(out.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(out.stderr, "") << c.name;
  }
}

TEST(CodexTurnClient, ReplyLineThatIsNotTextEndsWithTheFailureLine) {
  ScriptedDesk desk("HTTP/1.0 200 OK\r\n\r\n{\"a\":1}\n\xff\xfe\n{\"b\":2}\n");
  auto out = run_molvane({{"MOLVANE_PORT", desk.port()}}, "");
  const std::string first = "{\"a\":1}\n";
  // Must be fatal: substr below throws when the output is shorter than the first line.
  ASSERT_TRUE(out.stdout.starts_with(first)) << out.stdout;
  // The rest has to be exactly one line, which also proves that the {"b":2} line after the bad one
  // was not copied.
  expect_failure_line(out.stdout.substr(first.size()));
  EXPECT_EQ(out.exit_code, 0u);
}

// A reply line past the runner's line bound is not passed on cut: the lines before it are, then the
// failure line says why. An endless line ends the same way, under a data limit far below its length.
TEST(CodexTurnClient, AReplyLinePastTheBoundEndsWithTheFailureLine) {
  const std::string ok = "HTTP/1.0 200 OK\r\n\r\n{\"a\":1}\n";
  const std::string why = "a line of the reply is longer than 8 MiB\"}}\n";
  {
    // The opening {"b":" is 6 bytes and the closing quote and brace are 2, so with 8 MiB - 8
    // letters the line is exactly 8 MiB and still passes. The next line is one byte longer and
    // must not.
    ScriptedDesk desk(ok + "{\"b\":\"" + std::string((size_t{8} << 20) - 8, 'x') + "\"}\n" +  // 8 MiB whole
                      std::string((size_t{8} << 20) + 1, 'y') + "\n{\"c\":3}\n");
    auto out = run_molvane({{"MOLVANE_PORT", desk.port()}}, "");
    // 8 bytes for the {"a":1} line with its LF, then 8 MiB + 1 for the longest allowed line with
    // its LF, then the failure line. Being fatal, it also keeps the size() - 200 below from
    // wrapping round.
    ASSERT_EQ(out.stdout.size(), 8 + (size_t{8} << 20) + 1 + failure_prefix.size() + why.size());
    // Only the ends are printed on failure, since the whole output is over 8 MiB.
    EXPECT_TRUE(out.stdout.starts_with("{\"a\":1}\n{\"b\":\"xxx")) << out.stdout.substr(0, 40);
    EXPECT_TRUE(out.stdout.ends_with("xxx\"}\n" + failure_prefix + why)) << out.stdout.substr(out.stdout.size() - 200);
    EXPECT_EQ(out.exit_code, 0u);
  }
  // No LF ever comes, so the client has to give up on its own count and cannot wait for the end of
  // the line.
  ScriptedDesk endless(ok + "{\"b\":\"", 'z');
  // 256 << 10 KiB is 256 MiB of data memory: ample for one line of 8 MiB, but not for a client
  // that stores whatever arrives.
  auto out = run_molvane({{"MOLVANE_PORT", endless.port()}}, "", {"--codex-turn"}, size_t{256} << 10);
  // Nothing of the unfinished line is printed, not even its beginning.
  EXPECT_EQ(out.stdout, "{\"a\":1}\n" + failure_prefix + why);
  EXPECT_EQ(out.exit_code, 0u);
  EXPECT_EQ(out.stderr, "");
}

TEST(CodexTurnClient, UnreachableDeskGivesOneFailureLineAndStatusZero) {
  // In order: port unset, empty, not a number, above 65535, and valid but with no listener. Each
  // must end in the same kind of line.
  for (const auto& env : std::vector<EnvList>{
           {},
           {{"MOLVANE_PORT", ""}},
           {{"MOLVANE_PORT", "http"}},
           {{"MOLVANE_PORT", "70000"}},
           {{"MOLVANE_PORT", free_port()}},
       }) {
    // A large input shows that standard input is read to its end before anything else.
    auto out = run_molvane(env, std::string(1 << 20, 'p'));
    // Names the port value in any failure below, as the checks themselves do not show which case
    // ran.
    SCOPED_TRACE(env.empty() ? "(unset)" : env[0].second);
    expect_failure_line(out.stdout);
    EXPECT_EQ(out.exit_code, 0u);
    EXPECT_EQ(out.stderr, "");
  }
}

TEST(CodexTurnClient, DirectRunHandsThePromptToCodex) {
  const std::string fake = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes/codex-direct";
  // The molvane.exec line tells the client to run Codex itself. The "never" line after it must not
  // show up in the output.
  ScriptedDesk desk(
      "HTTP/1.0 200 OK\r\n\r\n{\"type\":\"thread.started\"}\n"
      "{\"type\":\"molvane.exec\",\"reason\":\"no app server\"}\n{\"type\":\"never\"}\n");
  // The client runs this list as a command: sh starts the fake script, which then sees only exec
  // and --json as its arguments.
  const Json args = {"/bin/sh", fake, "exec", "--json"};
  auto out = run_molvane({{"MOLVANE_PORT", desk.port()},
                          {"PATH", "/usr/bin:/bin"},
                          {"MOLVANE_CODEX_ARGS", dump_compact(args)},
                          {"MOLVANE_CODEX_ENV", "[]"},
                          {"FAKE_CODEX_STATUS", "7"}},
                         "the prompt");
  // The fake's output follows the line already copied from the desk, on the same stream. Its last
  // line is expected to say none although two MOLVANE_CODEX variables were set for the client.
  EXPECT_EQ(out.stdout, "{\"type\":\"thread.started\"}\nargs: exec --json\nprompt: the prompt\ncodex vars: none\n");
  EXPECT_EQ(out.stderr, "fake codex on stderr\n");
  // The fake's status, set through FAKE_CODEX_STATUS, becomes the client's own.
  EXPECT_EQ(out.exit_code, 7u);
  EXPECT_TRUE(desk.request().starts_with("POST /codex/turn HTTP/1.0\r\n"));
}

TEST(CodexTurnClient, DirectRunOfAMissingCodexSaysSo) {
  // The direct-run line works without a reason member too.
  ScriptedDesk desk("HTTP/1.0 200 OK\r\n\r\n{\"type\":\"molvane.exec\"}\n");
  auto out =
      run_molvane({{"MOLVANE_PORT", desk.port()}, {"MOLVANE_CODEX_ARGS", R"(["/nonexistent/codex","exec"])"}}, "p");
  // This message starts with "codex: ", unlike failure_prefix, and the status is 1: here the desk
  // was reached and the command could not be started.
  EXPECT_TRUE(out.stdout.starts_with(R"({"type":"turn.failed","error":{"message":"codex: )")) << out.stdout;
  EXPECT_EQ(out.stdout.find('\n'), out.stdout.size() - 1);
  EXPECT_EQ(out.exit_code, 1u);
}

TEST(ProcessEntry, ModeFollowsTheArgumentsExactly) {
  struct Case {
    std::vector<std::string> args;
    uint32_t exit_code;
    // Predicts two things at once: whether the client's failure line is printed and whether
    // standard error stays empty.
    bool codex_turn;
  };
  // Without a port the turn client prints its failure line and ends with 0, which is how the test
  // recognises the mode. The switch wins over --mcp-bridge in either order, but has to match whole
  // and in case.
  for (const auto& c : std::vector<Case>{
           {{"--codex-turn"}, 0, true},
           {{"--mcp-bridge", "--codex-turn"}, 0, true},
           {{"--codex-turn", "--mcp-bridge"}, 0, true},
           {{"x", "--codex-turn", "y"}, 0, true},
           // The desktop application: with an empty environment it has no data folder and stops at once.
           {{"--Codex-Turn"}, 101, false},
           {{"--codex-turn=1"}, 101, false},
           {{}, 101, false},
       }) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    auto out = run_molvane({}, "", c.args);
    EXPECT_EQ(out.exit_code, c.exit_code) << shown;
    EXPECT_EQ(out.stdout.starts_with(failure_prefix), c.codex_turn) << shown;
    EXPECT_EQ(out.stderr.empty(), c.codex_turn) << shown;
  }
  // The MCP server, wherever its switch stands: on an empty input it has nothing to answer and ends.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--mcp-bridge"}, {"x", "--mcp-bridge"}}) {
    auto out = run_molvane({}, "", args);
    EXPECT_EQ(out.exit_code, 0u) << args.back();
    EXPECT_EQ(out.stdout, "");
    EXPECT_EQ(out.stderr, "");
  }
  // The program's own path counts as an argument too.
  auto result = run_with_deadline({.program = "/bin/bash",
                                   .args = {"-c", "exec -a --codex-turn \"$0\"", MOLVANE_BINARY},
                                   .env = {{"MOLVANE_PORT", std::nullopt}},
                                   .input = "",
                                   .deadline_s = 60});
  // exec -a is a bash feature, hence bash and not sh. It puts --codex-turn in place of the
  // program's path, with the real path passed as $0, so the switch appears nowhere else in the
  // arguments.
  ASSERT_TRUE(result);
  expect_failure_line(result->stdout);
  EXPECT_EQ(result->exit_code, 0u);
}

TEST(CodexHelpers, ParseStringList) {
  struct Case {
    std::string text;
    // No value means the text is rejected, which differs from "[]", a valid list without elements.
    std::optional<std::vector<std::string>> list;
  };
  // White space around the array is accepted, anything else after it is not. A single element that
  // is not a string rejects the whole list.
  for (const auto& c : std::vector<Case>{
           {R"(["codex","exec"])", std::vector<std::string>{"codex", "exec"}},
           {" [ \"a\" ]\n ", std::vector<std::string>{"a"}},
           {"[]", std::vector<std::string>{}},
           {"", std::nullopt},
           {"[\"a\"] x", std::nullopt},
           {"[\"a\"][]", std::nullopt},
           {"[1]", std::nullopt},
           {"[\"a\",null]", std::nullopt},
           {R"({"a":"b"})", std::nullopt},
           {"\"codex\"", std::nullopt},
       }) {
    auto got = parse_string_list(c.text);
    // Fatal, so that both sides hold a value wherever they are dereferenced below.
    ASSERT_EQ(got.has_value(), c.list.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.list) << c.text;
    }
  }
}

TEST(CodexHelpers, NextEnvPairWalksTheBlockInOrder) {
  std::vector<std::string> entries = {"MOLVANE_PORT=1",
                                      "MOLVANE_CODEX_ARGS=[]",
                                      "MOLVANE_CODEX_ENV=[\"X\"]",
                                      "X=x=y",
                                      "XX=no",
                                      "CODEX_HOME=/c",
                                      "codex_home=no",
                                      "OPENAI_KEY=k",
                                      "NOEQUALS",
                                      "=empty",
                                      "OPENAI_BAD=\xff",
                                      "MOLVANE_=bare"};
  std::vector<char*> block;
  // The block points into the strings of entries, so that vector must not change or go away while
  // the cursor is in use.
  for (auto& e : entries) block.push_back(e.data());
  // A null pointer marks the end, as in the environment block of a process.
  block.push_back(nullptr);
  EnvCursor cursor{block.data()};
  std::vector<std::pair<std::string, std::string>> got;
  while (auto pair = next_env_pair(cursor, {"X", "MOLVANE_CODEX_ENV"})) got.push_back(*pair);
  // The name ends at the first equals sign, so X=x=y gives the value "x=y". Skipped are the
  // entries without an equals sign, without a name or with a value that is not UTF-8, and
  // MOLVANE_CODEX_ENV even though the extra names include it. The bare prefix MOLVANE_ counts as a
  // match.
  EXPECT_EQ(
      got,
      (EnvList{{"MOLVANE_PORT", "1"}, {"X", "x=y"}, {"CODEX_HOME", "/c"}, {"OPENAI_KEY", "k"}, {"MOLVANE_", "bare"}}));
  // A cursor that has reached the end stays there.
  EXPECT_FALSE(next_env_pair(cursor, {}));
}
