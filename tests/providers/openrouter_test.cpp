#include "providers/openrouter.hpp"
#include "app/state.hpp"
#include "providers/fixture.hpp"
#include "support/fake_http.hpp"
#include "support/held_write.hpp"
#include "support/http_stand_in.hpp"
#include "support/no_descriptors.hpp"

namespace molvane::providers::testing {
namespace {

using test_support::ScopedEnv;

// Builds a reply from a status and a body alone; the other fields of the response keep their
// defaults.
HttpResponse answer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Prices are dollars per token, given as text or as a number. At 0.000003 and 0.000015,
// "vendor/model" costs 3 dollars per million prompt tokens and 15 per million completion tokens,
// which the spend figures below build on. "broken" has a prompt price that is no number and "none"
// has no pricing at all, so neither may turn up in the list.
HttpResponse prices_answer() {
  return answer(200, R"({"data":[{"id":"vendor/model","pricing":{"prompt":"0.000003","completion":"0.000015"}},
                              {"id":"tiny","pricing":{"prompt":"0.000000123456","completion":0.0000000625}},
                              {"id":"broken","pricing":{"prompt":"abc","completion":"1"}},{"id":"none"}]})");
}

TEST_F(ProvidersTest, KeysWithBlanksInsideAreRefusedWithoutAsking) {
  auto fake = std::make_shared<test_support::ScriptedHttpClient>();
  http = fake;
  // Empty, all blank, a tab inside, a space inside, and one character over the longest length:
  // each is refused before a request is made, which the empty request list below proves.
  for (const std::string& key : std::vector<std::string>{"", "  ", "ab\tcd", "ab cd", std::string(201, 'k')})
    EXPECT_EQ(app::testing::error_of(openrouter_set_key(st(), key)), "The key is not valid") << key;
  EXPECT_TRUE(fake->requests().empty());
  // 200 characters is the longest key that passes the check. The scripted client has no handler
  // here and replies 404, so this error shows that the key did reach the request.
  EXPECT_EQ(openrouter_set_key(st(), std::string(200, 'k')).error(), "OpenRouter: 404 Not Found");
  ASSERT_EQ(fake->requests().size(), 1u);
}

TEST_F(ProvidersTest, RefusedKeyIsNotStoredAndTheOldOneStays) {
  test_support::HttpStandIn server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  // The override is set on the state before the call, so the request goes to the local server; a
  // loopback address passes the override check.
  st().run_mode.openrouter_url = server.url("/api/v1");
  ASSERT_TRUE(st().secrets.set("openrouter-key", "old-key"));
  EXPECT_EQ(app::testing::error_of(openrouter_set_key(st(), "  new-key  ")), "OpenRouter does not accept this key");
  EXPECT_NE(server.request().find("GET /api/v1/key"), std::string::npos);
  // The blanks around the key are cut before it is sent: the header has the bare key followed
  // directly by the line end.
  EXPECT_NE(server.request().find("Bearer new-key\r\n"), std::string::npos);
  EXPECT_EQ(st().secrets.get("openrouter-key"), "old-key");
  // The refusal is kept for the status even though a key is still stored, so `set` and `error` are
  // both filled at once.
  Json status = openrouter_status(st());
  EXPECT_EQ(status["set"], true);
  EXPECT_EQ(status["error"], "OpenRouter does not accept this key");
}

