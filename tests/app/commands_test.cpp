// The command table, the argument readers and the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/state.hpp"
#include "support/app_fixture.hpp"

namespace molvane::app {
namespace {

using testing::call;

// Pins the list as a whole: its size, its first and last name and the range of name lengths.
// Adding or renaming a command means changing these numbers too.
TEST(CommandNames, EveryNameOnceWithinItsLengths) {
  auto names = command_names();
  ASSERT_EQ(names.size(), 271u);
  std::set<std::string_view> seen;
  std::set<size_t> lengths;
  for (auto name : names) {
    // insert gives false in second when the name is already in the set, which is how a repeat is
    // caught.
    EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
    EXPECT_TRUE(is_command_name(name)) << name;
    lengths.insert(name.size());
  }
  // The set is sorted, so its first element is the shortest length and its last the longest.
  EXPECT_EQ(*lengths.begin(), 5u);
  EXPECT_EQ(*lengths.rbegin(), 25u);
  // Lengths 22 and 24 lie inside the range of 5 to 25, but no name has them.
  EXPECT_FALSE(lengths.count(22));
  EXPECT_FALSE(lengths.count(24));
  EXPECT_EQ(names.front(), "quit_app");
  EXPECT_EQ(names.back(), "work_report");
  // Near misses: the lookup takes the exact name only, with no case folding, trimming or prefix
  // match.
  for (auto name : {"Get_state", "get_state ", " get_state", "get_stat", ""}) EXPECT_FALSE(is_command_name(name));
}

TEST(Dispatch, UnknownNamesAreNotFound) {
  AppState state;
  // The first two lie just outside the range of name lengths, 5 to 25; the others differ from a
  // real name by a character or are empty.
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
    // Counts the replies, since an unknown name must be answered once through the callback as well
    // as by the return value. A caller that replied again on Dispatched::unknown would answer
    // twice.
    int replies = 0;
    std::string text;
    auto d = dispatch_command(state, name, Json::object(), [&](Result<Json> r) {
      ++replies;
      ASSERT_FALSE(r.has_value());
      text = r.error();
    });
    EXPECT_EQ(d, Dispatched::unknown) << name;
    EXPECT_EQ(replies, 1) << name;
    // The name goes into the text as it came, spaces included; the empty name leaves two spaces in
    // a row.
    EXPECT_EQ(text, "Command " + name + " not found");
  }
}

// A name on the list with no row added for it gives the same error text as a name that is not on
// the list.
TEST(Dispatch, CommandWithoutItsOwnerIsNotFound) {
  AppState state;
  ASSERT_TRUE(is_command_name("send_user"));
  ASSERT_FALSE(commands_of(state).has("send_user"));
  auto r = call(state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", "x"}, {"attachments", Json::array()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command send_user not found");
  Handler nothing = [](AppState&, const Args&) -> Result<Json> { return nullptr; };
  // Three rows: a name off the list, a good one, and a listed name with an empty handler. The
  // first and the last are refused.
  auto added = commands_of(state).add({"test",
                                       {{"no_such_command", Mode::immediate, {}, nothing},
                                        {"owner_get", Mode::immediate, {}, nothing},
                                        {"owner_add", Mode::immediate, {}, Handler()}}});
  ASSERT_FALSE(added);
  // The refused names stand in the order of the rows, and the row without a handler is reported in
  // the same words as the unknown name.
  EXPECT_EQ(added.error(), "test: not commands of the list: no_such_command, owner_add");
  // The rows of the list are taken all the same.
  EXPECT_TRUE(commands_of(state).has("owner_get"));
  EXPECT_FALSE(commands_of(state).has("owner_add"));
  EXPECT_FALSE(call(state, "no_such_command"));
}

// Rows are added here in a different order from the one expected back, and owner_get is added
// twice with different modes and areas.
TEST(Registry, RowsInTheListsOrderWithTheirAreaAndTheLaterRowWins) {
  AppState state;
  // The inner lambda copies the text, because the parameter is gone by the time the handler runs.
  auto answer = [](std::string text) { return [text](AppState&, const Args&) -> Result<Json> { return Json(text); }; };
  ASSERT_TRUE(commands_of(state).add({"coord", {{"owner_get", Mode::immediate, {}, answer("first")}}}));
  ASSERT_TRUE(commands_of(state).add({"runner", {{"send_user", Mode::immediate, {"team"}, answer("send")}}}));
  ASSERT_TRUE(commands_of(state).add({"memory", {{"owner_get", Mode::task, {}, answer("second")}}}));
  std::vector<std::string> rows;
  for (const auto& [row, area] : commands_of(state).rows())
    rows.push_back(std::string(row.name) + "@" + std::string(area));
  // get_lang and set_lang are there from the state's start. send_user comes before owner_get
  // although it was added after it, and owner_get stands once, under the area of its second row.
  EXPECT_EQ(rows, (std::vector<std::string>{"get_lang@app", "set_lang@app", "send_user@runner", "owner_get@memory"}));
  EXPECT_EQ(*call(state, "owner_get"), "second");
  commands_of(state).remove("owner_get");
  // Removing the name does not bring back the first row: the later one replaced it rather than
  // covering it.
  EXPECT_EQ(call(state, "owner_get").error(), "Command owner_get not found");
}

// A stand-in row for a command whose area is not built yet.
class Registered : public ::testing::Test {
 protected:
  // Registers one handler under a name that must be on the command list, as add refuses others.
  void use(std::string_view name, Mode mode, Handler h) {
    auto added = commands_of(state).add({"test", {{name, mode, {}, std::move(h)}}});
    // A failed assertion leaves only this helper; the test that called it runs on, already marked
    // as failed.
    ASSERT_TRUE(added) << added.error();
  }
  // A new state for each test, so rows added in one are not seen in the next.
  AppState state;
};

TEST_F(Registered, MissingKeyStopsBeforeTheHandlerActs) {
  std::atomic<int> ran{0};
  // Each TRY leaves the handler with the error of its read, so the counter is reached only after
  // all four arguments were read well.
  use("send_user", Mode::immediate, [&](AppState&, const Args& a) -> Result<Json> {
    auto team = TRY(a.text("team"));
    auto agent = TRY(a.text("agent"));
    auto text = TRY(a.text("text"));
    auto files = TRY(a.texts("attachments"));
    ++ran;
    return Json(team + "/" + agent);
  });
  auto r = call(state, "send_user", {{"agent", "a"}, {"text", "hi"}});
  ASSERT_FALSE(r);
  // The handler names only the key; the command's name in the text is supplied by the argument
  // reader.
  EXPECT_EQ(r.error(), "invalid args `team` for command `send_user`: command send_user missing required key team");
  // Only the first bad key is reported, in reading order.
  r = call(state, "send_user", {{"team", "t"}, {"text", 3}});
  ASSERT_FALSE(r);
  // The text is wrong too, a number, but agent is read before it and ends the call.
  EXPECT_EQ(r.error(), "invalid args `agent` for command `send_user`: command send_user missing required key agent");
  EXPECT_EQ(ran, 0);
  // With all four keys right the handler runs to its end, and the counter moves from 0 to 1.
  r = call(state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", "hi"}, {"attachments", {"x.png"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "t/a");
  EXPECT_EQ(ran, 1);
}

TEST_F(Registered, WrongKinds) {
  // Reading order decides which error is seen, so each case below gives good values for the keys
  // read before the bad one: those for rows also carry id and cols.
  use("send_user", Mode::immediate, [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("team"));
    TRY(a.texts("attachments"));
    return nullptr;
  });
  use("term_resize", Mode::immediate, [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("id"));
    // The integer type sets the accepted range and also the name in the error: uint16_t is
    // reported as u16, uint32_t as u32.
    TRY(a.integer<uint16_t>("cols"));
    TRY(a.integer<uint32_t>("rows"));
    return nullptr;
  });
  use("set_dot", Mode::immediate, [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.boolean("on"));
    return nullptr;
  });
  use("dot_placed", Mode::immediate, [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.number("x"));
    TRY(a.number("y"));
    return nullptr;
  });
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // A wrong kind is an "invalid type", while an integer out of range is an "invalid value". 24.0
  // is refused for an integer although it is whole, and a bad list element is reported by itself,
  // not as the list.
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
  // A number argument takes the integer 3 as well as the fraction -2.5; only the integer readers
  // are strict about the form.
  EXPECT_TRUE(call(state, "dot_placed", {{"x", 3}, {"y", -2.5}}));
  // The largest u16 and u32 values pass, so the upper bounds are inclusive.
  EXPECT_TRUE(call(state, "term_resize", {{"id", "1"}, {"cols", 65535}, {"rows", 4294967295u}}));
}

