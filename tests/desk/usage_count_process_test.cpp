// The real desk's start on logs it has not counted: get_state says whether the usage count is still
// under way, and once it is in the members' counters carry the logs' totals, also when the desk
// before it was killed as soon as it was ready (most likely mid-count).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "support/desk_run.hpp"
#include "support/eventually.hpp"

using namespace molvane;
namespace fs = std::filesystem;

namespace {

TEST(UsageCountProcess, StartsThenCountsTheUnindexedLogBehind) {
  fs::path dir = fs::temp_directory_path() / ("molvane-usage-count-" + random_hex(6));
  fs::create_directories(dir / "logs");
  Json config = {{"settings", {{"lang", "en"}}},
                 {"teams", Json::array({{{"id", "t1"}, {"name", "Alpha"}, {"agents", Json::array({{{"id", "a"}}})}}})}};
  ASSERT_TRUE(write_json_file(dir / "config.json", config));
  std::string log;
  std::string filler = R"({"id":0,"ts":2,"team":"t1","agent":"a","kind":"text","text":")" + std::string(2000, 'x') +
                       "\",\"data\":null}\n";
  for (int turn = 1; turn <= 2000; ++turn) {
    log += fmt::format(
        R"({{"id":{},"ts":2,"team":"t1","agent":"a","kind":"usage","text":"","data":{{"cost_usd":0.5,"input_tokens":{},"output_tokens":1,"turns":{},"tool_calls":0}}}})"
        "\n",
        turn, turn * 10, turn);
    for (int i = 0; i < 10; ++i) log += filler;  // 40 MB in all, so the count takes a while
  }
  ASSERT_TRUE(write_file_atomic(dir / "logs" / "t1.jsonl", log));

  {
    molvane::testing::RunningDesk killed(MOLVANE_BINARY, dir);
    ASSERT_TRUE(killed.ready()) << killed.stderr_text();
  }  // SIGKILL
  {
    molvane::testing::RunningDesk desk(MOLVANE_BINARY, dir);
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    // Asked until the count has ended (or the answer is not one to ask again).
    auto state = molvane::testing::eventually_value(
        [&] { return desk.invoke("get_state", Json::object()); },
        [](std::optional<Json>& s) {
          return !(s && (*s)["ok"] == true && (*s)["value"].contains("usage_counting") &&
                   (*s)["value"]["usage_counting"].is_boolean() && (*s)["value"]["usage_counting"].get<bool>());
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(state && (*state)["ok"] == true);
    const Json& value = (*state)["value"];
    ASSERT_TRUE(value.contains("usage_counting") && value["usage_counting"].is_boolean());
    ASSERT_FALSE(value["usage_counting"].get<bool>()) << "the usage count still runs";
    Json status = value["status"];
    EXPECT_EQ(status["t1/a"]["usage"]["turns"], 2000);
    EXPECT_EQ(status["t1/a"]["usage"]["input_tokens"], 20000);
  }
  EXPECT_TRUE(fs::exists(dir / "logs" / "usage-v1.json"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
