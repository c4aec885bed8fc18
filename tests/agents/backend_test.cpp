// What every back end answers alike: the kind's names where people read them, and the questions a
// kind asks of its own host interface beside the turn host's.
#include "agents/backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/codex/backend.hpp"
#include "agents/command_fixture.hpp"
#include "agents/gemini/backend.hpp"
#include "agents/parse.hpp"

namespace molvane::agents::testing {
namespace {

TEST(BackendNames, EachPlaceShowsTheKindsOwnName) {
  struct Case {
    config::Provider provider;
    const char* display;
    const char* card;
    const char* roster;
  };
  const Case cases[] = {
      {config::Provider::claude, "Claude", "Claude", "Claude"},
      {config::Provider::codex, "ChatGPT", "ChatGPT", "ChatGPT/Codex"},
      {config::Provider::gemini, "Gemini", "Gemini", "Gemini"},
      {config::Provider::opencode, "OpenCode", "OpenCode", "OpenCode"},
      {config::Provider::acp, "AI", "ACP", "ACP"},
  };
  for (const auto& c : cases) {
    const AgentBackend& backend = backend_for(c.provider);
    EXPECT_EQ(backend.display_name(), c.display) << config::provider_word(c.provider);
    EXPECT_EQ(backend.card_name(), c.card) << config::provider_word(c.provider);
    EXPECT_EQ(backend.roster_name(), c.roster) << config::provider_word(c.provider);
  }
}

// A turn host that answers the Codex and Gemini questions too, and notes each one asked.
class KindAnswers final : public TurnHost, public CodexHost, public GeminiHost {
 public:
  bool runs_directly(const std::string& program) const override {
    asked.push_back("direct? " + program);
    return false;
  }
  bool accepts_env_vars(const std::string& program) const override {
    asked.push_back("env_vars? " + program);
    return false;
  }
  void tell_withheld(const std::vector<std::string>& withheld) const override {
    for (const auto& w : withheld) asked.push_back("withheld " + w);
  }
  void read_limits(const std::string& account, const std::string& thread) const override {
    asked.push_back("limits " + account + " " + thread);
  }
  void register_crew(const std::string& program) const override { asked.push_back("crew " + program); }

  mutable std::vector<std::string> asked;
};

TEST_F(CommandTest, AKindAsksItsOwnHostAndAPlainHostLeavesItsFeaturesOff) {
  config::Agent m = member();
  m.provider = config::Provider::codex;
  m.session_id = "th1";
  settings.gemini_path = "my-gemini";
  account = "acc";
  mcp = {config::McpServer{
      .id = "a", .name = "A", .command = "a-mcp", .args = {}, .env = {{"API_TOKEN", "one"}}, .url = ""}};
  const AgentBackend& codex = backend_for(config::Provider::codex);

  // Asked: the kept app server is used, and the variables it cannot take are told of.
  KindAnswers answers;
  auto kept = codex.command(input(m), crew, place(), answers);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->args, (std::vector<std::string>{"--codex-turn"}));
  EXPECT_EQ(answers.asked, (std::vector<std::string>{"direct? codex", "env_vars? ", "withheld crew: MOLVANE_TOKEN",
                                                     "withheld A: API_TOKEN"}));

  // Not asked: Codex runs directly and takes env_vars, so nothing is withheld.
  auto direct = codex.command(input(m), crew, place(), host);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->args.front(), "exec");

  // After the turn its account's limits are read, but never for OpenRouter.
  ReaderSink quiet;
  for (const char* on : {"acc", "openrouter"}) {
    answers.asked.clear();
    TurnState turn("t1", m, on, quiet);
    auto in = input(m);
    auto reader = codex.reader(turn, {.in = in, .crew = crew, .place = place(), .input = nullptr, .host = answers});
    reader->after_exit("");
    EXPECT_EQ(answers.asked,
              std::string(on) == "acc" ? std::vector<std::string>{"limits acc th1"} : std::vector<std::string>{})
        << on;
  }

  // Gemini registers its crew server through its own host only.
  m.provider = config::Provider::gemini;
  answers.asked.clear();
  ASSERT_TRUE(backend_for(config::Provider::gemini).command(input(m), crew, place(), answers));
  EXPECT_EQ(answers.asked, (std::vector<std::string>{"crew my-gemini"}));
  ASSERT_TRUE(backend_for(config::Provider::gemini).command(input(m), crew, place(), host));
}

}  // namespace
}  // namespace molvane::agents::testing
