// The real desk's exit while a chat service holds the desk's call open: the call is cut short, so
// no worker is left behind at exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/desk_run.hpp"
#include "support/hung_telegram.hpp"

using namespace molvane;
using molvane::testing::RunningDesk;

namespace {

TEST(ChatExit, AHeldTelegramPollDoesNotHoldTheExit) {
  molvane::testing::HungTelegram chat("molvane-chatexit-");
  const std::string& token = chat.token;
  {
    RunningDesk desk(MOLVANE_BINARY, chat.dir, {{"MOLVANE_TELEGRAM_URL", chat.peer.url()}});
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    auto saved =
        desk.invoke("notify_out_set", {{"kind", "telegram"}, {"secret", token}, {"chat", "5551234"}, {"away", false}});
    ASSERT_TRUE(saved && (*saved)["ok"] == true) << (saved ? saved->dump() : "no answer");
    auto on = desk.invoke("notify_in_set", {{"on", true}});
    ASSERT_TRUE(on && (*on)["ok"] == true) << (on ? on->dump() : "no answer");
    ASSERT_TRUE(chat.peer.wait_for(1)) << desk.stderr_text();  // the poll is held now

    auto quit = desk.invoke("quit_app", Json::object());
    ASSERT_TRUE(quit && (*quit)["ok"] == true);
    ASSERT_TRUE(desk.wait_ended());
    const std::string err = desk.stderr_text();
    EXPECT_EQ(err.find("still running at exit"), std::string::npos) << err;
    EXPECT_EQ(err.find(token.substr(10)), std::string::npos) << err;
  }
}

}  // namespace
