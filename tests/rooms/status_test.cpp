// The team's status for the chat: every project in order, whether it is paused, its members and
// its board, and what waits for the owner.
#include <gtest/gtest.h>

#include "board/board.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "rooms/remote.hpp"
#include "runner/state.hpp"
#include "runner/stop.hpp"
#include "server/road.hpp"
#include "support/test_copy.hpp"

using namespace molvane;

namespace {

// Fills a copy of the desk with projects, members, boards, run marks and a log, then compares what
// rooms::status_snapshot makes of them. The first test compares the whole answer for two projects;
// the second looks at the parts read from the log's tail, and at rooms::plan_summary. Each test
// calls load_copy first, because the state and the folder used afterwards come from it. The config
// is changed inside its own block, so its lock is released before the snapshot is asked for.
class StatusSnapshot : public test_support::TestCopy {};

TEST_F(StatusSnapshot, GivesEachProjectsPauseMembersAndBoard) {
  load_copy("molvane-status");
  {
    auto cfg = facts_of(*state).config.lock();
    for (std::string id : {"shop", "blog"}) {
      config::Team t = config::default_team();
      t.id = id;
      t.name = id == "shop" ? "Shop" : "Blog";
      t.cwd = dir.string();
      for (std::string m : {"a", "b"}) {
        config::Agent agent = config::default_agent();
        agent.id = id + m;
        agent.name = m;
        // Shop gets both members and blog only the first, so the ids become shopa, shopb and
        // bloga.
        if (id == "shop" || m == "a") t.agents.push_back(agent);
      }
      cfg->teams.push_back(t);
    }
  }
  runner::set_team_paused(*state, "blog", runner::Paused::yes);
  auto changed = board::change_stored_board(*state, "shop", [](board::Board& b) -> Result<bool> {
    for (uint32_t id : {1u, 2u, 3u}) {
      board::Task t;
      t.id = id;
      t.title = "task " + std::to_string(id);
      // One of the three tasks is done, so shop's board must count 1 of 3. Blog has nothing stored
      // and must still give 0 of 0.
      t.status = id == 2 ? "done" : "todo";
      b.tasks.push_back(t);
    }
    return true;
  });
  ASSERT_TRUE(changed) << changed.error();

  const Json got = rooms::status_snapshot(*state);
  const Json goal{{"on", false}, {"max", 20}, {"state", ""}, {"rounds", 0}, {"note", ""}};
  auto member = [](std::string id, std::string name) {
    return Json{{"id", id},         {"name", name}, {"provider", "claude"}, {"boss", false},
                {"running", false}, {"queued", 0},  {"doing", ""}};
  };
  // The whole value is compared, so a field added, lost or renamed in the snapshot fails here. The
  // array also holds the projects to their order in the config.
  EXPECT_EQ(got,
            (Json{{"v", 1},
                  {"lang", "en"},
                  {"ui", nullptr},
                  {"projects", Json::array({Json{{"id", "shop"},
                                                 {"name", "Shop"},
                                                 {"paused", false},
                                                 {"goal", goal},
                                                 {"board", {{"done", 1}, {"all", 3}}},
                                                 {"members", Json::array({member("shopa", "a"), member("shopb", "b")})},
                                                 {"recent", Json::array()}},
                                            Json{{"id", "blog"},
                                                 {"name", "Blog"},
                                                 {"paused", true},
                                                 {"goal", goal},
                                                 {"board", {{"done", 0}, {"all", 0}}},
                                                 {"members", Json::array({member("bloga", "a")})},
                                                 {"recent", Json::array()}}})},
                  {"approvals", Json::array()},
                  {"questions", Json::array()},
                  {"limits", Json::array()},
                  {"screen", nullptr}}));
}

// The log's tail gives what a running member does and the last six lines of the conversation.
TEST_F(StatusSnapshot, ShowsTheRecentConversationAndWhatRunningMembersDo) {
  load_copy("molvane-status-log");
  {
    auto cfg = facts_of(*state).config.lock();
    config::Team t = config::default_team();
    t.id = "p";
    t.name = "P";
    t.cwd = dir.string();
    t.boss_id = "lead";
    for (auto [id, name] : {std::pair{"lead", "Lee"}, std::pair{"dev", ""}, std::pair{"idle", "Ida"}}) {
      config::Agent a = config::default_agent();
      a.id = id;
      a.name = name;
      t.agents.push_back(a);
    }
    cfg->teams.push_back(t);
  }
  for (const char* id : {"lead", "dev"}) {
    auto runs = runner::state_of(*state).runs.lock();
    (*runs)[runner::member_key("p", id)].running = true;
  }
  // The log is written by hand, so that it can hold a broken line and records without a time.
  std::string log;
  auto line = [&](Json e) { log += dump_compact(e) + "\n"; };
  // One letter over the limit: 61 letters come back as 60 and "…".
  line({{"kind", "tool"}, {"agent", "lead"}, {"text", std::string(61, 't')}, {"ts", 1}});
  line({{"kind", "tool"}, {"agent", "idle"}, {"text", "ls"}, {"ts", 2}});
  // Seven lines count as conversation: this one, t0 to t4 and the error. Only the last six are
  // kept, so "first" must drop out. The tool, thinking and status records and the broken line take
  // no place among the six.
  line({{"kind", "user"}, {"agent", "lead"}, {"text", "first"}, {"ts", 3}});
  for (int i = 0; i < 5; ++i)
    line({{"kind", "text"}, {"agent", "gone"}, {"text", "t" + std::to_string(i)}, {"ts", 4 + i}});
  line({{"kind", "thinking"}, {"agent", "lead"}, {"text", "hmm"}});
  log += "not json\n";
  // This record tests three things at once: 701 letters are cut to 700 and "…", the member's empty
  // name is given as it is, and the missing time becomes null.
  line({{"kind", "error"}, {"agent", "dev"}, {"text", std::string(701, 'e')}});
  line({{"kind", "status"}, {"agent", "lead"}, {"text", "busy"}});
  ASSERT_TRUE(write_file_atomic(facts_of(*state).logs_dir / "p.jsonl", log));

  const Json project = rooms::status_snapshot(*state)["projects"][0];
  EXPECT_EQ(project["members"][0]["doing"], std::string(60, 't') + "…");
  EXPECT_EQ(project["members"][0]["boss"], true);
  EXPECT_EQ(project["members"][1]["doing"], "") << "running without a tool call in the tail";
  EXPECT_EQ(project["members"][2]["doing"], "") << "not running";
  Json recent = Json::array();
  // The writer "gone" is no member of the project, so the id itself stands where a name would be.
  for (int i = 0; i < 5; ++i)
    recent.push_back(Json{{"who", "gone"}, {"kind", "text"}, {"text", "t" + std::to_string(i)}, {"ts", 4 + i}});
  recent.push_back(Json{{"who", ""}, {"kind", "error"}, {"text", std::string(700, 'e') + "…"}, {"ts", nullptr}});
  EXPECT_EQ(project["recent"], recent);

  EXPECT_EQ(rooms::plan_summary(Json(3), "text"), nullptr);
  // The number 7 and the title that is not a text are skipped without using up a place: the twelve
  // tasks kept begin at "o0". Both forms of a task are taken, an object with a title and a plain
  // text, which is trimmed.
  Json tasks = Json::array({7, Json{{"title", 1}}});
  for (int i = 0; i < 30; ++i)
    tasks.push_back(i % 2 ? Json("  t" + std::to_string(i) + " ") : Json{{"title", "o" + std::to_string(i)}});
  // The second argument names the member that becomes "text", here "note".
  const Json summary = rooms::plan_summary(
      Json{{"title", " Plan "}, {"note", "why"}, {"tasks", tasks}, {"screens", Json::array({"a.html", 1, "b.html"})}},
      "note");
  EXPECT_EQ(summary["title"], "Plan");
  EXPECT_EQ(summary["text"], "why");
  ASSERT_EQ(summary["tasks"].size(), 12u);
  EXPECT_EQ(summary["tasks"][0], "o0");
  EXPECT_EQ(summary["tasks"][1], "t1");
  EXPECT_EQ(summary["screens"], Json::array({"a.html", "b.html"}));
}

}  // namespace
