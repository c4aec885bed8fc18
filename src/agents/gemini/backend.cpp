/*
 * Connects Gemini to the desk's back-end interface. For a turn, command asks the host to register
 * the crew server and then builds the command line, while reader supplies the object that turns
 * output lines into events on the shared TurnState.
 */
#include "agents/gemini/backend.hpp"

#include "agents/gemini/command.hpp"
#include "agents/gemini/reader.hpp"

namespace molvane::agents {

namespace {

// The fallback handed to kind_host: its register_crew does nothing.
const GeminiHost gemini_off{};

class GeminiReader final : public ExitStatusReader {
 public:
  using ExitStatusReader::ExitStatusReader;
  // A line that is not JSON is skipped. Once a "result" event has set turn_.ended, the program's
  // input is closed.
  AfterLine take(std::string_view line) override {
    auto value = parse_json(line);
    if (!value) return AfterLine::read_on;
    parse_gemini_event(turn_, steps_, *value);
    return turn_.ended ? AfterLine::close_input : AfterLine::read_on;
  }

 private:
  // Kept across lines, so a later update of a tool step is recognised.
  GeminiSteps steps_;
};

class GeminiBackend final : public AgentBackend {
 public:
  Result<AgentCommand> command(const LaunchInput& in, const EnvPairs& crew, const DeskPlace&,
                               TurnHost& host) const override {
    kind_host(host, gemini_off).register_crew(in.settings.gemini_path);
    return gemini_command(in, crew);
  }
  std::unique_ptr<TurnReader> reader(TurnState& turn, const ReaderStart&) const override {
    return std::make_unique<GeminiReader>(turn);
  }
  std::string account_key(const config::Settings&, const config::Agent&) const override { return ""; }
  std::string_view rule_file() const override { return "GEMINI.md"; }
  std::string_view display_name() const override { return "Gemini"; }
  std::string_view card_name() const override { return "Gemini"; }
  std::string_view roster_name() const override { return "Gemini"; }
};

const GeminiBackend gemini{};

}  // namespace

const AgentBackend& gemini_backend() { return gemini; }

}  // namespace molvane::agents
