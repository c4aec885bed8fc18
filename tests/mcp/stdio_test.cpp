// The server as an agent program starts it: `molvane --mcp-bridge` with pipes, one JSON-RPC value per
// line, against a scripted bridge where a tool call needs one.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "core/json.hpp"
#include "frame/process.hpp"
#include "mcp/fake_bridge.hpp"
#include "mcp/json_read.hpp"

using namespace molvane;
using molvane::mcp::testing::FakeBridge;

namespace {

// A running server; reads are bounded only so that a broken server fails the test instead of hanging.
class McpProcess {
 public:
  // With `data_limit_kib`, the server runs under that limit of its data memory (heap included).
  explicit McpProcess(std::vector<EnvVar> env = {}, std::optional<size_t> data_limit_kib = std::nullopt) {
    // The defaults go in front of the caller's entries, so a name given twice has the caller's
    // value later. The language test relies on its "th" winning over the "en" here. Variables
    // without a value keep the settings of whoever runs the tests from deciding the tool list.
    env.insert(env.begin(), {{"MOLVANE_PORT", std::nullopt},
                             {"MOLVANE_V", std::nullopt},
                             {"MOLVANE_MEMBER", std::nullopt},
                             {"MOLVANE_UP_FRONT", std::nullopt},
                             {"MOLVANE_LANG", "en"}});
    std::string program = MOLVANE_BINARY;
    std::vector<std::string> args = {"--mcp-bridge"};
    // The limit is set in a shell that then replaces itself with the server, so the pipes, the
    // process and the exit code are the server's own. The first argument after the script becomes
    // $0, which is how the program's path gets in without being quoted into the script. If the
    // limit cannot be set, the server is not started.
    if (data_limit_kib) {
      program = "/bin/sh";
      args = {"-c", "ulimit -d " + std::to_string(*data_limit_kib) + " && exec \"$0\" --mcp-bridge", MOLVANE_BINARY};
    }
    auto child = spawn_process({.program = program,
                                .args = args,
                                .env = std::move(env),
                                .stdin_from = Stdio::pipe,
                                .stdout_to = Stdio::pipe,
                                .stderr_to = Stdio::pipe});
    // A constructor cannot use the ASSERT macros, since they return a value-less return; an
    // exception fails the test just as well.
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
  }

  // The bytes go as they are, so the caller supplies the line end, or leaves it out on purpose. A
  // failed write ends only this function; the test itself goes on.
  void send(std::string_view bytes) { ASSERT_TRUE(write_all(child_->stdin_pipe.get(), bytes)); }
  // Closing the write end is what the server sees as the end of its input.
  void close_input() { child_->stdin_pipe.reset(); }

  // The next line without its end; none once output ended.
  std::optional<std::string> line() {
    // A read may bring part of a line or several at once, so the buffer is searched before the
    // pipe is asked. After a read of two lines, the first call returns one and the second is
    // served without touching the pipe.
    for (;;) {
      if (auto lf = out_.find('\n'); lf != std::string::npos) {
        std::string l = out_.substr(0, lf);
        out_.erase(0, lf + 1);
        return l;
      }
      pollfd p{child_->stdout_pipe.get(), POLLIN, 0};
      // The minute counts for each wait, not for the whole line. Part of a line that came before
      // the end stays in the buffer, where finish() picks it up.
      if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_.append(buf, size_t(n));
    }
  }

  // None stands both for no line and for a line that is not JSON, so callers have to check before
  // they look inside.
  std::optional<Json> reply() {
    auto l = line();
    if (!l) return std::nullopt;
    auto j = parse_json(*l);
    return j ? std::optional<Json>(*j) : std::nullopt;
  }

  // Everything left on standard output, then the exit code.
  std::pair<std::string, uint32_t> finish() {
    // Has to come first: the server ends when its input does, and the read loop below ends only
    // when the server closes its output.
    close_input();
    // Starts with what line() had already taken from the pipe but not handed out, so no output is
    // lost.
    std::string rest = out_;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(child_->stdout_pipe.get(), buf, sizeof buf)) > 0) rest.append(buf, size_t(n));
    // Waited for only after the output is drained; a server blocked on a full pipe would never
    // exit. A failed wait gives 255, which no test takes for success.
    auto code = child_->wait();
    return {rest, code ? *code : 255u};
  }

 private:
  // Optional because the child exists only once the constructor's body has started it.
  std::optional<ChildProcess> child_;
  std::string out_;
};

// The crew server's own version, whatever the program's.
std::string version() { return "0.94.0"; }

