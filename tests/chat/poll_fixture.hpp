/*
 * Sets a test copy of the desk against one loopback peer, so a test can script what a chat service
 * answers, run a poll, and read back what the poll sent. SetUp comes first and points the service
 * addresses at the peer; use() then saves a channel through the page's own commands. The message
 * builders and the state share one manual clock, so a message's age is exact. What the desk sent
 * is read from the peer's record of requests.
 */
#pragma once
// The fixture of the pollers' tests: one scripted loopback peer standing in for Slack, Discord,
// LINE and the account server, a manual clock, and the channel saved as the page saves it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chat/asks.hpp"
#include "chat/chatin.hpp"
#include "chat/commands.hpp"
#include "chat/discord/discord.hpp"
#include "chat/line/line.hpp"
#include "chat/slack/slack.hpp"
#include "chat/state.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "fakes/chat_peer.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/stop.hpp"
#include "shop_team.hpp"
#include "support/app_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/test_copy.hpp"

namespace chat_poll {

using namespace molvane;
using app::testing::call;
using app::testing::error_of;

inline const std::string slack_token = "xoxb-" + std::string(30, 'a');
inline const std::string discord_token = std::string(40, 'D');
inline const std::string line_token = std::string(120, 'L');
inline const std::string line_user = "U" + std::string(32, 'a');
inline const std::string channel_secret = "0123456789abcdef0123456789ABCDEF";
inline const std::string discord_channel = "112233445566778899";
inline const std::string history = "/api/conversations.history";
// Built from discord_channel, so that constant has to stay above this one.
inline const std::string discord_messages = "/api/v10/channels/" + discord_channel + "/messages";

// The owner is signed in: the account server is the peer.
class PeerAccount final : public chat::Asks {
 public:
  explicit PeerAccount(std::string base) : base_(std::move(base)) {}
  // Answers the same account whatever the state holds, so a test needs no sign-in step; the base
  // address sends account calls to the peer.
  Result<chat::Account> account(app::AppState&) const override { return chat::Account{"member-token-1", base_}; }
  // Shop has one of two members running and 2 of 5 tasks done. Blog has null members and an empty
  // board, so readers of the snapshot meet those shapes too.
  Json status_snapshot(app::AppState&) const override {
    return Json{
        {"projects",
         Json::array({Json{{"name", "Shop"},
                           {"paused", true},
                           {"members", Json::array({Json{{"running", true}}, Json{{"running", false}}})},
                           {"board", {{"done", 2}, {"all", 5}}}},
                      Json{{"name", "Blog"}, {"paused", false}, {"members", nullptr}, {"board", Json::object()}}})},
        {"approvals", Json::array({Json::object()})},
        {"questions", Json::array()}};
  }

 private:
  std::string base_;
};

class ChatPollers : public test_support::TestCopy {
 protected:
  void SetUp() override {
    load_copy("molvane-chatpoll", clock);
    facts_of(*state).run_mode.slack_url = facts_of(*state).run_mode.discord_url = facts_of(*state).run_mode.line_url =
        peer.url();
    chat = std::make_shared<chat::State>();
    chat->asks = std::make_shared<PeerAccount>(peer.url());
    app::testing::add_rows(*state, chat::command_rows(chat));
    // Replaces the list rather than adding to it, which leaves Shop as the sole project.
    facts_of(*state).config.lock()->teams = {test_support::shop_team(dir)};
  }
  // The channel saved as the page saves it, with two-way chat on for `user`.
  void use(const std::string& kind, const std::string& secret, const std::string& chat_id, const std::string& user) {
    auto r = call(*state, "notify_out_set", {{"kind", kind}, {"secret", secret}, {"chat", chat_id}, {"away", false}});
    ASSERT_TRUE(r) << r.error();
    // Written straight into the config, and before two-way chat is switched on below.
    facts_of(*state).config.lock()->settings.notify_in_user = user;
    r = call(*state, "notify_in_set", {{"on", true}});
    ASSERT_TRUE(r) << r.error();
  }
  int64_t now_s() const { return clock->now_ms() / 1000; }
  // Pads the fraction to six digits: seconds 1700000000 and micro 7 give "1700000000.000007".
  // micro may have at most six digits, as the padding length is unsigned.
  std::string slack_ts(int64_t seconds, int micro = 100) {
    std::string m = std::to_string(micro);
    return std::to_string(seconds) + "." + std::string(6 - m.size(), '0') + m;
  }
  Json slack_message(const std::string& user, const std::string& text, const std::string& ts) {
    return Json{{"user", user}, {"text", text}, {"ts", ts}};
  }
  void slack_history(Json messages) {
    peer.script(history, {.body = Json{{"ok", true}, {"messages", std::move(messages)}}.dump()});
  }
  // A Discord id made at `ms` (Unix ms).
  static std::string snowflake(int64_t ms, int seq = 0) {
    // Discord counts from the start of 2015 and keeps the time above the low 22 bits: one
    // millisecond after that start with seq 3 gives 4194304 + 3 = "4194307". An earlier ms would
    // wrap round.
    return std::to_string(((static_cast<uint64_t>(ms) - 1'420'070'400'000ull) << 22) + static_cast<uint64_t>(seq));
  }
  // Compares the path up to the '?', so a poll is found whatever its query; the copies returned
  // keep the query for the test to check.
  std::vector<test_support::ChatPeer::Request> to(const std::string& path) {
    std::vector<test_support::ChatPeer::Request> out;
    for (auto& r : peer.requests())
      if (r.path.substr(0, r.path.find('?')) == path) out.push_back(r);
    return out;
  }
  // The `key` of every JSON body posted to `path`, in order.
  std::vector<std::string> posted(const std::string& path, const std::string& key) {
    // Skips other methods, since Discord lists and posts messages on the same path. A body without
    // the key throws and fails the test.
    std::vector<std::string> out;
    for (auto& r : to(path))
      if (r.method == "POST") out.push_back(Json::parse(r.body).at(key).get<std::string>());
    return out;
  }

  test_support::ChatPeer peer;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<chat::State> chat;
};

}  // namespace chat_poll
