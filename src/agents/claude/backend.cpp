/*
 * Binds the Claude kind to the AgentBackend interface: command() passes the turn to
 * claude_command, and reader() makes a new ClaudeReader, which feeds its lines to take_claude_line
 * and turns the turn's ended flag into the loop's next step. The back end has no fields, so one
 * constant instance serves all turns, and what changes during a turn lives in its TurnState.
 */
#include "agents/claude/backend.hpp"

#include "agents/claude/command.hpp"
#include "agents/claude/reader.hpp"

namespace molvane::agents {

namespace {

class ClaudeReader final : public ExitStatusReader {
 public:
  using ExitStatusReader::ExitStatusReader;
  // The result record sets ended. Lines that come after it are still read into the turn, and give
  // close_input again.
  AfterLine take(std::string_view line) override {
    // Most lines are read without parsing them whole; the line reader gave valid UTF-8 only.
    take_claude_line(turn_, line, Utf8::known_valid);
    // The agent ends once its input closes after its result.
    return turn_.ended ? AfterLine::close_input : AfterLine::read_on;
  }
};

class ClaudeBackend final : public AgentBackend {
 public:
  Result<AgentCommand> command(const LaunchInput& in, const EnvPairs& crew, const DeskPlace& place,
                               TurnHost& host) const override {
    return claude_command(in, crew, place, host);
  }
  std::unique_ptr<TurnReader> reader(TurnState& turn, const ReaderStart&) const override {
    return std::make_unique<ClaudeReader>(turn);
  }
  std::string account_key(const config::Settings& settings, const config::Agent& member) const override {
    // The literal matters: handle_result compares turn.account with the same "openrouter" to
    // choose how the cost is worked out.
    return member.via == "openrouter" ? "openrouter" : settings.active_claude;
  }
  std::string_view account_home_variable() const override { return "CLAUDE_CONFIG_DIR"; }
  std::string config::Settings::* active_account() const override { return &config::Settings::active_claude; }
  std::string_view rule_file() const override { return "CLAUDE.md"; }
  bool forks_sessions() const override { return true; }
  bool falls_back_to_openrouter() const override { return true; }
  std::string_view display_name() const override { return "Claude"; }
  std::string_view card_name() const override { return "Claude"; }
  std::string_view roster_name() const override { return "Claude"; }
};

const ClaudeBackend claude{};

}  // namespace

const AgentBackend& claude_backend() { return claude; }

}  // namespace molvane::agents
