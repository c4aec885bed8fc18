#include "providers/catalogue.hpp"
#include "app/state.hpp"
#include "providers/fixture.hpp"
#include "providers/models.hpp"
#include "support/fake_http.hpp"
#include "support/http_stand_in.hpp"

namespace molvane::providers::testing {
namespace {

using test_support::ScopedEnv;

TEST_F(ProvidersTest, CatalogueWithNothingInstalledIsTheClaudeTiersAlone) {
  // Limits the search to the fixture's folder, so programs installed on the machine cannot add
  // entries.
  ScopedEnv path("PATH", bin.string());
  Json c = model_catalogue(st());
  ASSERT_EQ(c["claude"].size(), 4u);
  EXPECT_EQ(c["claude"][0]["id"], "fable");
  EXPECT_EQ(c["claude"][3]["tier"], 1);
  EXPECT_EQ(c["codex"], Json::array());
  EXPECT_EQ(c["gemini"], Json::array());
  EXPECT_EQ(c["opencode"], Json::array());
  EXPECT_EQ(c["codex_default"], Json::parse(R"({"model":"","effort":""})"));
}

TEST_F(ProvidersTest, CodexEntriesComeFromItsModelCacheAndConfig) {
  // The first model lists an unknown effort, "ultra", and an item without one; both are dropped
  // and the rest keep their order. A model whose visibility is not "list" is left out.
  write(home / ".codex/models_cache.json", R"({"models":[
    {"slug":"gpt-9","display_name":"GPT 9","description":"fast","visibility":"list","default_reasoning_level":"medium",
     "supported_reasoning_levels":[{"effort":"low"},{"effort":"medium"},{"effort":"ultra"},{"x":1},{"effort":"high"}]},
    {"slug":"hidden","display_name":"H","visibility":"hide"},
    {"slug":"gpt-9-mini","display_name":"GPT 9 mini","visibility":"list"}]})");
  // The effort stands below a table header, so it is not a top-level value and the default effort
  // stays empty. The model_provider line must not be taken for the model.
  write(home / ".codex/config.toml",
        "model_provider = \"x\"\nmodel = \"gpt-9\"\n[profiles]\nmodel_reasoning_effort = \"high\"\n");
  Json c = model_catalogue(st());
  ASSERT_EQ(c["codex"].size(), 2u);
  EXPECT_EQ(c["codex"][0], Json::parse(R"({"id":"gpt-9","label":"GPT 9 — fast","efforts":["low","medium","high"],
                                          "default_effort":"medium"})"));
  // A missing description leaves the separator with nothing after it.
  EXPECT_EQ(c["codex"][1]["label"], "GPT 9 mini — ");
  EXPECT_EQ(c["codex"][1]["default_effort"], nullptr);
  EXPECT_EQ(c["codex_default"]["model"], "gpt-9");
  EXPECT_EQ(c["codex_default"]["effort"], "");
}

TEST(CodexConfig, OnlyTopLevelLinesThatBeginWithTheKey) {
  // The key is passed with its trailing space, which is what tells "model = " from "model_x"; it
  // also means that "model=" without a space is not found.
  EXPECT_EQ(codex_config_value("model = \"a\"\n", "model "), "a");
  EXPECT_EQ(codex_config_value("  model = \"a\"\n", "model "), std::nullopt);
  EXPECT_EQ(codex_config_value("model=\"a\"\n", "model "), std::nullopt);
  // Even an indented header ends the top level, so the line after it is out of reach.
  EXPECT_EQ(codex_config_value("  [t]\nmodel = \"a\"\n", "model "), std::nullopt);
  EXPECT_EQ(codex_config_value("model_x = 1\nmodel = b\r\n", "model "), "b");
  EXPECT_EQ(price_text(3), "3.00");
  // A small price gets a third decimal so that its digits are not lost, while zero keeps two.
  EXPECT_EQ(price_text(0.05), "0.050");
  EXPECT_EQ(price_text(0), "0.00");
}

