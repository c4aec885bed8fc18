// The command table, the argument readers and the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/app_fixture.hpp"

namespace molvane::app {
namespace {

using testing::call;

// Every command the page calls: mode (I immediate, T task), name and argument keys in reading
// order. Kept by hand so that the table can't drift without this list being changed too.
const char* const expected_commands[] = {
    "I quit_app",
    "I get_state",
    "I save_config config",
    "I get_lang",
    "I set_lang lang",
    "I sys_stats",
    "I summon_state",
    "I summon_hide",
    "I summon_quick",
    "I summon_open team",
    "I set_summon_keys keys",
    "I set_dot on",
    "I dot_placed x,y",
    "I shortcuts",
    "I set_shortcut id,keys",
    "I selftest_report text,n",
    "I import_claude_mcp",
    "T check_tools",
    "T auth_status",
    "T list_models",
    "I csp_report report",
    "I export_history team",
    "T open_report name,html",
    "T open_notices",
    "I sample_folder",
    "I project_context team",
    "I template_place dir,key,files",
    "T prompt_system team,id",
    "T perm_folders",
    "I set_theme theme",
    "I is_test_copy",
    "I reveal_file team,path",
    "T preview_up url",
    "T speak text,lang",
    "I reset_session team,agent",
    "I stop_agent team,agent",
    "I send_user team,agent,text,attachments",
    "I fresh_session team,agent",
    "I queue_list team,agent",
    "I queue_change team,agent,id,text,remove,to",
    "I set_paused team,paused",
    "I update_when_idle on",
    "I get_events team,limit",
    "I clear_log team",
    "I resolve_approval id,decision,note",
    "I switch_team_provider team,from,to",
    "I return_team_provider team,provider",
    "I keep_team_provider team,provider",
    "I fork_session team,agent",
    "I back_session team,agent",
    "I set_autopilot team,on,max",
    "I steer team,agent,text",
    "I release_held team,from,to,text",
    "I drop_held team,from,to,text",
    "I economy_get team",
    "I economy_set cap,gather",
    "I acp_remove id",
    "T acp_registry",
    "T acp_install id",
    "I board_get team",
    "I board_add team,task",
    "I board_update team,id,task",
    "I board_remove team,id",
    "I board_import_issues team",
    "T best_pick team,task,attempt",
    "I deploy_history team",
    "I access_set team,level",
    "I answer_question id,answers",
    "I pause_handover team",
    "I search_history query,limit",
    "I routine_run team,id",
    "I knowledge_get team",
    "I knowledge_add team,text,kind,title",
    "I knowledge_decide team,id,action",
    "I knowledge_update team,id,text,title",
    "I owner_get",
    "I owner_add text",
    "I owner_decide id,action",
    "I skip_question id",
    "I look_done id,png,error",
    "T skills_found team",
    "T skills_import team,paths",
    "T skills_peek_url url",
    "T skills_import_url team,url",
    "T skills_export team",
    "I quota_get",
    "I openrouter_status",
    "I openrouter_set_key key",
    "I openrouter_forget",
    "I openrouter_set_cap cap",
    "I retry_limit provider",
    "I set_active_account provider,account",
    "I add_account provider,name",
    "I remove_account id",
    "I auth_action provider,action,account",
    "I gh_login",
    "T quota_refresh",
    "I project_changes team",
    "I file_diff team,path",
    "I run_start team",
    "I run_stop team",
    "I run_log team",
    "I save_attachment team,name,data",
    "I import_attachment team,path",
    "I term_open team,cols,rows",
    "I term_write id,data",
    "I term_resize id,cols,rows",
    "I term_close id",
    "I term_list team",
    "I term_buffer id",
    "I import_project folder,trust",
    "T read_file team,path",
    "T read_image team,path",
    "T list_dir team,path",
    "T write_file team,path,content,expectedMtime",
    "T file_mtime team,path",
    "T create_path team,path,dir",
    "T write_file_b64 team,path,data",
    "T rename_path team,from,to",
    "T trash_path team,path",
    "T search_project team,query",
    "T gh_status",
    "T gh_create team,name,private",
    "T set_isolated team,agent,on",
    "T worktree_status team",
    "T worktree_diff team,agent",
    "T merge_member team,agent",
    "T git_info team",
    "T git_action team,action,a,b",
    "T git_clone url,parent",
    "T git_changes team",
    "T project_files team",
    "T git_head_file team,path",
    "T git_discard team,path",
    "T pr_state team",
    "T pr_open team,agent",
    "T pr_fix team,agent",
    "T pr_merge team,agent,whenReady",
    "T checkpoint_list team,agent",
    "T checkpoint_changes team,agent,id",
    "T checkpoint_diff team,agent,id,path",
    "T checkpoint_restore team,agent,id",
    "T checkpoint_before team,path",
    "T checkpoint_file team,id,path",
    "T checkpoint_take_back team,path,id,expectedMtime",
    "T checkpoint_replace team,path,text,from,expectedMtime",
    "T ai_commit_message team",
    "I design_mode_picks team",
    "I design_mode_unpick team,id",
    "I design_mode_close team",
    "I design_mode_send team,agent,notes,task,extra",
    "T design_mode_open team,url,size",
    "T design_mode_act team,act,x,y,dy,text",
    "T design_mode_peek team,x,y",
    "T design_mode_pick team,x,y",
    "I db_set_password conn,password",
    "I db_has_password conn",
    "T db_test team,conn",
    "T db_objects team,conn",
    "T db_schema team,conn",
    "T db_discover team",
    "T db_table team,conn,table,offset,limit,order,desc,filter",
    "T db_exec team,conn,text,run",
    "T db_stop run",
    "T db_update_cell team,conn,table,key,column,value",
    "T db_delete_row team,conn,table,key",
    "T db_redis_keys team,conn,pattern,cursor",
    "T db_redis_get team,conn,key",
    "T db_redis_edit team,conn,action,key,field,value",
    "T db_mongo_find team,conn,collection,filter,skip,limit",
    "T db_mongo_save team,conn,collection,doc",
    "T db_mongo_delete team,conn,collection,id",
    "I notify_out_state",
    "I notify_out_set kind,secret,chat,away",
    "I notify_in_set on",
    "I chime_test",
    "I notify_test",
    "I notify_state",
    "I notify_open_settings",
    "T line_hook secret",
    "T notify_out_test",
    "T telegram_find_chat token",
    "T slack_find_chat token,channel",
    "T discord_find_chat token,channel",
    "T line_check token",
    "I account_state",
    "I account_set_auto_backup on",
    "I team_from_template template,name,folder",
    "T update_check",
    "T update_install",
    "T account_register email,password,name",
    "T account_login email,password",
    "T account_recover email,recoveryCode,newPassword",
    "T account_logout",
    "T account_refresh",
    "T account_mail",
    "T account_verify_send",
    "T account_verify code",
    "T account_reset_send email",
    "T account_reset email,code,newPassword",
    "T account_rename name",
    "T account_change_password current,newPassword",
    "T account_new_recovery_code password",
    "T account_delete password",
    "T account_devices",
    "T account_revoke_device id",
    "T cloud_backup",
    "T cloud_peek",
    "T cloud_import_team id,folder",
    "T cloud_remove_team id",
    "T share_team team,title",
    "T share_list",
    "T share_delete code",
    "T share_fetch link",
    "T feedback_send text",
    "T report_send kind,title,details,steps,diag,email",
    "I remote_ui words",
    "I remote_screen question,screen,picture",
    "I team_share team",
    "I team_link team,id",
    "T remote_status",
    "T remote_pair",
    "T remote_unpair",
    "T team_people team",
    "T team_share_start team",
    "T team_invite team,name,role",
    "T team_remove team,id",
    "T team_allow team,id",
    "T team_share_stop team",
    "I space_show_key",
    "I space_set_code team,on",
    "I cloud_claude_token",
    "I change_links team",
    "I space_set_every minutes",
    "T space_state",
    "T space_start",
    "T space_use_key keyText",
    "T space_backup_now",
    "T space_restore team",
    "T space_delete_project team",
    "T space_bring team,parent",
    "T cloud_state",
    "T cloud_setup team,claude,openai",
    "T cloud_start team",
    "T cloud_stop team",
    "T cloud_forget team",
    "T cloud_room team",
    "T cloud_send team,command",
    "T cloud_take_in team",
    "T progress_state team",
    "T progress_share team,by,members",
    "T progress_stop team",
    "T progress_stop_other id",
    "T progress_shown team,by,members",
    "T change_link_make team,screen,data",
    "T change_link_stop id",
    "I usage_report team,days",
    "T doctor_scan team",
    "T doctor_week team",
    "T team_insights team,hours",
    "T audit_export team,days",
    "T usage_all days",
    "T work_report team,from,to",
};

std::string describe(const CommandEntry& c) {
  std::string s = c.mode == Mode::immediate ? "I " : "T ";
  s += c.name;
  for (size_t i = 0; i < c.keys.size(); ++i) {
    s += i == 0 ? " " : ",";
    s += c.keys[i];
  }
  return s;
}

TEST(CommandTable, MatchesTheCheckedList) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 263u);
  ASSERT_EQ(std::size(expected_commands), 263u);
  size_t immediate = 0, task = 0;
  std::set<std::string_view> names;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(describe(table[i]), expected_commands[i]) << "row " << i;
    (table[i].mode == Mode::immediate ? immediate : task)++;
    EXPECT_TRUE(names.insert(table[i].name).second) << "twice: " << table[i].name;
    EXPECT_FALSE(table[i].owner.empty());
  }
  EXPECT_EQ(immediate, 119u);
  EXPECT_EQ(task, 144u);
}

