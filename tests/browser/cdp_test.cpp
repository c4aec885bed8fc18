#include "browser/cdp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "browser/url.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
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
  CdpConnection cdp;
  cdp.pipe = peer.take_desk_end();
  cdp.pipe.read_timeout = read_timeout;
  return cdp;
}

Reply answer_with(const CdpPeer::Json& command, CdpPeer::Json result) { return {{CdpPeer::answer(command, result)}}; }

TEST(CdpCall, CommandsAndTheirAnswers) {
  CdpPeer peer([](const CdpPeer::Json& c) {
    std::string method = c["method"];
    if (method == "Fails") return Reply{{CdpPeer::text({{"id", c["id"]}, {"error", {{"message", "Cannot do that"}}}})}};
    if (method == "FailsBare") return Reply{{CdpPeer::text({{"id", c["id"]}, {"error", {{"code", 1}}}})}};
    if (method == "NoResult") return Reply{{CdpPeer::text({{"id", c["id"]}})}};
    // A long answer in three pieces that come apart.
    if (method == "InPieces") {
      std::string body = CdpPeer::answer(c, {{"text", std::string(700000, 'x')}});
      return Reply{{body.substr(0, 10), body.substr(10, 400000), body.substr(400010)}};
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

  auto long_one = cdp_call(cdp, "InPieces", Json::object());
  ASSERT_TRUE(long_one.has_value()) << long_one.error();
  EXPECT_EQ((*long_one)["text"].get<std::string>().size(), 700000u);

  // Once a page is attached, commands go to its session; the browser's own take none.
  cdp.page_session = "S1";
  ASSERT_TRUE(cdp_call(cdp, "Page.enable", Json::object()).has_value());
  ASSERT_TRUE(cdp_call_to(cdp, "", "Browser.getVersion", Json::object()).has_value());
  ASSERT_TRUE(peer.wait_for_messages(7));
  EXPECT_EQ(peer.messages()[5], R"({"id":6,"method":"Page.enable","params":{},"sessionId":"S1"})");
  EXPECT_EQ(peer.messages()[6], R"({"id":7,"method":"Browser.getVersion","params":{}})");

  EXPECT_EQ(cdp.next_id, 7u);
  EXPECT_FALSE(cdp.dead);  // error answers leave the stream in step
}

TEST(CdpCall, EventsBeforeTheAnswerAreHandled) {
  apply_lang("en");
  CdpPeer peer([](const CdpPeer::Json& c) {
    if (c["method"] != "Page.navigate") return Reply{};
    auto paused = [](std::string id, std::string url, std::string type, std::string session = "S1") {
      return CdpPeer::event(
          "Fetch.requestPaused",
          {{"requestId", std::move(id)}, {"resourceType", std::move(type)}, {"request", {{"url", url}}}},
          std::move(session));
    };
    std::string bytes;
    bytes += paused("r1", "http://app.localhost:3000/x", "Document");
    bytes += paused("r2", "https://example.com/", "Document");
    bytes += paused("r3", "http://evil.com\\@localhost/", "Document");
    bytes += paused("r4", "http://127.0.0.2:8080/pixel.png", "Image", "FRAME");
    bytes += paused("r5", "http://127.0.0.2:8080/pixel.png", "Image");  // listed once
    bytes += paused("r6", "data:image/png;base64,AAAA", "Image");
    bytes += CdpPeer::event("Runtime.consoleAPICalled", {{"type", "log"},
                                                         {"args",
                                                          {{{"type", "string"}, {"value", "hello"}},
                                                           {{"type", "number"}, {"value", 42}},
                                                           {{"type", "object"}, {"description", "Object"}}}}});
    bytes += CdpPeer::event("Runtime.consoleAPICalled", {{"args", CdpPeer::Json::array()}});
    bytes += CdpPeer::event("Log.entryAdded", {{"entry", {{"level", "info"}, {"text", "quiet"}}}});
    bytes += CdpPeer::event(
        "Log.entryAdded",
        {{"entry", {{"level", "warning"}, {"source", "network"}, {"text", "slow"}, {"url", "http://localhost/a"}}}});
    bytes += CdpPeer::event("Log.entryAdded", {{"entry", {{"level", "error"}, {"text", "broken"}}}});
    bytes += CdpPeer::event("Runtime.exceptionThrown",
                            {{"exceptionDetails", {{"exception", {{"description", "TypeError: x"}}}}}});
    bytes += CdpPeer::event("Runtime.exceptionThrown", {{"exceptionDetails", {{"text", "Uncaught"}}}});
    bytes += CdpPeer::event("Runtime.exceptionThrown", {{"exceptionDetails", CdpPeer::Json::object()}});
    bytes += CdpPeer::event("Page.javascriptDialogOpening", {{"type", "alert"}, {"message", "hi"}}, "S1");
    bytes += CdpPeer::event("Page.frameNavigated", CdpPeer::Json::object());
    bytes += "not json at all" + std::string(1, '\0');
    // Answers of the replies above and another command's answer carry other ids.
    bytes += CdpPeer::text({{"id", 999}, {"result", {{"wrong", true}}}});
    bytes += CdpPeer::text({{"id", -1}, {"result", {{"wrong", true}}}});
    bytes += CdpPeer::answer(c, {{"frameId", "F"}});
    return Reply{{bytes}};
  });
  CdpConnection cdp = link_to(peer);
  cdp.page_session = "S1";
  auto result = cdp_call(cdp, "Page.navigate", Json{{"url", "http://localhost/"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["frameId"], "F");
  EXPECT_TRUE(cdp.blocked);

  std::vector<std::string> lines(cdp.console.lines.begin(), cdp.console.lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[log] hello 42 Object",
                       "[log] ",
                       "[network warning] slow http://localhost/a",
                       "[browser error] broken",
                       "[error] TypeError: x",
                       "[error] Uncaught",
                       "[error] exception",
                       "[dialog alert] hi (accepted)",
                   }));
  const BlockedRequests refused = take_refused(cdp);
  EXPECT_EQ(refused.lines, (std::vector<std::string>{
                               "[blocked] Not going to a page off this machine: https://example.com/",
                               "[blocked] Not going to a page off this machine: http://evil.com\\@localhost/",
                               "[blocked] Not sent, off this machine or outside the project: "
                               "http://127.0.0.2:8080/pixel.png",
                           }));
  EXPECT_EQ(refused.more, 0u);
  EXPECT_TRUE(take_refused(cdp).lines.empty()) << "taken once";

  // The replies went out in order, each to the session that paused its request, before the answer.
  ASSERT_TRUE(peer.wait_for_messages(8));
  auto sent = peer.messages();
  EXPECT_EQ(sent[1], R"({"id":2,"method":"Fetch.continueRequest","params":{"requestId":"r1"},"sessionId":"S1"})");
  const auto blocked = [](int id, std::string_view request, std::string_view session) {
    return fmt::format(
        R"({{"id":{},"method":"Fetch.failRequest","params":{{"requestId":"{}","errorReason":"BlockedByClient"}},)"
        R"("sessionId":"{}"}})",
        id, request, session);
  };
  EXPECT_EQ(sent[2], blocked(3, "r2", "S1"));
  EXPECT_EQ(sent[3], blocked(4, "r3", "S1"));
  EXPECT_EQ(sent[4], blocked(5, "r4", "FRAME"));
  EXPECT_EQ(sent[5], blocked(6, "r5", "S1"));
  EXPECT_EQ(sent[6], R"({"id":7,"method":"Fetch.continueRequest","params":{"requestId":"r6"},"sessionId":"S1"})");
  EXPECT_EQ(sent[7], R"({"id":8,"method":"Page.handleJavaScriptDialog","params":{"accept":true},"sessionId":"S1"})");
  EXPECT_FALSE(cdp.dead);
}

// A target that attaches waiting (a frame of its own process, a worker) is let run only once its
// requests are held and its own new targets will attach; the first page is the one driven.
TEST(CdpCall, TargetsRunOnlyOnceTheirRequestsAreHeld) {
  CdpPeer peer([](const CdpPeer::Json& c) {
    const std::string method = c["method"];
    auto attached = [](std::string session, std::string type, bool waiting, std::string parent = "") {
      return CdpPeer::event("Target.attachedToTarget",
                            {{"sessionId", std::move(session)},
                             {"targetInfo", {{"targetId", "t"}, {"type", std::move(type)}}},
                             {"waitingForDebugger", waiting}},
                            std::move(parent));
    };
    if (method == "Target.setAutoAttach" && !c.contains("sessionId"))
      return Reply{{attached("UI", "browser_ui", false) + attached("PAGE", "page", false) +
                    attached("OTHER", "page", false) + CdpPeer::answer(c, CdpPeer::Json::object())}};
    if (method == "Attach.worker")
      return Reply{{attached("W", "worker", true, "PAGE") + CdpPeer::answer(c, CdpPeer::Json::object())}};
    if (method == "Answer.worker") {
      // The worker's two commands are answered (the first with an error, as workers answer it) only
      // now, the second ahead of the first.
      return Reply{{CdpPeer::text({{"id", 8}, {"result", CdpPeer::Json::object()}}) +
                    CdpPeer::text({{"id", 7}, {"error", {{"message", "'Fetch.enable' wasn't found"}}}}) +
                    CdpPeer::answer(c, CdpPeer::Json::object())}};
    }
    if (c.value("sessionId", "") == "W") return Reply{};  // answered above, when the test says
    return answer_with(c, CdpPeer::Json::object());
  });
  CdpConnection cdp = link_to(peer);
  ASSERT_TRUE(cdp_call_to(cdp, "", "Target.setAutoAttach", Json::object()).has_value());
  EXPECT_EQ(cdp.page_session, "PAGE");
  ASSERT_TRUE(cdp_call(cdp, "Attach.worker", Json::object()).has_value());
  ASSERT_TRUE(cdp_call(cdp, "Answer.worker", Json::object()).has_value());
  ASSERT_TRUE(cdp_call(cdp, "Last", Json::object()).has_value());
  std::vector<std::string> sent = peer.messages();
  const std::string fetch =
      R"("method":"Fetch.enable","params":{"patterns":[{"urlPattern":"*","requestStage":"Request"}]})";
  const std::string attach =
      R"("method":"Target.setAutoAttach","params":{"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})";
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"id":1,"method":"Target.setAutoAttach","params":{}})",
                      R"({"id":2,)" + fetch + R"(,"sessionId":"PAGE"})",
                      R"({"id":3,)" + attach + R"(,"sessionId":"PAGE"})",
                      R"({"id":4,)" + fetch + R"(,"sessionId":"OTHER"})",
                      R"({"id":5,)" + attach + R"(,"sessionId":"OTHER"})",
                      R"({"id":6,"method":"Attach.worker","params":{},"sessionId":"PAGE"})",
                      R"({"id":7,)" + fetch + R"(,"sessionId":"W"})",
                      R"({"id":8,)" + attach + R"(,"sessionId":"W"})",
                      R"({"id":9,"method":"Answer.worker","params":{},"sessionId":"PAGE"})",
                      R"({"id":10,"method":"Runtime.runIfWaitingForDebugger","params":{},"sessionId":"W"})",
                      R"({"id":11,"method":"Last","params":{},"sessionId":"PAGE"})",
                  }))
      << "the browser's own window parts are left alone";
  EXPECT_TRUE(cdp.held_targets.empty());
}

