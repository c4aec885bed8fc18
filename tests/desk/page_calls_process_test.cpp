// The real headless desk with more page calls hung on a chat service than its listener has workers:
// the page's quick calls still answer while they wait, and the desk still ends at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/desk_run.hpp"
#include "support/hung_telegram.hpp"

using namespace molvane;
using namespace std::chrono_literals;
using molvane::testing::RawConnection;
using molvane::testing::RunningDesk;

namespace {

TEST(PageCalls, CallsHungOnAPeerLeaveTheQuickOnesAnswering) {
  molvane::testing::HungTelegram chat("molvane-pagecalls-");
  const std::string& token = chat.token;
  {
    RunningDesk desk(MOLVANE_BINARY, chat.dir, {{"MOLVANE_TELEGRAM_URL", chat.peer.url()}});
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    const std::string body = dump_compact(Json{{"cmd", "telegram_find_chat"}, {"args", {{"token", token}}}});
    std::vector<std::unique_ptr<RawConnection>> hung;
    for (int i = 0; i < 100; ++i) {
      hung.push_back(std::make_unique<RawConnection>(desk.page_port()));
      ASSERT_TRUE(
          hung.back()->send("POST /ui/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Molvane-Token: " + desk.page_token() +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    ASSERT_TRUE(chat.peer.wait_for(64)) << "the outside calls' threads are all held";

    auto quick = desk.invoke("is_test_copy", Json::object(), 5s);
    ASSERT_TRUE(quick) << "a quick call waited behind the hung ones";
    EXPECT_EQ((*quick)["ok"], true) << quick->dump();
    for (auto& c : hung) EXPECT_TRUE(c->pending().empty() && !c->peer_closed()) << "answered before the quick call";

    const auto start = std::chrono::steady_clock::now();
    auto quit = desk.invoke("quit_app", Json::object(), 5s);
    ASSERT_TRUE(quit && (*quit)["ok"] == true);
    ASSERT_TRUE(desk.wait_ended());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the exit waited for the hung calls";
    // Each is refused ("the desk is closing") or, past the last moment, closed: none is left hanging.
    for (auto& c : hung) {
      if (auto a = c->answer(5s))
        EXPECT_EQ((*parse_json(a->body))["ok"], false) << a->body;
      else
        EXPECT_TRUE(c->peer_closed()) << "a hung call was left open";
    }
  }
}

}  // namespace
