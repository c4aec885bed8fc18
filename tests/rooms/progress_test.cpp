// Progress pages and change links against the account server's stand-in: the shares file, the page
// content and its sealing, the publisher on a manual clock, the commands, and change links.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "board/board.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "rooms/changelink.hpp"
#include "rooms/progress.hpp"
#include "rooms/rooms_fixture.hpp"
#include "server/relay.hpp"
#include "space/space.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using test_support::AccountServer;
namespace fs = std::filesystem;

namespace {

class ProgressPages : public test_support::RoomsCopy {
 protected:
  void SetUp() override {
    load_account_copy(clock);
    sign_in();
    config::Team team = config::default_team();
    team.id = "T";
    team.name = "Shop";
    team.cwd = dir.string();
    config::Agent a = config::default_agent();
    a.id = "ann";
    a.name = "Ann";
    team.agents.push_back(a);
    facts_of(*state).config.lock()->teams.push_back(team);
    set_tasks({{"Plan", "done", "ann"}, {"Build", "Done", "bob"}});
  }
  struct T {
    std::string title, status, assignee;
  };
  void set_tasks(const std::vector<T>& tasks) {
    auto changed = board::change_stored_board(*state, "T", [&](board::Board& b) -> Result<bool> {
      b.tasks.clear();
      uint32_t id = 0;
      for (const T& t : tasks) {
        board::Task task;
        task.id = ++id;
        task.title = t.title;
        task.status = t.status;
        task.assignee = t.assignee;
        task.updated = 1000 + id;
        b.tasks.push_back(task);
      }
      return true;
    });
    ASSERT_TRUE(changed) << changed.error();
  }
  rooms::ProgressShares shares() { return rooms::load_progress_shares(dir); }
  size_t puts() {
    size_t n = 0;
    for (const auto& r : server.requests())
      if (r.method == "PUT" && r.path.starts_with("/api/v1/progress/")) ++n;
    return n;
  }
  // Runs the publisher for `passes` minutes of its clock.
  void publish(int passes) {
    std::stop_source stop;
    int waits = 0;
    clock->on_wait = [&](int64_t) {
      if (++waits > passes) stop.request_stop();
    };
    rooms::progress_loop(*state, stop.get_token());
    clock->on_wait = nullptr;
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(int64_t{1'800'000'000} * 1000);
};

TEST(ProgressShares, TheFileReadsWholeOrNotAtAll) {
  const fs::path d = app::testing::make_temp_dir("molvane-progress-file");
  const std::string good = R"({"T":{"id":"pageaaaaaaaaaaaa1","key":"k","page":"https://x/p/","at":5}})";
  struct Case {
    std::string text;
    size_t shares;
  } cases[] = {
      {good, 1},
      {" \n" + good + "\n ", 1},
      {good + "x", 0},
      {R"({"T":{"id":"a","key":"k","page":"p","at":-1},"U":{"id":"b","key":"k","page":"p","at":1}})", 0},
      {R"({"T":{"id":"a","key":"k","page":"p","at":1.5}})", 0},
      {R"({"T":{"id":"a","key":"k","page":"p"}})", 0},
      {R"({"T":{"id":"a","id":"b","key":"k","page":"p","at":1}})", 0},
      {R"({"T":{"id":"a","key":"k","page":"p","at":1,"shown":{"by":"x","by":"y"}}})", 0},
      {R"({"T":{"id":"a","key":"k","page":"p","at":1,"shown":[]}})", 0},
      {R"({"T":{"id":"a","key":"k","page":"p","at":1},"T":{"id":"b","key":"k","page":"p","at":2}})", 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_atomic(d / "progress.json", c.text));
    EXPECT_EQ(rooms::load_progress_shares(d).size(), c.shares) << c.text;
  }
  EXPECT_EQ(rooms::load_progress_shares(d).at("T").id, "b") << "the later entry wins";
  ASSERT_TRUE(write_file_atomic(d / "progress.json", "[]"));
  EXPECT_TRUE(rooms::load_progress_shares(d).empty());
  ASSERT_TRUE(write_file_atomic(d / "progress.json", R"({"T":{"id":"a","key":"k","page":"p","at":1,"x":2}})"));
  auto read = rooms::load_progress_shares(d);
  EXPECT_EQ(read.at("T").sent, "");
  EXPECT_EQ(read.at("T").shown.by, "");
  EXPECT_TRUE(read.at("T").shown.members);
  ASSERT_TRUE(rooms::save_progress_shares(d / "new" / "dir", read, 1'000));
  EXPECT_EQ(read_file(d / "new" / "dir" / "progress.json"),
            R"({"T":{"id":"a","key":"k","page":"p","at":1,"sent":"","shown":{"by":"","members":true}}})");
  struct stat st{};
  ASSERT_EQ(::stat((d / "new" / "dir" / "progress.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(rooms::save_progress_shares(d / "empty", {}, 1'000));
  EXPECT_EQ(read_file(d / "empty" / "progress.json"), "{}");
  std::error_code ec;
  fs::remove_all(d, ec);
}

// A file that does not read is kept aside before anything replaces it: its keys still open pages.
TEST(ProgressShares, ADamagedFileIsKeptAsideBeforeTheWrite) {
  const fs::path d = app::testing::make_temp_dir("molvane-progress-broken");
  for (const char* name : {"progress.json", "change-links.json"}) {
    ASSERT_TRUE(write_file_atomic(d / name, "{\"T\":{\"id\":\"keep\""));
  }
  ASSERT_TRUE(rooms::save_progress_shares(d, {}, 1'234'000));
  ASSERT_TRUE(rooms::save_change_links(d, {}, 1'234'000));
  EXPECT_EQ(read_file(d / "progress.broken-1234.json"), "{\"T\":{\"id\":\"keep\"");
  EXPECT_EQ(read_file(d / "change-links.broken-1234.json"), "{\"T\":{\"id\":\"keep\"");
  EXPECT_EQ(read_file(d / "progress.json"), "{}");
  EXPECT_EQ(read_file(d / "change-links.json"), "[]");
  std::error_code ec;
  fs::remove_all(d, ec);
}

// A link at a file's name, or at its temporary name, is never written through: the file it points
// to stays as it was.
TEST(ProgressShares, ALinkAtTheNameIsNeverWrittenThrough) {
  const fs::path d = app::testing::make_temp_dir("molvane-progress-links");
  const fs::path outside = d / "outside.json";
  const std::string kept = R"({"T":{"id":"pageaaaaaaaaaaaa1","key":"k","page":"https://x/p/","at":5}})";
  ASSERT_TRUE(write_file_atomic(outside, kept));
  fs::create_directory(d / "data");
  const fs::path data = d / "data";
  for (const char* name : {"progress.json", "change-links.json"}) fs::create_symlink(outside, data / name);
  EXPECT_TRUE(rooms::load_progress_shares(data).empty());
  EXPECT_TRUE(rooms::load_change_links(data).empty());
  ASSERT_TRUE(rooms::save_progress_shares(data, {}, 1'000));
  ASSERT_TRUE(rooms::save_change_links(data, {}, 1'000));
  EXPECT_FALSE(fs::is_symlink(data / "progress.json"));
  EXPECT_EQ(read_file(data / "progress.json"), "{}");
  EXPECT_EQ(read_file(data / "change-links.json"), "[]");
  for (const char* name : {"progress.json.tmp", "change-links.json.tmp"}) fs::create_symlink(outside, data / name);
  EXPECT_FALSE(rooms::save_progress_shares(data, {}, 2'000));
  EXPECT_FALSE(rooms::save_change_links(data, {}, 2'000));
  EXPECT_EQ(read_file(outside), kept);
  EXPECT_EQ(read_file(data / "progress.json"), "{}");
  std::error_code ec;
  fs::remove_all(d, ec);
}

TEST(ProgressRules, PageIdsAddressesAndTheByLine) {
  for (auto [id, ok] : {std::pair{std::string(16, 'a'), true}, std::pair{std::string(40, 'Z'), true},
                        std::pair{std::string(15, 'a'), false}, std::pair{std::string(41, 'a'), false},
                        std::pair{std::string(15, 'a') + ".", false}, std::pair{std::string(15, 'a') + "/", false},
                        std::pair{std::string("abc-_DEF0123456789"), true}})
    EXPECT_EQ(rooms::page_id_ok(id), ok) << id;
  for (auto [page, ok] :
       {std::pair{"https://pages.example/p/", true}, std::pair{"http://127.0.0.1", true},
        std::pair{"http://127.0.0.1:8080/p/", true}, std::pair{"http://127.0.0.1/p/", true},
        std::pair{"http://127.0.0.1.evil.example/p/", false}, std::pair{"http://127.0.0.1@evil.example/", false},
        std::pair{"http://127.0.0.1:8080@evil.example/", false}, std::pair{"http://127.0.0.1:@evil.example/", false},
        std::pair{"http://127.0.0.1:", false}, std::pair{"http://127.0.0.1:8080", true},
        std::pair{"http://127.0.0.1:1234567/", false}, std::pair{"http://127.0.0.1?@evil.example/", false},
        std::pair{"http://localhost:1/p/", false}, std::pair{"ftp://127.0.0.1/", false}})
    EXPECT_EQ(rooms::page_address_ok(page), ok) << page;
  EXPECT_EQ(rooms::tidy_line("  Ann\tBo\xc2\x85"
                             "b  "),
            "Ann Bo b");
  EXPECT_EQ(rooms::tidy_line(" \t\n "), "");
  EXPECT_EQ(rooms::tidy_line(std::string(100, 'x')), std::string(80, 'x'));
  std::string thai;
  for (int i = 0; i < 81; ++i) thai += "\xe0\xb8\x81";
  EXPECT_EQ(rooms::tidy_line(thai).size(), 240u);
}

TEST_F(ProgressPages, TheContentListsTheBoard) {
  EXPECT_EQ(
      *rooms::progress_page_content(*state, "T", {"Me", true}),
      (Json{{"v", 1},
            {"project", "Shop"},
            {"by", "Me"},
            {"tasks",
             Json::array({Json{{"id", 1}, {"title", "Plan"}, {"status", "done"}, {"who", "Ann"}, {"updated", 1001}},
                          Json{{"id", 2}, {"title", "Build"}, {"status", "Done"}, {"who", ""}, {"updated", 1002}}})},
            {"done", 1},
            {"total", 2}}));
  EXPECT_EQ((*rooms::progress_page_content(*state, "T", {"", false}))["tasks"][0]["who"], "");
  EXPECT_FALSE(rooms::progress_page_content(*state, "gone", {}));
}

TEST_F(ProgressPages, SharingPublishesTheSealedPageAndRemembersIt) {
  auto r = run("progress_share", {{"team", "T"}, {"by", " Ann\tB "}, {"members", true}});
  ASSERT_TRUE(r) << r.error();
  const rooms::ProgressShare share = shares().at("T");
  EXPECT_EQ((*r)["url"], server.url() + "/p/#" + share.id + "." + share.key);
  EXPECT_EQ(share.key.size(), 43u);
  EXPECT_EQ(share.shown.by, "Ann B");
  const Json content = *rooms::progress_page_content(*state, "T", share.shown);
  EXPECT_EQ(share.sent, rooms::hashed_id(content));
  const auto pages = server.progress_pages();
  auto opened = server::open_blob(*space::key_from_base64url(share.key), "progress", pages.at(share.id));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, dump_compact(content));
  const auto put = server.requests("PUT", "/api/v1/progress/" + share.id);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].header("Content-Type"), "application/octet-stream");

  // Nothing changed: the publisher sends nothing; a changed board goes out at the next pass.
  publish(2);
  EXPECT_EQ(puts(), 1u);
  set_tasks({{"Plan", "done", "ann"}});
  publish(1);
  EXPECT_EQ(puts(), 2u);
  EXPECT_NE(shares().at("T").sent, share.sent);

  // Sharing again makes a new page and removes the old one.
  auto again = run("progress_share", {{"team", "T"}, {"by", ""}, {"members", false}});
  ASSERT_TRUE(again);
  EXPECT_NE(shares().at("T").id, share.id);
  EXPECT_EQ(server.requests("DELETE", "/api/v1/progress/" + share.id).size(), 1u);

  auto st = run("progress_state", {{"team", "T"}});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ((*st)["url"], (*again)["url"]);
  EXPECT_EQ((*st)["others"], Json::array());
  EXPECT_EQ((*st)["shown"], (Json{{"by", ""}, {"members", false}}));
  EXPECT_EQ(*run("progress_stop", {{"team", "T"}}), (Json{{"url", nullptr}}));
  EXPECT_TRUE(shares().empty());
  EXPECT_TRUE(server.progress_pages().empty());
}

// The page reaches whoever has its link: a task title's secrets stand as "<secret>" on it.
TEST_F(ProgressPages, ATaskTitlesSecretsStayOffThePage) {
  const std::string aws = "AK" + std::string("IA") + "ABCDEFGHIJ123456";
  const std::string token = "gh" + std::string("p_") + std::string(36, 'a');
  set_tasks({{"Run mysql -uroot -phunter2 shop with " + aws + " and " + token, "todo", "ann"}});
  auto r = run("progress_share", {{"team", "T"}, {"by", ""}, {"members", false}});
  ASSERT_TRUE(r) << r.error();
  const rooms::ProgressShare share = shares().at("T");
  auto opened =
      server::open_blob(*space::key_from_base64url(share.key), "progress", server.progress_pages().at(share.id));
  ASSERT_TRUE(opened);
  auto page = parse_json(*opened);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["tasks"][0]["title"], "Run mysql -uroot -p<secret> shop with <secret> and <secret>");
}

TEST_F(ProgressPages, RefusesAServersAnswerOutsideTheRules) {
  for (Json made : {Json{{"id", std::string(20, 'a')}, {"page", "http://127.0.0.1.evil.example/p/"}},
                    Json{{"id", std::string(15, 'a')}, {"page", server.url() + "/p/"}},
                    Json{{"id", "../../x" + std::string(16, 'a')}, {"page", server.url() + "/p/"}}, Json("text")}) {
    server.script("POST", "/api/v1/progress", {.body = dump_compact(made)});
    auto r = run("progress_share", {{"team", "T"}, {"by", ""}, {"members", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The server answered unexpectedly");
  }
  EXPECT_EQ(puts(), 0u);
  EXPECT_TRUE(shares().empty());
  const size_t before = server.requests().size();
  auto other = run("progress_stop_other", {{"id", "short"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "id");
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(run("progress_share", {{"team", "gone"}, {"by", ""}, {"members", true}}).error(), "Project not found");
  EXPECT_EQ(*run("progress_shown", {{"team", "T"}, {"by", "x"}, {"members", true}}), nullptr);
  EXPECT_EQ(server.requests().size(), before);
}

// A failed push holds the project back for 15 minutes; signed out, nothing is sent or written.
TEST_F(ProgressPages, ThePublisherHoldsAFailedProjectBack) {
  ASSERT_TRUE(run("progress_share", {{"team", "T"}, {"by", ""}, {"members", true}}));
  const std::string id = shares().at("T").id;
  set_tasks({{"New", "todo", ""}});
  for (int i = 0; i < 20; ++i)
    server.script("PUT", "/api/v1/progress/" + id, AccountServer::error(500, "down", "Down"));
  publish(15);  // the first pass fails, the next 14 come before the 15 minutes are out
  EXPECT_EQ(puts(), 2u);
  publish(1);
  EXPECT_EQ(puts(), 3u);

  ASSERT_TRUE(facts_of(*state).secrets.set("member-token", ""));
  const std::string file = read_file(dir / "progress.json").value_or("");
  publish(30);
  EXPECT_EQ(puts(), 3u);
  EXPECT_EQ(read_file(dir / "progress.json"), file);
}

TEST_F(ProgressPages, ChangeLinksAreMadeListedAndStopped) {
  const Json page{{"v", 1},
                  {"screen", "home.html"},
                  {"items", Json::array()},
                  {"words", Json::object()},
                  {"size", {{"w", 1}, {"h", 1}}},
                  {"lang", "en"},
                  {"srcdoc", "<p>hi</p>"},
                  {"extra", true}};
  for (std::string bad :
       {R"({"v":2,"items":[],"words":{},"size":{},"srcdoc":""})",
        R"({"v":1.0,"items":[],"words":{},"size":{},"srcdoc":""})", R"({"v":1,"items":[],"size":{},"srcdoc":""})",
        R"({"v":1,"items":[],"words":{},"size":null,"srcdoc":""})", "not json"}) {
    auto r = run("change_link_make", {{"team", "T"}, {"screen", "home.html"}, {"data", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "data") << bad;
  }
  auto big = run("change_link_make", {{"team", "T"}, {"screen", "s"}, {"data", std::string(8'388'577, ' ')}});
  EXPECT_EQ(big.error(), "The page is larger than 8 MB: make the screen's pictures smaller first");
  EXPECT_EQ(run("change_link_make", {{"team", "T"}, {"screen", "s"}, {"data", std::string(8'388'576, ' ')}}).error(),
            "data");
  EXPECT_TRUE(server.requests("POST", "/api/v1/changes").empty());
  EXPECT_EQ(*run("change_links", {{"team", "T"}}), Json::array());

  const std::string data = dump_compact(page);
  auto made = run("change_link_make", {{"team", "T"}, {"screen", std::string(250, 's')}, {"data", data}});
  ASSERT_TRUE(made) << made.error();
  auto second = run("change_link_make", {{"team", "T"}, {"screen", "b"}, {"data", data}});
  ASSERT_TRUE(run("change_link_make", {{"team", "U"}, {"screen", "c"}, {"data", data}}));
  const std::string id = (*made)["id"];
  EXPECT_EQ((*made)["screen"], std::string(200, 's'));
  EXPECT_EQ((*made)["at"], clock->now_ms());
  const auto links = rooms::load_change_links(dir);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ((*made)["url"], server.url() + "/c/#" + id + "." + links[0].key);
  EXPECT_EQ(server::open_blob(*space::key_from_base64url(links[0].key), "changes", server.change_pages().at(id)), data);
  EXPECT_EQ(*run("change_links", {{"team", "T"}}), Json::array({*made, *second}));

  server.script("POST", "/api/v1/changes",
                {.body = dump_compact(Json{{"id", std::string(20, 'a')}, {"page", "http://127.0.0.1@evil.example/"}})});
  EXPECT_EQ(run("change_link_make", {{"team", "T"}, {"screen", "s"}, {"data", data}}).error(),
            "The server answered unexpectedly");
  EXPECT_EQ(run("change_link_stop", {{"id", "abc"}}).error(), "id");
  const Json listed = *run("change_links", {{"team", "T"}});
  for (const Json& l : listed) ASSERT_TRUE(run("change_link_stop", {{"id", l["id"]}}));
  EXPECT_EQ(*run("change_links", {{"team", "T"}}), Json::array());
  ASSERT_TRUE(run("change_link_stop", {{"id", rooms::load_change_links(dir)[0].id}}));
  EXPECT_EQ(read_file(dir / "change-links.json"), "[]");
  EXPECT_TRUE(server.change_pages().empty());
}

}  // namespace