TEST_F(ProvidersTest, OverrideAddressesMustBeLoopbackOrTls) {
  // Only the check is asked: nothing here is sent anywhere.
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://x.example/api", true},
      {"https://x.example:8443", true},
      {"http://127.0.0.1:9/api", true},
      {"http://127.0.0.1/", true},
      {"http://localhost:65535?x=1", true},
      {"http://[::1]:9/api", true},
      {"http://evil.example/api", false},
      {"http://127.0.0.1.evil.example/", false},
      // User info before the real host.
      {"http://127.0.0.1:@192.0.2.2:9/api", false},
      {"http://127.0.0.1@192.0.2.2/", false},
      {"http://localhost:x@192.0.2.2/", false},
      {"https://user:pw@x.example/", false},
      // What a client could read as another host, or no host at all.
      {"http://127.0.0.1\\@192.0.2.2/", false},
      {"http://127.0.0.1%40192.0.2.2/", false},
      {"http://127.0.0.1:99999/", false},
      {"http://127.0.0.1:/", false},
      {"http://[::1]x/", false},
      {"http://[::2]:9/", false},
      {"https:///api", false},
      {"https://", false},
      {"ftp://127.0.0.1/", false},
      {"HTTP://192.0.2.2/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_override(c.url), c.allowed) << c.url;
  // A refused override is passed over without an error and the public address is used, so a key
  // cannot follow the override to 192.0.2.2.
  st().run_mode.openrouter_url = "http://127.0.0.1:@192.0.2.2:9/api";
  EXPECT_EQ(openrouter_base(st()), "https://openrouter.ai/api/v1");
}

TEST_F(ProvidersTest, AcceptedKeyGivesTheSummary) {
  http = std::make_shared<test_support::ScriptedHttpClient>([](const HttpRequest&) -> Result<HttpResponse> {
    return answer(200, R"({"data":{"label":"k","usage":1.5,"free_model_daily_requests":{"remaining":3}}})");
  });
  // Stored as "sk-1" below: the blanks are cut before the key is saved as well.
  auto r = openrouter_set_key(st(), " sk-1 ");
  ASSERT_TRUE(r) << r.error();
  // The summary has a fixed set of fields. Those the answer lacks are null rather than left out,
  // and `remaining` of the nested object becomes `free_left`.
  EXPECT_EQ(*r, Json::parse(R"({"label":"k","usage_daily":null,"usage":1.5,"limit":null,"limit_remaining":null,
                                "free_left":3,"free_limit":null})"));
  EXPECT_EQ(st().secrets.get("openrouter-key"), "sk-1");
  EXPECT_TRUE(openrouter_forget(st()));
  // After forgetting, the secret is absent, not an empty string.
  EXPECT_EQ(st().secrets.get("openrouter-key"), std::nullopt);
}

TEST_F(ProvidersTest, SpendAddsUpPerLocalDayAgainstTheCap) {
  http = std::make_shared<test_support::ScriptedHttpClient>(
      [](const HttpRequest&) -> Result<HttpResponse> { return prices_answer(); });
  // The record is of another day, so its 99 dollars must not count towards today.
  write(data / "openrouter.json", R"({"day":"2000-01-01","spent":99})");
  EXPECT_EQ(openrouter_spend_today(st()), 0);
  // One million prompt tokens cost 3 dollars and 100,000 completion tokens cost 1.5, together 4.5.
  // The "~" before the vendor does not stop the price from being found.
  add_openrouter_spend(st(), "openrouter/~vendor/model", 1'000'000, 100'000);
  EXPECT_DOUBLE_EQ(*openrouter_spend_today(st()), 4.5);
  add_openrouter_spend(st(), "openrouter", 1'000'000, 0);             // no price: nothing
  add_openrouter_spend(st(), "claude-sonnet", 1'000'000, 1'000'000);  // another provider's model
  EXPECT_EQ(*parse_json(*read_file(data / "openrouter.json")), Json::parse(R"({"day":"2023-11-14","spent":4.5})"));
  EXPECT_FALSE(openrouter_cap_reached(st()));  // cap 5
  // 100,000 / 3 + 1 is 33,334 completion tokens, or 0.50001 dollars, which takes 4.5 to just over
  // 5. One token fewer would give 4.999995 and leave the cap unreached.
  add_openrouter_spend(st(), "openrouter/vendor/model", 0, 100'000 / 3 + 1);
  EXPECT_TRUE(openrouter_cap_reached(st()));
  // A cap of 0 means no cap, not "nothing may be spent": the same spend no longer counts as over
  // it.
  ASSERT_TRUE(openrouter_set_cap(st(), 0));
  EXPECT_FALSE(openrouter_cap_reached(st()));
  // Both ends of the range are allowed, 0 above and 10,000 below; one cent outside either end is
  // refused.
  EXPECT_EQ(openrouter_set_cap(st(), 10'000.01).error(), "The cap must be between 0 and 10,000 dollars");
  EXPECT_EQ(openrouter_set_cap(st(), -0.01).error(), "The cap must be between 0 and 10,000 dollars");
  EXPECT_TRUE(openrouter_set_cap(st(), 10'000));
}

// While openrouter.json is there and does not read (no descriptor left, damaged), today's spend is not
// known: the cap holds as reached, the page is told why, and nothing writes the file over. Once it
// reads, what was spent meanwhile is added to its figure.
TEST_F(ProvidersTest, ASpendFileThatDoesNotReadHoldsTheCap) {
  http = std::make_shared<test_support::ScriptedHttpClient>(
      [](const HttpRequest&) -> Result<HttpResponse> { return prices_answer(); });
  const std::string saved = R"({"day":"2023-11-14","spent":1.5})";
  write(data / "openrouter.json", saved);
  ASSERT_TRUE(openrouter_model_price(st(), "openrouter/vendor/model"));  // prices fetched first
  ::testing::internal::CaptureStderr();
  {
    // Within this block opening a file fails, so the saved 1.5 dollars cannot be read. The 3
    // dollars added meanwhile have to be remembered without a figure to add them to.
    molvane::testing::NoFreeDescriptors none;
    EXPECT_TRUE(openrouter_cap_reached(st()));  // cap 5
    add_openrouter_spend(st(), "openrouter/vendor/model", 1'000'000, 0);
    EXPECT_EQ(openrouter_spend_today(st()), std::nullopt);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("openrouter.json could not be read (Too many open files)"), std::string::npos) << said;
  EXPECT_EQ(read_file(data / "openrouter.json").value_or(""), saved);
  // With descriptors free again, the file's 1.5 and the remembered 3 make 4.5, which is under the
  // cap of 5, so the hold ends by itself.
  EXPECT_DOUBLE_EQ(*openrouter_spend_today(st()), 4.5);
  EXPECT_FALSE(openrouter_cap_reached(st()));
  // A turn of zero tokens adds nothing, yet after it the file has the merged 4.5.
  add_openrouter_spend(st(), "openrouter/vendor/model", 0, 0);
  EXPECT_EQ(*parse_json(*read_file(data / "openrouter.json")), Json::parse(R"({"day":"2023-11-14","spent":4.5})"));

  // A damaged file: the cap holds and the page says which file and what to do.
  {
    // Dropping the record in memory makes the next call read the file again. The block gives the
    // lock back before those calls, which need the record themselves.
    auto& t = tables_of(st());
    MutexLock g(t.spend_lock);
    t.spend.reset();  // as on the next day's first use
  }
  // The text stops after the colon, as a torn write would leave it.
  write(data / "openrouter.json", R"({"day":"2023-11-14","spent":)");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(openrouter_cap_reached(st()));
  Json status = openrouter_status(st());
  (void)::testing::internal::GetCapturedStderr();
  // Null tells the page "not known", which differs from a true 0.
  EXPECT_EQ(status["spent_today"], nullptr);
  EXPECT_EQ(status["spend_error"],
            "openrouter.json could not be read (its contents are damaged), so today's spend is not known and the cap "
            "holds as reached until it reads: fix or remove that file in the data folder");
  EXPECT_EQ(read_file(data / "openrouter.json").value_or(""), R"({"day":"2023-11-14","spent":)");

  // Today's record whose spend is no amount is damaged as well, not "nothing spent".
  for (const char* spent : {R"("4.5")", "null", "-3", "[]"}) {
    {
      auto& t = tables_of(st());
      MutexLock g(t.spend_lock);
      t.spend.reset();
    }
    write(data / "openrouter.json", std::string(R"({"day":"2023-11-14","spent":)") + spent + "}");
    ::testing::internal::CaptureStderr();
    // Each of these parses as JSON with today's date, so the spend itself must be checked: text,
    // null, a negative number and a list are all refused.
    EXPECT_TRUE(openrouter_cap_reached(st())) << spent;
    EXPECT_EQ(openrouter_spend_today(st()), std::nullopt) << spent;
    (void)::testing::internal::GetCapturedStderr();
  }
}

TEST_F(ProvidersTest, TwoRacingSpendSavesEndWithTheNewestFigure) {
  http = std::make_shared<test_support::ScriptedHttpClient>(
      [](const HttpRequest&) -> Result<HttpResponse> { return prices_answer(); });
  EXPECT_EQ(openrouter_spend_today(st()), 0);
  ASSERT_TRUE(openrouter_model_price(st(), "openrouter/vendor/model"));  // prices fetched before the race
  // Holds the write of this file back, so that the second spend arrives while the first is still
  // being saved.
  molvane::testing::HeldWrite held(data / "openrouter.json");
  auto spend = [this] { add_openrouter_spend(st(), "openrouter/vendor/model", 1'000'000, 0); };
  molvane::testing::HeldRace race(held, spend);
  // The condition shows that the second spend is already counted in memory, 3 + 3, before its
  // figure is on disk.
  race.second(spend, [this] { return openrouter_spend_today(st()) == 6.0; });
  EXPECT_FALSE(read_file(data / "openrouter.json"));  // not on disk yet
  EXPECT_FALSE(race.second_returned());               // it waits for the write that holds its change
  // The held write has the first figure, 3.0. A further write must follow with 6.0, or the second
  // spend would be lost at the next start.
  EXPECT_EQ(*parse_json(race.release()), Json::parse(R"({"day":"2023-11-14","spent":3.0})"));
  EXPECT_TRUE(race.second_returned());
  EXPECT_DOUBLE_EQ(*openrouter_spend_today(st()), 6.0);
  EXPECT_EQ(*parse_json(*read_file(data / "openrouter.json")), Json::parse(R"({"day":"2023-11-14","spent":6.0})"));
}

TEST_F(ProvidersTest, PricesAreReadPerMillionAndCachedByAge) {
  int asked = 0;
  http = std::make_shared<test_support::ScriptedHttpClient>([&](const HttpRequest&) -> Result<HttpResponse> {
    ++asked;
    return prices_answer();
  });
  auto list = openrouter_models(st());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_DOUBLE_EQ(list["vendor/model"].prompt, 3);
  // 0.000000123456 per token is 0.123456 per million, rounded to four decimals; 0.0625 needs no
  // rounding.
  EXPECT_DOUBLE_EQ(list["tiny"].prompt, 0.1235);
  EXPECT_DOUBLE_EQ(list["tiny"].completion, 0.0625);
  // 21,599,000 ms is one second short of six hours, so the list is still served from memory. The
  // next second makes the age exactly six hours, and that already asks again.
  clock->advance(21'599'000);
  openrouter_models(st());
  EXPECT_EQ(asked, 1);
  clock->advance(1'000);
  openrouter_models(st());
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace molvane::providers::testing
