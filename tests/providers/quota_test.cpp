/*
 * Checks how plan limits are gathered from Codex session logs and from Claude's usage answer, and
 * how they are merged and kept in quota.json. Each source is turned into windows of a kind, a
 * percentage used and a reset time, and stored under provider and account. A reading that changes
 * the table leads to a file write and a "quota" event, while a repeated one leads to neither, so
 * several tests delete the file or count events to see that. The later store tests cover a file
 * that cannot be read and two saves at once.
 */
#include "providers/quota.hpp"
#include "app/state.hpp"
#include "providers/fixture.hpp"
#include "support/held_write.hpp"
#include "support/http_stand_in.hpp"
#include "support/no_descriptors.hpp"

namespace molvane::providers::testing {
namespace {

using test_support::ScopedEnv;

// In seconds, while the stored reset times are in milliseconds. It falls on 14 November 2023 in
// UTC, the day of the session folder used below.
constexpr uint64_t now_s = 1'700'000'000;

// The two windows give their reset in different ways: the primary as an absolute time in seconds,
// the secondary as seconds from now. 300 minutes must become "five_hour" and 10080 "seven_day";
// the 123 percent is there to be cut to 100.
std::string limits_line(int primary_used) {
  return R"({"timestamp":"x","type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":)" +
         std::to_string(primary_used) + R"(,"window_minutes":300,"resets_at":)" + std::to_string(now_s + 3600) +
         R"(},"secondary":{"used_percent":123,"window_minutes":10080,"resets_in_seconds":7200},"credits":{"has_credits":true}}}})";
}

TEST_F(ProvidersTest, CodexSessionLogGivesTheWindowsAndARepeatWritesNothing) {
  auto day = home / ".codex/sessions/2023/11/14";
  // The last complete reading counts, so 42 wins over 10. The unrelated line between them and the
  // torn one at the end must be skipped without losing it.
  write(
      day / "rollout-2023-11-14T10-00-00-thread-1.jsonl",
      limits_line(10) + "\n{\"other\":1}\n" + limits_line(42) + "\n{\"rate_limits\": {\"primary\"");  // last line torn
  // Things the search must get past: another thread's log, a month folder without days, and a
  // loose file where the year folders are.
  write(home / ".codex/sessions/2023/11/13/rollout-thread-2.jsonl", limits_line(1) + "\n");
  fs::create_directories(home / ".codex/sessions/2023/10");
  write(home / ".codex/sessions/stray.jsonl", "x");
  // The thread id is matched after its blanks are cut.
  read_codex_limits(st(), "", std::nullopt, "  thread-1 ");
  Json list = app::testing::call(st(), "quota_get").value_or(Json());
  auto events = recorder.payloads("quota");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the whole table in the form the page loads, not just the part that changed.
  EXPECT_EQ(events[0], quotas_json(load_quotas(st())));
  auto quotas = load_quotas(st());
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0].provider, "codex");
  EXPECT_EQ(quotas[0].account, "");
  EXPECT_TRUE(quotas[0].extra);
  ASSERT_EQ(quotas[0].windows.size(), 2u);
  EXPECT_EQ(quotas[0].windows[0].kind, "five_hour");
  EXPECT_EQ(quotas[0].windows[0].used, 42);
  EXPECT_EQ(quotas[0].windows[0].resets_at, (now_s + 3600) * 1000);
  EXPECT_EQ(quotas[0].windows[1].kind, "seven_day");
  // 123 is cut to 100, and a window this full carries the warning.
  EXPECT_EQ(quotas[0].windows[1].used, 100);
  EXPECT_TRUE(quotas[0].windows[1].warning);
  auto written = read_file(data / "quota.json");
  ASSERT_TRUE(written);
  // With the file gone, any write by the repeated reading would bring it back, so its absence
  // proves that nothing was saved.
  fs::remove(data / "quota.json");
  read_codex_limits(st(), "", std::nullopt, "thread-1");
  EXPECT_FALSE(fs::exists(data / "quota.json"));
  EXPECT_EQ(recorder.payloads("quota").size(), 1u);
  // A blank thread id and one without a log both end quietly, with no event and no change to the
  // table.
  read_codex_limits(st(), "", std::nullopt, "   ");
  read_codex_limits(st(), "", std::nullopt, "thread-9");
  EXPECT_EQ(recorder.payloads("quota").size(), 1u);
}

