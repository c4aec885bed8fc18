// The readers over both forms: the text of config.json and the page's parsed value. Every case runs
// through both unless it can only arise in the text (a repeated key).
#include <gtest/gtest.h>

#include <functional>

#include "config/config.hpp"
#include "frame/i18n.hpp"

using namespace molvane;
using namespace molvane::config;
using K = ReadErrorKind;

namespace {

// `text_only` skips the parse_json() step in run_cases(). Text that is not well-formed, such as
// `[1`, must use it, because with `both` the assertion on the parse would fail and end the run.
enum class Forms { both, text_only };

// One input with its expected outcome. The tables fill it with positional braces, so the order of
// the members is part of its use: a new member belongs at the end, with a default. A bare `{}` in
// second place leaves `kind` empty, which means the read must succeed.
template <typename T>
struct Case {
  // Serves as the input for both forms and as the label of a failing row.
  std::string json;
  // No kind: the read succeeds and `check` looks at the record.
  std::optional<K> kind = std::nullopt;
  // Run on the record from the text form only; the record from the value form is covered by
  // comparing the two as JSON. A row that sets `kind` never gets here, so a check beside a kind
  // would have no effect.
  std::function<void(const T&)> check = nullptr;
  // Empty means the path is not compared at all, not that it must be empty.
  std::string path = "";  // where the error is, when it matters
  Forms forms = Forms::both;
  // The kind in the value form when it differs (long positional arrays).
  std::optional<K> value_kind = std::nullopt;
};

// The two aliases differ in their input only: the text reader sees the raw characters and can
// report a position, while the value reader gets a tree that is already parsed.
template <typename T>
using TextReader = ReadResult<T> (*)(std::string_view);
template <typename T>
using ValueReader = ReadResult<T> (*)(const Json&);

// Runs each row through the text reader and, for Forms::both, through the value reader too. The
// ASSERT macros return from the function they stand in, so it has to return void, and a fatal
// failure here skips the remaining rows of the table while the calling test goes on after the
// call. An ASSERT inside a `check` lambda leaves that lambda only.
template <typename T, typename ToJson>
void run_cases(const std::vector<Case<T>>& cases, TextReader<T> from_text, ValueReader<T> from_value, ToJson to_json) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto text = from_text(c.json);
    // Stays empty for text_only rows. Once set there are two layers: `*value` is the read result
    // and `**value` the record in it.
    std::optional<ReadResult<T>> value;
    if (c.forms == Forms::both) {
      auto parsed = parse_json(c.json);
      ASSERT_TRUE(parsed) << parsed.error();
      value = from_value(*parsed);
    }
    // A set kind means both forms must fail. The check for failure is fatal because error() is
    // used right after it.
    if (c.kind) {
      ASSERT_FALSE(text) << "text form read it";
      EXPECT_EQ(text.error().kind, *c.kind) << text.error().text();
      // A text error must carry a line and column, and a value error must not, since the parsed
      // tree no longer has any source positions.
      EXPECT_TRUE(text.error().pos.known()) << text.error().text();
      if (!c.path.empty()) {
        EXPECT_EQ(text.error().path, c.path) << text.error().text();
      }
      if (value) {
        ASSERT_FALSE(*value) << "value form read it";
        // Falls back to `kind` unless the row gives its own value kind. An array with one element
        // too many is the usual case: the text form reports trailing_characters, the value form
        // invalid_length.
        EXPECT_EQ(value->error().kind, c.value_kind.value_or(*c.kind)) << value->error().text();
        EXPECT_FALSE(value->error().pos.known());
        if (!c.path.empty()) {
          EXPECT_EQ(value->error().path, c.path) << value->error().text();
        }
      }
    } else {
      // Fatal, because `check` and the comparison below dereference the result.
      ASSERT_TRUE(text) << text.error().text();
      if (c.check) c.check(*text);
      if (value) {
        ASSERT_TRUE(*value) << (*value).error().text();
        // Both forms build the same record.
        EXPECT_EQ(to_json(**value), to_json(*text));
      }
    }
  }
}

// Builds a JSON array that repeats one raw element: positional(3, "null") gives
// `[null,null,null]`, and n = 0 gives `[]`. The element is inserted as it is, so a string has to
// bring its own quotes.
std::string positional(std::size_t n, std::string_view element) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    // The comma goes before each element but the first, since a trailing comma is an error of its
    // own to the reader.
    if (i) s += ",";
    s += element;
  }
  return s + "]";
}

class ConfigRead : public ::testing::Test {
 protected:
  // Runs before each test, because the expectations compare English texts such as `New team` and
  // `invalid type: null`.
  void SetUp() override { apply_lang("en"); }
};

}  // namespace

