// The libcurl client against a loopback stand-in of the test's own.
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "fakes/chat_peer.hpp"
#include "support/http_stand_in.hpp"

namespace molvane {
namespace {

using OneShotServer = test_support::HttpStandIn;

TEST(CurlHttpClient, SendsTheRequestAndReadsTheAnswer) {
  // The answer is given as raw bytes, so its Content-Length has to be right by hand: {"ok":true}
  // is 11 bytes.
  OneShotServer server(
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Thing: a b\r\nContent-Length: 11\r\n"
      "Connection: close\r\n\r\n{\"ok\":true}");
  CurlHttpClient client;
  auto r = client.send({.method = "POST",
                        .url = server.url("/v1/items?q=1"),
                        .headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}},
                        .body = R"({"name":"ก"})"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  // Asked for in lower case though sent as X-Thing: header names match whatever their case, and
  // the space inside the value is kept.
  EXPECT_EQ(r->header("x-thing"), "a b");
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  const std::string req = server.request();
  EXPECT_TRUE(req.starts_with("POST /v1/items?q=1 HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nAuthorization: Bearer t\r\n"), std::string::npos) << req;
  // The body follows the blank line byte for byte, with the Thai letter as plain UTF-8 and not as
  // an escape.
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"name\":\"ก\"}")) << req;
}

// A write with nothing to send says so, or the peer would wait for a body until the time limit.
TEST(CurlHttpClient, AWriteWithoutABodySaysItsLengthIsNought) {
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    OneShotServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    CurlHttpClient client;
    auto r = client.send({.method = method, .url = server.url("/v1/logout")});
    ASSERT_TRUE(r) << method << ": " << r.error();
    const std::string req = server.request();
    EXPECT_TRUE(req.starts_with(std::string(method) + " /v1/logout HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nContent-Length: 0\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("Content-Type"), std::string::npos) << "nothing is sent, so no kind of it" << req;
    EXPECT_TRUE(req.ends_with("\r\n\r\n")) << req;
  }
}

// A 503 comes back as a value with its status and body, so callers have to look at the status
// themselves; a refused connection or a scheme other than http and https comes back as an error.
TEST(CurlHttpClient, AnErrorStatusIsAnAnswerAndNoAnswerIsAnError) {
  {
    OneShotServer server("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
    CurlHttpClient client;
    auto r = client.send({.url = server.url("/")});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "busy");
  }
  CurlHttpClient client;
  uint16_t closed_port = 0;
  {
    OneShotServer gone("");
    closed_port = static_cast<uint16_t>(std::stoi(gone.url("").substr(17)));
  }
  auto refused = client.send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(client.send({.url = "file:///etc/passwd"}));  // only http and https
}

TEST(CurlHttpClient, ABodyStopsAtTheLimitAndRedirectsLeadOnlyToHttps) {
  {
    // No Content-Length here, so the body runs to the close. Of its 100,000 bytes the first 1000
    // are kept, and the call still succeeds, with only `truncated` telling that more was there.
    OneShotServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(100'000, 'x'));
    CurlHttpClient client;
    auto r = client.send({.url = server.url("/big"), .max_body_bytes = 1000});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 1000u);
    EXPECT_TRUE(r->truncated);
  }
  {
    // The edge of the limit: a 3-byte body under a limit of 3 is whole, so reaching the limit
    // alone must not set `truncated`.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    auto r = CurlHttpClient().send({.url = server.url("/"), .max_body_bytes = 3});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "abc");
    EXPECT_FALSE(r->truncated);
  }
  // Outlives both blocks below, since `moved` carries its address and a client that wrongly
  // followed the redirect would get a 200 from it.
  OneShotServer target("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret");
  const std::string moved =
      "HTTP/1.1 302 Found\r\nLocation: " + target.url("/next") + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  {
    OneShotServer server(moved);
    auto r = CurlHttpClient().send({.url = server.url("/"), .redirects = HttpRequest::Redirects::https_only});
    EXPECT_FALSE(r);  // a redirect to plain http is not followed
  }
  {
    OneShotServer server(moved);
    auto r = CurlHttpClient().send({.url = server.url("/")});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 302);  // by default no redirect is followed
  }
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  // A number without a phrase of its own gets this fixed text, even inside the 2xx range.
  EXPECT_EQ(http_reason_phrase(299), "<unknown status code>");
}

// A download's progress: each chunk of a 2xx body with the bytes so far and the announced length;
// an error page is no progress.
TEST(CurlHttpClient, ReportsEachChunkOfASuccessfulBodyWithTheAnnouncedLength) {
  // `bytes` is the whole body's size, `length` what the callback should be told was announced
  // (nothing when the answer has no Content-Length), and `reported` whether the callback should
  // run at all.
  struct Case {
    std::string answer;
    uint64_t bytes;
    std::optional<uint64_t> length;
    bool reported;
  };
  const std::string body(50'000, 'x');
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 50000\r\nConnection: close\r\n\r\n" + body, 50'000, 50'000, true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, 50'000, std::nullopt, true},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\nConnection: close\r\n\r\nnot here", 8, 8, false},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.answer);
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> chunks;
    HttpRequest request{.url = server.url("/pkg")};
    request.on_chunk = [&](uint64_t done, std::optional<uint64_t> length) { chunks.emplace_back(done, length); };
    auto r = CurlHttpClient().send(request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body.size(), c.bytes);
    // Checked both ways: the 404 must leave `chunks` empty although its 8 bytes did arrive in the
    // body, as the line above shows.
    ASSERT_EQ(!chunks.empty(), c.reported) << c.answer.substr(0, 20);
    if (!c.reported) continue;
    // How many chunks libcurl makes of 50,000 bytes is not fixed, so only the last report is
    // compared exactly; the earlier ones just have to grow.
    EXPECT_EQ(chunks.back().first, c.bytes);
    EXPECT_EQ(chunks.back().second, c.length);
    for (size_t i = 1; i < chunks.size(); ++i) EXPECT_GT(chunks[i].first, chunks[i - 1].first);
  }
}

TEST(CheckUrl, SaysWhyAnAddressDoesNotRead) {
  EXPECT_TRUE(check_url("https://example.com/updates/latest.json"));
  auto bad = check_url("not a url");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

TEST(CurlHttpClient, AStopEndsACallThatThePeerHolds) {
  test_support::ChatPeer peer;
  peer.script("/wait", {.hang = true});
  std::stop_source stop;
  // Starts as an error of its own, so that a call which never stored its answer is not mistaken
  // for a stopped one.
  Result<HttpResponse> answer = fail("not sent");
  std::thread call([&] {
    // Ten minutes, far longer than the test should run, so that the stop and not the time limit is
    // what ends the call.
    answer = CurlHttpClient().send({.url = peer.url() + "/wait", .timeout_ms = 600'000, .stop = stop.get_token()});
  });
  // The stop must find the call in flight; asked for before the request reached the peer, it would
  // test only the case further down.
  ASSERT_TRUE(peer.wait_for(1));
  stop.request_stop();
  // `answer` is written by the other thread without a lock, so it may be read only after the join.
  call.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "stopped");
  // Asked before the call: nothing is sent.
  EXPECT_EQ(CurlHttpClient().send({.url = peer.url() + "/wait", .stop = stop.get_token()}).error(), "stopped");
  // Still the one request from the thread: the second call ended before it reached the peer.
  EXPECT_EQ(peer.requests().size(), 1u);
}

}  // namespace
}  // namespace molvane
