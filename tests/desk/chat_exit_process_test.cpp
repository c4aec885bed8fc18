// The real desk's exit while a chat service holds the desk's call open: the call is cut short, so
// no worker is left behind at exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "fakes/chat_peer.hpp"
#include "support/desk_run.hpp"

using namespace molvane;
using molvane::testing::RunningDesk;

namespace fs = std::filesystem;

namespace {

TEST(ChatExit, AHeldTelegramPollDoesNotHoldTheExit) {
  const fs::path dir = fs::temp_directory_path() / ("molvane-chatexit-" + random_hex(6));
  fs::create_directories(dir);
  ASSERT_TRUE(write_file_atomic(dir / "config.json", R"({"teams":[],"settings":{"lang":"en"}})"));
  const std::string token = "123456789:" + std::string(30, 'a');
  test_support::ChatPeer peer;
  peer.script("/bot" + token + "/getUpdates", {.hang = true});
  {
    RunningDesk desk(MOLVANE_BINARY, dir, {{"MOLVANE_TELEGRAM_URL", peer.url()}});
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    auto saved =
        desk.invoke("notify_out_set", {{"kind", "telegram"}, {"secret", token}, {"chat", "5551234"}, {"away", false}});
    ASSERT_TRUE(saved && (*saved)["ok"] == true) << (saved ? saved->dump() : "no answer");
    auto on = desk.invoke("notify_in_set", {{"on", true}});
    ASSERT_TRUE(on && (*on)["ok"] == true) << (on ? on->dump() : "no answer");
    ASSERT_TRUE(peer.wait_for(1)) << desk.stderr_text();  // the poll is held now

    auto quit = desk.invoke("quit_app", Json::object());
    ASSERT_TRUE(quit && (*quit)["ok"] == true);
    ASSERT_TRUE(desk.wait_ended());
    const std::string err = desk.stderr_text();
    EXPECT_EQ(err.find("still running at exit"), std::string::npos) << err;
    EXPECT_EQ(err.find(token.substr(10)), std::string::npos) << err;
  }
  fs::remove_all(dir);
}

}  // namespace
