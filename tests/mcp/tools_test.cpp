// The tool list: which tools each level, role and switch offers, in what order, and the entries'
// exact shape (key order is part of the format).
#include <gtest/gtest.h>

#include <set>

#include "bridge/crew_tools.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "mcp/tools.hpp"
#include "support/env.hpp"

using namespace molvane;
using namespace molvane::mcp;
using molvane::test_support::ScopedEnv;

namespace {

// Names in the order the server lists them at the highest level; the tests compare the order too.
// A new tool goes in at its place here, and the counts 29 and 23 further down have to follow.
const std::vector<std::string> all_names = {
    "message_teammate", "list_team",      "run_preview",    "preview_log",   "stop_preview", "goal_report",
    "manage_team",      "held_messages",  "ask_owner",      "tasks",         "models",       "run_checks",
    "knowledge",        "recall",         "look_at_screen", "merge_work",    "propose_plan", "check_in_browser",
    "browser",          "propose_design", "mark_changes",   "handover_note", "deploy",       "goal_check",
    "wake_when",        "set_preview",    "db_list",        "db_query",      "approve"};

// Written out by hand rather than taken from the tools' table, so it checks both is_boss_only_tool
// and the table. Six of the 29 names, which leaves a plain member 23.
const std::set<std::string> boss_tools = {"goal_report",   "manage_team",    "propose_plan",
                                          "held_messages", "propose_design", "merge_work"};

// An entry whose name is missing or not a string throws here and fails the test that asked.
std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"].get<std::string>());
  return out;
}

// Returns the keys in the order the object holds them, not sorted, which is what makes the order
// checks below possible.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The result is a reference into the list, so the list has to outlive it: keep it in a variable,
// or copy the entry when the list is a temporary. A name that is not found throws, so callers need
// no check of their own.
const Json& find_tool(const Json& list, std::string_view name) {
  for (const auto& e : list)
    if (e["name"] == name) return e;
  throw std::runtime_error("no tool " + std::string(name));
}

// The gates not named here stay at their defaults: no plain member and nothing marked up front.
Json at_level(std::uint32_t level) { return list_tools({.desk = true, .level = level}); }

// Every "description" anywhere in a value, in document order.
void descriptions(const Json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // Only a string counts, so a property that happens to be called description would not be
      // taken for one; its value is still searched by the next line.
      if (k == "description" && v.is_string()) out.push_back(v.get<std::string>());
      descriptions(v, out);
    }
  } else if (value.is_array()) {
    for (const auto& v : value) descriptions(v, out);
  }
}

class ToolList : public ::testing::Test {
 protected:
  // The texts are built in the language that is current when the list is asked for, and that is
  // shared by the whole process, so each test starts from English and the Thai one cannot leak
  // into the next.
  void SetUp() override { apply_lang("en"); }
  void TearDown() override { apply_lang("en"); }
};

TEST_F(ToolList, LevelsOfferTheirTools) {
  struct Case {
    // None means that no level was given; it offers the same two tools as levels 0 and 1.
    std::optional<std::uint32_t> level;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {std::nullopt, {"message_teammate", "list_team"}},
      {0, {"message_teammate", "list_team"}},
      {1, {"message_teammate", "list_team"}},
      {2, {"message_teammate", "list_team", "set_preview", "db_list", "db_query", "approve"}},
      {3, {"message_teammate", "list_team", "merge_work", "set_preview", "db_list", "db_query", "approve"}},
      {8,
       {"message_teammate", "list_team", "run_preview", "preview_log", "stop_preview", "goal_report", "manage_team",
        "held_messages", "ask_owner", "tasks", "run_checks", "merge_work", "set_preview", "db_list", "db_query",
        "approve"}},
      {9,
       {"message_teammate", "list_team", "run_preview", "preview_log", "stop_preview", "goal_report", "manage_team",
        "held_messages", "ask_owner", "tasks", "run_checks", "knowledge", "merge_work", "set_preview", "db_list",
        "db_query", "approve"}},
      {11,
       {"message_teammate", "list_team", "run_preview", "preview_log", "stop_preview", "goal_report", "manage_team",
        "held_messages", "ask_owner", "tasks", "models", "run_checks", "knowledge", "recall", "merge_work",
        "set_preview", "db_list", "db_query", "approve"}},
      {20, {"message_teammate", "list_team",      "run_preview",    "preview_log", "stop_preview", "goal_report",
            "manage_team",      "held_messages",  "ask_owner",      "tasks",       "models",       "run_checks",
            "knowledge",        "recall",         "look_at_screen", "merge_work",  "propose_plan", "check_in_browser",
            "browser",          "propose_design", "mark_changes",   "deploy",      "goal_check",   "wake_when",
            "set_preview",      "db_list",        "db_query",       "approve"}},
      {21, all_names},
      {4294967295u, all_names},
  };
  // The comparison is of whole lists, so a tool in the wrong place fails as well as a missing one.
  // Above 21 nothing more is added, up to the largest value the type holds.
  for (const auto& c : cases)
    EXPECT_EQ(names(list_tools({.desk = true, .level = c.level})), c.names)
        << (c.level ? std::to_string(*c.level) : "none");
  // Without a desk there is nothing to forward to, so even the two basic tools are gone.
  EXPECT_TRUE(list_tools({.desk = false, .level = 21}).empty());
}