TEST(CommandTable, NameLengthsAndOwners) {
  std::set<size_t> lengths;
  for (const auto& c : command_table()) lengths.insert(c.name.size());
  EXPECT_EQ(*lengths.begin(), 5u);
  EXPECT_EQ(*lengths.rbegin(), 25u);
  EXPECT_FALSE(lengths.count(22));
  EXPECT_FALSE(lengths.count(24));
  EXPECT_EQ(find_command("get_state")->owner, "lib");
  EXPECT_EQ(find_command("send_user")->owner, "runner");
  EXPECT_EQ(find_command("db_exec")->owner, "db");
  EXPECT_EQ(find_command("stop_agent")->owner, "lib");
}

TEST(Dispatch, UnknownNamesAreNotFound) {
  AppState state;
  const std::string names[] = {
      "abcd",                        // 4 characters
      "abcdefghijklmnopqrstuvwxyz",  // 26 characters
      "Get_state",                   // one capital letter
      "get_state ",                  // trailing space
      " get_state",
      "get_stat",  // a prefix
      "",
  };
  for (const auto& name : names) {
    int replies = 0;
    std::string text;
    auto d = dispatch_command(state, name, Json::object(), [&](Result<Json> r) {
      ++replies;
      ASSERT_FALSE(r.has_value());
      text = r.error();
    });
    EXPECT_EQ(d, Dispatched::unknown) << name;
    EXPECT_EQ(replies, 1) << name;
    EXPECT_EQ(text, "Command " + name + " not found");
  }
}