// Covers defaults, number limits, null handling and the positional form of a project. A number
// fails in two ways: an integer that fits 64 bits but not the field is invalid_value (4294967296
// or -1 for max_hops), while `12.0`, `1e1` or an integer beyond 64 bits is invalid_type.
TEST_F(ConfigRead, ProjectRecord) {
  // The lambdas below hold this by reference, which works because run_cases() is called before it
  // goes out of scope.
  Team defaults = default_team();
  // All 33 keys by position, at their defaults (without the closing bracket).
  std::string full_team = R"(["", "New team", "", "", "passive", 12, "", "", "", "", [], false, 20, true, true, "",)"
                          R"( {}, 0, 0, [], "", "", [], null, false, true, true, true, [], "", "", false, [])";
  // The array above spells this name out, so a changed default shows up here first and not just as
  // a mismatch in the positional row.
  EXPECT_EQ(defaults.name, "New team");
  std::vector<Case<Team>> cases = {
      {"{}", {}, [&](const Team& t) { EXPECT_EQ(team_to_json(t), team_to_json(defaults)); }},
      {"{}",
       {},
       [](const Team& t) {
         // Literal values on purpose: the row above compares against default_team(), and would
         // still pass if the reader and default_team() changed together.
         EXPECT_EQ(t.id, "");
         EXPECT_EQ(t.cc_mode, "passive");
         EXPECT_EQ(t.max_hops, 12u);
         EXPECT_EQ(t.autopilot_max, 20u);
         EXPECT_FALSE(t.share);
         EXPECT_FALSE(t.autopilot);
         EXPECT_TRUE(t.auto_context && t.checkpoints && t.design_first && t.verify_done && t.security_gate);
         EXPECT_FALSE(t.plan_first || t.proof_first);
       }},
      {R"({"name": ""})", {}, [](const Team& t) { EXPECT_EQ(t.name, ""); }},
      {R"({"Name": "x"})", {}, [](const Team& t) { EXPECT_EQ(t.name, "New team"); }},
      {R"({"share": null})", {}, [](const Team& t) { EXPECT_FALSE(t.share); }},
      {R"({"share": {}})",
       {},
       [](const Team& t) {
         // An empty object is not the same as null or a missing key: it creates a share whose own
         // fields are at their defaults, while the other two leave it unset.
         ASSERT_TRUE(t.share);
         EXPECT_EQ(t.share->room, "");
         EXPECT_TRUE(t.share->people.empty());
       }},
      {R"({"max_hops": 0})", {}, [](const Team& t) { EXPECT_EQ(t.max_hops, 0u); }},
      {R"({"max_hops": 4294967295})", {}, [](const Team& t) { EXPECT_EQ(t.max_hops, 4294967295u); }},
      {R"({"max_hops": 4294967296})", K::invalid_value, nullptr, "max_hops"},
      {R"({"max_hops": -1})", K::invalid_value, nullptr, "max_hops"},
      {R"({"max_hops": 12.0})", K::invalid_type, nullptr, "max_hops"},
      {R"({"max_hops": 1e1})", K::invalid_type, nullptr, "max_hops"},
      {R"({"max_hops": "12"})", K::invalid_type, nullptr, "max_hops"},
      {R"({"budget_day": 18446744073709551615})",
       {},
       [](const Team& t) { EXPECT_EQ(t.budget_day, 18446744073709551615ull); }},
      {R"({"budget_day": 18446744073709551616})", K::invalid_type, nullptr, "budget_day"},
      {R"({"budget_month": -5})", K::invalid_value, nullptr, "budget_month"},
      {R"({"autopilot": "true"})", K::invalid_type, nullptr, "autopilot"},
      {R"({"autopilot": 1})", K::invalid_type, nullptr, "autopilot"},
      {R"({"autopilot": null})", K::invalid_type, nullptr, "autopilot"},
      {R"({"dbs": null})", K::invalid_type, nullptr, "dbs"},
      {R"({"dbs": {}})", K::invalid_type, nullptr, "dbs"},
      {R"({"mcp": null})", K::invalid_type, nullptr, "mcp"},
      {R"({"agents": null})", K::invalid_type, nullptr, "agents"},
      {R"({"routines": null})", K::invalid_type, nullptr, "routines"},
      {R"({"quick": {}})", K::invalid_type, nullptr, "quick"},
      {R"({"deploy": null})", K::invalid_type, nullptr, "deploy"},
      {R"({"name": null})", K::invalid_type, nullptr, "name"},
      {R"({"x": [{"a": [null, {"b": [[[]]]}]}, {}], "name": "after"})",
       {},
       [](const Team& t) { EXPECT_EQ(t.name, "after"); }},
      {R"(["p1", "Shop"])",
       {},
       [](const Team& t) {
         // A positional array may be short. The elements given fill the fields from the front, and
         // the rest keep their defaults, as cc_mode shows.
         EXPECT_EQ(t.id, "p1");
         EXPECT_EQ(t.name, "Shop");
         EXPECT_EQ(t.cc_mode, "passive");
       }},
      {"[]", {}, [&](const Team& t) { EXPECT_EQ(team_to_json(t), team_to_json(defaults)); }},
      // position 24 is `share`, the one place that takes null
      {R"(["", "", "", "", "", 0, "", "", "", "", [], false, 0, true, true, "", {}, 0, 0, [], "", "", [], null])",
       {},
       [](const Team& t) { EXPECT_FALSE(t.share); }},
      {positional(33, "null"), K::invalid_type, nullptr, "[0]"},
      {full_team + "]", {}, [&](const Team& t) { EXPECT_EQ(team_to_json(t), team_to_json(defaults)); }},
      {full_team + ", \"extra\"]", K::trailing_characters, nullptr, "", Forms::both, K::invalid_length},
      {R"({"id": "a", "id": "b"})", K::duplicate_field, nullptr, "", Forms::text_only},
      {R"({"id": "a", "x": 1, "x": 2})", {}, [](const Team& t) { EXPECT_EQ(t.id, "a"); }, "", Forms::text_only},
      {"null", K::invalid_type},
      {"\"team\"", K::invalid_type},
      {"5", K::invalid_type},
  };
  run_cases<Team>(cases, &read_team_text, &read_team, team_to_json);
}