TEST(CodexReading, WindowKindsClampsAndCredits) {
  // The second argument is the present time in milliseconds, from which relative resets are
  // counted.
  auto r = codex_reading(Json::parse(R"({"primary":{"used_percent":79.9,"window_minutes":60,"resets_at":0,
      "resets_in_seconds":5},"secondary":{"used_percent":-5,"window_minutes":1.5,"resets_at":1.5,"resets_in_seconds":2},
      "credits":{"has_credits":true,"unlimited":true}})"),
                         1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->windows[0].kind, "60m");
  EXPECT_FALSE(r->windows[0].warning);
  // A whole `resets_at` takes precedence even when it is 0; the 5 seconds beside it are ignored.
  EXPECT_EQ(r->windows[0].resets_at, 0u);
  // 1.5 minutes is no whole number, so the window is named after its place in the answer instead
  // of its length.
  EXPECT_EQ(r->windows[1].kind, "secondary");
  EXPECT_EQ(r->windows[1].used, 0);
  // 1.5 is no usable `resets_at`, so the relative value applies: 1000 + 2 * 1000 = 3000.
  EXPECT_EQ(r->windows[1].resets_at, 3000u);
  // Unlimited credits do not count as extra usage, although `has_credits` is true.
  EXPECT_EQ(r->extra, false);
  EXPECT_EQ(codex_reading(Json::parse(R"({"other":1})"), 0), std::nullopt);
  // Credits alone still make a reading, with no windows. The text "true" is not taken for the
  // boolean.
  auto credits_only = codex_reading(Json::parse(R"({"credits":{"has_credits":"true"}})"), 0);
  ASSERT_TRUE(credits_only);
  EXPECT_TRUE(credits_only->windows.empty());
  EXPECT_EQ(credits_only->extra, false);
}

TEST_F(ProvidersTest, QuotaStoreMergesByKindAndHidesExpiredWindows) {
  // Each save reports one kind, and the second must not drop the first. A reset time of 0 means
  // none is known, so that window does not expire; 1 is a time long past.
  save_quota(st(), "claude", "", {{.kind = "seven_day", .used = 50, .resets_at = 0}}, std::nullopt);
  save_quota(st(), "claude", "", {{.kind = "five_hour", .used = 10, .resets_at = 1}}, std::nullopt);
  auto text = read_file(data / "quota.json");
  ASSERT_TRUE(text);
  auto table = parse_quota_file(*text);
  ASSERT_TRUE(table);
  // The key is provider, slash, account, here with an empty account. The expired window stays in
  // the file and is left out on loading.
  EXPECT_EQ((*table)["claude/"].windows.size(), 2u);
  auto list = load_quotas(st());
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].windows.size(), 1u);  // the five-hour window reset long ago
  EXPECT_EQ(list[0].windows[0].kind, "seven_day");
  // A used of 50.0 is the same reading as 50.
  save_quota(st(), "claude", "", {{.kind = "seven_day", .used = 50.0, .resets_at = 0}}, std::nullopt);
  EXPECT_EQ(recorder.payloads("quota").size(), 2u);
  // A time stamp written as a fraction makes the whole table unreadable instead of being rounded.
  EXPECT_EQ(parse_quota_file(R"({"codex/":{"ts":1.5e12}})"), std::nullopt);
  // An empty plan is left out of the JSON, while the other fields are written even at their
  // defaults.
  EXPECT_EQ(quota_json(Quota{.provider = "codex"}).dump(),
            R"({"provider":"codex","account":"","windows":[],"extra":false,"ts":0,"live":false})");
}

// A quota.json that is there but does not read (no descriptor left) is not taken for empty: the save
// leaves it as it is, and once it reads the other accounts' windows stay beside the one reported
// meanwhile.
TEST_F(ProvidersTest, AQuotaTableThatDoesNotReadIsNotWrittenOver) {
  const std::string saved = dump_pretty(Json{{"codex/", quota_json(Quota{.provider = "codex", .extra = true})}});
  write(data / "quota.json", saved);
  (void)st();
  ::testing::internal::CaptureStderr();
  {
    molvane::testing::NoFreeDescriptors none;
    // The save cannot merge with a table it cannot read, so its window has to wait in memory.
    save_quota(st(), "claude", "", {{.kind = "seven_day", .used = 50, .resets_at = 0}}, std::nullopt);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("quota.json could not be read"), std::string::npos) << said;
  EXPECT_EQ(read_file(data / "quota.json").value_or(""), saved);
  // This load can read the file and joins it with the waiting window: codex from disk, claude from
  // memory.
  auto list = load_quotas(st());
  ASSERT_EQ(list.size(), 2u);
  // 60 differs from the 50 already known, so this is a real change and the joined table is
  // written.
  save_quota(st(), "claude", "", {{.kind = "seven_day", .used = 60, .resets_at = 0}}, std::nullopt);
  auto table = parse_quota_file(read_file(data / "quota.json").value_or(""));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 2u);
  EXPECT_TRUE((*table)["codex/"].extra);
  EXPECT_EQ((*table)["claude/"].windows.at(0).used, 60);
}