TEST_F(ToolList, EachLaterToolComesAtItsOwnLevel) {
  // Adding one level adds exactly these names.
  const std::map<std::uint32_t, std::set<std::string>> added = {
      {12, {"look_at_screen"}}, {13, {"propose_plan"}}, {14, {"propose_design"}}, {15, {"check_in_browser"}},
      {16, {"browser"}},        {17, {"mark_changes"}}, {18, {"wake_when"}},      {19, {"goal_check"}},
      {20, {"deploy"}},         {21, {"handover_note"}}};
  for (const auto& [level, expected] : added) {
    // Each level is compared with the one just below it. Level 11 has 19 tools, and the ten steps
    // from 12 to 21 add one each, which makes the 29 of the full list. Sets are used because the
    // order is checked by the level table above.
    auto before = names(at_level(level - 1));
    std::set<std::string> now;
    for (const auto& n : names(at_level(level)))
      if (std::find(before.begin(), before.end(), n) == before.end()) now.insert(n);
    EXPECT_EQ(now, expected) << level;
  }
}

TEST_F(ToolList, KnowledgeHasTwoForms) {
  // Both lists are held in variables because the entries taken from them below are references into
  // them.
  const Json level9 = at_level(9), level10 = at_level(10);
  const Json& decisions = find_tool(level9, "knowledge");
  EXPECT_EQ(keys(decisions["inputSchema"]["properties"]), (std::vector<std::string>{"action", "text", "why", "id"}));
  EXPECT_EQ(decisions["inputSchema"]["properties"]["action"]["enum"],
            Json::array({"list", "propose", "accept", "reject", "remove"}));
  // The same name stands for a different schema from level 10 on: kind and title come in after
  // action, and scope at the end. The name lists cannot show this change, hence a test of its own.
  const Json& full = find_tool(level10, "knowledge");
  EXPECT_EQ(keys(full["inputSchema"]["properties"]),
            (std::vector<std::string>{"action", "kind", "title", "text", "why", "id", "scope"}));
  // The description is just a sample id; it is one of the few texts that stay the same in Thai.
  EXPECT_EQ(full["inputSchema"]["properties"]["id"], (Json{{"type", "string"}, {"description", "K3"}}));
  EXPECT_NE(decisions["description"], full["description"]);
}