// Adds what is special to a member: the provider enum and the optional nested home. A provider is
// a case-sensitive name or an object with that name as its key and null as its value, so
// `{"codex": null}` reads as codex, `{"codex": 1}` is a wrong type and `{}` an invalid value.
TEST_F(ConfigRead, MemberRecord) {
  // All 23 keys by position (without the closing bracket).
  std::string full_agent = R"(["", "", "", "claude", "", "", "", "", "", [], "", "", "", [], 0, false, [], false,)"
                           R"( null, "", "", "", "")";
  std::vector<Case<Agent>> cases = {
      {"{}",
       {},
       [](const Agent& a) {
         EXPECT_EQ(a.id, "");
         // These defaults belong to single keys: a missing name gives `agent` and a missing color
         // `#7c8cff`, whichever other keys are present.
         EXPECT_EQ(a.name, "agent");
         EXPECT_EQ(a.provider, Provider::claude);
         EXPECT_EQ(a.color, "#7c8cff");
         EXPECT_TRUE(a.mcp.empty() && a.allowed_tools.empty() && a.forked.empty());
         EXPECT_FALSE(a.fork_next || a.isolated);
         EXPECT_EQ(a.fresh_since, 0u);
         EXPECT_FALSE(a.home);
       }},
      {R"({"name": "Ann"})",
       {},
       [](const Agent& a) {
         EXPECT_EQ(a.color, "#7c8cff");
         EXPECT_EQ(a.provider, Provider::claude);
       }},
      {R"({"name": "", "color": ""})",
       {},
       [](const Agent& a) {
         // An empty string that is present is kept. Defaults replace missing keys, not empty
         // values.
         EXPECT_EQ(a.name, "");
         EXPECT_EQ(a.color, "");
       }},
      {R"({"home": null})", {}, [](const Agent& a) { EXPECT_FALSE(a.home); }},
      {R"({"home": {}})",
       {},
       [](const Agent& a) {
         // As with a project's share, `{}` makes a home with default fields, whereas null leaves
         // it unset.
         ASSERT_TRUE(a.home);
         EXPECT_EQ(a.home->provider, Provider::claude);
         EXPECT_EQ(a.home->model, "");
       }},
      {R"({"home": {"provider": "codex", "model": "m"}})",
       {},
       [](const Agent& a) {
         ASSERT_TRUE(a.home);
         EXPECT_EQ(a.home->provider, Provider::codex);
         EXPECT_EQ(a.home->model, "m");
         EXPECT_TRUE(a.home->allowed_tools.empty());
       }},
      {R"({"home": ["gemini", "g", "low", "plan", ["x"]]})",
       {},
       [](const Agent& a) {
         // The nested record takes the positional form too: the first element is the provider and
         // the fifth the tool list. A sixth is refused, as the row with the extra `1` shows.
         ASSERT_TRUE(a.home);
         EXPECT_EQ(a.home->provider, Provider::gemini);
         EXPECT_EQ(a.home->allowed_tools, std::vector<std::string>{"x"});
       }},
      {R"({"home": 5})", K::invalid_type, nullptr, "home"},
      {R"({"home": ["claude", "", "", "", [], 1]})", K::trailing_characters, nullptr, "home", Forms::both,
       K::invalid_length},
      {R"({"provider": "opencode"})", {}, [](const Agent& a) { EXPECT_EQ(a.provider, Provider::opencode); }},
      {R"({"provider": {"codex": null}})", {}, [](const Agent& a) { EXPECT_EQ(a.provider, Provider::codex); }},
      {R"({"provider": {"codex": 1}})", K::invalid_type},
      {R"({"provider": {"Codex": null}})", K::unknown_variant},
      {R"({"provider": {}})", K::invalid_value},
      {R"({"provider": "Claude"})", K::unknown_variant, nullptr, "provider"},
      {R"({"provider": null})", K::invalid_type, nullptr, "provider"},
      {R"({"name": null})", K::invalid_type, nullptr, "name"},
      {R"({"fresh_since": 0})", {}, [](const Agent& a) { EXPECT_EQ(a.fresh_since, 0u); }},
      {R"({"fresh_since": 18446744073709551615})",
       {},
       [](const Agent& a) { EXPECT_EQ(a.fresh_since, 18446744073709551615ull); }},
      {R"({"fresh_since": -1})", K::invalid_value, nullptr, "fresh_since"},
      {R"({"fresh_since": 1.5})", K::invalid_type, nullptr, "fresh_since"},
      {R"({"fresh_since": 1e3})", K::invalid_type, nullptr, "fresh_since"},
      {R"({"fresh_since": "5"})", K::invalid_type, nullptr, "fresh_since"},
      {R"({"mcp": ["a", 1]})", K::invalid_type, nullptr, "mcp[1]"},
      {R"({"mcp": []})", {}, [](const Agent& a) { EXPECT_TRUE(a.mcp.empty()); }},
      {R"({"ai": "read"})", {}, [](const Agent& a) { EXPECT_EQ(agent_to_json(a), agent_to_json(default_agent())); }},
      {R"({"name": "x", "name": "x"})", K::duplicate_field, nullptr, "", Forms::text_only},
      {R"(["m1", "Boss"])",
       {},
       [](const Agent& a) {
         EXPECT_EQ(a.id, "m1");
         EXPECT_EQ(a.name, "Boss");
         EXPECT_EQ(a.color, "#7c8cff");
       }},
      {full_agent + "]", {}, [](const Agent& a) { EXPECT_EQ(a.name, ""); }},
      {full_agent + ", 1]", K::trailing_characters, nullptr, "", Forms::both, K::invalid_length},
      {"null", K::invalid_type},
      {"true", K::invalid_type},
  };
  run_cases<Agent>(cases, &read_agent_text, &read_agent, agent_to_json);

  // The message names the expected record.
  auto r = read_agent(Json(nullptr));
  // run_cases() compares kind and path but not the wording, so the messages are checked here with
  // direct calls. The failure has to be asserted first, since error() is read next.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: null, expected struct Agent");
  auto h = read_agent(Json::parse(R"({"home": "x"})"));
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().message.find("struct Home"), std::string::npos);
  auto v = read_agent(Json::parse(R"({"provider": "Claude"})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message,
            "unknown variant `Claude`, expected one of `claude`, `codex`, `gemini`, `opencode`, `acp`");
}