TEST(CdpCall, NoAnswerWhileEventsKeepComing) {
  CdpPeer peer([](const CdpPeer::Json& c) {
    if (c["method"] == "Slow") return Reply{{}, CdpPeer::event("Page.lifecycleEvent", CdpPeer::Json::object())};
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

// Between commands the events are still handled, so a page's requests go on while the caller waits;
// a quiet pipe or half a message is no fault.
TEST(CdpPump, EventsAreHandledWithoutACommand) {
  CdpPeer peer([](const CdpPeer::Json& c) {
    if (c["method"] != "Start") return answer_with(c, CdpPeer::Json::object());
    const std::string late = CdpPeer::event(
        "Fetch.requestPaused",
        {{"requestId", "r1"}, {"resourceType", "Image"}, {"request", {{"url", "https://example.com/a"}}}});
    return Reply{{CdpPeer::answer(c, CdpPeer::Json::object()), late.substr(0, 20), late.substr(20)}};
  });
  CdpConnection cdp = link_to(peer);
  ASSERT_TRUE(cdp_call(cdp, "Start", Json::object()).has_value());
  ASSERT_TRUE(cdp_pump(cdp, std::chrono::milliseconds(500)).has_value());
  ASSERT_TRUE(peer.wait_for_messages(2));
  EXPECT_NE(peer.messages()[1].find(R"("method":"Fetch.failRequest")"), std::string::npos) << peer.messages()[1];
  EXPECT_EQ(take_refused(cdp).lines.size(), 1u);
  EXPECT_FALSE(cdp.dead);
}

// Refusals are listed up to the bound, each address once; the rest are counted.
TEST(CdpCall, RefusalsAreBounded) {
  CdpPeer peer([](const CdpPeer::Json& c) {
    std::string bytes;
    for (int i = 0; i < 30; ++i)
      bytes += CdpPeer::event(
          "Fetch.requestPaused",
          {{"requestId", "r" + std::to_string(i)},
           {"resourceType", "Fetch"},
           {"request", {{"url", "https://example.com/" + std::to_string(i % 25) + std::string(500, 'x')}}}});
    return Reply{{bytes + CdpPeer::answer(c, CdpPeer::Json::object())}};
  });
  CdpConnection cdp = link_to(peer);
  ASSERT_TRUE(cdp_call(cdp, "Go", Json::object()).has_value());
  const BlockedRequests refused = take_refused(cdp);
  ASSERT_EQ(refused.lines.size(), max_blocked_lines);
  EXPECT_EQ(refused.more, 5u) << "the five addresses past the bound, not the repeats";
  for (const auto& line : refused.lines) EXPECT_LE(char_count(line), max_console_chars + 1) << line;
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
      return Reply{{"{\"id\":" + c["id"].dump() + ",\"result\":{\"value\":" + raw + "}}" + std::string(1, '\0')}};
    });
    CdpConnection cdp = link_to(peer);
    auto r = cdp_call(cdp, "Runtime.evaluate", Json::object());
    ASSERT_TRUE(r.has_value()) << raw << ": " << r.error();
    EXPECT_EQ((*r)["value"], text) << raw;
    EXPECT_FALSE(cdp.dead) << raw;
  }
}

