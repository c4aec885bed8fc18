// A project document that brings thousands of MCP servers and names them all in each member (from a
// server, or a folder's document) is taken in a time that grows with its size, not its square: the
// configuration's lock is held meanwhile.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.hpp"
#include "core/json.hpp"
#include "files/sync.hpp"

namespace {

using namespace molvane;

Json document(int servers, int members) {
  Json list = Json::array();
  Json names = Json::array();
  for (int i = 0; i < servers; ++i) {
    const std::string name = "server-" + std::to_string(i);
    list.push_back(Json{{"name", name}, {"command", "sh"}, {"args", {"-c", "true"}}});
    names.push_back(name);
  }
  Json agents = Json::array();
  for (int m = 0; m < members; ++m)
    agents.push_back(Json{{"id", "m" + std::to_string(m)}, {"name", "member"}, {"mcp", names}});
  return Json{{"id", "p1"}, {"agents", std::move(agents)}, {"mcp_servers", std::move(list)}};
}

void BM_ProjectFromDocument(benchmark::State& state) {
  const Json doc = document(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto source = state.range(2) ? files::Source::server : files::Source::folder;
  for (auto _ : state) {
    config::Config cfg;
    auto made = files::project_from_document(cfg, doc, "/nonexistent/bench", source);
    if (!made) state.SkipWithError(made.error().c_str());
    benchmark::DoNotOptimize(cfg.mcp_servers.size());
  }
}
BENCHMARK(BM_ProjectFromDocument)
    ->Args({1000, 5, 1})
    ->Args({10000, 5, 1})
    ->Args({10000, 5, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
