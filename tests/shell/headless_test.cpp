// The headless shell and the loopback listener, in process: the page's routes behind the token,
// calls reaching the handler on the loop's thread, events and script evaluation over the stream.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "bridge/listener.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "shell/headless.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/resident.hpp"

using namespace molvane;
using molvane::testing::resident_kib;
using namespace std::chrono_literals;

namespace {

// The events stream of one page, read on a thread of its own.
class EventStream {
 public:
  EventStream(uint16_t port, std::string query) : cli_("127.0.0.1", port) {
    cli_.set_read_timeout(30, 0);
    thread_ = std::thread([this, query] {
      auto res = cli_.Get(("/ui/events?" + query).c_str(), [&](const char* data, size_t n) {
        std::lock_guard g(mutex_);
        text_.append(data, n);
        changed_.notify_all();
        return !stop_;
      });
      std::lock_guard g(mutex_);
      status_ = res ? res->status : -1;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~EventStream() {
    {
      std::lock_guard g(mutex_);
      stop_ = true;
    }
    cli_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the text read so far contains `part` (or the stream ended); the limit only bounds a
  // failing test.
  bool wait_for(std::string_view part) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return text_.find(part) != std::string::npos || ended_; }) &&
           text_.find(part) != std::string::npos;
  }
  std::string text() {
    std::lock_guard g(mutex_);
    return text_;
  }
  int wait_end() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return ended_; });
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool stop_ = false;
  bool ended_ = false;
  int status_ = 0;
  httplib::Client cli_;
  std::thread thread_;
};

class HeadlessPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = bridge::Listener::bind_loopback();
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
    shell = std::make_unique<shell::HeadlessShell>(webui::built_in_context(), eval_access);
    shell->serve_page(*listener, token);
    ASSERT_TRUE(listener->start());
    loop = std::thread([this] {
      loop_id = std::this_thread::get_id();
      auto r = shell->run(nullptr);
      exit_code = r ? *r : -1;
    });
  }
  void TearDown() override {
    shell->quit(0);
    if (loop.joinable()) loop.join();
    shell->close_all();
  }

  httplib::Result invoke(const Json& body, const std::string& with_token) {
    httplib::Client cli("127.0.0.1", listener->port());
    httplib::Headers headers;
    if (!with_token.empty()) headers.emplace("X-Molvane-Token", with_token);
    return cli.Post("/ui/invoke", headers, dump_compact(body), "application/json");
  }

  // Not a test copy, unless a fixture below makes it one before the shell is made.
  test_support::ScopedEnv no_test_copy{"MOLVANE_DATA_DIR", nullptr};
  const std::string token = "0123456789abcdef0123456789abcdef";
  std::unique_ptr<bridge::Listener> listener;
  std::unique_ptr<shell::HeadlessShell> shell;
  shell::EvalAccess eval_access = shell::EvalAccess::refused;
  std::thread loop;
  std::thread::id loop_id;
  int exit_code = -2;
};

// A test copy: the only desk whose shell runs scripts in its page.
class HeadlessTestCopy : public HeadlessPage {
 protected:
  HeadlessTestCopy() { eval_access = shell::EvalAccess::allowed; }
};

TEST_F(HeadlessPage, RefusesEveryRouteWithoutTheToken) {
  shell->set_command_handler([](shell::Call c) { c.reply(Json("ran")); });
  for (const std::string& given : {std::string(), std::string("wrong"), token.substr(0, 31), token + "0"}) {
    auto res = invoke(Json{{"cmd", "get_state"}, {"args", Json::object()}}, given);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << "token '" << given << "'";
    EXPECT_EQ(res->body.find("ran"), std::string::npos);
  }
  httplib::Client cli("127.0.0.1", listener->port());
  EXPECT_EQ(cli.Get("/ui/events")->status, 403);
  EXPECT_EQ(cli.Get("/ui/events?t=nope")->status, 403);
  EXPECT_EQ(cli.Post("/ui/eval_result", R"({"id":1,"ok":true,"value":1})", "application/json")->status, 403);
}

