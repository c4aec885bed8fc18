/*
 * Plugs Codex into the agent backend interface: it builds the command line for a turn, then
 * supplies the reader that feeds each output line into the turn's state. Both steps get their
 * Codex services from the turn's host through `kind_host`. The backend has no fields, so whatever
 * a turn changes lives in its `TurnState` or behind the host.
 */
#include "agents/codex/backend.hpp"

#include "agents/codex/command.hpp"
#include "agents/codex/reader.hpp"

namespace molvane::agents {

namespace {

// Static because a reader keeps a reference to what `kind_host` returns, which may be this
// fallback.
const CodexHost codex_off{};

class CodexReader final : public ExitStatusReader {
 public:
  CodexReader(TurnState& turn, TurnHost& host) : ExitStatusReader(turn), host_(kind_host(host, codex_off)) {}
  AfterLine take(std::string_view line) override {
    // A line that does not parse as JSON is skipped, and reading goes on either way.
    if (auto value = parse_json(line)) parse_codex_event(turn_, *value);
    return AfterLine::read_on;
  }
  void after_exit(std::string_view errors) override {
    // Limits are read by account and session id, before the base class handles the exit;
    // OpenRouter turns have none read.
    if (turn_.account != "openrouter") host_.read_limits(turn_.account, turn_.session_id);
    ExitStatusReader::after_exit(errors);
  }

 private:
  const CodexHost& host_;
};

class CodexBackend final : public AgentBackend {
 public:
  // Through the codex-turn client and the kept app server, unless the owner asked for direct runs,
  // the turn runs on OpenRouter or this Codex's app server failed before.
  Result<AgentCommand> command(const LaunchInput& in, const EnvPairs& crew, const DeskPlace& place,
                               TurnHost& turn_host) const override {
    const CodexHost& host = kind_host(turn_host, codex_off);
    const std::string& program = in.settings.codex_path;
    // The app server runs "codex" for an empty program setting, and marks that name.
    bool direct =
        in.settings.codex_exec || in.account == "openrouter" || host.runs_directly(program.empty() ? "codex" : program);
    // `program` goes to the host as set, so an empty setting stays empty here, unlike in the check
    // above.
    CodexCommand built = codex_command(place.exe_path, in, crew,
                                       {.accepts_env_vars = host.accepts_env_vars(program), .app_server = !direct});
    host.tell_withheld(built.withheld);
    // `built.command` is a member, not a local, so without the explicit move it would be copied.
    return std::move(built.command);
  }
  std::unique_ptr<TurnReader> reader(TurnState& turn, const ReaderStart& start) const override {
    return std::make_unique<CodexReader>(turn, start.host);
  }
  // The agent is ignored: the key depends on the settings alone.
  std::string account_key(const config::Settings& settings, const config::Agent&) const override {
    return settings.active_codex;
  }
  std::string_view account_home_variable() const override { return "CODEX_HOME"; }
  // A pointer to member, so the caller can apply it to whichever `Settings` it holds; it names the
  // field `account_key` reads.
  std::string config::Settings::* active_account() const override { return &config::Settings::active_codex; }
  std::string_view display_name() const override { return "ChatGPT"; }
  std::string_view card_name() const override { return "ChatGPT"; }
  std::string_view roster_name() const override { return "ChatGPT/Codex"; }
};

const CodexBackend codex{};

}  // namespace

const AgentBackend& codex_backend() { return codex; }

}  // namespace molvane::agents