// Covers the lists and nested records inside a project. Error paths join keys with dots and use
// zero-based indexes, so a bad port in the first database is `dbs[0].port`.
TEST_F(ConfigRead, ProjectSubRecords) {
  // Wraps one raw JSON value in a project object: team("dbs", "[null]") gives `{"dbs": [null]}`.
  // Neither argument is escaped or quoted further.
  auto team = [](std::string key, std::string value) { return "{\"" + key + "\": " + value + "}"; };
  std::vector<Case<Team>> cases = {
      {team("dbs", R"([{"id": "d", "kind": "sqlite"}])"),
       {},
       [](const Team& t) {
         // Fatal, so that the index on the next line is not reached with an empty list.
         ASSERT_EQ(t.dbs.size(), 1u);
         const DbConn& d = t.dbs[0];
         EXPECT_EQ(d.kind, "sqlite");
         // The joined string is empty only if each of the six fields is empty.
         EXPECT_EQ(d.name + d.path + d.host + d.user + d.database + d.ai, "");
         // The port holds 16 bits: the rows below accept 65535 and refuse 65536 and -1 as
         // invalid_value, while `5432.5` and `"5432"` are wrong types.
         EXPECT_EQ(d.port, 0);
         EXPECT_FALSE(d.tls);
       }},
      {team("dbs", R"([{"port": 65535}])"), {}, [](const Team& t) { EXPECT_EQ(t.dbs[0].port, 65535); }},
      {team("dbs", R"([{"port": 65536}])"), K::invalid_value, nullptr, "dbs[0].port"},
      {team("dbs", R"([{"port": -1}])"), K::invalid_value, nullptr, "dbs[0].port"},
      {team("dbs", R"([{"port": 5432.5}])"), K::invalid_type, nullptr, "dbs[0].port"},
      {team("dbs", R"([{"port": "5432"}])"), K::invalid_type, nullptr, "dbs[0].port"},
      {team("dbs", R"([{"id": "d", "password": "hunter2"}])"),
       {},
       [](const Team& t) { EXPECT_FALSE(db_conn_to_json(t.dbs[0]).contains("password")); }},
      {team("dbs", R"([{"Name": "x"}])"), {}, [](const Team& t) { EXPECT_EQ(t.dbs[0].name, ""); }},
      {team("dbs", R"([["a", "b", "postgres"]])"),
       {},
       [](const Team& t) {
         // Three elements fill id, name and kind, and the port keeps its default. A database has
         // ten positions, so the next row fails on its eleventh element.
         EXPECT_EQ(t.dbs[0].id, "a");
         EXPECT_EQ(t.dbs[0].name, "b");
         EXPECT_EQ(t.dbs[0].kind, "postgres");
         EXPECT_EQ(t.dbs[0].port, 0);
       }},
      {team("dbs", R"([["", "", "", "", "", 0, "", "", false, "", "eleventh"]])"), K::trailing_characters, nullptr,
       "dbs[0]", Forms::both, K::invalid_length},
      {team("dbs", "[null]"), K::invalid_type, nullptr, "dbs[0]"},
      {team("routines", R"([{"days": [0, 6]}])"),
       {},
       [](const Team& t) {
         // The reader only makes sure that a day fits eight bits. The rows below show 7 read as it
         // stands and 256 refused, so code that uses the days cannot take 0 to 6 for granted from
         // the read.
         EXPECT_EQ(t.routines[0].days, (std::vector<std::uint8_t>{0, 6}));
       }},
      {team("routines", R"([{"days": [7]}])"), {}, [](const Team& t) { EXPECT_EQ(t.routines[0].days[0], 7); }},
      {team("routines", R"([{"days": [256]}])"), K::invalid_value, nullptr, "routines[0].days[0]"},
      {team("routines", R"([{"days": [-1]}])"), K::invalid_value, nullptr, "routines[0].days[0]"},
      {team("routines", R"([{"every": 4294967296}])"), K::invalid_value, nullptr, "routines[0].every"},
      {team("routines", R"([{"on": null}])"), K::invalid_type, nullptr, "routines[0].on"},
      {team("routines", R"([{"text": "a", "text": "b"}])"), K::duplicate_field, nullptr, "routines[0]",
       Forms::text_only},
      {team("share", R"({"people": [{"id": "p", "at": 18446744073709551615}]})"),
       {},
       [](const Team& t) { EXPECT_EQ(t.share->people[0].at, 18446744073709551615ull); }},
      {team("share", R"({"people": [{"at": 1.0}]})"), K::invalid_type, nullptr, "share.people[0].at"},
      {team("share", R"(["room", "plan", [["p1", "Ann", "view", 5]]])"),
       {},
       [](const Team& t) {
         // Positional arrays nest: the third element of the share is the list of people, and in
         // each person the third element is the role and the fourth the time value `at`.
         ASSERT_TRUE(t.share);
         EXPECT_EQ(t.share->room, "room");
         EXPECT_EQ(t.share->people[0].role, "view");
         EXPECT_EQ(t.share->people[0].at, 5u);
       }},
      {team("share", "5"), K::invalid_type, nullptr, "share"},
      {team("share", "[\"r\", \"p\", [], 1]"), K::trailing_characters, nullptr, "share", Forms::both,
       K::invalid_length},
      {team("deploy", R"(["s", "su"])"),
       {},
       [](const Team& t) {
         // Two elements fill the staging command and address in that order; the rollback command
         // stays empty. Even `[]` is accepted, but null is not, because this record is not
         // optional.
         EXPECT_EQ(t.deploy.staging_cmd, "s");
         EXPECT_EQ(t.deploy.staging_url, "su");
         EXPECT_EQ(t.deploy.rollback_cmd, "");
       }},
      {team("deploy", "[]"), {}, [](const Team& t) { EXPECT_EQ(t.deploy.live_cmd, ""); }},
      {team("quick", R"([{"name": "n", "text": "t", "to": 1}])"), K::invalid_type, nullptr, "quick[0].to"},
  };
  run_cases<Team>(cases, &read_team_text, &read_team, team_to_json);

  auto r = read_team(Json::parse(R"({"deploy": null})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: null, expected struct Deploy");
}

// Project and member ids follow one rule: no slash or backslash, no `..` anywhere, not a lone `.`,
// and no control characters. A single dot inside or at the start is fine, as are letters outside
// ASCII.
TEST_F(ConfigRead, IdsThatCouldLeaveTheirFolderAreRefused) {
  std::vector<Case<Team>> cases;
  // These are JSON escapes written in C++ literals, so the backslashes are doubled: `a\\\\b` here
  // is `a\\b` in the JSON and `a\b` once read. The last two, U+007F and U+0085, are control
  // characters above the ASCII printable range.
  for (std::string bad :
       {"a/b", "..", "a..b", "a\\\\b", "x\\u0000y", "/abs", ".", "a\\nb", "\\u001b[31m", "a\\u007f", "a\\u0085b"}) {
    // Each bad id is tried in both places, since a check on the project's id alone would let the
    // same text through as a member's id.
    cases.push_back({"{\"id\": \"" + bad + "\"}", K::invalid_value, nullptr, "id"});
    cases.push_back({"{\"agents\": [{\"id\": \"" + bad + "\"}]}", K::invalid_value, nullptr, "agents[0].id"});
  }
  // Inserted raw and compared with the id that was read, so a string added here must not need JSON
  // escaping. U+00A0 lies just past the last control character, U+009F, and has to pass.
  for (std::string good : {"t-1", "a.b", "ทีม", "550e8400-e29b-41d4-a716-446655440000", ".a", "a\u00a0b"})
    cases.push_back({"{\"id\": \"" + good + "\", \"agents\": [[\"" + good + "\"]]}", {}, [good](const Team& t) {
                       // `good` is captured by value because the loop variable is gone by the time
                       // run_cases() calls this.
                       EXPECT_EQ(t.agents[0].id, good);
                     }});
  run_cases<Team>(cases, &read_team_text, &read_team, team_to_json);
}

// Covers the settings, where a missing key does not always give the same value as
// default_settings().
TEST_F(ConfigRead, Settings) {
  Settings defaults = default_settings();
  // The context and backup settings take integers only. openrouter_cap takes any JSON number, so
  // `2` reads as 2.0, and -0.5 passes too because the reader sets no lower limit.
  std::vector<Case<Settings>> cases = {
      {R"({"lang": "th"})",
       {},
       [&](const Settings& s) {
         EXPECT_EQ(s.lang, "th");
         EXPECT_EQ(s.gather_v, 0u);  // missing from a present object: 0, not the default settings' 1
         EXPECT_TRUE(s.chime);
         EXPECT_TRUE(s.doctor_auto);
         // Missing paths must come out as default_settings() gives them, not empty.
         EXPECT_EQ(s.claude_path, defaults.claude_path);
         EXPECT_EQ(s.opencode_path, defaults.opencode_path);
         EXPECT_EQ(s.openrouter_cap, 5.0);
         EXPECT_EQ(s.backup_every_min, 60u);
         EXPECT_EQ(s.context_cap, 200000u);
         EXPECT_EQ(s.gather_secs, 5u);
         EXPECT_TRUE(s.auto_failover && s.ask_permission && s.notify && s.notify_out_away && s.claude_usage_live);
         EXPECT_FALSE(s.notify_in || s.perms_done || s.codex_exec || s.dot);
         EXPECT_FALSE(s.dot_at);
       }},
      {R"({"context_cap": 1.5})", K::invalid_type, nullptr, "context_cap"},
      {R"({"context_cap": -1})", K::invalid_value, nullptr, "context_cap"},
      {R"({"openrouter_cap": 2})", {}, [](const Settings& s) { EXPECT_EQ(s.openrouter_cap, 2.0); }},
      {R"({"openrouter_cap": -0.5})", {}, [](const Settings& s) { EXPECT_EQ(s.openrouter_cap, -0.5); }},
      {R"({"openrouter_cap": "5"})", K::invalid_type, nullptr, "openrouter_cap"},
      {R"({"backup_every_min": 4294967296})", K::invalid_value, nullptr, "backup_every_min"},
      {R"({"dot_at": null})", {}, [](const Settings& s) { EXPECT_FALSE(s.dot_at); }},
      {R"({"dot_at": [10, 20]})",
       {},
       [](const Settings& s) {
         // A point takes exactly two numbers. One element is invalid_length in both forms; three
         // are trailing_characters in the text and invalid_length in the value.
         ASSERT_TRUE(s.dot_at);
         EXPECT_EQ(*s.dot_at, (ScreenPoint{10.0, 20.0}));
       }},
      {R"({"dot_at": [1.5, -2e1]})",
       {},
       [](const Settings& s) {
         // Exponents are fine here, `-2e1` being -20.0, although an integer field refuses `1e3`.
         EXPECT_EQ(*s.dot_at, (ScreenPoint{1.5, -20.0}));
       }},
      {R"({"dot_at": 10})", K::invalid_type, nullptr, "dot_at"},
      {R"({"dot_at": [10]})", K::invalid_length, nullptr, "dot_at"},
      {R"({"dot_at": [1, 2, 3]})", K::trailing_characters, nullptr, "dot_at", Forms::both, K::invalid_length},
      {R"({"dot_at": [1, "2"]})", K::invalid_type, nullptr, "dot_at[1]"},
      {R"({"keys": {"b": "Ctrl+B", "a": ""}})",
       {},
       [](const Settings& s) {
         // The input lists `b` before `a`, and the output must come out sorted. The empty string
         // for `a` is an entry of its own and is not dropped.
         EXPECT_EQ(s.keys, (TextMap{{"a", ""}, {"b", "Ctrl+B"}}));
         EXPECT_EQ(settings_to_json(s)["keys"].dump(), R"({"a":"","b":"Ctrl+B"})");  // ordered by id
       }},
      {R"({"keys": {"a": 1}})", K::invalid_type, nullptr, "keys.a"},
      {R"({"keys": null})", K::invalid_type, nullptr, "keys"},
      {R"({"keys": {"a": "x", "a": "y"}})", K::duplicate_field, nullptr, "keys", Forms::text_only},
      {R"({"accounts": [{"id": "x", "provider": "anything", "extra": 1}]})",
       {},
       [](const Settings& s) {
         // An account's provider is plain text, so any string is accepted, unlike the fixed names
         // for a member. The unknown key `extra` is skipped.
         EXPECT_EQ(s.accounts[0].provider, "anything");
         EXPECT_EQ(s.accounts[0].home, "");
       }},
      {R"({"accounts": [{"id": 5}]})", K::invalid_type, nullptr, "accounts[0].id"},
      {R"({"acp_agents": [{"id": "a", "env": {"Z": "1", "A": "2"}}]})",
       {},
       [](const Settings& s) {
         // The input gives `Z` first, so finding `A` at the front shows that the map is sorted by
         // key.
         EXPECT_EQ(s.acp_agents[0].env.begin()->first, "A");
         EXPECT_TRUE(s.acp_agents[0].args.empty());
       }},
      {R"({"acp_agents": [{"args": null}]})", K::invalid_type, nullptr, "acp_agents[0].args"},
      {R"({"claude_path": "/x/claude", "newer_key": {"a": [1]}})",
       {},
       [](const Settings& s) { EXPECT_EQ(s.claude_path, "/x/claude"); }},
      {R"({"theme": null})", K::invalid_type, nullptr, "theme"},
  };
  run_cases<Settings>(cases, &read_settings_text, &read_settings, settings_to_json);
  // Shows that the default really is 1; without that, the expected 0 for a missing gather_v above
  // would not tell the two cases apart.
  EXPECT_EQ(defaults.gather_v, 1u);
}

// Covers the top level. A wrong value deep inside fails the whole read even when its neighbours
// are valid, and the path names the exact element, as in `teams[1].max_hops`.
TEST_F(ConfigRead, WholeConfiguration) {
  std::vector<Case<Config>> cases = {
      {"{}",
       {},
       [](const Config& c) {
         EXPECT_TRUE(c.teams.empty());
         EXPECT_TRUE(c.mcp_servers.empty());
         // Together with the row for `{"settings": {}}` this fixes the rule: a missing settings
         // key gives 1 from the default settings, a present but empty object gives 0.
         EXPECT_EQ(c.settings.gather_v, 1u);  // the default settings as a whole
       }},
      {R"({"teams": null})", K::invalid_type, nullptr, "teams"},
      {R"({"settings": null})", K::invalid_type, nullptr, "settings"},
      {R"({"mcp_servers": null})", K::invalid_type, nullptr, "mcp_servers"},
      {R"({"settings": {}})", {}, [](const Config& c) { EXPECT_EQ(c.settings.gather_v, 0u); }},
      {R"({"future": 1, "mcp_servers": [{"id": "m", "env": {"K": ""}, "new": true}]})",
       {},
       [](const Config& c) {
         ASSERT_EQ(c.mcp_servers.size(), 1u);
         // Counts the key, because an empty value must still leave the variable in the map.
         EXPECT_EQ(c.mcp_servers[0].env.count("K"), 1u);
         EXPECT_EQ(c.mcp_servers[0].url, "");
       }},
      {R"({"teams": [{"id": "a"}, {"id": "b", "max_hops": 1.0}, {"id": "c"}]})", K::invalid_type, nullptr,
       "teams[1].max_hops"},
      {R"({"teams": [{"agents": [{}, {"isolated": "yes"}, {}]}]})", K::invalid_type, nullptr,
       "teams[0].agents[1].isolated"},
      {R"([[], [], {"lang": "fr"}])", {}, [](const Config& c) { EXPECT_EQ(c.settings.lang, "fr"); }},
      {R"([[], [], {}, 1])", K::trailing_characters, nullptr, "", Forms::both, K::invalid_length},
      {R"({"teams": []} {})", K::trailing_characters, nullptr, "", Forms::text_only},
      {R"({"teams": [],})", K::trailing_comma, nullptr, "", Forms::text_only},
      {R"({"teams": [], "teams": []})", K::duplicate_field, nullptr, "", Forms::text_only},
      {"[1", K::syntax, nullptr, "", Forms::text_only},
      {"\"config\"", K::invalid_type},
  };
  run_cases<Config>(cases, &read_config_text, &read_config_value, [](const Config& c) { return config_to_json(c); });

  // The message quotes the value that was found as well as its type.
  auto r = read_config_value(Json(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected struct Config");
  // The lists can also be read on their own, outside a whole configuration. An empty array is a
  // valid list; null and an object are not.
  auto parts = read_teams(Json::parse(R"([{"id": "a"}, {"id": "b"}])"));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->size(), 2u);
  EXPECT_FALSE(read_teams(Json(nullptr)));
  EXPECT_TRUE(read_mcp_servers(Json::array()));
  EXPECT_FALSE(read_mcp_servers(Json::object()));
}

// Text form only, as positions exist nowhere else. Checks the parts of an error and the full line
// that is built from them.
TEST_F(ConfigRead, BrokenFileIsReportedWithKindLineAndColumn) {
  struct Broken {
    std::string text;
    K kind;
    // Line and column both count from 1 and mark where the offending token starts: the second key
    // for a duplicate, the value for a wrong type.
    JsonPos pos;
    std::string path;
    // The whole of text(). With a path it ends in "at `path`, line L column C"; with an empty path
    // it goes straight to "at line L column C".
    std::string line;
  };
  std::string head = "{\n  \"teams\": [\n    {\n      \"name\": \"ร้าน\",\n";
  // Columns count characters, not bytes: the Thai name in the `tru` row is 4 code points but 12
  // bytes in UTF-8, so the bad token is at column 42 and not 50. In the last row `{"teams": `
  // takes 10 columns, so column 522 is the 512th bracket, which with the outer object is nesting
  // level 513.
  for (const auto& b : std::vector<Broken>{
           {head + "      \"id\": \"a\",\n      \"id\": \"b\"\n    }\n  ]\n}",
            K::duplicate_field,
            {6, 7},
            "teams[0]",
            "duplicate field `id` at `teams[0]`, line 6 column 7"},
           {head + "      \"max_hops\": 12.0\n    }\n  ]\n}",
            K::invalid_type,
            {5, 19},
            "teams[0].max_hops",
            "invalid type: floating point `12.0`, expected u32 at `teams[0].max_hops`, line 5 column 19"},
           {"{\"teams\": [{\"name\": \"ร้าน\", \"autopilot\": tru}]}",
            K::syntax,
            {1, 42},
            "",
            "expected value at line 1 column 42"},
           {head + "      \"agents\": [{\"provider\": \"Gemini\"}]\n    }\n  ]\n}",
            K::unknown_variant,
            {5, 31},
            "teams[0].agents[0].provider",
            "unknown variant `Gemini`, expected one of `claude`, `codex`, `gemini`, `opencode`, `acp` at "
            "`teams[0].agents[0].provider`, line 5 column 31"},
           {"{\"settings\": {}}\n\n}", K::trailing_characters, {3, 1}, "", "trailing characters at line 3 column 1"},
           {"{\"teams\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
            K::syntax,
            {1, 522},
            "",
            "recursion limit exceeded at line 1 column 522"},
       }) {
    auto r = read_config_text(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().kind, b.kind) << r.error().text();
    EXPECT_EQ(r.error().pos, b.pos) << r.error().text();
    // Unlike in run_cases(), an empty path is compared too: syntax errors and trailing characters
    // must not name a field, even when they occur inside one.
    EXPECT_EQ(r.error().path, b.path);
    EXPECT_EQ(r.error().text(), b.line);
  }
}