// The page's listener answers only requests for a loopback name (a page elsewhere that reached it
// through DNS rebinding sends its own host name), and refuses a call without the token from its
// head, before a body of any size is read.
TEST_F(HeadlessPage, RefusesOtherHostsAndTokenlessCallsBeforeTheirBody) {
  std::atomic<int> ran{0};
  shell->set_command_handler([&](shell::Call c) {
    ++ran;
    c.reply(Json("ran"));
  });
  const std::string port = std::to_string(listener->port());
  const std::string call = R"({"cmd":"get_state","args":{}})";
  auto invoke_as = [&](const std::string& host) {
    return molvane::testing::raw_exchange(listener->port(), "POST /ui/invoke HTTP/1.1\r\nHost: " + host +
                                                                "\r\nX-Molvane-Token: " + token +
                                                                "\r\nContent-Length: " + std::to_string(call.size()) +
                                                                "\r\nConnection: close\r\n\r\n" + call);
  };
  EXPECT_EQ(invoke_as("127.0.0.1:" + port)->status, 200);
  EXPECT_EQ(invoke_as("localhost:" + port)->status, 200);
  EXPECT_EQ(invoke_as("rebound.example:" + port)->status, 421);
  EXPECT_EQ(invoke_as("127.0.0.1:" + std::to_string(listener->port() + 1))->status, 421);
  EXPECT_EQ(ran.load(), 2);

  molvane::testing::RawConnection big(listener->port());
  ASSERT_TRUE(big.send("POST /ui/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 3000000\r\n\r\n"));
  auto refused = big.answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(HeadlessPage, CallsReachTheHandlerOnTheLoopThread) {
  std::mutex m;
  std::vector<std::pair<std::string, Json>> seen;
  std::thread::id ran_on;
  shell->set_command_handler([&](shell::Call c) {
    {
      std::lock_guard g(m);
      seen.emplace_back(c.cmd, c.args);
      ran_on = std::this_thread::get_id();
    }
    if (c.cmd == "fails")
      c.reply(fail("it went wrong"));
    else if (c.cmd == "later")
      std::thread([r = c.reply] { r(Json{{"late", true}}); }).detach();  // answered from elsewhere
    else
      c.reply(Json{{"echo", c.args}});
  });

  auto res = invoke(Json{{"cmd", "get_state"}, {"args", Json{{"a", 1}}}}, token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(*parse_json(res->body), (Json{{"ok", true}, {"value", Json{{"echo", Json{{"a", 1}}}}}}));
  EXPECT_EQ(*parse_json(invoke(Json{{"cmd", "fails"}}, token)->body),
            (Json{{"ok", false}, {"error", "it went wrong"}}));
  EXPECT_EQ(*parse_json(invoke(Json{{"cmd", "later"}}, token)->body),
            (Json{{"ok", true}, {"value", Json{{"late", true}}}}));
  {
    std::lock_guard g(m);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].second, Json::object());  // no args: an empty object
    EXPECT_EQ(ran_on, loop_id);
  }
  auto bad = invoke(Json{{"args", Json::object()}}, token);
  EXPECT_EQ(bad->status, 400);
}