TEST_F(ToolList, TheBoardEntryGrowsWithTheLevel) {
  // The board's own properties at level 10, in order; what later levels bring is appended after
  // these, never put between them.
  const std::vector<std::string> base = {"action", "mine",     "id",       "title",  "detail", "assignee",
                                         "proof",  "can_take", "waits_on", "status", "note",   "tasks"};
  const std::vector<std::string> base_item = {"title", "detail", "assignee", "can_take", "waits_on"};
  auto props = [](const Json& t) { return keys(t["inputSchema"]["properties"]); };
  auto item_props = [](const Json& t) { return keys(t["inputSchema"]["properties"]["tasks"]["items"]["properties"]); };

  // Copied, not bound to a reference: the list is a temporary that is gone at the end of this
  // line.
  const Json t10 = find_tool(at_level(10), "tasks");
  const Json t11 = find_tool(at_level(11), "tasks");
  const Json t14 = find_tool(at_level(14), "tasks");
  const Json t15 = find_tool(at_level(15), "tasks");
  EXPECT_EQ(props(t10), base);
  EXPECT_EQ(item_props(t10), base_item);

  // The vector is taken by value, so base and base_item stay as they are for the next comparison.
  auto with = [](std::vector<std::string> v, std::initializer_list<std::string> more) {
    v.insert(v.end(), more);
    return v;
  };
  // Level 11 adds four properties to the board but only three to each item of its tasks array;
  // need belongs to the board alone.
  EXPECT_EQ(props(t11), with(base, {"model", "effort", "why_model", "need"}));
  EXPECT_EQ(item_props(t11), with(base_item, {"model", "effort", "why_model"}));
  // The whole entry is compared, description included: nothing about the board changes between
  // levels 11 and 14.
  EXPECT_EQ(t14, t11);
  // At level 15 the same rule holds: best, attempt and why come to the board, only best to the
  // items.
  EXPECT_EQ(props(t15), with(base, {"model", "effort", "why_model", "need", "best", "attempt", "why"}));
  EXPECT_EQ(item_props(t15), with(base_item, {"model", "effort", "why_model", "best"}));

  EXPECT_EQ(t10["inputSchema"]["properties"]["action"]["enum"], Json::array({"list", "add", "update", "remove"}));
  EXPECT_EQ(t15["inputSchema"]["properties"]["action"]["enum"],
            Json::array({"list", "add", "update", "remove", "pick"}));
  EXPECT_EQ(t15["inputSchema"]["required"], Json::array({"action"}));
  const Json& best = t15["inputSchema"]["properties"]["best"];
  EXPECT_EQ(keys(best), (std::vector<std::string>{"type", "maxItems", "description", "items"}));
  // best is offered in two places, for a single task and for each task of a batch, and both have
  // to describe it alike.
  EXPECT_EQ(best, t15["inputSchema"]["properties"]["tasks"]["items"]["properties"]["best"]);
  EXPECT_FALSE(best["items"].contains("required"));

  // Each level's description is the previous one with a sentence or more added at the end. The
  // checks below cut at the length of the shorter text and compare both halves: d11 starts with
  // all of d10, d15 with all of d11.
  const std::string d10 = t10["description"], d11 = t11["description"], d15 = t15["description"];
  // The leading space and dot are part of the added text. Sizes and cuts are both in bytes, so the
  // dot, which takes more than one byte, does no harm.
  const std::string first_ending = " · The boss can choose a model and effort for each task";
  const std::string second_ending = " · Several ways (best): each attempt works in a workspace of its own";
  EXPECT_TRUE(d10.ends_with("once the checks pass."));
  EXPECT_EQ(d11.substr(0, d10.size()), d10);
  EXPECT_EQ(d11.substr(d10.size(), first_ending.size()), first_ending);
  EXPECT_TRUE(d11.ends_with("technical detail belongs in the chat"));
  EXPECT_EQ(d15.substr(0, d11.size()), d11);
  EXPECT_EQ(d15.substr(d11.size(), second_ending.size()), second_ending);
  EXPECT_TRUE(d15.ends_with("the chosen one is merged into the main branch"));
}

TEST_F(ToolList, PlainMembersLoseTheSixBossTools) {
  auto member = list_tools({.desk = true, .level = 21, .plain_member = true});
  ASSERT_EQ(member.size(), 23u);
  // Built by filtering the full list, so the expected order is that of all_names with the six
  // taken out and nothing else moved.
  std::vector<std::string> expected;
  for (const auto& n : all_names)
    if (!boss_tools.contains(n)) expected.push_back(n);
  EXPECT_EQ(names(member), expected);
  // The filter works together with the level: at 7 a member gets the ten tools below, without
  // goal_report, manage_team, held_messages and merge_work, which a boss has at that level or
  // below.
  EXPECT_EQ(names(list_tools({.desk = true, .level = 7, .plain_member = true})),
            (std::vector<std::string>{"message_teammate", "list_team", "run_preview", "preview_log", "stop_preview",
                                      "ask_owner", "set_preview", "db_list", "db_query", "approve"}));
}

