// Commands that wait on an outside peer run off the task pool: however many of them hang on a peer
// that takes the connection and never answers, the page's quick commands still answer at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "config/config.hpp"
#include "desk/commands.hpp"
#include "desk/selftest.hpp"
#include "fakes/chat_peer.hpp"
#include "shell/shell.hpp"
#include "support/test_copy.hpp"
#include "webui/context.hpp"

namespace molvane::desk {
namespace {

using namespace std::chrono_literals;

class OutsideCalls : public test_support::TestCopy {
 protected:
  void SetUp() override {
    load_copy("molvane-outside");
    peer.emplace();
    peer->script("/bot" + token + "/getUpdates", {.hang = true});
    facts_of(*state).run_mode.telegram_url = peer->url();
    config::Team team = config::default_team();
    team.id = "p";
    team.name = "P";
    team.cwd = (dir / "project").string();
    std::filesystem::create_directories(team.cwd);
    facts_of(*state).config.lock()->teams.push_back(team);
    add_command_rows(commands_of(*state), command_rows(*shell, std::make_shared<PageReports>()));
  }
  void TearDown() override {
    peer.reset();  // lets the hung calls go
    TestCopy::TearDown();
  }
  // Dispatches as the page does; the answer comes through the future.
  std::future<Result<Json>> send(std::string_view name, Json args) {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto got = answer->get_future();
    app::dispatch_command(*state, name, std::move(args), [answer](Result<Json> r) { answer->set_value(std::move(r)); });
    return got;
  }

  const std::string token = "123456789:" + std::string(30, 'a');
  std::optional<test_support::ChatPeer> peer;
  std::unique_ptr<shell::Shell> shell =
      shell::make_headless_shell(webui::built_in_context(), shell::EvalAccess::refused);
};

TEST_F(OutsideCalls, HungPeersLeaveTheTaskPoolFree) {
  const size_t hung = tasks_of(*state).size() + 4;
  std::vector<std::future<Result<Json>>> waiting;
  for (size_t i = 0; i < hung; ++i) waiting.push_back(send("telegram_find_chat", {{"token", token}}));
  ASSERT_TRUE(peer->wait_for(hung)) << "every call reached the peer";
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(peers_of(*state).running(), hung);

  const auto start = std::chrono::steady_clock::now();
  auto quick = send("checkpoint_list", {{"team", "p"}, {"agent", ""}});
  ASSERT_EQ(quick.wait_for(10s), std::future_status::ready) << "the pool is held by the hung calls";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  (void)quick.get();  // answered (a project with no points yet); what matters is that it came

  peer.reset();
  for (auto& w : waiting) ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
}

// Every row that waits on a chat service, the account or team server, gh, docker, the update feed
// or a database says so, and the list prints it as its mode.
TEST_F(OutsideCalls, TheRowsOfOutsidePeersAreMarked) {
  const std::set<std::string_view> marked = {
      "telegram_find_chat",
      "slack_find_chat",
      "discord_find_chat",
      "line_check",
      "notify_out_test",
      "account_login",
      "account_devices",
      "feedback_send",
      "cloud_backup",
      "share_list",
      "team_people",
      "team_invite",
      "progress_share",
      "remote_pair",
      "change_link_make",
      "cloud_state",
      "cloud_send",
      "space_backup_now",
      "update_check",
      "update_install",
      "pr_open",
      "pr_state",
      "gh_status",
      "gh_create",
      "git_clone",
      "board_import_issues",
      "db_test",
      "db_exec",
      "db_redis_keys",
      "db_mongo_find",
      "db_discover",
      "acp_install",
      "skills_peek_url",
      "quota_refresh",
  };
  const std::set<std::string_view> pool = {"checkpoint_list", "read_file", "board_get", "usage_report", "git_changes"};
  for (const auto& [row, area] : commands_of(*state).rows()) {
    if (marked.contains(row.name)) EXPECT_EQ(row.mode, app::Mode::outside) << row.name;
    if (pool.contains(row.name)) EXPECT_EQ(row.mode, app::Mode::task) << row.name;
  }
  for (const auto& row : command_rows_json(commands_of(*state)))
    if (row["name"] == "update_check")
      EXPECT_EQ(row, Json::parse(R"({"name":"update_check","mode":"outside","keys":[],"area":"update"})"));
}

}  // namespace
}  // namespace molvane::desk