TEST_F(ProvidersTest, OpenCodeListsFreeModelsFirstAndPricedOpenRouterModels) {
  install_fake("opencode");
  ScopedEnv path("PATH", bin.string());
  ScopedEnv models("FAKE_OPENCODE_MODELS",
                   "Available models:\nopencode/paid-one\nopencode/big-pickle\n"
                   "openrouter/openai/a\nopenrouter/openai/b\nopenrouter/openai/c\nopenrouter/openai/d\n"
                   "openrouter/openai/e\nopenrouter/other/x\nopenrouter/~other/free\nopenrouter/openai/notools");
  http = std::make_shared<test_support::ScriptedHttpClient>([](const HttpRequest&) -> Result<HttpResponse> {
    std::string body = R"({"data":[)";
    // Prices are per token and arrive as text, so 0.000002 is shown as $2.00 per million tokens.
    for (auto [id, p] : {std::pair{"openai/a", "0.00001"},
                         {"openai/b", "0.000001"},
                         {"openai/c", "0.000002"},
                         {"openai/d", "0.000003"},
                         {"openai/e", "0.000004"},
                         {"other/x", "0.000001"}})
      body += std::string(R"({"id":")") + id + R"(","pricing":{"prompt":")" + p + R"(","completion":")" + p +
              R"("},"supported_parameters":["tools"]},)";
    // Listed by the program as "~other/free", so the tilde is ignored when the two lists are
    // matched. Its price is a number and not text, which is accepted too.
    body += R"({"id":"other/free","pricing":{"prompt":0,"completion":0},"supported_parameters":["tools"]},)";
    // Free, but without "tools" among its supported parameters, so it must not be offered.
    body += R"({"id":"openai/notools","pricing":{"prompt":0,"completion":0}}]})";
    HttpResponse r;
    r.status = 200;
    r.body = body;
    return r;
  });
  ASSERT_TRUE(st().secrets.set("openrouter-key", "sk-test"));
  Json c = model_catalogue(st());
  std::vector<std::string> ids;
  for (auto& e : c["opencode"]) ids.push_back(e["id"]);
  // The program's own models come first with the free one leading, then free OpenRouter models,
  // then priced ones. Of five priced openai models c, d and e remain; a at $10.00 and b at $1.00
  // are both missing, so the choice does not go by price.
  EXPECT_EQ(ids, (std::vector<std::string>{"opencode/big-pickle", "opencode/paid-one", "openrouter/~other/free",
                                           "openrouter/openai/c", "openrouter/openai/d", "openrouter/openai/e"}));
  EXPECT_EQ(c["opencode"][0]["label"], "opencode/big-pickle — free");
  EXPECT_EQ(c["opencode"][1]["tier"], 2);
  EXPECT_EQ(c["opencode"][2]["label"], "~other/free — free (limited requests a day)");
  EXPECT_EQ(c["opencode"][3]["label"], "openai/c — $2.00 / $2.00 per million tokens in/out");
  EXPECT_EQ(c["opencode"][3]["tier"], 2);
  // Both listings came from one run of the program.
  model_catalogue(st());
  EXPECT_EQ(runs_of("opencode"), 1);
  // The program's output is remembered, so a changed list is only seen after this call.
  forget_opencode_models(st());
  model_catalogue(st());
  EXPECT_EQ(runs_of("opencode"), 2);
}

TEST_F(ProvidersTest, FreeModelRules) {
  // Case is ignored for the program's own models, while an openrouter name is not counted as free
  // here even with ":free" at its end.
  EXPECT_TRUE(is_free_model("OpenCode/Big-Pickle"));
  EXPECT_TRUE(is_free_model("opencode/grok-code-free"));
  EXPECT_FALSE(is_free_model("openrouter/meta-llama/llama-3:free"));
  EXPECT_EQ(default_free_model(st()), "opencode/big-pickle");
  // Embedding models cannot chat, so "text-embed-x" is dropped, but "Embed-big" stays; an item
  // without an id is skipped.
  EXPECT_EQ(lmstudio_ids(Json::parse(R"({"data":[{"id":"chat"},{"id":"text-embed-x"},{"id":"Embed-big"},{"x":1}]})")),
            (std::vector<std::string>{"chat", "Embed-big"}));
  EXPECT_EQ(ollama_names(Json::parse(R"({"models":[{"name":"llama3"},{"name":5}]})")),
            (std::vector<std::string>{"llama3"}));
}

// A local model server's list: its body's JSON, or none for anything that is not an answer of text.
TEST(LocalModelServer, TheBodysJsonOrNone) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<Json> json;
  };
  // The body may be measured by Content-Length or run to the close of the connection. The byte FF
  // is not valid UTF-8, so that answer gives none although its quotes are in place.
  const Case cases[] = {
      {"json", "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n{\"models\":1}", Json{{"models", 1}}},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\n[1,2]", Json::array({1, 2})},
      {"not json", "HTTP/1.0 200 OK\r\n\r\nhello", std::nullopt},
      {"not text", "HTTP/1.0 200 OK\r\n\r\n\"\xff\"", std::nullopt},
      {"no blank line", "HTTP/1.0 200 OK\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::HttpStandIn server(c.answer);
    EXPECT_EQ(local_http_get(server.port(), "/api/tags"), c.json) << c.name;
    EXPECT_TRUE(server.request().starts_with("GET /api/tags HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) << c.name;
  }
  uint16_t gone;
  {
    test_support::HttpStandIn server("");
    gone = server.port();
  }
  EXPECT_EQ(local_http_get(gone, "/api/tags"), std::nullopt);
}

}  // namespace
}  // namespace molvane::providers::testing