TEST(McpServer, HandshakeAndProtocolErrors) {
  McpProcess server;
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
              "\n");
  EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":)"
                           R"({"tools":{}},"serverInfo":{"name":"crew","version":")" +
                               version() + R"("}}})");
  // A notification, then lines that are no request: no output at all for any of them.
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
              "\n\n"
              "not json\n"
              "[1,2]\n"
              R"("id")"
              "\n");
  // This request makes the silence above visible: had any of those lines been answered, that
  // answer would be read first and not match id 2.
  server.send(R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})"
              "\n");
  EXPECT_EQ(server.line(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: resources/list"}})");
  // An id of null is still an id, so this is answered, while the notification above has none and
  // is not. The line ends in CR LF, which is accepted too.
  server.send(R"({"id":null,"method":"ping"})"
              "\r\n");
  EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":null,"result":{}})");
  server.send(R"({"id":"s","params":{}})"
              "\n");
  EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":"s","error":{"code":-32601,"message":"method not found: "}})");
  // A method that is not a string is treated like a missing one and reported with an empty name.
  server.send(R"({"id":3,"method":7})"
              "\n");
  EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: "}})");

  struct Case {
    const char* params;
    const char* version;
  };
  // A version given as a string is echoed, even an unknown or empty one. A number, a missing
  // version, or params that are no object get "2025-06-18". Each params text brings its own
  // leading comma, so the empty one leaves valid JSON.
  for (const Case& c : {Case{R"(,"params":{"protocolVersion":"2099-01-01"})", "2099-01-01"},
                        Case{R"(,"params":{"protocolVersion":20241105})", "2025-06-18"}, Case{"", "2025-06-18"},
                        Case{R"(,"params":[])", "2025-06-18"}, Case{R"(,"params":{"protocolVersion":""})", ""}}) {
    server.send(std::string(R"({"id":4,"method":"initialize")") + c.params + "}\n");
    auto r = server.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"]["protocolVersion"], c.version) << c.params;
  }
  auto [rest, code] = server.finish();
  EXPECT_EQ(rest, "");
  EXPECT_EQ(code, 0u);
}

TEST(McpServer, ToolListFollowsTheEnvironment) {
  {
    McpProcess server;
    server.send(R"({"id":1,"method":"tools/list"})"
                "\n");
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
  }
  // Port 1 is there only to be set: the list depends on the variable's presence, and no tool is
  // called.
  McpProcess server({{"MOLVANE_PORT", "1"}, {"MOLVANE_V", "3"}});
  server.send(R"({"id":1,"method":"tools/list"})"
              "\n");
  auto r = server.reply();
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& t : (*r)["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"message_teammate", "list_team", "merge_work", "set_preview", "db_list",
                                             "db_query", "approve"}));
}

TEST(McpServer, TheLanguageComesFromTheEnvironment) {
  FakeBridge bridge(mcp::testing::json_answer(Json{{"ok", false}, {"text", ""}}));
  McpProcess server({{"MOLVANE_PORT", bridge.port_text()}, {"MOLVANE_V", "21"}, {"MOLVANE_LANG", "th"}});
  // Both requests go in one write, so the server has to find the second line in what it has
  // already read.
  server.send(
      R"({"id":1,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash","input":{}}}})"
      "\n"
      R"({"id":2,"method":"tools/list"})"
      "\n");
  auto deny = server.reply();
  ASSERT_TRUE(deny);
  // The bridge refuses with an empty text, so the sentence is the server's own fallback, in the
  // language of its environment and not that of this test process.
  EXPECT_EQ((*deny)["result"]["content"][0]["text"], R"({"behavior":"deny","message":"เจ้าของไม่อนุญาต"})");
  auto list = server.reply();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["result"]["tools"][1]["description"], "แสดงรายชื่อสมาชิกในทีม บทบาท และสถานะว่าแต่ละคนว่างหรือกำลังทำงาน");
}

TEST(McpServer, RequestsAreAnsweredOneAtATimeInTheirOrder) {
  FakeBridge bridge(mcp::testing::json_answer(Json{{"ok", true}, {"text", "Sent"}}));
  // In this mode the bridge records the request but keeps its answer back until release().
  bridge.set_mode(FakeBridge::Mode::hold);
  McpProcess server({{"MOLVANE_PORT", bridge.port_text()},
                     {"MOLVANE_TOKEN", "tok"},
                     {"MOLVANE_TEAM", "t1"},
                     {"MOLVANE_AGENT", "m1"}});
  server.send(
      R"({"id":1,"method":"tools/call","params":{"name":"message_teammate","arguments":{"to":"ann","text":"hi"}}})"
      "\n"
      R"({"id":2,"method":"ping"})"
      "\n");
  // The desk holds the call; only then is it let go.
  ASSERT_TRUE(bridge.wait_requests(1));
  bridge.release();
  // The ping was sent along with the call while the call was being held. A server that worked on
  // both at once could answer it first, and its reply would then stand here.
  EXPECT_EQ(server.line(),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Sent"}],"isError":false}})");
  EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(bridge.body(0), R"({"to":"ann","text":"hi","news":null,"token":"tok","team":"t1","agent":"m1"})");
}

