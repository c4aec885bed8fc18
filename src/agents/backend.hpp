#pragma once
// The agent back ends: what the runner's one turn loop asks of each kind of agent program (the
// command line and environment of a turn, the reading of its output into the turn, the account a
// turn runs on, what a failed turn was), one folder per kind and backend_for() naming them.
// A back end holds no state of the desk: it gets plain records and asks the desk through TurnHost.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp/opencode.hpp"
#include "agents/command.hpp"
#include "agents/parse.hpp"
#include "agents/parse_io.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::agents {

// What a back end asks of the desk around a turn, whatever its kind; the runner answers for a real
// turn. Each default leaves its feature off. A kind's own questions are an interface in its folder
// (CodexHost, GeminiHost), which the turn's host implements beside this one; the back end finds it
// with kind_host.
class TurnHost {
 public:
  virtual ~TurnHost() = default;
  // The stored OpenRouter key; empty when none.
  virtual std::string openrouter_key() { return ""; }
  // The models the local Ollama and LM Studio servers list.
  virtual LocalModels local_models() { return {}; }
  // The model the turn runs: the member's, or the free one while today's OpenRouter cap is reached
  // (which the desk logs).
  virtual std::string capped_model(const std::string& model) { return model; }
  // Whether the member may use the tool, decided off the reading thread; `answer` is called once
  // (with false when nobody could be asked).
  virtual void decide_permission(std::string /*tool*/, Json /*input*/, std::function<void(bool allowed)> answer) {
    answer(false);
  }
};

// The turn host's answers to a kind's own questions, else `off`, whose defaults leave the kind's
// features off (a host that does not implement them).
template <class KindHost>
const KindHost& kind_host(TurnHost& host, const KindHost& off) {
  if (const auto* own = dynamic_cast<const KindHost*>(&host)) return *own;
  return off;
}

// What the loop does after a line of output.
enum class AfterLine {
  read_on,
  close_input,  // the agent ended its turn: its standard input closes, the output is read to its end
  stop_reading,
};

// How the output ended.
enum class OutputEnd { closed, gave_up };  // gave_up: the reader stopped waiting for a quiet agent

// One turn's reading of its agent's output; made by the back end for each turn, used on the turn's
// thread only.
class TurnReader {
 public:
  virtual ~TurnReader() = default;
  // While no output comes: asked every idle_tick_ms() (0: never) whether to go on waiting.
  virtual int idle_tick_ms() const { return 0; }
  virtual bool keep_waiting() { return true; }
  // One line of output, without its line end, in valid UTF-8 (as LineReader gives it).
  virtual AfterLine take(std::string_view line) = 0;
  // Once the output is over, the program perhaps still running: the reader's own end work. A text
  // ends the turn with that error.
  virtual std::optional<std::string> finish(int /*pid*/) { return std::nullopt; }
  // After the program ended: failures its kept error output tells of.
  virtual void after_exit(std::string_view /*errors*/) {}
  // The error of a turn that did not end normally (the failures the turn noted come first); none
  // for a normal end.
  virtual std::optional<std::string> end_error(const Result<uint32_t>& exit, std::string_view errors,
                                               OutputEnd end) = 0;
};

// A reader whose turn ends with its program's exit status and whose error output is classified
// (Claude, Codex, Gemini).
class ExitStatusReader : public TurnReader {
 public:
  explicit ExitStatusReader(TurnState& turn) : turn_(turn) {}
  void after_exit(std::string_view errors) override;
  std::optional<std::string> end_error(const Result<uint32_t>& exit, std::string_view errors, OutputEnd end) override;

 protected:
  TurnState& turn_;
};

// What a reader is made with.
struct ReaderStart {
  const LaunchInput& in;
  const EnvPairs& crew;
  const DeskPlace& place;
  std::shared_ptr<SharedStdin> input;  // the agent's standard input
  TurnHost& host;
};

class AgentBackend {
 public:
  // The command of one turn; the error is the turn's Error text.
  virtual Result<AgentCommand> command(const LaunchInput& in, const EnvPairs& crew, const DeskPlace& place,
                                       TurnHost& host) const = 0;
  // The reader of the started turn's output.
  virtual std::unique_ptr<TurnReader> reader(TurnState& turn, const ReaderStart& start) const = 0;
  // The account key of a member's turn ("openrouter", an account id, "acp:<agent>" or empty).
  virtual std::string account_key(const config::Settings& settings, const config::Agent& member) const = 0;
  // The variable pointing the program at an account's configuration folder.
  virtual std::string_view account_home_variable() const { return "MOLVANE_UNUSED_HOME"; }
  // The setting naming the active account, for a kind whose accounts the desk switches between;
  // null otherwise.
  virtual std::string config::Settings::* active_account() const { return nullptr; }
  // The rule file of the agent's own in a working folder.
  virtual std::string_view rule_file() const { return "AGENTS.md"; }
  // Whether a conversation can be forked into a new one (the member's fork_next).
  virtual bool forks_sessions() const { return false; }
  // Whether the member's fallback models run through OpenRouter when its account is parked.
  virtual bool falls_back_to_openrouter() const { return false; }

  // The kind's name where people read it, one per place:
  // in the texts that tell of limits, switches and board reports ("ChatGPT"; "AI" for an ACP agent),
  virtual std::string_view display_name() const = 0;
  // on the manage cards and the labels of best-of attempts ("ChatGPT"; "ACP"),
  virtual std::string_view card_name() const = 0;
  // and in the team roster the crew reads ("ChatGPT/Codex"; "ACP").
  virtual std::string_view roster_name() const = 0;

 protected:
  ~AgentBackend() = default;
};

// The back end of a provider: one row per kind, in backend.cpp.
const AgentBackend& backend_for(config::Provider provider);

// The failure texts of a program's kept error output, when its output told of none and the turn
// did not end: sign-in, billing and usage limits (with their reset time), else a transient failure.
void note_error_output(TurnState& turn, std::string_view errors);

// "The process ended abnormally (<detail>)\n" and the last lines of the kept error output.
std::string abnormal_end_text(std::string_view detail, std::string_view kept_stderr);

}  // namespace molvane::agents
