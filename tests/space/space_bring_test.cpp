// Bringing a project from the cloud space and taking a cloud team's work in, with two test copies on
// one account stand-in (A backs up, B brings) and real git.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "account/commands.hpp"
#include "app/state.hpp"
#include "board/board.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/paths.hpp"
#include "memory/knowledge.hpp"
#include "runner/kick.hpp"
#include "runner/log.hpp"
#include "space/bring.hpp"
#include "space/code.hpp"
#include "space/space.hpp"
#include "space/space_fixture.hpp"
#include "support/eventually.hpp"
#include "support/git_run.hpp"

using namespace molvane;
namespace fs = std::filesystem;
using molvane::testing::eventually;

namespace {

class Bring : public test_support::SpaceCopy {
 protected:
  void SetUp() override {
    load_account_copy();
    sign_in();
    ASSERT_TRUE(run("space_start"));
    b_dir = app::testing::make_temp_dir("molvane-b");
    RunMode mode;
    mode.data_dir = b_dir.string();
    auto loaded = app::load_app_state(b_dir, {.emitter = b_recorder.emitter(), .run_mode = mode});
    ASSERT_TRUE(loaded);
    b = *loaded;
    b->run_mode.api_url = facts_of(*state).run_mode.api_url;
    join_areas(*b);
    auto in = run_b("account_login", {{"email", "owner@example.com"}, {"password", "pw"}});
    ASSERT_TRUE(in) << in.error();
    parent = b_dir / "projects";
    fs::create_directories(parent);
  }
  void TearDown() override {
    if (b) (void)b->workers.stop_and_join(std::chrono::seconds(30));
    b.reset();
    std::error_code ec;
    fs::remove_all(b_dir, ec);
    SpaceCopy::TearDown();
  }
  Result<Json> run_b(std::string_view name, Json args) { return app::testing::call(*b, name, std::move(args)); }
  std::string git(const fs::path& folder, const std::vector<std::string>& args) {
    auto r = molvane::testing::run_test_git(folder, args);
    EXPECT_TRUE(r && r->exit_code == 0) << join(args, " ") << ": " << (r ? r->stderr : r.error().message);
    return r ? r->stdout : "";
  }
  // A board and knowledge of this machine's own, which a take-in would replace; the knowledge file's
  // text as written.
  std::string keep_local_work(const fs::path& folder) {
    board::Board local;
    local.next = 3;
    local.tasks.push_back(board::Task{.id = 2, .title = "Half done", .status = "doing"});
    EXPECT_TRUE(board::put_board(*state, "t1", local));
    memory::Knowledge mine;
    mine.next = 2;
    mine.items.push_back(memory::Item{.id = 1, .text = "Use spaces", .by = "you", .state = "active"});
    EXPECT_TRUE(memory::put_knowledge(*state, folder, mine));
    return read_file(memory::knowledge_file(folder)).value_or("");
  }
  // On A: a git project on main with a board task, knowledge, a settings file and a few log lines.
  fs::path add_git_project(const std::string& id, const std::string& folder_name) {
    const fs::path folder = dir / folder_name;
    fs::create_directories(folder);
    git(folder, {"init", "-q", "-b", "main"});
    EXPECT_TRUE(write_file_atomic(folder / "app.txt", "one\n"));
    EXPECT_TRUE(write_file_atomic(folder / "src" / "lib.txt", "lib\n"));
    git(folder, {"add", "-A"});
    git(folder, {"commit", "-q", "-m", "first"});
    git(folder, {"remote", "add", "origin", "https://example.invalid/app.git"});
    config::Team team = config::default_team();
    team.id = id;
    team.name = "App";
    team.cwd = folder.string();
    facts_of(*state).config.lock()->teams.push_back(team);
    EXPECT_TRUE(write_json_file(folder / ".molvane" / "project.json", space::project_copy(*state, team)["project"]));
    board::Board board;
    board.next = 2;
    board.tasks.push_back(board::Task{.id = 1, .title = "Ship", .status = "todo"});
    EXPECT_TRUE(board::put_board(*state, id, board));
    memory::Knowledge knowledge;
    knowledge.next = 2;
    knowledge.items.push_back(memory::Item{.id = 1, .text = "Use tabs", .by = "you", .state = "active"});
    EXPECT_TRUE(memory::put_knowledge(*state, folder, knowledge));
    for (int i = 0; i < 3; ++i) runner::append_event(*state, id, "", "info", "line " + std::to_string(i));
    return folder;
  }
  std::vector<std::string> files_of(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder)) {
      const std::string rel = e.path().lexically_relative(folder).generic_string();
      if (!rel.starts_with(".git") && e.is_regular_file()) out.push_back(rel);
    }
    std::ranges::sort(out);
    return out;
  }
  std::string b_log(const std::string& id) { return read_file(b->logs_dir / (id + ".jsonl")).value_or(""); }

  fs::path b_dir, parent;
  app::EmitRecorder b_recorder;
  std::shared_ptr<app::AppState> b;
};