// Requests for files inside the link's folder go on; other files, also through a link out of the
// folder, are refused; the page's own data and blob addresses reach no server and go on.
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
      {"data:text/html,<p>hi</p>", true},
      {"blob:http://localhost:3000/0f0e", true},
      {"ws://localhost:3000/", false},
      {"chrome://settings/", false},
  };
  for (const auto& [url, loads] : cases) {
    CdpPeer peer([url](const CdpPeer::Json& c) {
      if (c["method"] != "Page.navigate") return Reply{};
      return Reply{{CdpPeer::event("Fetch.requestPaused",
                                   {{"requestId", "r1"}, {"resourceType", "Document"}, {"request", {{"url", url}}}}) +
                    CdpPeer::answer(c, {{"frameId", "F"}})}};
    });
    CdpConnection cdp = link_to(peer);
    cdp.file_root = dir / "project";
    ASSERT_TRUE(cdp_call(cdp, "Page.navigate", Json{{"url", url}}).has_value()) << url;
    ASSERT_TRUE(peer.wait_for_messages(2)) << url;
    EXPECT_EQ(peer.messages()[1].find("Fetch.continueRequest") != std::string::npos, loads) << url;
    EXPECT_EQ(cdp.blocked, !loads) << url;
    EXPECT_EQ(request_allowed(url, cdp.file_root), loads) << url;
  }
  CdpConnection no_folder;
  EXPECT_FALSE(file_url_within(file_url_from_path(dir / "project/page.html"), no_folder.file_root));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Each of these leaves the link unusable: the call fails with its text, the link is marked dead and