// Commands whose answers wait (on an outside peer, say) hold no worker of the listener: with more
// of them pending than it has workers, a quick call and a script's result still answer while they
// wait; each pending one is answered by its command, by its reply being dropped, or by the close.
TEST_F(HeadlessPage, WaitingCallsLeaveThePageCallsAnswering) {
  std::mutex m;
  std::map<size_t, shell::Reply> held;  // by the call's number
  shell->set_command_handler([&](shell::Call c) {
    if (c.cmd != "hang") return c.reply(Json("quick"));
    std::lock_guard g(m);
    held.emplace(c.args["n"].get<size_t>(), c.reply);
  });
  const size_t hung = 100;  // past the listener's 64 quick workers
  std::vector<std::unique_ptr<molvane::testing::RawConnection>> calls;
  for (size_t i = 0; i < hung; ++i) {
    const std::string body = dump_compact(Json{{"cmd", "hang"}, {"args", {{"n", i}}}});
    calls.push_back(std::make_unique<molvane::testing::RawConnection>(listener->port()));
    ASSERT_TRUE(calls.back()->send("POST /ui/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Molvane-Token: " + token +
                                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard g(m);
      if (held.size() == hung) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard g(m);
    ASSERT_EQ(held.size(), hung) << "every waiting call reached its command";
  }

  httplib::Client cli("127.0.0.1", listener->port());
  cli.set_read_timeout(5, 0);
  auto quick = cli.Post("/ui/invoke", {{"X-Molvane-Token", token}}, R"({"cmd":"get_state"})", "application/json");
  ASSERT_TRUE(quick) << "a quick call waited behind the waiting ones";
  EXPECT_EQ(*parse_json(quick->body), (Json{{"ok", true}, {"value", "quick"}}));
  auto script = cli.Post("/ui/eval_result", {{"X-Molvane-Token", token}}, R"({"id":7,"ok":true})", "application/json");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 404);  // no such script: what matters is that it was read
  EXPECT_EQ(listener->counts().later, hung);
  for (auto& c : calls) EXPECT_TRUE(c->pending().empty() && !c->peer_closed());

  // A third answered by its command from another thread, a third dropped unanswered, the rest at the close.
  {
    std::lock_guard g(m);
    std::thread([&] {
      for (size_t i = 0; i < hung / 3; ++i) held.at(i)(Json{{"late", true}});
    }).join();
    for (size_t i = 0; i < 2 * hung / 3; ++i) held.erase(i);
  }
  for (size_t i = 0; i < 2 * hung / 3; ++i) {
    auto a = calls[i]->answer(5s);
    ASSERT_TRUE(a) << i;
    const Json want = i < hung / 3 ? Json{{"ok", true}, {"value", Json{{"late", true}}}}
                                   : Json{{"ok", false}, {"error", "the command ended without an answer"}};
    EXPECT_EQ(*parse_json(a->body), want) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  shell->quit(0);
  loop.join();
  shell->close_all();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (size_t i = 2 * hung / 3; i < hung; ++i) {
    auto a = calls[i]->answer(5s);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(*parse_json(a->body), (Json{{"ok", false}, {"error", "the desk is closing"}}));
  }
  std::lock_guard g(m);
  held.clear();  // answers that come after the close find nothing to answer
}

// Past the bound of waiting calls a call is refused at once, with a reason the page shows.
TEST_F(HeadlessPage, CallsPastTheBoundOfWaitingOnesAreRefused) {
  std::mutex m;
  std::vector<shell::Reply> held;
  shell->set_command_handler([&](shell::Call c) {
    if (c.cmd != "hang") return c.reply(Json("quick"));
    std::lock_guard g(m);
    held.push_back(c.reply);
  });
  std::vector<std::unique_ptr<molvane::testing::RawConnection>> calls;
  const std::string body = R"({"cmd":"hang"})";
  for (size_t i = 0; i < 256; ++i) {
    calls.push_back(std::make_unique<molvane::testing::RawConnection>(listener->port()));
    ASSERT_TRUE(calls.back()->send("POST /ui/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Molvane-Token: " + token +
                                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  molvane::testing::eventually([&] {
    std::lock_guard g(m);
    return held.size() == 256;
  });
  ASSERT_EQ(listener->counts().later, 256u);
  // A quick command has room of its own: the hung ones never shut out the page's reads.
  shell->set_quick_commands([](std::string_view cmd) { return cmd == "is_test_copy"; });
  EXPECT_EQ(*parse_json(invoke(Json{{"cmd", "is_test_copy"}}, token)->body), (Json{{"ok", true}, {"value", "quick"}}));
  auto refused = invoke(Json{{"cmd", "get_state"}}, token);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(*parse_json(refused->body),
            (Json{{"ok", false}, {"error", "too many calls are waiting for an answer; try again shortly"}}));
  {
    std::lock_guard g(m);
    held.front()(Json("done"));
  }
  molvane::testing::eventually([&] { return listener->counts().later <= 255; }, 10s);
  EXPECT_EQ(*parse_json(invoke(Json{{"cmd", "get_state"}}, token)->body), (Json{{"ok", true}, {"value", "quick"}}));
  std::lock_guard g(m);
  held.clear();
}

TEST_F(HeadlessPage, ADeeplyNestedBodyIsRefusedAndTheNextCallAnswered) {
  shell->set_command_handler([](shell::Call c) { c.reply(Json{{"echo", c.args}}); });
  std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  httplib::Client cli("127.0.0.1", listener->port());
  auto res = cli.Post("/ui/invoke", {{"X-Molvane-Token", token}}, R"({"cmd":"get_state","args":{"x":)" + arrays + "}}",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  auto body = parse_json(res->body);
  ASSERT_TRUE(body) << res->body;
  EXPECT_EQ((*body)["ok"], false);
  EXPECT_NE((*body)["error"].get<std::string>().find("nested deeper than 512 levels"), std::string::npos) << res->body;
  auto next = invoke(Json{{"cmd", "get_state"}, {"args", Json{{"a", 1}}}}, token);
  ASSERT_TRUE(next);
  EXPECT_EQ(*parse_json(next->body), (Json{{"ok", true}, {"value", Json{{"echo", Json{{"a", 1}}}}}}));
}

TEST_F(HeadlessPage, UnknownCommandsWithoutAHandler) {
  auto res = invoke(Json{{"cmd", "get_state"}}, token);
  EXPECT_EQ(*parse_json(res->body), (Json{{"ok", false}, {"error", "Command get_state not found"}}));
}

TEST_F(HeadlessPage, EventsReachEveryPage) {
  EventStream main(listener->port(), "t=" + token);
  EventStream dot(listener->port(), "t=" + token + "&view=dot");
  ASSERT_TRUE(main.wait_for(": subscribed"));
  ASSERT_TRUE(dot.wait_for(": subscribed"));
  shell->emit("config", Json{{"teams", Json::array()}, {"text", "line\nbreak"}});
  // A payload given as its text makes the same frame, in its turn.
  shell->emit_text("event", R"({"id":1,"text":"a\nb"})");
  std::string frame =
      "event: config\ndata: {\"teams\":[],\"text\":\"line\\nbreak\"}\n\n"
      "event: event\ndata: {\"id\":1,\"text\":\"a\\nb\"}\n\n";
  EXPECT_TRUE(main.wait_for(frame)) << main.text();
  EXPECT_TRUE(dot.wait_for(frame)) << dot.text();
}

// A burst of log events given at once reaches every page as its frames, in order among the events
// sent around it; a lone one afterwards reaches the page at once, without waiting for another.
TEST_F(HeadlessPage, ABurstOfEventsReachesEveryPageInOrderAndALoneOneAtOnce) {
  EventStream main(listener->port(), "t=" + token);
  EventStream dot(listener->port(), "t=" + token + "&view=dot");
  ASSERT_TRUE(main.wait_for(": subscribed"));
  ASSERT_TRUE(dot.wait_for(": subscribed"));
  shell->emit_text("event", R"({"id":1})");
  shell->emit_text_lines("event", "{\"id\":2}\n{\"id\":3,\"text\":\"ตรวจ\"}\n{\"id\":4}\n");
  shell->emit("config", Json{{"n", 1}});
  shell->emit_text_lines("event", R"({"id":5})");  // the last line without its line feed
  const std::string burst =
      ": subscribed\n\n"
      "event: event\ndata: {\"id\":1}\n\n"
      "event: event\ndata: {\"id\":2}\n\n"
      "event: event\ndata: {\"id\":3,\"text\":\"ตรวจ\"}\n\n"
      "event: event\ndata: {\"id\":4}\n\n"
      "event: config\ndata: {\"n\":1}\n\n"
      "event: event\ndata: {\"id\":5}\n\n";
  for (EventStream* page : {&main, &dot}) {
    ASSERT_TRUE(page->wait_for(burst)) << page->text();
    EXPECT_EQ(page->text(), burst);
  }
  shell->emit_text_lines("event", "{\"id\":6}\n");
  for (EventStream* page : {&main, &dot}) {
    ASSERT_TRUE(page->wait_for("{\"id\":6}")) << page->text();
    EXPECT_EQ(page->text(), burst + "event: event\ndata: {\"id\":6}\n\n");
  }
}

// A page's event stream lasts as long as the page: seventy of them open leave the page's calls
// answering.
TEST_F(HeadlessPage, OpenEventStreamsLeaveThePageCallsAnswering) {
  shell->set_command_handler([](shell::Call c) { c.reply(Json("state")); });
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 70; ++i) streams.push_back(std::make_unique<EventStream>(listener->port(), "t=" + token));
  for (auto& s : streams) ASSERT_TRUE(s->wait_for(": subscribed"));
  for (int i = 0; i < 5; ++i) {
    auto res = invoke(Json{{"cmd", "get_state"}, {"args", Json::object()}}, token);
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, R"({"ok":true,"value":"state"})");
  }
  EXPECT_LE(listener->counts().workers, 2u);
}

// A reader that stops reading: its queue stays bounded, and once it falls too far behind its
// stream ends; the page connects again (and reloads) and gets what comes next.
TEST_F(HeadlessPage, AStalledReaderIsDroppedAndTheMemoryStaysBounded) {
  molvane::testing::RawConnection stalled(listener->port());
  ASSERT_TRUE(stalled.send("GET /ui/events?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(stalled.read_until(": subscribed"));
  long before = resident_kib();
  const std::string payload =
      dump_compact(Json{{"id", 1}, {"data", base64_encode(std::string(48u << 10, 'o'))}, {"end", 0}});
  const size_t pieces = 1400;  // 67 MB of terminal output
  for (size_t i = 0; i < pieces; ++i) shell->emit_text("term", payload);
  EXPECT_LT(resident_kib() - before, 48 * 1024);
  // Once read again, the stalled stream comes to its end instead of everything it missed.
  auto a = stalled.answer(std::chrono::seconds(60));
  ASSERT_TRUE(a);
  EXPECT_LT(a->body.size(), pieces * payload.size() / 2);
  EventStream again(listener->port(), "t=" + token);
  ASSERT_TRUE(again.wait_for(": subscribed"));
  shell->emit("config", Json{{"again", true}});
  EXPECT_TRUE(again.wait_for(R"({"again":true})"));
}

// The body of a chunked answer read so far, without its framing.
std::string unchunked(std::string raw) {
  std::string out;
  size_t at = raw.find("\r\n\r\n");
  at = at == std::string::npos ? raw.size() : at + 4;
  for (;;) {
    size_t lf = raw.find("\r\n", at);
    if (lf == std::string::npos) break;
    size_t size = std::stoul(raw.substr(at, lf - at), nullptr, 16);
    if (size == 0 || lf + 2 + size > raw.size()) break;
    out += raw.substr(lf + 2, size);
    at = lf + 2 + size + 2;
  }
  return out;
}

// Live output that piles up for a slow reader joins into one piece per terminal, so many small
// pieces neither overflow the queue nor lose or reorder a byte.
TEST_F(HeadlessPage, LiveOutputForASlowReaderIsJoined) {
  molvane::testing::RawConnection slow(listener->port());
  ASSERT_TRUE(slow.send("GET /ui/events?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(slow.read_until(": subscribed"));
  std::string sent;
  const int pieces = 200000;
  for (int i = 0; i < pieces; ++i) {
    std::string piece = std::to_string(i) + ",";
    sent += piece;
    shell->emit_text("term", dump_compact(Json{{"id", 7}, {"data", base64_encode(piece)}, {"end", sent.size()}}));
  }
  shell->emit("config", Json{{"done", true}});
  ASSERT_TRUE(slow.read_until(R"({"done":true})", std::chrono::seconds(60)));
  std::string body = unchunked(slow.pending());
  std::string got;
  int frames = 0;
  uint64_t last_end = 0;
  for (size_t at = 0; (at = body.find("event: term\ndata: ", at)) != std::string::npos;) {
    at += 18;
    size_t end = body.find('\n', at);
    auto payload = parse_json(body.substr(at, end - at));
    ASSERT_TRUE(payload);
    std::string bytes;
    ASSERT_TRUE(base64_decode((*payload)["data"].get<std::string>(), bytes));
    got += bytes;
    last_end = (*payload)["end"].get<uint64_t>();
    ++frames;
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(last_end, sent.size());
  EXPECT_LT(frames, pieces);
}

// A delta carries its block's whole text so far: deltas that pile up for a slow reader leave the
// newest text, not the texts strung together.
TEST_F(HeadlessPage, LiveTextForASlowReaderIsTheNewest) {
  molvane::testing::RawConnection slow(listener->port());
  ASSERT_TRUE(slow.send("GET /ui/events?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(slow.read_until(": subscribed"));
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    text += std::to_string(i) + " ";
    shell->emit_text("delta", dump_compact(Json{{"team", "t1"}, {"agent", "m1"}, {"kind", "text"}, {"text", text}}));
  }
  shell->emit("config", Json{{"done", true}});
  ASSERT_TRUE(slow.read_until(R"({"done":true})", std::chrono::seconds(60)));
  std::string body = unchunked(slow.pending());
  std::string last;
  for (size_t at = 0; (at = body.find("event: delta\ndata: ", at)) != std::string::npos;) {
    at += 19;
    size_t end = body.find('\n', at);
    auto payload = parse_json(body.substr(at, end - at));
    ASSERT_TRUE(payload);
    std::string piece = (*payload)["text"].get<std::string>();
    // Each frame is a text the member had written at some point, growing.
    ASSERT_TRUE(text.starts_with(piece)) << piece.substr(0, 80);
    ASSERT_GE(piece.size(), last.size());
    last = std::move(piece);
  }
  EXPECT_EQ(last, text);
}

TEST(EventScript, TheSameForAPayloadAndItsText) {
  Json payload = Json{{"team", "t1"}, {"text", "ตรวจ \"x\""}};
  std::string want = R"(window.__molvane&&window.__molvane.event("event",{"team":"t1","text":"ตรวจ \"x\""}))";
  EXPECT_EQ(shell::event_script("event", payload), want);
  EXPECT_EQ(shell::event_script_text("event", dump_compact(payload)), want);
}

TEST(EvalAccess, OnlyATestCopyRunsScripts) {
  struct Case {
    const char* data_dir;
    shell::EvalAccess want;
  };
  for (const Case& c : {Case{nullptr, shell::EvalAccess::refused}, Case{"", shell::EvalAccess::allowed},
                        Case{"/tmp/copy", shell::EvalAccess::allowed}, Case{"/tmp/\xff", shell::EvalAccess::refused}}) {
    test_support::ScopedEnv env("MOLVANE_DATA_DIR", c.data_dir);
    EXPECT_EQ(shell::eval_access_of(read_run_mode()), c.want) << (c.data_dir ? c.data_dir : "(unset)");
  }
}

TEST_F(HeadlessPage, ScriptsAreRefusedOutsideATestCopy) {
  EventStream main(listener->port(), "t=" + token);
  ASSERT_TRUE(main.wait_for(": subscribed"));
  std::optional<Result<Json>> answer;
  shell->eval("main", "document.title", [&](Result<Json> r) { answer = std::move(r); });
  ASSERT_TRUE(answer);  // at once, on this thread
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "scripts run in the page only in a test copy");
  // Frames keep their order: had the script been sent, it would come before this event.
  shell->emit("config", Json::object());
  ASSERT_TRUE(main.wait_for("event: config"));
  EXPECT_EQ(main.text().find("__eval"), std::string::npos);
}

TEST_F(HeadlessTestCopy, ScriptsGoToTheFirstPageWithoutAView) {
  shell->eval("main", "1", [](Result<Json> r) { EXPECT_FALSE(r); });  // no page yet: fails at once

  // One after another, so that "main" is the first page without a view.
  EventStream quick(listener->port(), "t=" + token + "&view=quick");
  ASSERT_TRUE(quick.wait_for(": subscribed"));
  EventStream main(listener->port(), "t=" + token);
  ASSERT_TRUE(main.wait_for(": subscribed"));
  EventStream second(listener->port(), "t=" + token);
  ASSERT_TRUE(second.wait_for(": subscribed"));

  // Answers may come after a failed assertion has left the test; they keep what they touch alive.
  struct Results {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Result<Json>> list;
  };
  auto got = std::make_shared<Results>();
  auto record = [got](Result<Json> r) {
    std::lock_guard g(got->m);
    got->list.push_back(std::move(r));
    got->cv.notify_all();
  };
  auto& results = got->list;
  shell->eval("main", "document.title", record);
  shell->eval("main", "boom()", record);
  ASSERT_TRUE(main.wait_for("event: __eval\ndata: {\"id\":1,\"script\":\"document.title\"}\n\n")) << main.text();
  ASSERT_TRUE(main.wait_for("\"script\":\"boom()\""));

  httplib::Client cli("127.0.0.1", listener->port());
  httplib::Headers h{{"X-Molvane-Token", token}};
  EXPECT_EQ(cli.Post("/ui/eval_result", h, R"({"id":1,"ok":true,"value":{"t":"Molvane"}})", "application/json")->status,
            200);
  EXPECT_EQ(cli.Post("/ui/eval_result", h, R"({"id":2,"ok":false,"value":"boom is not defined"})", "application/json")
                ->status,
            200);
  EXPECT_EQ(cli.Post("/ui/eval_result", h, R"({"id":2,"ok":true,"value":1})", "application/json")->status, 404);
  {
    std::unique_lock lock(got->m);
    ASSERT_TRUE(got->cv.wait_for(lock, 20s, [&] { return results.size() == 2; }));
    EXPECT_EQ(*results[0], (Json{{"t", "Molvane"}}));
    EXPECT_EQ(results[1].error(), "boom is not defined");
  }
  EXPECT_EQ(quick.text().find("__eval"), std::string::npos);
  EXPECT_EQ(second.text().find("__eval"), std::string::npos);

  // What the pages still owe when the desk closes is answered with a failure.
  shell->eval("main", "never answered", record);
  ASSERT_TRUE(main.wait_for("never answered"));
  shell->close_all();
  {
    std::unique_lock lock(got->m);
    ASSERT_TRUE(got->cv.wait_for(lock, 20s, [&] { return results.size() == 3; }));
    EXPECT_FALSE(results[2]);
  }
}

TEST_F(HeadlessPage, ServesThePageWithItsPolicy) {
  httplib::Client cli("127.0.0.1", listener->port());
  auto index = cli.Get("/ui/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto csp = index->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(index->body.find("<html"), std::string::npos);
  EXPECT_EQ(cli.Get("/ui/index.html")->body, index->body);
  EXPECT_EQ(cli.Get("/ui")->status, 308);
  for (const char* path : {"/ui/missing.js", "/ui/../ui/index.html", "/ui/assets/../index.html"})
    EXPECT_EQ(cli.Get(path)->status, 404) << path;
}

TEST_F(HeadlessPage, QuitEndsTheLoopWithItsCode) {
  bool exited = false;
  shell->on_exit([&] { exited = true; });
  ASSERT_TRUE(shell->quit(7));
  loop.join();
  EXPECT_EQ(exit_code, 7);
  EXPECT_TRUE(exited);
  EXPECT_FALSE(shell->quit(0));  // the loop is gone
  EXPECT_FALSE(shell->post([] {}));
}

TEST(HeadlessShell, WindowsAreRecords) {
  shell::HeadlessShell s(webui::built_in_context(), shell::EvalAccess::refused);
  ASSERT_TRUE(s.has_window("main"));
  EXPECT_TRUE(s.window("main")->visible);
  EXPECT_TRUE(s.hide("main"));
  EXPECT_FALSE(s.window("main")->visible);
  EXPECT_TRUE(s.set_title("main", "Molvane — TEST COPY"));
  EXPECT_TRUE(s.set_size("main", 900, 700));
  EXPECT_TRUE(s.set_position("main", 10, 20));
  auto g = s.geometry("main");
  ASSERT_TRUE(g);
  EXPECT_EQ((std::array{g->x, g->y, g->width, g->height}), (std::array{10, 20, 900, 700}));
  EXPECT_EQ(s.window("main")->def.title, "Molvane — TEST COPY");
  EXPECT_FALSE(s.show("quick"));  // no such window: a failure the caller ignores

  webui::WindowDef dot;
  dot.label = "dot";
  dot.url = "index.html?view=dot";
  EXPECT_TRUE(s.open_window(dot));
  EXPECT_TRUE(s.has_window("dot"));
  EXPECT_TRUE(s.close_window("dot"));
  EXPECT_FALSE(s.has_window("dot"));

  EXPECT_TRUE(s.open_link("https://example.com/a b"));
  EXPECT_EQ(s.opened_links(), std::vector<std::string>{"https://example.com/a b"});
}

TEST(HeadlessShell, MessageBoxCountsAsClosedAtOnce) {
  shell::HeadlessShell s(webui::built_in_context(), shell::EvalAccess::refused);
  std::vector<std::string> steps;
  auto code = s.run([&]() -> Result<void> {
    s.message_box({"Molvane", "hello"}, [&] {
      steps.push_back("closed");
      (void)s.quit(3);
    });
    steps.push_back("setup done");
    return ok();
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  // On the loop's thread, after the caller was done.
  EXPECT_EQ(steps, (std::vector<std::string>{"setup done", "closed"}));
  EXPECT_EQ(s.message_boxes().at(0).text, "hello");

  // With the loop gone, at once.
  bool closed = false;
  s.message_box({"Molvane", "again"}, [&] { closed = true; });
  EXPECT_TRUE(closed);
}

// Without a display there is no chooser: the call is answered at once with the reason, so the
// page offers a path field instead.
TEST(HeadlessShell, OffersNoFolderChooser) {
  shell::HeadlessShell s(webui::built_in_context(), shell::EvalAccess::refused);
  std::optional<Result<std::optional<std::string>>> got;
  s.choose_folder({"Pick", "/tmp"}, [&](Result<std::optional<std::string>> r) { got = std::move(r); });
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_NE(got->error().find("no folder chooser"), std::string::npos) << got->error();
  EXPECT_FALSE(s.press_keys("main", "<Control>k"));
}

TEST(WindowTitle, ThePagesTitleBeforeTheWindowsOwn) {
  struct Case {
    const char* page;
    const char* own;
    const char* shown;
  };
  const Case cases[] = {
      {"Waits for you (2) · All Projects — Molvane", "Molvane", "Waits for you (2) · All Projects — Molvane"},
      {"All Projects — Molvane", "Molvane — TEST COPY", "All Projects — Molvane — TEST COPY"},
      {"Alpha", "Molvane", "Alpha — Molvane"},
      {"", "Molvane", "Molvane"},
      {"  ", "Molvane", "Molvane"},
      {"Molvane", "Molvane — TEST COPY", "Molvane — TEST COPY"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::window_title(c.page, c.own, "Molvane"), c.shown) << c.page;
}

TEST(HeadlessShell, SetupFailureEndsTheRun) {
  shell::HeadlessShell s(webui::built_in_context(), shell::EvalAccess::refused);
  auto r = s.run([]() -> Result<void> { return fail("no data folder"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no data folder");
}

TEST(Listener, RoutesByExactPathAndPrefixNewestFirst) {
  auto l = bridge::Listener::bind_loopback();
  ASSERT_TRUE(l) << l.error();
  auto& listener = **l;
  EXPECT_GT(listener.port(), 0);
  listener.get("/files/*", [](const bridge::Request& r) { return bridge::Response::text(200, "prefix " + r.path); });
  listener.get("/files/special", [](const bridge::Request&) { return bridge::Response::text(200, "exact"); });
  listener.post("/echo", [](const bridge::Request& r) {
    return bridge::Response::json(
        201, dump_compact(Json{{"body", r.body}, {"h", r.header("x-ThinG")}, {"q", r.param("q").value_or("-")}}));
  });
  listener.get("/stream", [](const bridge::Request&) {
    bridge::Response r;
    r.content_type = "text/event-stream";
    r.stream = [](bridge::StreamWriter& out) {
      for (int i = 0; i < 3; ++i) out.write("part" + std::to_string(i) + ";");
    };
    return r;
  });
  ASSERT_TRUE(listener.start());
  listener.get("/late", [](const bridge::Request&) { return bridge::Response::text(200, "added after start"); });

  httplib::Client cli("127.0.0.1", listener.port());
  EXPECT_EQ(cli.Get("/files/a/b")->body, "prefix /files/a/b");
  EXPECT_EQ(cli.Get("/files/special")->body, "exact");
  EXPECT_EQ(cli.Get("/filesx")->status, 404);
  EXPECT_EQ(cli.Get("/late")->body, "added after start");
  EXPECT_EQ(cli.Post("/files/a", "", "text/plain")->status, 404);  // routes are per method
  auto echo = cli.Post("/echo?q=1%202", httplib::Headers{{"X-Thing", "v"}}, "hello", "text/plain");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 201);
  EXPECT_EQ(*parse_json(echo->body), (Json{{"body", "hello"}, {"h", "v"}, {"q", "1 2"}}));
  EXPECT_EQ(cli.Get("/stream")->body, "part0;part1;part2;");
  listener.stop();
  listener.stop();
  EXPECT_FALSE(httplib::Client("127.0.0.1", listener.port()).Get("/late"));
}

TEST(Listener, LongAnswersDoNotHoldUpOthers) {
  auto l = bridge::Listener::bind_loopback();
  ASSERT_TRUE(l);
  auto& listener = **l;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  listener.get("/wait", [&](const bridge::Request&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return bridge::Response::text(200, "released");
  });
  listener.get("/quick", [](const bridge::Request&) { return bridge::Response::text(200, "quick"); });
  ASSERT_TRUE(listener.start());
  // More waiting requests than a fixed pool of this machine's size would hold.
  std::vector<std::thread> waiting;
  for (int i = 0; i < 24; ++i)
    waiting.emplace_back(
        [&] { EXPECT_EQ(httplib::Client("127.0.0.1", listener.port()).Get("/wait")->body, "released"); });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(httplib::Client("127.0.0.1", listener.port()).Get("/quick")->body, "quick");
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : waiting) t.join();
}

// A route answered later holds no worker while its answer is pending: the answer comes from any
// thread (and the connection serves its next request), a dropped one closes its request, and one
// that comes after the stop finds nothing.
TEST(Listener, LaterAnswersHoldNoWorker) {
  bridge::ListenerLimits limits;
  limits.max_workers = 2;
  auto l = bridge::Listener::bind_loopback(limits);
  ASSERT_TRUE(l);
  auto& listener = **l;
  std::mutex m;
  std::vector<bridge::Answer> got(5);  // by the request's number
  listener.route_later(
      "GET", "/later",
      [&](const bridge::Request& req, bridge::Answer answer) {
        std::lock_guard g(m);
        got.at(std::stoul(req.param("n").value_or("9"))) = std::move(answer);
      },
      bridge::RouteOptions{});
  listener.get("/quick", [](const bridge::Request&) { return bridge::Response::text(200, "quick"); });
  ASSERT_TRUE(listener.start());
  std::vector<std::unique_ptr<molvane::testing::RawConnection>> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(std::make_unique<molvane::testing::RawConnection>(listener.port()));
    ASSERT_TRUE(calls.back()->send("GET /later?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  molvane::testing::eventually([&] { return listener.counts().later >= 5; }, 10s);
  ASSERT_EQ(listener.counts().later, 5u);
  httplib::Client cli("127.0.0.1", listener.port());
  cli.set_read_timeout(5, 0);
  auto quick = cli.Get("/quick");
  ASSERT_TRUE(quick) << "the later requests hold the workers";
  EXPECT_EQ(quick->body, "quick");

  std::lock_guard g(m);
  std::thread([a = got[0]] { a(bridge::Response::text(200, "later")); }).join();
  got[0](bridge::Response::text(500, "twice"));  // the first answer wins
  auto first = calls[0]->answer(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "later");
  ASSERT_TRUE(calls[0]->send("GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto next = calls[0]->answer(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "quick");

  got[1] = nullptr;  // dropped unanswered
  EXPECT_TRUE(calls[1]->peer_closed(5s));
  EXPECT_FALSE(calls[1]->answer(1s));

  listener.stop();
  EXPECT_EQ(listener.counts().later, 0u);
  EXPECT_TRUE(calls[2]->peer_closed(5s));
  for (size_t i = 2; i < got.size(); ++i) got[i](bridge::Response::text(200, "after the stop"));
  EXPECT_TRUE(calls[3]->pending().empty());
}

}  // namespace
