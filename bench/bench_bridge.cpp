// The agents' bridge round trip on loopback: `list_team` (/team) with a valid member token, per
// call, on a new connection each time (as the tool server sends every call, HTTP/1.0) and on one
// kept-alive HTTP/1.1 connection; and a page call over a kept-alive connection whose head and body
// leave in two writes, which a delayed ACK would hold up by ~40 ms without TCP_NODELAY.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app/facts.hpp"
#include "bridge/bridge.hpp"
#include "bridge/listener.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "desk/bridge_tools.hpp"
#include "support/raw_http.hpp"

using namespace molvane;
namespace fs = std::filesystem;

namespace {

// Holds a running bridge with one team of four members. The members are declared in the order they
// depend on each other, so the listener is destroyed first, then the bridge whose routes it
// serves, then the state.
struct BridgeRig {
  fs::path dir;
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<bridge::Bridge> bridge;
  std::unique_ptr<bridge::Listener> listener;
  std::string team_request_10;
  std::string team_request_11;

  BridgeRig() {
    dir = fs::temp_directory_path() / ("molvane-bench-bridge-" + random_hex(6));
    fs::create_directories(dir);
    ::setenv("MOLVANE_DATA_DIR", dir.c_str(), 1);
    state = *app::load_app_state(dir);
    {
      // The lock lives only in this block, so it is released before the bridge is made from the
      // same state.
      auto cfg = facts_of(*state).config.lock();
      config::Team t = config::default_team();
      t.id = "p1";
      t.name = "Bench";
      for (std::string id : {"boss", "ann", "bob", "cy"}) {
        config::Agent a = config::default_agent();
        a.id = id;
        a.name = id;
        t.agents.push_back(a);
      }
      t.boss_id = "boss";
      cfg->teams.push_back(t);
    }
    bridge = desk::make_bridge(state, {});
    listener = std::move(*bridge::Listener::bind_loopback());
    bridge->serve(*listener);
    (void)listener->start();
    *facts_of(*state).bridge_port.lock() = listener->port();
    // The token is derived from this state's own bridge token and the two ids, so "p1" and "ann"
    // must match the team and member added above.
    std::string body = dump_compact(Json{
        {"team", "p1"}, {"agent", "ann"}, {"token", bridge::member_token(facts_of(*state).bridge_token, "p1", "ann")}});
    // Both request texts are built once here, so the timed loops only send bytes and read answers.
    team_request_10 = molvane::testing::tool_post("/team", body);
    team_request_11 = molvane::testing::tool_post("/team", body, "HTTP/1.1");
  }
  ~BridgeRig() {
    // Stops serving before the folder is deleted. The error_code form keeps a failed removal from
    // throwing out of the destructor.
    listener->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

class Bridge : public benchmark::Fixture {
 public:
  // The library calls this outside the timed loop for every run of a benchmark, so each run gets a
  // new folder, state and port.
  void SetUp(const benchmark::State&) override { rig = std::make_unique<BridgeRig>(); }
  void TearDown(const benchmark::State&) override { rig.reset(); }
  std::unique_ptr<BridgeRig> rig;
};

BENCHMARK_DEFINE_F(Bridge, TeamNewConnectionHttp10)(benchmark::State& s) {
  for (auto _ : s) {
    auto a = molvane::testing::raw_exchange(rig->listener->port(), rig->team_request_10);
    if (!a || a->body.find("\"ok\":true") == std::string::npos) s.SkipWithError("no answer");
  }
}
BENCHMARK_REGISTER_F(Bridge, TeamNewConnectionHttp10)->Unit(benchmark::kMicrosecond);

BENCHMARK_DEFINE_F(Bridge, TeamKeptAliveHttp11)(benchmark::State& s) {
  // Opened before the loop, so the cost of connecting stays out of the figure. Each answer is read
  // before the next request is sent.
  molvane::testing::RawConnection conn(rig->listener->port());
  for (auto _ : s) {
    conn.send(rig->team_request_11);
    auto a = conn.answer();
    if (!a || a->body.find("\"ok\":true") == std::string::npos) s.SkipWithError("no answer");
  }
}
BENCHMARK_REGISTER_F(Bridge, TeamKeptAliveHttp11)->Unit(benchmark::kMicrosecond);

// Uses a bare listener with an echo handler instead of the rig, so the time is that of the
// transport and not of a real command.
void BM_PageCallKeptAliveHeadThenBody(benchmark::State& s) {
  auto l = bridge::Listener::bind_loopback();
  auto& listener = **l;
  listener.post("/ui/invoke", [](const bridge::Request& req) { return bridge::Response::json(200, req.body); });
  (void)listener.start();
  molvane::testing::RawConnection conn(listener.port());
  const std::string body = R"({"cmd":"get_state","args":{}})";
  // Content-Length is taken from the body, 29 bytes here, so the listener knows to wait for the
  // second write after the blank line.
  const std::string head = "POST /ui/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  for (auto _ : s) {
    conn.send(head);
    conn.send(body);
    auto a = conn.answer();
    // The handler echoes the request, so a whole answer equals the body sent.
    if (!a || a->body != body) s.SkipWithError("no answer");
  }
  listener.stop();
}
BENCHMARK(BM_PageCallKeptAliveHeadThenBody)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