// The servers a copy brings wait for the owner's trust: marked, linked to nobody, the members the
// copy linked them to kept for the trust.
TEST_F(Bring, TheServersOfACopyRunNothingBeforeTheOwnerTrustsThem) {
  const fs::path a_folder = add_git_project("abc", "app");
  {
    auto cfg = facts_of(*state).config.lock();
    cfg->mcp_servers.push_back(
        {.id = "s1", .name = "files", .command = "files-server", .args = {"--all"}, .env = {}, .url = ""});
    config::Agent ann = config::default_agent();
    ann.id = "ann";
    ann.name = "Ann";
    ann.mcp = {"s1"};
    config::find_team(cfg->teams, "abc")->agents.push_back(ann);
  }
  const config::Team team = *config::find_team(facts_of(*state).config.copy().teams, "abc");
  ASSERT_TRUE(write_json_file(a_folder / ".molvane" / "project.json", space::project_copy(*state, team)["project"]));
  ASSERT_TRUE(run("space_backup_now"));

  auto r = run_b("space_bring", {{"team", "abc"}, {"parent", parent.string()}});
  ASSERT_TRUE(r) << r.error();
  const std::string id = (*r)["team"]["id"].get<std::string>();
  const config::Config cfg = b->config.copy();
  ASSERT_EQ(cfg.mcp_servers.size(), 1u);
  EXPECT_EQ(cfg.mcp_servers[0].command, "files-server");
  EXPECT_TRUE(cfg.mcp_servers[0].untrusted);
  EXPECT_EQ(cfg.mcp_servers[0].asked_links, std::vector<std::string>{id + "/ann"});
  const config::Team* brought = config::find_team(cfg.teams, id);
  ASSERT_NE(brought, nullptr);
  const config::Agent* member = config::find_member(brought->agents, "ann");
  ASSERT_NE(member, nullptr);
  EXPECT_TRUE(member->mcp.empty());
  EXPECT_TRUE(runner::member_mcp_servers(cfg, *brought, *member).empty());
  EXPECT_NE(b_log(id).find(R"("untrusted_mcp":["files"])"), std::string::npos) << b_log(id);
}

