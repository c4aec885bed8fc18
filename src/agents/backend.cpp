/*
 * Picks the back end of a provider and holds the failure handling shared by readers whose turn
 * ends with an exit status. After the program has ended, after_exit files its error output in the
 * TurnState, and end_error builds an error text from the exit status when that was not normal.
 */
#include "agents/backend.hpp"

#include "agents/acp/backend.hpp"
#include "agents/claude/backend.hpp"
#include "agents/codex/backend.hpp"
#include "agents/gemini/backend.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::agents {

const AgentBackend& backend_for(config::Provider provider) {
  switch (provider) {
    case config::Provider::claude:
      return claude_backend();
    case config::Provider::codex:
      return codex_backend();
    case config::Provider::gemini:
      return gemini_backend();
    case config::Provider::opencode:
      return opencode_backend();
    case config::Provider::acp:
      return acp_backend();
  }
  // Reached only by a value without a case above. The switch has no default label, so a compiler
  // can warn when a new provider is missing.
  return claude_backend();
}

void note_error_output(TurnState& turn, std::string_view errors) {
  // A limit already noted is kept, and a turn that ended is not marked as failed by late error
  // output.
  if (turn.limit_text || turn.ended) return;
  FailureKind kind = classify_agent_error(errors);
  if (kind == FailureKind::usage_limit || kind == FailureKind::billing || kind == FailureKind::sign_in) {
    turn.limit_text = trimmed_cut(errors, 300);
    turn.limit_resets_at = parse_try_again_at(errors, turn.now());
  } else if (kind == FailureKind::transient && !turn.first_error) {
    turn.first_error = trimmed_cut(errors, 300);
  }
}

std::string abnormal_end_text(std::string_view detail, std::string_view kept_stderr) {
  std::vector<std::string> pieces = split(kept_stderr, '\n');
  // Keeps the last 12 lines: of 15 pieces, from is 3 and pieces 3 to 14 are joined.
  size_t from = pieces.size() > 12 ? pieces.size() - 12 : 0;
  std::string tail;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (i > from) tail += "\n";
    tail += pieces[i];
  }
  return tr("จบการทำงานผิดปกติ", "The process ended abnormally") + " (" + std::string(detail) + ")\n" + tail;
}

void ExitStatusReader::after_exit(std::string_view errors) { note_error_output(turn_, errors); }

std::optional<std::string> ExitStatusReader::end_error(const Result<uint32_t>& exit, std::string_view errors,
                                                       OutputEnd) {
  // A turn that ended counts as normal whatever the exit status. Without a status, the Result's
  // own error becomes the detail.
  if ((exit && *exit == 0) || turn_.ended) return std::nullopt;
  return abnormal_end_text(exit ? exit_status_text(*exit) : exit.error(), errors);
}

}  // namespace molvane::agents
