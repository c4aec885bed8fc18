// The agents' bridge of the real desk under load from outside: two thousand idle connections and a
// 100 MB body leave it answering, with its threads bounded and its memory where it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "support/desk_run.hpp"
#include "support/raw_http.hpp"

using namespace molvane;
using molvane::testing::raw_exchange;
using molvane::testing::RawConnection;
using molvane::testing::RunningDesk;

namespace fs = std::filesystem;

namespace {

class BridgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("molvane-bridge-process-" + random_hex(6));
    project = dir / "project";
    fs::create_directories(project);
    ASSERT_TRUE(write_file_atomic(project / "index.html", "<p>preview</p>"));
    ASSERT_TRUE(write_file_atomic(dir / "config.json", R"({"teams":[{"id":"t1","name":"Alpha","cwd":")" +
                                                           project.string() +
                                                           R"(","agents":[]}],"settings":{"lang":"en"}})"));
    desk = std::make_unique<RunningDesk>(MOLVANE_TEST_DESK, dir);
    ASSERT_TRUE(desk->ready()) << desk->stderr_text();
  }
  void TearDown() override {
    desk.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A preview file through the bridge, as the page loads it.
  bool preview_answers() {
    auto a =
        raw_exchange(desk->bridge_port(), "GET " + desk->file_prefix("t1") +
                                              "/t1/index.html?nonet=1 HTTP/1.1\r\n"
                                              "Host: 127.0.0.1:" +
                                              std::to_string(desk->bridge_port()) + "\r\nConnection: close\r\n\r\n");
    return a && a->status == 200 && a->body == "<p>preview</p>" &&
           a->header("content-security-policy")
               .starts_with("default-src http://127.0.0.1:" + std::to_string(desk->bridge_port()) + " data:");
  }

  fs::path dir;
  fs::path project;
  std::unique_ptr<RunningDesk> desk;
};

TEST_F(BridgeProcess, TwoThousandIdleConnectionsDoNotStopANormalRequest) {
  ASSERT_TRUE(preview_answers());
  long threads_before = desk->status("Threads");
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<RawConnection>(desk->bridge_port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  EXPECT_TRUE(preview_answers());
  // A tool call is answered too (refused, lacking a token).
  auto call = raw_exchange(desk->bridge_port(), molvane::testing::tool_post("/send", "hello"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->body, R"({"ok":false,"text":"unauthorized"})");
  EXPECT_LT(desk->status("Threads") - threads_before, 8);
}

TEST_F(BridgeProcess, AHundredMegabyteBodyIsRefusedWithoutTheDesksMemoryGrowing) {
  long peak_before = desk->status("VmHWM");
  ASSERT_GT(peak_before, 0);
  for (std::string_view path : {"/send", "/fs/x"}) {
    RawConnection conn(desk->bridge_port());
    ASSERT_TRUE(conn.send("POST " + std::string(path) + " HTTP/1.0\r\nContent-Length: 104857600\r\n\r\n"));
    std::string piece(1 << 16, '{');
    for (size_t sent = 0; sent < (100u << 20); sent += piece.size())
      if (!conn.send(piece)) break;
    auto a = conn.answer();
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->status, 413) << path;
  }
  EXPECT_LT(desk->status("VmHWM") - peak_before, 20 * 1024);
  EXPECT_TRUE(preview_answers());
}

}  // namespace