TEST(Dispatch, CommandWithoutItsOwnerIsNotFound) {
  AppState state;
  ASSERT_NE(find_command("send_user"), nullptr);
  ASSERT_FALSE(has_handler("send_user"));
  auto r = call(state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", "x"}, {"attachments", Json::array()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command send_user not found");
  EXPECT_FALSE(register_command("no_such_command", [](AppState&, const Args&) -> Result<Json> { return nullptr; }));
}

// A stand-in handler for a command whose owner is not built yet.
class Registered : public ::testing::Test {
 protected:
  void use(std::string_view name, Handler h) {
    ASSERT_TRUE(register_command(name, std::move(h)));
    names_.push_back(std::string(name));
  }
  void TearDown() override {
    for (const auto& n : names_) unregister_command(n);
  }
  AppState state;
  std::vector<std::string> names_;
};

TEST_F(Registered, MissingKeyStopsBeforeTheHandlerActs) {
  std::atomic<int> ran{0};
  use("send_user", [&](AppState&, const Args& a) -> Result<Json> {
    auto team = TRY(a.text("team"));
    auto agent = TRY(a.text("agent"));
    auto text = TRY(a.text("text"));
    auto files = TRY(a.texts("attachments"));
    ++ran;
    return Json(team + "/" + agent);
  });
  auto r = call(state, "send_user", {{"agent", "a"}, {"text", "hi"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `team` for command `send_user`: command send_user missing required key team");
  // Only the first bad key is reported, in reading order.
  r = call(state, "send_user", {{"team", "t"}, {"text", 3}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `agent` for command `send_user`: command send_user missing required key agent");
  EXPECT_EQ(ran, 0);
  r = call(state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", "hi"}, {"attachments", {"x.png"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "t/a");
  EXPECT_EQ(ran, 1);
}

TEST_F(Registered, WrongKinds) {
  use("send_user", [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("team"));
    TRY(a.texts("attachments"));
    return nullptr;
  });
  use("term_resize", [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("id"));
    TRY(a.integer<uint16_t>("cols"));
    TRY(a.integer<uint32_t>("rows"));
    return nullptr;
  });
  use("set_dot", [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.boolean("on"));
    return nullptr;
  });
  use("dot_placed", [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.number("x"));
    TRY(a.number("y"));
    return nullptr;
  });
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"send_user",
       {{"team", 5}},
       "invalid args `team` for command `send_user`: invalid type: integer `5`, expected a string"},
      {"send_user",
       {{"team", nullptr}},
       "invalid args `team` for command `send_user`: invalid type: null, expected a string"},
      {"send_user",
       {{"team", "t"}, {"attachments", "a.png"}},
       "invalid args `attachments` for command `send_user`: invalid type: string \"a.png\", expected a sequence"},
      {"send_user",
       {{"team", "t"}, {"attachments", {"a.png", 2}}},
       "invalid args `attachments` for command `send_user`: invalid type: integer `2`, expected a string"},
      {"term_resize",
       {{"id", "1"}, {"cols", -1}},
       "invalid args `cols` for command `term_resize`: invalid value: integer `-1`, expected u16"},
      {"term_resize",
       {{"id", "1"}, {"cols", 70000}},
       "invalid args `cols` for command `term_resize`: invalid value: integer `70000`, expected u16"},
      {"term_resize",
       {{"id", "1"}, {"cols", 80}, {"rows", 5000000000u}},
       "invalid args `rows` for command `term_resize`: invalid value: integer `5000000000`, expected u32"},
      {"term_resize",
       {{"id", "1"}, {"cols", 80}, {"rows", 24.5}},
       "invalid args `rows` for command `term_resize`: invalid type: floating point `24.5`, expected u32"},
      {"term_resize",
       {{"id", "1"}, {"cols", 80}, {"rows", 24.0}},
       "invalid args `rows` for command `term_resize`: invalid type: floating point `24.0`, expected u32"},
      {"set_dot",
       {{"on", "true"}},
       "invalid args `on` for command `set_dot`: invalid type: string \"true\", expected a boolean"},
      {"dot_placed",
       {{"x", Json::object()}},
       "invalid args `x` for command `dot_placed`: invalid type: map, expected f64"},
  };
  for (const auto& c : cases) {
    auto r = call(state, c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(call(state, "dot_placed", {{"x", 3}, {"y", -2.5}}));
  EXPECT_TRUE(call(state, "term_resize", {{"id", "1"}, {"cols", 65535}, {"rows", 4294967295u}}));
}

TEST_F(Registered, CamelCaseKeysAreReadAsThePageSpellsThem) {
  use("write_file", [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("team"));
    TRY(a.text("path"));
    TRY(a.text("content"));
    return Json(TRY(a.opt_integer<uint64_t>("expectedMtime")).value_or(0));
  });
  Json args = {{"team", "t"}, {"path", "a.txt"}, {"content", "x"}, {"expected_mtime", 5}};
  // write_file is read as optional here, so the snake_case key is simply not seen.
  auto r = call(state, "write_file", args);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  args["expectedMtime"] = 7;
  EXPECT_EQ(*call(state, "write_file", args), 7);

  unregister_command("write_file");
  use("write_file", [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("team"));
    TRY(a.text("path"));
    TRY(a.text("content"));
    return Json(TRY(a.integer<uint64_t>("expectedMtime")));
  });
  args.erase("expectedMtime");
  r = call(state, "write_file", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `expectedMtime` for command `write_file`: command write_file missing required key "
            "expectedMtime");
}