TEST(McpServer, DeepNestingIsRefusedAndTheServerGoesOn) {
  McpProcess server;
  // 400,000 bytes, far below the 8 MiB bound on a line, so it is the nesting that is refused and
  // not the length.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  server.send(R"({"id":1,"method":"tools/call","params":{"name":"tasks","arguments":{"x":)" + deep + "}}}\n");
  EXPECT_EQ(server.line(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request: nested too deeply"}})");
  // Deep and no request at all: nothing.
  server.send(deep + "\n" + R"({"method":"x","params":)" + deep + "}\n");
  // Neither line above had an id, so the next output has to be the answer to this ping.
  server.send(R"({"id":2,"method":"ping"})"
              "\n");
  EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// A line far past the server's bound, under a data limit smaller than the line: the request is
// answered as invalid under its id (which stands after the long part), a notification just as long
// gets nothing, and the server goes on.
TEST(McpServer, AnOverlongLineIsRefusedUnderItsIdWithBoundedMemory) {
  // 256 << 10 KiB is 256 MiB, while the first line is over 512 MiB. A server that kept the line
  // whole would run out of memory before it reached the id.
  McpProcess server({}, size_t{256} << 10);
  const std::string mib(size_t{1} << 20, 'x');
  server.send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"tasks","arguments":{"pad":")");
  // One block of 1 MiB is sent again and again, so the test does not hold the long line either.
  for (int i = 0; i < 512; ++i) server.send(mib);
  server.send(R"("}},"id":41})"
              "\n");
  server.send(R"({"jsonrpc":"2.0","method":"notifications/x","params":{"pad":")");
  // Nine blocks are just enough to pass the 8 MiB bound.
  for (int i = 0; i < 9; ++i) server.send(mib);
  server.send("\"}}\r\n");
  server.send(R"({"id":42,"method":"ping"})"
              "\n");
  EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":41,"error":{"code":-32600,)"
                           R"("message":"invalid request: the line is longer than 8 MiB"}})");
  EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":42,"result":{}})");
  // The last line, unfinished when the input ends, is refused the same way.
  server.send(R"({"id":"end","params":")");
  // The string, the object and the line are all left open; the id was complete before the padding
  // began.
  for (int i = 0; i < 9; ++i) server.send(mib);
  auto [rest, code] = server.finish();
  EXPECT_EQ(rest, R"({"jsonrpc":"2.0","id":"end","error":{"code":-32600,)"
                  R"("message":"invalid request: the line is longer than 8 MiB"}})"
                  "\n");
  EXPECT_EQ(code, 0u);
}

// The top-level id of a request text, whatever stands before it, fed at once or byte by byte.
TEST(RequestIdScan, FindsTheTopLevelId) {
  struct Case {
    std::string text;
    // None means there is no top-level id, so nothing is to be answered. A Json null means there
    // is one, but it is null or of no use as an id: an array, an object or a string too long to
    // keep.
    std::optional<Json> id;
  };
  const std::string long_id = "\"" + std::string(2000, 'i') + "\"";
  for (const auto& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","id":7,"method":"x"})", Json(7)},
           {R"({"method":"x","params":{"id":1,"a":[{"id":2}]},"id":"s-1"})", Json("s-1")},
           {R"({"params":{"t":"\"id\":5 } ,\"id\":6"},"id":8})", Json(8)},
           {R"({"a":"\\","id":4})", Json(4)},
           {R"({"i\u0064":9})", Json(9)},
           {" {\n \"id\" :\t3 , \"x\":1}", Json(3)},
           {R"({"id":-1.5e3})", Json::parse("-1.5e3")},
           {R"({"id":1,"id":2})", Json(2)},
           {R"({"id":null,"m":1})", Json(nullptr)},
           {R"({"id":[1],"m":1})", Json(nullptr)},
           {R"({"id":{"a":1}})", Json(nullptr)},
           {R"({"id":)" + long_id + "}", Json(nullptr)},
           {R"({")" + std::string(100, 'k') + R"(":1,"idd":2,"Id":3})", std::nullopt},
           {R"({"method":"notify","params":{"id":1}})", std::nullopt},
           {R"([{"id":1}])", std::nullopt},
           {R"("id")", std::nullopt},
           {R"({"x":1}{"id":5})", std::nullopt},
           {"not json", std::nullopt},
           {"", std::nullopt},
       }) {
    mcp::RequestIdScan whole;
    whole.feed(c.text);
    EXPECT_EQ(whole.id(), c.id) << c.text;
    mcp::RequestIdScan bytes;
    // Fed this way, each cut falls somewhere in the text, also inside an escape or a number, so
    // the state has to carry over between calls. The view points at the loop's own variable and is
    // valid only during the call.
    for (char ch : c.text) bytes.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.id(), c.id) << c.text;
  }
}

TEST(McpServer, InputEnds) {
  {
    // An unfinished last line is still answered.
    McpProcess server;
    server.send(R"({"id":1,"method":"ping"})");
    auto [rest, code] = server.finish();
    EXPECT_EQ(rest, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                    "\n");
    EXPECT_EQ(code, 0u);
  }
  {
    // A line that is not UTF-8 ends the server; what follows is not read.
    McpProcess server;
    server.send(R"({"id":1,"method":"ping"})"
                "\n"
                "{\"id\":2,\"method\":\"\xff\"}\n"
                R"({"id":3,"method":"ping"})"
                "\n");
    // The third line was already in the pipe with the other two, so its missing answer shows that
    // the server stopped. The exit code is still 0, as for an ordinary end of input.
    auto [rest, code] = server.finish();
    EXPECT_EQ(rest, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                    "\n");
    EXPECT_EQ(code, 0u);
  }
}

}  // namespace