// later commands fail without being sent.
TEST(CdpCall, BrokenStreamsMarkTheLinkDead) {
  const std::string timed_out = std::make_error_code(std::errc::timed_out).message();
  // Only the stalls wait out the (short) read time-out; the rest have time to spare on a busy machine.
  const std::chrono::milliseconds quick(300), ample(30000);
  const std::tuple<std::string, std::string, std::chrono::milliseconds> cases[] = {
      {"hang_up", "the browser closed the connection", ample},
      {"hang_up_in_message", "the browser closed the connection", ample},
      {"huge", "message too large", ample},
      {"bad_utf8", "not text", ample},
      {"stall_in_message", timed_out, quick},
      {"stall", timed_out, quick},
  };
  for (const auto& [name, text, wait] : cases) {
    CdpPeer peer([](const CdpPeer::Json& c) {
      std::string m = c["method"];
      if (m == "hang_up") return Reply{{}, {}, true};
      if (m == "hang_up_in_message") return Reply{{"{\"id\":1,"}, {}, true};
      if (m == "huge") return Reply{{std::string(max_cdp_message + 1, ' ')}};
      if (m == "bad_utf8") return Reply{{"{\"id\":1,\"result\":\"\xff\xfe\"}" + std::string(1, '\0')}};
      if (m == "stall_in_message") return Reply{{"{\"id\":1"}};
      return Reply{};  // "stall": nothing at all
    });
    CdpConnection cdp = link_to(peer, wait);
    auto result = cdp_call(cdp, name, Json::object());
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), text) << name;
    EXPECT_TRUE(cdp.dead) << name;
    EXPECT_FALSE(cdp_call(cdp, "Again", Json::object()).has_value()) << name;
    EXPECT_FALSE(cdp_send(cdp, "Again", Json::object()).has_value()) << name;
    EXPECT_EQ(peer.messages().size(), 1u) << name;
  }
}

// A browser that ends ends the wait of the call at once, however long it may wait.
TEST(CdpCall, ABrowserThatEndsEndsTheWaitAtOnce) {
  CdpPeer peer([](const CdpPeer::Json&) {
    // The browser ends a while after the call began waiting on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Reply{{}, {}, true};
  });
  CdpConnection cdp = link_to(peer);
  cdp.answer_wait = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cdp_call(cdp, "Runtime.evaluate", Json::object()),
            std::unexpected(std::string("the browser closed the connection")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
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