TEST_F(Registered, OptionalNullIsAbsent) {
  use("get_events", [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("team"));
    auto limit = TRY(a.opt_integer<uint32_t>("limit"));
    return limit ? Json(*limit) : Json("none");
  });
  use("queue_change", [](AppState&, const Args& a) -> Result<Json> {
    auto text = TRY(a.opt_text("text"));
    auto remove = TRY(a.opt_boolean("remove"));
    auto to = TRY(a.opt_json("to"));
    auto list = TRY(a.opt_texts("agent"));
    auto n = TRY(a.opt_number("id"));
    return Json::array({text.has_value(), remove.has_value(), to.has_value(), list.has_value(), n.has_value()});
  });
  EXPECT_EQ(*call(state, "get_events", {{"team", "t"}}), "none");
  EXPECT_EQ(*call(state, "get_events", {{"team", "t"}, {"limit", nullptr}}), "none");
  EXPECT_EQ(*call(state, "get_events", {{"team", "t"}, {"limit", 9}}), 9);
  auto bad = call(state, "get_events", {{"team", "t"}, {"limit", "9"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `limit` for command `get_events`: invalid type: string \"9\", expected u32");
  Json nulls = {{"text", nullptr}, {"remove", nullptr}, {"to", nullptr}, {"agent", nullptr}, {"id", nullptr}};
  EXPECT_EQ(*call(state, "queue_change", nulls), Json::array({false, false, false, false, false}));
  Json set = {{"text", "x"}, {"remove", false}, {"to", 0}, {"agent", Json::array()}, {"id", 1}};
  EXPECT_EQ(*call(state, "queue_change", set), Json::array({true, true, true, true, true}));
}

TEST_F(Registered, BytesPayload) {
  use("set_dot", [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.boolean("on"));
    return nullptr;
  });
  auto r = call(state, "set_dot", Json::binary({1, 2, 3}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `on` for command `set_dot`: command set_dot expected a value for key on but the IPC call "
            "used a bytes payload");
}

TEST_F(Registered, AnswersAndFailuresTravelUnchanged) {
  use("owner_get", [](AppState&, const Args&) -> Result<Json> { return fail("ไม่พบ — not found"); });
  use("owner_add", [](AppState&, const Args& a) -> Result<Json> { return a.json("text"); });
  auto r = call(state, "owner_get");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ไม่พบ — not found");
  Json v = {{"b", 1}, {"a", {1, 2}}};
  EXPECT_EQ(call(state, "owner_add", {{"text", v}})->dump(), v.dump());
}

TEST_F(Registered, ImmediateOnTheCallingThreadTasksOnThePool) {
  auto caller = std::this_thread::get_id();
  std::thread::id immediate_on, task_on;
  use("set_dot", [&](AppState&, const Args&) -> Result<Json> {
    immediate_on = std::this_thread::get_id();
    return nullptr;
  });
  bool answered = false;
  dispatch_command(state, "set_dot", Json::object(), [&](Result<Json>) { answered = true; });
  EXPECT_TRUE(answered);  // before dispatch_command returned
  EXPECT_EQ(immediate_on, caller);

  std::promise<void> release;
  auto gate = release.get_future().share();
  use("read_file", [&, gate](AppState&, const Args& a) -> Result<Json> {
    task_on = std::this_thread::get_id();
    gate.wait();
    return a.json("path");
  });
  std::promise<Result<Json>> got;
  auto answer = got.get_future();
  auto d = dispatch_command(state, "read_file", {{"path", "p"}}, [&](Result<Json> r) { got.set_value(std::move(r)); });
  EXPECT_EQ(d, Dispatched::handled);
  // The call is still running: dispatch returned without waiting for it.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(*answer.get(), "p");
  EXPECT_NE(task_on, caller);
}

TEST_F(Registered, TaskArgumentErrorsArriveFromThePool) {
  use("git_clone", [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("url"));
    TRY(a.text("parent"));
    return nullptr;
  });
  auto caller = std::this_thread::get_id();
  std::promise<std::pair<std::string, std::thread::id>> got;
  auto f = got.get_future();
  dispatch_command(state, "git_clone", {{"url", "u"}}, [&](Result<Json> r) {
    got.set_value({r.error(), std::this_thread::get_id()});
  });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [text, on] = f.get();
  EXPECT_EQ(text, "invalid args `parent` for command `git_clone`: command git_clone missing required key parent");
  EXPECT_NE(on, caller);
}

TEST(Dispatch, LeftForLaterOwners) {
  // The lib registers only its own handlers: these come from the runner, the questions and the desk.
  for (auto name : {"stop_agent", "reset_session", "answer_question", "get_state", "save_config"})
    EXPECT_FALSE(has_handler(name)) << name;
  for (auto name : {"get_lang", "set_lang"}) EXPECT_TRUE(has_handler(name)) << name;
}

}  // namespace
}  // namespace molvane::app