TEST_F(ToolList, BossOnlyNamesMatchExactly) {
  // The function takes a whole list entry, not a bare name. Anything that is not an object with a
  // string under "name" has to give false instead of throwing, and neither case nor a trailing
  // space is forgiven.
  for (const auto& n : boss_tools) EXPECT_TRUE(is_boss_only_tool(Json{{"name", n}})) << n;
  for (const Json& entry : {Json{{"name", "Merge_work"}}, Json{{"name", "merge_work "}}, Json{{"name", "tasks"}},
                            Json{{"description", "merge_work"}}, Json{{"name", 1}}, Json("merge_work"), Json(nullptr)})
    EXPECT_FALSE(is_boss_only_tool(entry)) << entry;
}

TEST_F(ToolList, UpFrontToolsCarryMetaLast) {
  auto list = list_tools({.desk = true, .level = 21, .up_front = true});
  const std::set<std::string> up_front = {"tasks", "knowledge", "run_checks", "message_teammate"};
  for (const auto& e : list) {
    // The mark goes to these four and no others, and it has to be the last key, since key order is
    // part of the format.
    if (up_front.contains(e["name"])) {
      EXPECT_EQ(keys(e), (std::vector<std::string>{"name", "description", "inputSchema", "_meta"})) << e["name"];
      EXPECT_EQ(e["_meta"], (Json{{"anthropic/alwaysLoad", true}}));
    } else {
      EXPECT_FALSE(e.contains("_meta")) << e["name"];
    }
  }
  // At level 7 only one of the four is on offer, so the switch marks tools that are already listed
  // and does not bring in new ones.
  auto low = list_tools({.desk = true, .level = 7, .up_front = true});
  std::vector<std::string> with_meta;
  for (const auto& e : low)
    if (e.contains("_meta")) with_meta.push_back(e["name"]);
  EXPECT_EQ(with_meta, std::vector<std::string>{"message_teammate"});
}