TEST_F(ProvidersTest, TwoRacingQuotaSavesEndWithTheNewestTable) {
  load_quotas(st());  // the table is read from the (missing) file before the race
  molvane::testing::HeldWrite held(data / "quota.json");
  // Makes a job for one provider. The name is copied into the inner function, because it runs
  // after this call has returned.
  auto save = [this](std::string provider) {
    return [this, provider] {
      save_quota(st(), provider, "", {{.kind = "seven_day", .used = 50, .resets_at = 0}}, std::nullopt);
    };
  };
  molvane::testing::HeldRace race(held, save("claude"));
  // Both accounts are visible in memory while the first write is still held.
  race.second(save("codex"), [this] { return load_quotas(st()).size() == 2; });
  EXPECT_FALSE(read_file(data / "quota.json"));  // not on disk yet
  EXPECT_FALSE(race.second_returned());          // it waits for the write that holds its change
  auto first = parse_quota_file(race.release());
  ASSERT_TRUE(first);
  // The held write has claude alone, as the table stood when it began; the second save then writes
  // both.
  EXPECT_EQ(first->size(), 1u);
  EXPECT_TRUE(race.second_returned());
  auto table = parse_quota_file(read_file(data / "quota.json").value_or(""));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(load_quotas(st()).size(), 2u);
}

TEST_F(ProvidersTest, ClaudePlanUsageIsFetchedFromTheStandInWithTheTokenOfTheFile) {
  // The answer lists seven_day first, but the result is ordered with five_hour before it. "note"
  // has no utilization and must not become a window; "extra_usage" sets the extra flag instead.
  test_support::HttpStandIn server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
      R"({"seven_day":{"utilization":120,"resets_at":"2023-11-20T10:00:00.123456+02:00"},"five_hour":{"utilization":5,)"
      R"("resets_at":null},"note":{"x":1},"extra_usage":{"is_enabled":true}})");
  // An `expiresAt` of 0 counts as no expiry, so the token is used. The plan comes from this file,
  // not from the server's answer.
  write(root / "creds.json", R"({"claudeAiOauth":{"accessToken":"tok-1","expiresAt":0,"subscriptionType":"max"}})");
  st().run_mode.claude_usage_url = server.url("/api/oauth/usage");
  st().run_mode.claude_creds = (root / "creds.json").string();
  auto r = app::testing::call(st(), "quota_refresh");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(server.request().find("Authorization: Bearer tok-1\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("anthropic-beta: oauth-2025-04-20"), std::string::npos);
  ASSERT_EQ(r->size(), 1u);
  auto& q = (*r)[0];
  EXPECT_EQ(q["plan"], "max");
  EXPECT_EQ(q["live"], true);
  EXPECT_EQ(q["extra"], true);
  ASSERT_EQ(q["windows"].size(), 2u);
  EXPECT_EQ(q["windows"][0]["kind"], "five_hour");
  EXPECT_EQ(q["windows"][1]["used"], 100.0);
  // 10:00 at +02:00 is 08:00 UTC, and the microseconds .123456 are cut to 123 ms.
  EXPECT_EQ(q["windows"][1]["resets_at"], *rfc3339_ms("2023-11-20T08:00:00.123Z"));
  // One write and one event, the plan in the file with the windows.
  EXPECT_EQ(recorder.payloads("quota"), (std::vector<Json>{*r}));
  auto text = read_file(data / "quota.json");
  ASSERT_TRUE(text);
  auto table = parse_quota_file(*text);
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)["claude/"].plan, "max");
  EXPECT_TRUE((*table)["claude/"].live);
  EXPECT_EQ((*table)["claude/"].windows.size(), 2u);
  // The same answer again changes nothing.
  fs::remove(data / "quota.json");
  ASSERT_TRUE(app::testing::call(st(), "quota_refresh"));
  EXPECT_FALSE(fs::exists(data / "quota.json"));
  EXPECT_EQ(recorder.payloads("quota").size(), 1u);
  // With live usage switched off, a refresh still succeeds instead of reporting an error.
  st().config.lock()->settings.claude_usage_live = false;
  EXPECT_TRUE(app::testing::call(st(), "quota_refresh"));
}

TEST(ClaudeCredentials, ExpiredTokensAreNotUsed) {
  // The second argument is the present time: 5 lies before 10, so the token has expired.
  EXPECT_EQ(read_claude_credentials(R"({"claudeAiOauth":{"accessToken":"t","expiresAt":5}})", 10), std::nullopt);
  EXPECT_EQ(read_claude_credentials(R"({"claudeAiOauth":{"accessToken":""}})", 10), std::nullopt);
  // An `expiresAt` that is no number is treated as no expiry, and blanks around the JSON do no
  // harm. The missing plan comes back as empty text.
  auto ok = read_claude_credentials(R"( {"claudeAiOauth":{"accessToken":"t","expiresAt":"x"}} )", 10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, "");
  EXPECT_EQ(rfc3339_ms("1970-01-01T00:00:01Z"), 1000u);
  // A space may stand in for the "T", and half a second is 500 ms. The zone is required and
  // nothing may follow it, as the next two checks show.
  EXPECT_EQ(rfc3339_ms("1970-01-01 00:00:01.5+00:00"), 1500u);
  EXPECT_EQ(rfc3339_ms("1970-01-01T00:00:01"), std::nullopt);
  EXPECT_EQ(rfc3339_ms("1970-01-01T00:00:01Zx"), std::nullopt);
}

}  // namespace
}  // namespace molvane::providers::testing