TEST_F(Registered, CamelCaseKeysAreReadAsThePageSpellsThem) {
  // Answers 0 when the optional key is absent, which lets the test tell "not seen" from the 5 and
  // 7 it sends.
  use("write_file", Mode::task, [](AppState&, const Args& a) -> Result<Json> {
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
  // Both spellings are now present, and the value of the camelCase key is the one read.
  args["expectedMtime"] = 7;
  EXPECT_EQ(*call(state, "write_file", args), 7);

  commands_of(state).remove("write_file");
  // The same command again, now with the key required, to show the error when only the other
  // spelling is sent.
  use("write_file", Mode::task, [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("team"));
    TRY(a.text("path"));
    TRY(a.text("content"));
    return Json(TRY(a.integer<uint64_t>("expectedMtime")));
  });
  // Leaves expected_mtime in place, so the error below proves that it does not stand in for the
  // missing key.
  args.erase("expectedMtime");
  r = call(state, "write_file", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `expectedMtime` for command `write_file`: command write_file missing required key "
            "expectedMtime");
}

TEST_F(Registered, OptionalNullIsAbsent) {
  // Answers with the limit itself or "none", so a key left out and a null key can be compared
  // directly.
  use("get_events", Mode::immediate, [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("team"));
    auto limit = TRY(a.opt_integer<uint32_t>("limit"));
    return limit ? Json(*limit) : Json("none");
  });
  // Answers five flags, one for each optional reader, telling whether it gave a value, not what
  // the value was.
  use("queue_change", Mode::immediate, [](AppState&, const Args& a) -> Result<Json> {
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
  // Optional covers absent and null only; a value of the wrong kind is still an error.
  auto bad = call(state, "get_events", {{"team", "t"}, {"limit", "9"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `limit` for command `get_events`: invalid type: string \"9\", expected u32");
  Json nulls = {{"text", nullptr}, {"remove", nullptr}, {"to", nullptr}, {"agent", nullptr}, {"id", nullptr}};
  EXPECT_EQ(*call(state, "queue_change", nulls), Json::array({false, false, false, false, false}));
  // A false, a zero and an empty list are values and count as present. Code that tested them for
  // truth instead of has_value would lose them.
  Json set = {{"text", "x"}, {"remove", false}, {"to", 0}, {"agent", Json::array()}, {"id", 1}};
  EXPECT_EQ(*call(state, "queue_change", set), Json::array({true, true, true, true, true}));
}

TEST_F(Registered, BytesPayload) {
  use("set_dot", Mode::immediate, [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.boolean("on"));
    return nullptr;
  });
  // A binary payload has no keys to look up, so the error speaks of the payload instead of a
  // missing key.
  auto r = call(state, "set_dot", Json::binary({1, 2, 3}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `on` for command `set_dot`: command set_dot expected a value for key on but the IPC call "
            "used a bytes payload");
}

TEST_F(Registered, AnswersAndFailuresTravelUnchanged) {
  // A handler's own failure reaches the caller without the "invalid args" prefix that argument
  // errors carry, and its Thai text stays whole.
  use("owner_get", Mode::immediate, [](AppState&, const Args&) -> Result<Json> { return fail("ไม่พบ — not found"); });
  use("owner_add", Mode::immediate, [](AppState&, const Args& a) -> Result<Json> { return a.json("text"); });
  auto r = call(state, "owner_get");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ไม่พบ — not found");
  Json v = {{"b", 1}, {"a", {1, 2}}};
  // Compares the dumped text, so the order of the keys must survive the trip too.
  EXPECT_EQ(call(state, "owner_add", {{"text", v}})->dump(), v.dump());
}

// An immediate command has replied by the time dispatch_command returns; a task replies later from
// another thread, so the caller must keep whatever its callback uses alive until then.
TEST_F(Registered, ImmediateOnTheCallingThreadTasksOnThePool) {
  auto caller = std::this_thread::get_id();
  std::thread::id immediate_on, task_on;
  use("set_dot", Mode::immediate, [&](AppState&, const Args&) -> Result<Json> {
    immediate_on = std::this_thread::get_id();
    return nullptr;
  });
  // A plain bool is enough here, since the reply comes on this same thread.
  bool answered = false;
  dispatch_command(state, "set_dot", Json::object(), [&](Result<Json>) { answered = true; });
  EXPECT_TRUE(answered);  // before dispatch_command returned
  EXPECT_EQ(immediate_on, caller);

  std::promise<void> release;
  // A shared_future can be copied, so the handler holds its own copy of the gate.
  auto gate = release.get_future().share();
  // Blocks until the test opens the gate, which keeps the call running while the test looks at it.
  // Run on the calling thread, it would never let dispatch_command return.
  use("read_file", Mode::task, [&, gate](AppState&, const Args& a) -> Result<Json> {
    task_on = std::this_thread::get_id();
    gate.wait();
    return a.json("path");
  });
  // A promise takes one value and throws on a second, so this callback also relies on a single
  // reply.
  std::promise<Result<Json>> got;
  auto answer = got.get_future();
  auto d = dispatch_command(state, "read_file", {{"path", "p"}}, [&](Result<Json> r) { got.set_value(std::move(r)); });
  EXPECT_EQ(d, Dispatched::handled);
  // The call is still running: dispatch returned without waiting for it.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Opened only after the check above, which needs the task still waiting.
  release.set_value();
  // The limit turns a lost reply into a failed test rather than an endless wait.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(*answer.get(), "p");
  // Safe to read only now: the handler wrote task_on before the reply was set, and the test has
  // received that reply.
  EXPECT_NE(task_on, caller);
}

TEST_F(Registered, TaskArgumentErrorsArriveFromThePool) {
  // Arguments are read inside the handler, so for a task even a missing key is found on the pool
  // and not before dispatch_command returns.
  use("git_clone", Mode::task, [](AppState&, const Args& a) -> Result<Json> {
    TRY(a.text("url"));
    TRY(a.text("parent"));
    return nullptr;
  });
  auto caller = std::this_thread::get_id();
  std::promise<std::pair<std::string, std::thread::id>> got;
  auto f = got.get_future();
  // The url is given and the parent left out, so the first read passes and the second fails. The
  // callback sends its thread id along with the error text.
  dispatch_command(state, "git_clone", {{"url", "u"}},
                   [&](Result<Json> r) { got.set_value({r.error(), std::this_thread::get_id()}); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [text, on] = f.get();
  EXPECT_EQ(text, "invalid args `parent` for command `git_clone`: command git_clone missing required key parent");
  // The callback itself runs away from the calling thread, so it must not touch state that belongs
  // to that thread alone.
  EXPECT_NE(on, caller);
}

TEST(Dispatch, LeftForLaterOwners) {
  // The state holds only this library's rows from the start: these come from the runner, the questions and the desk.
  AppState state;
  // These must be absent in a fresh state; a row added for one of them at the start would fail
  // here.
  for (auto name : {"stop_agent", "reset_session", "answer_question", "get_state", "save_config"})
    EXPECT_FALSE(commands_of(state).has(name)) << name;
  for (auto name : {"get_lang", "set_lang"}) {
    auto found = commands_of(state).find(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->area, "app");
    // Immediate mode means that both language commands run and reply on the thread that dispatches
    // them.
    EXPECT_EQ(found->row.mode, Mode::immediate);
  }
}

}  // namespace
}  // namespace molvane::app