TEST_F(ToolList, EntriesHaveTheirExactShape) {
  auto list = at_level(21);
  // The whole entry as text, so that key order and escaping are checked along with the values. The
  // raw strings need the delimiter j because the descriptions contain a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(
      dump_compact(list[0]),
      R"j({"name":"message_teammate","description":"Send a message to a teammate (another agent) in Molvane. )j"
      R"j(to = a member's name (separate several names with ,), \"boss\" or \"all\". The recipient gets the )j"
      R"j(message on their next turn.","inputSchema":{"type":"object","properties":{"to":{"type":"string",)j"
      R"j("description":"The recipient's name, boss or all"},"text":{"type":"string","description":"The message"},)j"
      R"j("news":{"type":"boolean","description":"true = nothing for the reader to do now (received, done, a )j"
      R"j(result): it does not wake them but is read with their next work (10 minutes at most)"}},)j"
      R"j("required":["to","text"]}})j");
  EXPECT_EQ(
      dump_compact(find_tool(list, "approve")),
      R"j({"name":"approve","description":"Internal: asks the owner to approve a tool call. Called by the )j"
      R"j(harness, not by the model.","inputSchema":{"type":"object","properties":{"tool_name":{"type":"string"},)j"
      R"j("input":{"type":"object"},"tool_use_id":{"type":"string"}},"required":["tool_name","input"]}})j");
  for (const char* bare :
       {"list_team", "run_preview", "preview_log", "stop_preview", "models", "run_checks", "db_list"})
    EXPECT_EQ(find_tool(list, bare)["inputSchema"], (Json{{"type", "object"}, {"properties", Json::object()}})) << bare;

  // Key orders that differ from property to property.
  auto prop = [&](std::string_view tool, std::string_view name) -> const Json& {
    // Tool and property both have to exist: find_tool throws for an unknown tool, but looking up
    // an absent key in a const Json is not checked, so a misspelt property name does not give a
    // clean failure.
    return find_tool(list, tool)["inputSchema"]["properties"][std::string(name)];
  };
  // There is no common order to rely on: here description stands before items, while in
  // held_messages and tasks it comes after. Someone tidying up the schemas would change the
  // output.
  EXPECT_EQ(keys(prop("goal_report", "options")),
            (std::vector<std::string>{"type", "maxItems", "description", "items"}));
  EXPECT_EQ(prop("goal_report", "links")["items"]["required"], Json::array({"url"}));
  EXPECT_EQ(keys(prop("held_messages", "ids")), (std::vector<std::string>{"type", "items", "description"}));
  EXPECT_EQ(keys(prop("ask_owner", "questions")), (std::vector<std::string>{"type", "minItems", "maxItems", "items"}));
  EXPECT_EQ(prop("ask_owner", "questions")["items"]["properties"]["options"]["maxItems"], 8);
  EXPECT_EQ(keys(prop("manage_team", "members")), (std::vector<std::string>{"type", "description", "items"}));
  EXPECT_EQ(prop("manage_team", "effort")["enum"], Json::array({"", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(prop("manage_team", "members")["items"]["properties"]["effort"]["enum"][0], "");
  EXPECT_EQ(keys(prop("tasks", "proof")), (std::vector<std::string>{"type", "items", "description"}));
  EXPECT_EQ(keys(prop("check_in_browser", "size")), (std::vector<std::string>{"type", "enum", "description"}));
  EXPECT_EQ(keys(prop("look_at_screen", "size")), (std::vector<std::string>{"type", "enum", "description"}));
  EXPECT_EQ(keys(prop("propose_design", "screens")),
            (std::vector<std::string>{"type", "maxItems", "items", "description"}));
  // The two limits differ on purpose of the format: a design takes up to 40 tasks, a plan up to
  // 30.
  EXPECT_EQ(prop("propose_design", "tasks")["maxItems"], 40);
  EXPECT_EQ(prop("propose_plan", "tasks")["maxItems"], 30);
  EXPECT_EQ(prop("mark_changes", "items")["items"]["required"], Json::array({"title", "now"}));
  EXPECT_EQ(prop("deploy", "target"), (Json{{"type", "string"}, {"enum", Json::array({"staging", "live"})}}));
  // When every argument is optional the required key is left out, not written as an empty array.
  EXPECT_FALSE(find_tool(list, "check_in_browser")["inputSchema"].contains("required"));
  EXPECT_EQ(find_tool(list, "goal_check")["inputSchema"]["required"], Json::array({"pass", "note"}));
}

TEST_F(ToolList, ThaiDescribesEverythingButTheHarnessTool) {
  // Taken before the switch; the texts already in this list stay English while the next one is
  // built in Thai.
  auto english = at_level(21);
  apply_lang("th");
  auto thai = at_level(21);
  // Stops the test if the lists differ, because the loop pairs the entries by position.
  ASSERT_EQ(names(thai), names(english));
  for (size_t i = 0; i < thai.size(); ++i) {
    std::vector<std::string> th, en;
    descriptions(thai[i], th);
    descriptions(english[i], en);
    // The texts are paired by position too, so both languages need the same number of descriptions
    // in each entry.
    ASSERT_EQ(th.size(), en.size()) << english[i]["name"];
    for (size_t k = 0; k < th.size(); ++k) {
      // The exceptions are the approve entry, which is written for the harness, and the sample ids
      // T3 and K3. Any other text that is equal in both languages fails, which is how a forgotten
      // translation shows up.
      bool same_everywhere = english[i]["name"] == "approve" || en[k] == "T3" || en[k] == "K3";
      if (same_everywhere)
        EXPECT_EQ(th[k], en[k]);
      else
        EXPECT_NE(th[k], en[k]) << english[i]["name"] << ": " << en[k];
    }
    // Names, enums and keys do not change with the language.
    Json th_shape = thai[i], en_shape = english[i];
    th_shape.erase("description");
    en_shape.erase("description");
    EXPECT_EQ(keys(th_shape["inputSchema"]["properties"]), keys(en_shape["inputSchema"]["properties"]));
  }
}

// The crew tools' table and the list agree: each row is a listed tool, and what the server picks of
// a call's arguments is what the tool's schema offers.
TEST_F(ToolList, EveryListedToolHasItsRowAndItsPickedKeysInItsSchema) {
  // Any level above 21 offers all tools, so this stays the full list if a few levels are added.
  Json list = at_level(100);
  std::vector<std::string> rows;
  for (const auto& row : bridge::crew_tools) {
    rows.push_back(std::string(row.tool));
    // Throws when a row has no listed tool. The opposite case, a listed tool without a row, and a
    // row given twice are caught by the comparison at the end.
    const Json& entry = find_tool(list, row.tool);
    EXPECT_EQ(is_boss_only_tool(entry), row.boss_only == bridge::BossOnly::yes) << row.tool;
    const Json& properties = entry["inputSchema"]["properties"];
    // The keys of a row are one string with spaces between them. Empty pieces are skipped, so a
    // row that picks no keys passes without a check.
    for (const auto& key : split(row.keys, ' '))
      if (!key.empty()) EXPECT_TRUE(properties.contains(key)) << row.tool << " " << key;
  }
  // Both sides are sorted because the table may have an order of its own; only the names have to
  // agree.
  std::sort(rows.begin(), rows.end());
  auto listed = names(list);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(rows, listed);
}

TEST(ToolGates, LevelText) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> level;
  };
  const Case cases[] = {{"21", 21},
                        {"+21", 21},
                        {"021", 21},
                        {"0", 0},
                        {"4294967295", 4294967295u},
                        {"00000000000000000021", 21},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"++21", std::nullopt},
                        {" 21", std::nullopt},
                        {"21 ", std::nullopt},
                        {"-1", std::nullopt},
                        {"4294967296", std::nullopt},
                        {"2.0", std::nullopt},
                        {"x", std::nullopt}};
  // One leading plus and any number of leading zeros are accepted; blanks, a minus, a second plus
  // or a fraction are not. The range is that of 32 bits: 4294967295 is the last value taken, and
  // 4294967296 gives none rather than wrapping round to 0.
  for (const auto& c : cases) EXPECT_EQ(parse_tool_level(c.text), c.level) << '"' << c.text << '"';
}