TEST_F(Bring, AProjectComesWithItsFilesHistoryAndLog) {
  const fs::path a_folder = add_git_project("abc", "app");
  ASSERT_TRUE(run("space_backup_now"));

  auto missing = run_b("space_bring", {{"team", "abc"}, {"parent", (b_dir / "nowhere").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The chosen folder was not found");

  auto r = run_b("space_bring", {{"team", "abc"}, {"parent", parent.string()}});
  ASSERT_TRUE(r) << r.error();
  const fs::path folder = parent / "app";
  EXPECT_EQ((*r)["folder"], path_text(folder));
  EXPECT_EQ((*r)["skipped"], 0);
  EXPECT_EQ((*r)["git"], true);
  EXPECT_EQ((*r)["files"], files_of(a_folder).size());
  EXPECT_EQ(files_of(folder), files_of(a_folder));
  EXPECT_EQ(git(folder, {"log", "--format=%H %s"}), git(a_folder, {"log", "--format=%H %s"}));
  EXPECT_EQ(git(folder, {"symbolic-ref", "HEAD"}), git(a_folder, {"symbolic-ref", "HEAD"}));
  EXPECT_EQ(git(folder, {"remote", "get-url", "origin"}), "https://example.invalid/app.git\n");
  EXPECT_EQ(git(folder, {"status", "--porcelain"}), git(a_folder, {"status", "--porcelain"}));
  EXPECT_EQ(read_file(folder / ".molvane" / "project.json"), read_file(a_folder / ".molvane" / "project.json"));

  const std::string id = (*r)["team"]["id"].get<std::string>();
  size_t lines = 0;
  for (const std::string& line : split(b_log(id), '\n')) {
    if (line.empty()) continue;
    ++lines;
    EXPECT_EQ(parse_json(line).value_or(Json())["team"], id) << line;
  }
  EXPECT_GE(lines, 3u);
  EXPECT_EQ(board::load_board(b_dir, id).tasks.at(0).title, "Ship");
  EXPECT_EQ(memory::load_knowledge(folder).items.at(0).text, "Use tabs");
  EXPECT_FALSE(b_recorder.payloads("config").empty());
  const Json entry = space::load_space_state(b_dir)[id];
  EXPECT_EQ(entry["code_hold"], false);
  EXPECT_EQ(entry["size"], fs::file_size(b->logs_dir / (id + ".jsonl")));

  auto again = run_b("space_bring", {{"team", "ABC"}, {"parent", parent.string()}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This project is on this machine already");
}

// What a desk ended in the middle of a bring leaves: the next start drops the hidden work folder and
// opens a folder already in place the safe way, with the copy's settings; nothing else is touched.
TEST_F(Bring, TheNextStartFinishesABringThatWasCutOff) {
  const Json project = {{"name", "Cut"}};
  ASSERT_TRUE(write_file_atomic(
      b_dir / "bring.json",
      dump_compact(Json{{"team", "abc"}, {"parent", path_text(parent)}, {"name", "app"}, {"project", project}})));
  ASSERT_TRUE(write_file_atomic(parent / ".app.molvane-0123abcd" / "half.txt", "x"));
  ASSERT_TRUE(write_file_atomic(parent / ".app.molvane-mine" / "keep.txt", "x"));
  ASSERT_TRUE(write_file_atomic(parent / ".other.molvane-0123abcd" / "keep.txt", "x"));
  ASSERT_TRUE(write_file_atomic(parent / "app" / "work.txt", "edited"));
  space::finish_cut_bring(*b);
  EXPECT_FALSE(fs::exists(parent / ".app.molvane-0123abcd"));
  EXPECT_TRUE(fs::exists(parent / ".app.molvane-mine" / "keep.txt"));
  EXPECT_TRUE(fs::exists(parent / ".other.molvane-0123abcd" / "keep.txt"));
  EXPECT_EQ(read_file(parent / "app" / "work.txt"), "edited");
  EXPECT_FALSE(fs::exists(b_dir / "bring.json"));
  const auto teams = b->config.lock()->teams;
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].name, "Cut");
  EXPECT_EQ(fs::path(teams[0].cwd).lexically_normal(), (parent / "app").lexically_normal());
  EXPECT_NE(b_log(teams[0].id).find("was cut off part way"), std::string::npos);

  // Once opened, a second look (here through a link to the same parent) opens nothing again.
  fs::create_symlink(parent, b_dir / "link");
  ASSERT_TRUE(write_file_atomic(
      b_dir / "bring.json",
      dump_compact(Json{{"parent", path_text(b_dir / "link")}, {"name", "app"}, {"project", project}})));
  space::finish_cut_bring(*b);
  EXPECT_EQ(b->config.lock()->teams.size(), 1u);

  // A take-in cut off the same way loses only its hidden work folder.
  ASSERT_TRUE(write_file_atomic(b_dir / "take-in-p.json",
                                dump_compact(Json{{"parent", path_text(parent)}, {"name", "app (cloud)"}})));
  ASSERT_TRUE(write_file_atomic(parent / ".app (cloud).molvane-89abcdef" / "half.txt", "x"));
  ASSERT_TRUE(write_file_atomic(b_dir / "cloud-p.bundle", "history"));
  space::finish_cut_bring(*b);
  EXPECT_FALSE(fs::exists(b_dir / "cloud-p.bundle"));
  EXPECT_FALSE(fs::exists(parent / ".app (cloud).molvane-89abcdef"));
  EXPECT_FALSE(fs::exists(b_dir / "take-in-p.json"));
  EXPECT_TRUE(fs::exists(parent / ".app.molvane-mine" / "keep.txt"));

  // A bring cut before its folder was in place leaves no project; one that ended leaves no journal.
  ASSERT_TRUE(
      write_file_atomic(b_dir / "bring.json", dump_compact(Json{{"parent", path_text(parent)}, {"name", "gone"}})));
  space::finish_cut_bring(*b);
  EXPECT_EQ(b->config.lock()->teams.size(), 1u);
  add_git_project("abc", "app");
  ASSERT_TRUE(run("space_backup_now"));
  ASSERT_TRUE(run_b("space_bring", {{"team", "abc"}, {"parent", parent.string()}}));
  EXPECT_FALSE(fs::exists(b_dir / "bring.json"));
  for (const auto& e : fs::directory_iterator(parent))
    EXPECT_FALSE(e.path().filename().string().starts_with(".app (2).molvane-")) << e.path();
}

TEST_F(Bring, WithoutGitTheHistoryIsKeptAsABundle) {
  add_git_project("abc", "app");
  ASSERT_TRUE(run("space_backup_now"));
  const fs::path no_git = b_dir / "no-git";
  fs::create_directories(no_git);
  b->tool_path.lock()->text = no_git.string();
  auto r = run_b("space_bring", {{"team", "abc"}, {"parent", parent.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["git"], false);
  const fs::path folder = parent / "app";
  EXPECT_FALSE(fs::exists(folder / ".git"));
  auto key = space::ensure_space_key(*state);
  ASSERT_TRUE(key);
  auto read = space::read_project_copy(*state, *key, "abc", space::CopyKind::code);
  ASSERT_TRUE(read) << read.error();
  auto code = space::restore_code_bundle(read->payload);
  ASSERT_TRUE(code);
  ASSERT_FALSE(code->bundle.empty());
  EXPECT_EQ(read_file(folder / ".molvane" / "git-history.bundle").value_or(""), code->bundle);
  EXPECT_NE(b_log((*r)["team"]["id"].get<std::string>())
                .find("The files are all here, but the Git history could not be restored (is Git installed?). It is "
                      "kept in .molvane/git-history.bundle — git clone that file to get it."),
            std::string::npos);
}

TEST_F(Bring, ACopyWithoutCodeGivesAFolderWithItsSettings) {
  config::Team team = config::default_team();
  team.id = "bare";
  team.name = "Bare";
  team.cwd = (dir / "Bare: one!").string();
  facts_of(*state).config.lock()->teams.push_back(team);
  auto key = space::ensure_space_key(*state);
  ASSERT_TRUE(key);
  ASSERT_TRUE(space::backup_project_copy(*state, *key, team));
  fs::create_directories(parent / "Bare- one-");
  auto r = run_b("space_bring", {{"team", "bare"}, {"parent", parent.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["folder"], path_text(parent / "Bare- one- (2)"));
  EXPECT_EQ((*r)["files"], 0);
  EXPECT_EQ((*r)["git"], nullptr);
  EXPECT_TRUE(fs::exists(parent / "Bare- one- (2)" / ".molvane" / "project.json"));
}

TEST_F(Bring, SkippedFilesAreToldAndHoldTheCodeCopy) {
  config::Team team = config::default_team();
  team.id = "odd";
  team.name = "Odd";
  team.cwd = (dir / "odd").string();
  auto key = space::ensure_space_key(*state);
  ASSERT_TRUE(key);
  ASSERT_TRUE(space::backup_project_copy(*state, *key, team));
  // A code copy from another system: 15 names this one does not take, and one it does.
  std::string archive = "MQKC1";
  const std::string header = R"({"git_bundle":0})";
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) archive += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  le(header.size(), 4);
  archive += header;
  std::vector<std::string> paths;
  for (int i = 0; i < 15; ++i) paths.push_back("bad" + std::to_string(i) + "?");
  paths.push_back("good.txt");
  for (const std::string& path : paths) {
    le(path.size(), 2);
    archive += path;
    le(1, 8);
    archive += "x";
  }
  ASSERT_TRUE(space::upload_project_copy(*state, *key, {team.id, team.name}, space::CopyKind::code,
                                         *space::deflate_raw(archive), Json::object()));
  auto r = run_b("space_bring", {{"team", "odd"}, {"parent", parent.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["files"], 1);
  EXPECT_EQ((*r)["skipped"], 15);
  EXPECT_EQ((*r)["git"], nullptr);
  const std::string id = (*r)["team"]["id"].get<std::string>();
  EXPECT_EQ(space::load_space_state(b_dir)[id]["code_hold"], true);
  const std::string log = b_log(id);
  EXPECT_NE(log.find("could not be written): bad0?, bad1?, bad2?, bad3?, bad4?, bad5?, bad6?, bad7?, bad8?, bad9?, "
                     "bad10?, bad11? (+3)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The cloud copy of this project is not replaced by itself"), std::string::npos);
}

TEST_F(Bring, OneBringAndOneTakeInOfAProjectAtATime) {
  add_git_project("abc", "app");
  ASSERT_TRUE(run("space_backup_now"));
  auto items = server.space_items();
  // The copy's index is held back while the first bring reads it.
  server.script("GET", "/api/v1/space/p-abc", {.body = items.at("p-abc").bytes, .held = true});
  std::optional<Result<Json>> first;
  const size_t seen = server.requests("GET", "/api/v1/space/p-abc").size();
  std::thread t([&] { first = run_b("space_bring", {{"team", "abc"}, {"parent", parent.string()}}); });
  EXPECT_TRUE(eventually([&] { return server.requests("GET", "/api/v1/space/p-abc").size() != seen; }))
      << "the first bring reading the index";
  auto second = run_b("space_bring", {{"team", "abc"}, {"parent", parent.string()}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another project is being brought to this machine: wait until it is done");
  server.release();
  t.join();
  ASSERT_TRUE(*first) << first->error();
  EXPECT_EQ(fs::exists(parent / "app (2)"), false);

  server.script("GET", "/api/v1/space/p-abc", {.body = items.at("p-abc").bytes, .held = true});
  const size_t before = server.requests("GET", "/api/v1/space/p-abc").size();
  std::optional<Result<Json>> taking;
  std::thread u([&] { taking = run("cloud_take_in", {{"team", "abc"}}); });
  EXPECT_TRUE(eventually([&] { return server.requests("GET", "/api/v1/space/p-abc").size() != before; }))
      << "the take-in reading the index";
  auto again = run("cloud_take_in", {{"team", "abc"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The cloud team's work of this project is being taken in already");
  server.release();
  u.join();
  ASSERT_TRUE(*taking) << taking->error();
}

// Ids differing only in case share the copies' names, which the first project in order holds: the
// other's cloud upload would write over them and its take-in would take the first one's work.
TEST_F(Bring, CopiesUnderOneNameStayWithTheFirstProject) {
  add_git_project("App", "first");
  const fs::path second = add_git_project("app", "second");
  const std::string taken = "The project App has the same name in the cloud space, so this project is not backed up";
  EXPECT_EQ(app::testing::error_of(run("space_backup_now")).find(taken) != std::string::npos, true);
  EXPECT_EQ(app::testing::error_of(space::push_project_to_space(*state, "app")), taken);
  const auto key = space::ensure_space_key(*state);
  ASSERT_TRUE(key);
  const auto copy = space::open_project_copy(*state, *key, "app");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->doc["team"], "App");
  EXPECT_EQ(app::testing::error_of(run("cloud_take_in", {{"team", "app"}})), taken);
  EXPECT_EQ(git(second, {"branch", "-r"}), "");
  ASSERT_TRUE(space::push_project_to_space(*state, "App"));
}

TEST(BringNames, FolderNamesKeepLettersOfAnyScript) {
  struct Case {
    Json copy;
    std::string name;
  } cases[] = {
      {{{"folder", "a!b:c/d"}}, "a-b-c-d"},
      {{{"folder", " .my app.v2_x-y. "}}, "my app.v2_x-y"},
      {{{"folder", "งาน ๑"}}, "งาน ๑"},
      {{{"folder", ". . ."}}, "project"},
      {{{"folder", 5}, {"name", "Named"}}, "Named"},
      {Json::object(), "project"},
  };
  for (const auto& c : cases) EXPECT_EQ(space::bring_folder_name(c.copy), c.name) << c.copy.dump();
}

TEST(BringNames, RetaggedLinesCarryTheNewIdAndDropTheRest) {
  EXPECT_EQ(space::retag_log("{\"id\":1,\"team\":\"old\",\"text\":\"ก\"}\nnot json\n{\"id\":2}\n", "new"),
            "{\"id\":1,\"team\":\"new\",\"text\":\"ก\"}\n{\"id\":2,\"team\":\"new\"}\n");
}

TEST_F(Bring, TakeInBringsTheCloudWorkBack) {
  const fs::path folder = add_git_project("t1", "work");
  ASSERT_TRUE(run("space_backup_now"));
  // This machine fell behind: a shorter log and an empty board.
  ASSERT_TRUE(write_file_atomic(facts_of(*state).logs_dir / "t1.jsonl", "{}\n"));
  ASSERT_TRUE(board::put_board(*state, "t1", board::Board{}));
  const size_t boards = recorder.payloads("board").size();
  auto r = run("cloud_take_in", {{"team", "t1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      *r,
      (Json{
          {"done", {"history", "task board"}}, {"branches", {"cloud/main"}}, {"folder", nullptr}, {"kept", nullptr}}));
  EXPECT_EQ(recorder.payloads("history").size(), 1u);
  EXPECT_GT(recorder.payloads("board").size(), boards);
  EXPECT_EQ(git(folder, {"branch", "-r"}), "  cloud/main\n");
  EXPECT_FALSE(fs::exists(dir / "cloud-t1.bundle"));
  // Nothing new: only the code step repeats.
  auto again = run("cloud_take_in", {{"team", "t1"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["done"], Json::array());
}

TEST_F(Bring, TakeInWithoutGitMakesNumberedFolders) {
  const fs::path folder = dir / "plain";
  ASSERT_TRUE(write_file_atomic(folder / "notes.txt", "n"));
  config::Team team = config::default_team();
  team.id = "p";
  team.name = "Plain";
  team.cwd = folder.string();
  facts_of(*state).config.lock()->teams.push_back(team);
  ASSERT_TRUE(run("space_backup_now"));
  for (const char* name : {"plain (cloud)", "plain (cloud 2)"}) {
    auto r = run("cloud_take_in", {{"team", "p"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["folder"], path_text(dir / name));
    EXPECT_EQ((*r)["branches"], Json::array());
    EXPECT_EQ(read_file(dir / name / "notes.txt").value_or(""), "n");
    EXPECT_FALSE(fs::exists(dir / "take-in-p.json"));
  }
}

}  // namespace

namespace {

// Taking in replaces the board and knowledge only after what they replace is kept whole, in a dated
// folder the answer and the log name.
TEST_F(Bring, TakeInKeepsTheBoardAndKnowledgeItReplaces) {
  const fs::path folder = add_git_project("t1", "work");
  ASSERT_TRUE(run("space_backup_now"));
  const std::string knowledge_before = keep_local_work(folder);

  auto r = run("cloud_take_in", {{"team", "t1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["done"], (Json{"task board", "knowledge"}));
  ASSERT_TRUE((*r)["kept"].is_string()) << r->dump();
  const fs::path kept = (*r)["kept"].get<std::string>();
  EXPECT_EQ(kept.parent_path(), dir / "set-aside");
  EXPECT_TRUE(kept.filename().string().starts_with("t1-20")) << kept;
  EXPECT_EQ(board::load_board(kept, "t1").tasks.at(0).title, "Half done");
  EXPECT_EQ(read_file(kept / "knowledge.json").value_or(""), knowledge_before);
  EXPECT_EQ(board::current_board(*state, "t1").tasks.at(0).title, "Ship");
  EXPECT_EQ(memory::load_knowledge(folder).items.at(0).text, "Use tabs");
  const std::string log = read_file(facts_of(*state).logs_dir / "t1.jsonl").value_or("");
  EXPECT_NE(
      log.find("The task board and knowledge that the cloud team's work replaced are kept in: " + path_text(kept)),
      std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(dir / "take-in-t1.docs.json"));
  for (const auto& e : fs::directory_iterator(dir / "set-aside")) EXPECT_EQ(e.path(), kept);

  // A second take-in at the same second keeps nothing new: nothing differs.
  auto again = run("cloud_take_in", {{"team", "t1"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["kept"], nullptr);
}

// A desk ended after the kept copy and the journal were written but before both documents were
// replaced: the next start puts the new ones in and tells where the old ones are; a copy cut before
// its rename goes, the documents it copied being still in place.
TEST_F(Bring, AStartFinishesATakeInCutWhileReplacing) {
  const fs::path folder = add_git_project("t1", "work");
  board::Board incoming;
  incoming.next = 9;
  incoming.tasks.push_back(board::Task{.id = 8, .title = "From the cloud", .status = "todo"});
  memory::Knowledge learned;
  learned.next = 2;
  learned.items.push_back(memory::Item{.id = 1, .text = "Cloud lesson", .by = "you", .state = "active"});
  const fs::path kept = dir / "set-aside" / "t1-20270115-101500";
  ASSERT_TRUE(board::save_board(kept, "t1", board::current_board(*state, "t1"), 1));
  ASSERT_TRUE(write_file_atomic(dir / "set-aside" / ".t1-20270115-101501.part" / "knowledge.json", "{}"));
  ASSERT_TRUE(write_file_atomic(dir / "take-in-t1.docs.json",
                                dump_compact(Json{{"team", "t1"},
                                                  {"cwd", folder.string()},
                                                  {"kept", path_text(kept)},
                                                  {"board", board::board_to_json(incoming)},
                                                  {"knowledge", memory::knowledge_to_json(learned)}})));
  space::finish_cut_take_ins(*state);
  EXPECT_EQ(board::current_board(*state, "t1").tasks.at(0).title, "From the cloud");
  EXPECT_EQ(memory::load_knowledge(folder).items.at(0).text, "Cloud lesson");
  EXPECT_EQ(board::load_board(kept, "t1").tasks.at(0).title, "Ship");
  EXPECT_FALSE(fs::exists(dir / "take-in-t1.docs.json"));
  EXPECT_FALSE(fs::exists(dir / "set-aside" / ".t1-20270115-101501.part"));
  EXPECT_NE(read_file(facts_of(*state).logs_dir / "t1.jsonl").value_or("").find("are kept in: " + path_text(kept)),
            std::string::npos);
}

// A link at set-aside's name is never followed: the start's sweep leaves the folder it points to
// alone, and a take-in keeps nothing through it. A link or a file there fails the take-in before
// anything is replaced: the log, the board and the knowledge stay as they were.
TEST_F(Bring, ASetAsideThatIsNotAFolderIsNeverFollowedNorWrittenThrough) {
  const fs::path folder = add_git_project("t1", "work");
  ASSERT_TRUE(run("space_backup_now"));
  const fs::path logs = facts_of(*state).logs_dir / "t1.jsonl";
  const fs::path elsewhere = dir / "elsewhere";
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    fs::remove_all(dir / "set-aside");
    fs::remove_all(elsewhere);
    ASSERT_TRUE(write_file_atomic(elsewhere / ".mine.part" / "keep.txt", "mine"));
    if (link)
      fs::create_directory_symlink(elsewhere, dir / "set-aside");
    else
      ASSERT_TRUE(write_file_atomic(dir / "set-aside", "a file"));
    space::finish_cut_take_ins(*state);
    EXPECT_EQ(read_file(elsewhere / ".mine.part" / "keep.txt").value_or(""), "mine");

    // This machine fell behind, with a board and knowledge of its own the take-in would replace.
    ASSERT_TRUE(write_file_atomic(logs, "{}\n"));
    const std::string knowledge_before = keep_local_work(folder);

    auto r = run("cloud_take_in", {{"team", "t1"}});
    ASSERT_FALSE(r);
    EXPECT_NE(app::testing::error_of(r).find("is not a folder"), std::string::npos) << app::testing::error_of(r);
    EXPECT_EQ(read_file(logs).value_or(""), "{}\n");
    EXPECT_EQ(board::current_board(*state, "t1").tasks.at(0).title, "Half done");
    EXPECT_EQ(read_file(memory::knowledge_file(folder)).value_or(""), knowledge_before);
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(elsewhere)) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{".mine.part"});
    EXPECT_FALSE(fs::exists(dir / "take-in-t1.docs.json"));
  }
}

// A journal of a take-in whose project was removed meanwhile is finished at the next start: it goes,
// with one line, instead of failing at every start.
TEST_F(Bring, ATakeInJournalOfAGoneProjectIsDroppedOnce) {
  const fs::path journal = dir / "take-in-gone.docs.json";
  board::Board incoming;
  incoming.next = 2;
  incoming.tasks.push_back(board::Task{.id = 1, .title = "From the cloud", .status = "todo"});
  memory::Knowledge learned;
  learned.next = 2;
  learned.items.push_back(memory::Item{.id = 1, .text = "Cloud lesson", .by = "you", .state = "active"});
  // Its folder went with it: a file stands where it was.
  ASSERT_TRUE(write_file_atomic(dir / "gone", "not a folder"));
  ASSERT_TRUE(write_file_atomic(journal, dump_compact(Json{{"team", "gone"},
                                                           {"cwd", (dir / "gone").string()},
                                                           {"kept", nullptr},
                                                           {"board", board::board_to_json(incoming)},
                                                           {"knowledge", memory::knowledge_to_json(learned)}})));
  ::testing::internal::CaptureStderr();
  space::finish_cut_take_ins(*state);
  space::finish_cut_take_ins(*state);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("the project gone no longer exists"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "boards" / "gone.json"));
}

}  // namespace

namespace {

// A git remote the owner named "cloud" keeps its branches: the cloud team's go under a name of the
// desk's own that no remote has.
TEST_F(Bring, TakeInLeavesARemoteTheOwnerNamedCloud) {
  const fs::path folder = add_git_project("t1", "work");
  ASSERT_TRUE(run("space_backup_now"));
  git(folder, {"remote", "add", "cloud", "https://example.invalid/mine.git"});
  git(folder, {"remote", "add", "molvane-cloud", "https://example.invalid/other.git"});
  git(folder, {"update-ref", "refs/remotes/cloud/main", "HEAD"});
  ASSERT_TRUE(write_file_atomic(folder / "later.txt", "later\n"));
  git(folder, {"add", "-A"});
  git(folder, {"commit", "-q", "-m", "later"});
  const std::string mine = git(folder, {"rev-parse", "refs/remotes/cloud/main"});
  git(folder, {"update-ref", "refs/remotes/cloud/main", "HEAD"});
  const std::string now = git(folder, {"rev-parse", "refs/remotes/cloud/main"});
  ASSERT_NE(mine, now);
  auto r = run("cloud_take_in", {{"team", "t1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["branches"], (Json{"molvane-cloud-2/main"}));
  EXPECT_EQ(git(folder, {"rev-parse", "refs/remotes/cloud/main"}), now);
  EXPECT_EQ(git(folder, {"rev-parse", "refs/remotes/molvane-cloud-2/main"}), mine);
  EXPECT_EQ(git(folder, {"remote", "get-url", "cloud"}), "https://example.invalid/mine.git\n");
}

// A copy with no settings document is refused before any folder is made, so trying again does not
// make "name (2)"; a folder inside a project of this computer is refused with the project's name.
TEST_F(Bring, ACopyIsBroughtOnlyWhereItCanBecomeAProject) {
  auto key = space::ensure_space_key(*state);
  ASSERT_TRUE(key);
  const std::string doc = R"({"v":2,"team":"bare","name":"Bare","folder":"bare","log":""})";
  ASSERT_TRUE(space::upload_project_copy(*state, *key, {"bare", "Bare"}, space::CopyKind::project,
                                         *space::deflate_raw(doc), Json::object()));
  for (int i = 0; i < 2; ++i) {
    auto r = run_b("space_bring", {{"team", "bare"}, {"parent", parent.string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "This copy has no project settings document, so it cannot be brought as a project");
  }
  EXPECT_TRUE(fs::is_empty(parent));
  EXPECT_TRUE(b->config.lock()->teams.empty());

  add_git_project("abc", "app");
  ASSERT_TRUE(run("space_backup_now"));
  config::Team host = config::default_team();
  host.id = "host";
  host.name = "Host";
  host.cwd = (parent / "host").string();
  fs::create_directories(parent / "host" / "sub");
  b->config.lock()->teams.push_back(host);
  for (const fs::path& inside : {parent / "host", parent / "host" / "sub"}) {
    auto r = run_b("space_bring", {{"team", "abc"}, {"parent", inside.string()}});
    ASSERT_FALSE(r) << inside;
    EXPECT_EQ(r.error(),
              "The chosen folder is inside the project Host: choose a folder outside every project, so the new "
              "project's repository is not nested in another");
  }
  EXPECT_FALSE(fs::exists(parent / "host" / "app"));
  EXPECT_FALSE(fs::exists(parent / "host" / "sub" / "app"));
  auto beside = run_b("space_bring", {{"team", "abc"}, {"parent", parent.string()}});
  ASSERT_TRUE(beside) << beside.error();
}

}  // namespace
