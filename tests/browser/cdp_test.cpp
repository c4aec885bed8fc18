#include "browser/cdp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "browser/url.hpp"
#include "core/files.hpp"
#include "fakes/cdp_peer.hpp"
#include "frame/i18n.hpp"
#include "support/app_fixture.hpp"

namespace molvane {
namespace {

namespace fs = std::filesystem;

using test_support::CdpPeer;
using Reply = CdpPeer::Reply;

// A link to the peer, with a short read wait for the tests that stall.
CdpConnection link_to(CdpPeer& peer, std::chrono::milliseconds read_timeout = std::chrono::seconds(30)) {
  auto ws = ws_connect(peer.address());
  EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error());
  CdpConnection cdp;
  if (ws) cdp.ws = std::move(*ws);
  cdp.ws.read_timeout = read_timeout;
  return cdp;
}

Reply answer_with(const CdpPeer::Json& command, CdpPeer::Json result) { return {CdpPeer::answer(command, result)}; }

TEST(WsConnect, HandshakeGoesToThisComputerOnly) {
  CdpPeer peer([](const CdpPeer::Json&) { return Reply{}; });
  auto ws = ws_connect(peer.address("localhost"));
  ASSERT_TRUE(ws.has_value()) << ws.error();
  EXPECT_TRUE(ws->is_open());
  std::string head = peer.head();
  EXPECT_TRUE(head.starts_with("GET /devtools/page/X HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << head;

  // One raw text frame, as the leftover clean-up sends it.
  ASSERT_TRUE(ws_send_frame(*ws, WsOpcode::text, R"({"id":1,"method":"Browser.close"})").has_value());
  ASSERT_TRUE(peer.wait_for_messages(1));
  EXPECT_EQ(peer.messages()[0], R"({"id":1,"method":"Browser.close"})");

  const std::pair<std::string, std::string> refused[] = {
      {"ws://127.0.0.2:9222/devtools/page/X", "only this computer"},
      {"ws://localhost.evil.com:9222/", "only this computer"},
      {"ws://evil.com/localhost", "only this computer"},
      {"wss://localhost:9222/devtools/page/X", "not a ws:// address"},
      {"", "not a ws:// address"},
  };
  for (const auto& [address, text] : refused) EXPECT_EQ(ws_connect(address), std::unexpected(text)) << address;
}

TEST(WsConnect, RefusedOrDroppedHandshake) {
  CdpPeer refusing([](const CdpPeer::Json&) { return Reply{}; }, CdpPeer::Handshake::refuse);
  EXPECT_EQ(ws_connect(refusing.address()),
            std::unexpected(std::string("the browser refused: HTTP/1.1 404 Not Found")));
  CdpPeer dropping([](const CdpPeer::Json&) { return Reply{}; }, CdpPeer::Handshake::hang_up);
  EXPECT_EQ(ws_connect(dropping.address()), std::unexpected(std::string("the browser closed the connection")));
  CdpPeer rambling([](const CdpPeer::Json&) { return Reply{}; }, CdpPeer::Handshake::endless);
  EXPECT_EQ(ws_connect(rambling.address()), std::unexpected(std::string("the browser closed the connection")));
}

TEST(CdpCall, CommandsAndTheirAnswers) {
  CdpPeer peer([](const CdpPeer::Json& c) {
    std::string method = c["method"];
    if (method == "Fails") return Reply{CdpPeer::text({{"id", c["id"]}, {"error", {{"message", "Cannot do that"}}}})};
    if (method == "FailsBare") return Reply{CdpPeer::text({{"id", c["id"]}, {"error", {{"code", 1}}}})};
    if (method == "NoResult") return Reply{CdpPeer::text({{"id", c["id"]}})};
    // A long answer in three fragments, with a ping between the first two.
    if (method == "Fragmented") {
      std::string body = CdpPeer::Json{{"id", c["id"]}, {"result", {{"text", std::string(70000, 'x')}}}}.dump();
      return Reply{CdpPeer::frame(1, body.substr(0, 10), false) + CdpPeer::frame(9, "are you there") +
                   CdpPeer::frame(0, body.substr(10, 40000), false) + CdpPeer::frame(0, body.substr(40010))};
    }
    return answer_with(c, {{"echo", c["params"]}});
  });
  CdpConnection cdp = link_to(peer);

  auto first = cdp_call(cdp, "Runtime.evaluate", Json{{"expression", "1+1"}, {"returnByValue", true}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["echo"]["expression"], "1+1");
  EXPECT_EQ(peer.messages()[0],
            R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1","returnByValue":true}})");
  EXPECT_GT(cdp.last_used_ms, 0);

  EXPECT_EQ(cdp_call(cdp, "Fails", Json::object()), std::unexpected(std::string("Fails: Cannot do that")));
  EXPECT_EQ(cdp_call(cdp, "FailsBare", Json::object()), std::unexpected(std::string("FailsBare: error")));
  auto none = cdp_call(cdp, "NoResult", Json::object());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());

  auto long_one = cdp_call(cdp, "Fragmented", Json::object());
  ASSERT_TRUE(long_one.has_value()) << long_one.error();
  EXPECT_EQ((*long_one)["text"].get<std::string>().size(), 70000u);
  ASSERT_TRUE(peer.wait_for_pongs(1));
  EXPECT_EQ(peer.pongs(), std::vector<std::string>{"are you there"});

  EXPECT_EQ(cdp.next_id, 5u);
  EXPECT_FALSE(cdp.dead);  // error answers leave the stream in step
}

TEST(CdpCall, EventsBeforeTheAnswerAreHandled) {
  apply_lang("en");
  CdpPeer peer([](const CdpPeer::Json& c) {
    if (c["method"] != "Page.navigate") return Reply{};
    auto event = [](std::string method, CdpPeer::Json params) {
      return CdpPeer::text({{"method", std::move(method)}, {"params", std::move(params)}});
    };
    std::string bytes;
    bytes += event("Fetch.requestPaused", {{"requestId", "r1"}, {"request", {{"url", "http://app.localhost:3000/x"}}}});
    bytes += event("Fetch.requestPaused", {{"requestId", "r2"}, {"request", {{"url", "https://example.com/"}}}});
    bytes +=
        event("Fetch.requestPaused", {{"requestId", "r3"}, {"request", {{"url", "http://evil.com\\@localhost/"}}}});
    bytes += event("Runtime.consoleAPICalled", {{"type", "log"},
                                                {"args",
                                                 {{{"type", "string"}, {"value", "hello"}},
                                                  {{"type", "number"}, {"value", 42}},
                                                  {{"type", "object"}, {"description", "Object"}}}}});
    bytes += event("Runtime.consoleAPICalled", {{"args", CdpPeer::Json::array()}});
    bytes += event("Log.entryAdded", {{"entry", {{"level", "info"}, {"text", "quiet"}}}});
    bytes += event(
        "Log.entryAdded",
        {{"entry", {{"level", "warning"}, {"source", "network"}, {"text", "slow"}, {"url", "http://localhost/a"}}}});
    bytes += event("Log.entryAdded", {{"entry", {{"level", "error"}, {"text", "broken"}}}});
    bytes +=
        event("Runtime.exceptionThrown", {{"exceptionDetails", {{"exception", {{"description", "TypeError: x"}}}}}});
    bytes += event("Runtime.exceptionThrown", {{"exceptionDetails", {{"text", "Uncaught"}}}});
    bytes += event("Runtime.exceptionThrown", {{"exceptionDetails", CdpPeer::Json::object()}});
    bytes += event("Page.javascriptDialogOpening", {{"type", "alert"}, {"message", "hi"}});
    bytes += event("Page.frameNavigated", CdpPeer::Json::object());
    bytes += CdpPeer::frame(1, "not json at all");
    // Answers of the replies above and another command's answer carry other ids.
    bytes += CdpPeer::text({{"id", 999}, {"result", {{"wrong", true}}}});
    bytes += CdpPeer::text({{"id", -1}, {"result", {{"wrong", true}}}});
    bytes += CdpPeer::answer(c, {{"frameId", "F"}});
    return Reply{bytes};
  });
  CdpConnection cdp = link_to(peer);
  auto result = cdp_call(cdp, "Page.navigate", Json{{"url", "http://localhost/"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["frameId"], "F");
  EXPECT_TRUE(cdp.blocked);

  std::vector<std::string> lines(cdp.console.lines.begin(), cdp.console.lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[blocked] Not going to a page off this machine: https://example.com/",
                       "[blocked] Not going to a page off this machine: http://evil.com\\@localhost/",
                       "[log] hello 42 Object",
                       "[log] ",
                       "[network warning] slow http://localhost/a",
                       "[browser error] broken",
                       "[error] TypeError: x",
                       "[error] Uncaught",
                       "[error] exception",
                       "[dialog alert] hi (accepted)",
                   }));

  // The replies went out in order, each with its own id, before the answer came.
  ASSERT_TRUE(peer.wait_for_messages(5));
  auto sent = peer.messages();
  EXPECT_EQ(sent[1], R"({"id":2,"method":"Fetch.continueRequest","params":{"requestId":"r1"}})");
  EXPECT_EQ(sent[2],
            R"({"id":3,"method":"Fetch.failRequest","params":{"requestId":"r2","errorReason":"BlockedByClient"}})");
  EXPECT_EQ(sent[3],
            R"({"id":4,"method":"Fetch.failRequest","params":{"requestId":"r3","errorReason":"BlockedByClient"}})");
  EXPECT_EQ(sent[4], R"({"id":5,"method":"Page.handleJavaScriptDialog","params":{"accept":true}})");
  EXPECT_FALSE(cdp.dead);
}

TEST(CdpCall, NoAnswerWhileEventsKeepComing) {
  CdpPeer peer([](const CdpPeer::Json& c) {
    if (c["method"] == "Slow") return Reply{"", CdpPeer::text({{"method", "Page.lifecycleEvent"}, {"params", {}}})};
    return answer_with(c, {{"ok", true}});
  });
  CdpConnection cdp = link_to(peer);
  cdp.answer_wait = std::chrono::milliseconds(200);
  EXPECT_EQ(cdp_call(cdp, "Slow", Json::object()), std::unexpected(std::string("Slow: no answer")));
  // The stream stayed in step, so the link still works.
  EXPECT_FALSE(cdp.dead);
  cdp.answer_wait = std::chrono::seconds(30);
  auto next = cdp_call(cdp, "Quick", Json::object());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ((*next)["ok"], true);
}

// A page's text cut in the middle of a surrogate pair comes as a lone \u escape; the answer is still
// read (the half as U+FFFD) instead of being passed over until the wait runs out.
TEST(CdpCall, LoneSurrogateHalvesAreReadAsReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("ab\ud83d")", "ab\xEF\xBF\xBD"},
      {R"("\ude00x")", "\xEF\xBF\xBDx"},
      {R"("\uD83D\uDE00 and \ud83d\u0041")",
       "\xF0\x9F\x98\x80 and \xEF\xBF\xBD"
       "A"},
      {R"("\\ud83d \ud83d")", "\\ud83d \xEF\xBF\xBD"},
  };
  for (const auto& [raw, text] : cases) {
    CdpPeer peer([raw](const CdpPeer::Json& c) {
      return Reply{CdpPeer::frame(1, "{\"id\":" + c["id"].dump() + ",\"result\":{\"value\":" + raw + "}}")};
    });
    CdpConnection cdp = link_to(peer);
    auto r = cdp_call(cdp, "Runtime.evaluate", Json::object());
    ASSERT_TRUE(r.has_value()) << raw << ": " << r.error();
    EXPECT_EQ((*r)["value"], text) << raw;
    EXPECT_FALSE(cdp.dead) << raw;
  }
}

// Document loads of files inside the link's folder go on; other files, also through a link out of
// the folder, are refused.
TEST(CdpCall, FilePagesInsideTheFolderLoad) {
  const fs::path dir = app::testing::make_temp_dir("molvane-cdp");
  fs::create_directories(dir / "project");
  ASSERT_TRUE(write_file_atomic(dir / "project/page.html", "<p>in</p>"));
  ASSERT_TRUE(write_file_atomic(dir / "outside.html", "<p>out</p>"));
  fs::create_symlink(dir / "outside.html", dir / "project/link.html");
  const std::vector<std::pair<std::string, bool>> cases = {
      {file_url_from_path(dir / "project/page.html"), true},
      {file_url_from_path(dir / "outside.html"), false},
      {file_url_from_path(dir / "project/link.html"), false},
      {file_url_from_path(dir / "project/../outside.html"), false},
  };
  for (const auto& [url, loads] : cases) {
    CdpPeer peer([url](const CdpPeer::Json& c) {
      if (c["method"] != "Page.navigate") return Reply{};
      return Reply{CdpPeer::text({{"method", "Fetch.requestPaused"},
                                  {"params", {{"requestId", "r1"}, {"request", {{"url", url}}}}}}) +
                   CdpPeer::answer(c, {{"frameId", "F"}})};
    });
    CdpConnection cdp = link_to(peer);
    cdp.file_root = dir / "project";
    ASSERT_TRUE(cdp_call(cdp, "Page.navigate", Json{{"url", url}}).has_value()) << url;
    ASSERT_TRUE(peer.wait_for_messages(2)) << url;
    EXPECT_EQ(peer.messages()[1].find("Fetch.continueRequest") != std::string::npos, loads) << url;
    EXPECT_EQ(cdp.blocked, !loads) << url;
  }
  CdpConnection no_folder;
  EXPECT_FALSE(file_url_within(file_url_from_path(dir / "project/page.html"), no_folder.file_root));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Each of these leaves the stream unusable: the call fails with its text, the link is marked dead and
// later commands fail without being sent.
TEST(CdpCall, BrokenStreamsMarkTheLinkDead) {
  const std::string timed_out = std::make_error_code(std::errc::timed_out).message();
  // Only the stalls wait out the (short) read time-out; the rest have time to spare on a busy machine.
  const std::chrono::milliseconds quick(300), ample(30000);
  const std::tuple<std::string, std::string, std::chrono::milliseconds> cases[] = {
      {"close", "the browser closed the connection", ample},
      {"huge", "message too large", ample},
      {"huge_in_pieces", "message too large", ample},
      {"bad_utf8", "not text", ample},
      {"bad_utf8_binary", "not text", ample},
      {"stall_in_frame", timed_out, quick},
      {"stall", timed_out, quick},
      {"hang_up_in_frame", "", ample},  // the system's end-of-stream text
  };
  for (const auto& [name, text, wait] : cases) {
    CdpPeer peer([](const CdpPeer::Json& c) {
      std::string m = c["method"];
      if (m == "close") return Reply{CdpPeer::frame(8, "")};
      if (m == "huge") return Reply{CdpPeer::frame(1, "", true, max_ws_message + 1)};
      if (m == "huge_in_pieces") {
        return Reply{CdpPeer::frame(1, std::string(40u << 20, ' '), false) +
                     CdpPeer::frame(0, "", true, (24u << 20) + 1)};
      }
      if (m == "bad_utf8") return Reply{CdpPeer::frame(1, "{\"id\":1,\"result\":\"\xff\xfe\"}")};
      if (m == "bad_utf8_binary") return Reply{CdpPeer::frame(2, "{\"id\":1,\"result\":\"\xc3\x28\"}")};
      if (m == "stall_in_frame") return Reply{CdpPeer::frame(1, "{\"id\":1", true, 100)};
      if (m == "hang_up_in_frame") return Reply{"\x81", "", true};
      return Reply{};  // "stall": nothing at all
    });
    CdpConnection cdp = link_to(peer, wait);
    auto result = cdp_call(cdp, name, Json::object());
    ASSERT_FALSE(result.has_value()) << name;
    if (!text.empty()) {
      EXPECT_EQ(result.error(), text) << name;
    }
    EXPECT_TRUE(cdp.dead) << name;
    EXPECT_FALSE(cdp_call(cdp, "Again", Json::object()).has_value()) << name;
    EXPECT_FALSE(cdp_send(cdp, "Again", Json::object()).has_value()) << name;
    EXPECT_EQ(peer.messages().size(), 1u) << name;
  }
}

TEST(PageConsole, KeepsTheNewestLinesCut) {
  PageConsole console;
  for (int i = 1; i <= 201; ++i) add_console_line(console, "line " + std::to_string(i));
  EXPECT_EQ(console.lines.size(), 200u);
  EXPECT_EQ(console.dropped, 1u);
  EXPECT_EQ(console.lines.front(), "line 2");

  auto reported = take_unreported_lines(console);
  EXPECT_EQ(reported.size(), 200u);
  EXPECT_EQ(console.mark, 201u);
  add_console_line(console, std::string(500, 'a'));
  add_console_line(console, std::string(400, 'b'));
  reported = take_unreported_lines(console);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], std::string(400, 'a') + "…");
  EXPECT_EQ(reported[1], std::string(400, 'b'));
  EXPECT_TRUE(take_unreported_lines(console).empty());

  // Characters, not bytes: a Thai line of 401 characters is cut after 400 of them.
  std::string thai;
  for (int i = 0; i < 401; ++i) thai += "ก";
  add_console_line(console, thai);
  EXPECT_EQ(console.lines.back(), thai.substr(0, 400 * 3) + "…");
}

TEST(PageConsole, ArgumentTexts) {
  const std::pair<Json, std::string> cases[] = {
      {Json{{"type", "string"}, {"value", "plain"}}, "plain"},
      {Json{{"type", "number"}, {"value", 1.5}}, "1.5"},
      {Json{{"type", "boolean"}, {"value", false}}, "false"},
      {Json{{"type", "object"}, {"value", {{"a", 1}}}}, R"({"a":1})"},
      {Json{{"type", "object"}, {"value", Json::array({1, 2})}}, "[1,2]"},
      {Json{{"type", "object"}, {"description", "Window"}}, "Window"},
      {Json{{"type", "object"}, {"value", nullptr}, {"description", "null"}}, "null"},
      {Json{{"type", "undefined"}}, ""},
  };
  for (const auto& [argument, text] : cases) EXPECT_EQ(console_arg_text(argument), text) << argument.dump();
}

}  // namespace
}  // namespace molvane