TEST(ToolGates, ReadFromTheEnvironment) {
  apply_lang("en");
  {
    // With the port unset the list is empty even though the level is 21: the desk gate comes
    // before all the others.
    ScopedEnv port("MOLVANE_PORT", nullptr);
    ScopedEnv v("MOLVANE_V", "21");
    EXPECT_EQ(list_tools(tool_gates_from_env()), Json::array());
  }
  // Set but empty still counts as a desk, because the list looks at whether the variable is there
  // and not at what it holds. It stays in force for the rest of the test.
  ScopedEnv port("MOLVANE_PORT", "");
  ScopedEnv up("MOLVANE_UP_FRONT", nullptr);
  {
    // A level that is not set gives the same two tools as a level of none above.
    ScopedEnv v("MOLVANE_V", nullptr);
    EXPECT_EQ(names(list_tools(tool_gates_from_env())), (std::vector<std::string>{"message_teammate", "list_team"}));
  }
  ScopedEnv v("MOLVANE_V", "+21");
  // Only the exact text "1" makes a plain member. Anything else, even "true" or a 1 with a blank
  // beside it, leaves the full 29 tools.
  for (const char* value : {"0", "true", " 1", "", "1 "}) {
    ScopedEnv member("MOLVANE_MEMBER", value);
    EXPECT_EQ(list_tools(tool_gates_from_env()).size(), 29u) << '"' << value << '"';
  }
  {
    ScopedEnv member("MOLVANE_MEMBER", "1");
    // The 29 tools less the six that only a boss has.
    EXPECT_EQ(list_tools(tool_gates_from_env()).size(), 23u);
  }
  // Here presence is what counts again: an empty value switches it on, in contrast to the member
  // variable, which needs its exact value.
  ScopedEnv empty_up("MOLVANE_UP_FRONT", "");
  EXPECT_TRUE(tool_gates_from_env().up_front);
  // Not valid UTF-8 counts as missing.
  ScopedEnv broken("MOLVANE_PORT", "\xff");
  EXPECT_FALSE(tool_gates_from_env().desk);
}

}  // namespace
