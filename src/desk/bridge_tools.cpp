/*
 * Connects the bridge's tool paths to the code that serves them. make_bridge first fills the
 * services through which the bridge asks about projects, members and Codex turns, then registers a
 * handler for each path. A handler takes the team, the agent and the arguments from the ToolCall,
 * passes them to the serving function and turns its text or error into a ToolAnswer. Calls that
 * may wait also pass on the call's stop. The services and handlers share one AppState, and those
 * here that read the configuration take its lock anew at each call.
 */
#include "desk/bridge_tools.hpp"

#include "app/facts.hpp"
#include "app/project.hpp"
#include "board/tool.hpp"
#include "browser/browser.hpp"
#include "config/config.hpp"
#include "coord/ask.hpp"
#include "coord/changes.hpp"
#include "coord/checks.hpp"
#include "coord/deploy.hpp"
#include "coord/design.hpp"
#include "coord/goal.hpp"
#include "coord/handover.hpp"
#include "coord/look.hpp"
#include "coord/manage.hpp"
#include "coord/plan.hpp"
#include "coord/waits.hpp"
#include "core/text.hpp"
#include "db/tools.hpp"
#include "files/merge.hpp"
#include "files/preview.hpp"
#include "frame/i18n.hpp"
#include "memory/knowledge.hpp"
#include "memory/recall.hpp"
#include "providers/models_tool.hpp"
#include "runner/approvals.hpp"
#include "runner/codex.hpp"
#include "runner/held.hpp"
#include "runner/launch.hpp"
#include "runner/log.hpp"
#include "runner/teammates.hpp"

namespace molvane::desk {

using bridge::ToolAnswer;
using bridge::ToolCall;

namespace {

// An error becomes a failed answer; otherwise the leading `true` marks success and the image
// travels beside the text.
ToolAnswer browse_answer(Result<browser::BrowseAnswer> r) {
  if (!r) return ToolAnswer::failure(std::move(r.error()));
  return {true, std::move(r->text), std::move(r->image)};
}

// A refused path does not keep the bridge from being made: the error goes to stderr and the next
// tool is added.
void add_tool(bridge::Bridge& b, std::string_view path, bridge::ToolHandler handler) {
  // Every path named here is in the table; a failure is a typo caught by the tests.
  if (auto added = b.set_tool(path, std::move(handler)); !added) std::fprintf(stderr, "%s\n", added.error().c_str());
}

}  // namespace

// Changes the project's settings under the lock, then saves them and logs the event with the lock
// released. It starts nothing: running the preview is left to the owner or to run_preview.
ToolAnswer set_preview(app::AppState& state, const ToolCall& call) {
  // Trimmed first, so a value of blanks alone counts as not given.
  const std::string command = trim_unicode(call.text("command"));
  const std::string url = trim_unicode(call.text("url"));
  // Carries the lookup's outcome out of the locked block, since the team pointer must not be used
  // once the lock is gone.
  bool known = false;
  {
    auto config = facts_of(state).config.lock();
    if (auto* team = config::find_team(config->teams, call.team)) {
      known = true;
      // Only a value that was given overwrites: a call with just "url" keeps the run command set
      // earlier, and neither setting can be cleared this way.
      if (!command.empty()) team->run_cmd = command;
      if (!url.empty()) team->preview_url = url;
    }
  }
  app::persist_config(state);
  // A project that is gone gets no log file of its own.
  if (known)
    runner::append_event(state, call.team, call.agent, "preview", url, Json{{"command", command}, {"url", url}});
  return ToolAnswer::success(
      tr("ตั้งค่า Preview แล้ว เจ้าของจะกดรันและเปิดดูเองจากแอป (อย่ารันค้างไว้เอง) ถ้าคุณต้องรันเพื่อทดสอบเอง ให้เรียก "
         "run_preview",
         "Preview is set up. The owner will press Run and open it from the app themselves (do not leave it running "
         "yourself). If you need to run it to test it yourself, call run_preview."));
}

std::unique_ptr<bridge::Bridge> make_bridge(const std::shared_ptr<app::AppState>& state,
                                            std::vector<std::string> allowed_origins) {
  bridge::BridgeServices services;
  services.bridge_token = facts_of(*state).bridge_token;
  services.file_token = facts_of(*state).file_token;
  services.allowed_origins = std::move(allowed_origins);
  // Captures a copy of the shared_ptr, here and in the lambdas below, so the state lives as long
  // as they do. Capturing by reference would leave them with a parameter that is gone once
  // make_bridge returns.
  services.project_folder = [state](std::string_view team) { return app::project_folder(*state, team); };
  // Looked up at each call, so a member removed from the settings stops counting at the next
  // question. An unknown team is simply no member's.
  services.is_member = [state](std::string_view team, std::string_view agent) {
    auto config = facts_of(*state).config.lock();
    const config::Team* t = config::find_team(config->teams, team);
    return t && config::find_member(t->agents, agent);
  };
  // Tells two cases apart: no value when the project does not exist, and a Boss with `false` when
  // it does but its boss_id names none of its agents.
  services.boss_of = [state](std::string_view team) -> std::optional<bridge::BridgeServices::Boss> {
    auto config = facts_of(*state).config.lock();
    const config::Team* t = config::find_team(config->teams, team);
    if (!t) return std::nullopt;
    return bridge::BridgeServices::Boss{t->boss_id, config::find_member(t->agents, t->boss_id) != nullptr};
  };
  // Repacks the runner's turn in the bridge's own type; no turn from the runner is passed on as no
  // value.
  services.prepared_codex_turn = [state](std::string_view team,
                                         std::string_view agent) -> std::optional<bridge::PreparedCodexTurn> {
    auto turn = runner::running_codex_turn(*state, team, agent);
    if (!turn) return std::nullopt;
    return bridge::PreparedCodexTurn{std::move(turn->args), std::move(turn->env), std::move(turn->path)};
  };
  // Returns nothing: the turn's output leaves through `out`, which is borrowed for this call.
  services.codex_turn_worker = [state](const bridge::CodexTurn& turn, bridge::ChunkSender& out) {
    runner::codex_turn_worker(*state, turn, out);
  };

  // The services are moved in here, so one assigned after this line would not reach the bridge.
  auto b = std::make_unique<bridge::Bridge>(std::move(services));
  add_tool(*b, "/models",
           [state](const ToolCall& c) { return ToolAnswer::of(providers::serve_models(*state, c.team)); });
  // The sender is the call's own agent; only the receiver and the text come from the arguments.
  add_tool(*b, "/send", [state](const ToolCall& c) {
    return ToolAnswer::of(runner::message_teammate(*state, c.team, c.agent, c.text("to"), c.text("text"),
                                                   c.flag("news") ? runner::News::yes : runner::News::no));
  });
  // A success even when a database could not be reached, because db_tool_list writes such failures
  // into its text.
  add_tool(*b, "/db_list",
           [state](const ToolCall& c) { return ToolAnswer::success(db::db_tool_list(*state, c.team, c.stop)); });
  // A statement that changes data holds this call open until the owner decides. The stop reaches
  // both that wait and the statement's run.
  add_tool(*b, "/db_query", [state](const ToolCall& c) {
    return ToolAnswer::of(db::db_tool_check(*state, c.team, c.agent, c.text("database"), c.text("query"), c.stop));
  });
  add_tool(*b, "/team",
           [state](const ToolCall& c) { return ToolAnswer::success(runner::list_team(*state, c.team, c.agent)); });
  add_tool(*b, "/held", [state](const ToolCall& c) {
    return ToolAnswer::of(runner::serve_held_messages(*state, c.team, c.agent, c.body));
  });
  add_tool(*b, "/preview", [state](const ToolCall& c) { return set_preview(*state, c); });
  add_tool(*b, "/tasks",
           [state](const ToolCall& c) { return ToolAnswer::of(board::serve_tasks(*state, c.team, c.agent, c.body)); });
  add_tool(*b, "/approve", [state](const ToolCall& c) {
    // A call that names no tool is asked about as "tool".
    const std::string tool = c.value("tool").is_string() ? c.text("tool") : std::string("tool");
    auto a = runner::ask_approval(*state, c.team, c.agent, tool, c.value("input"), c.stop);
    // The note goes back either way, as the text of the success or as the reason of the refusal.
    return a.allowed ? ToolAnswer::success(std::move(a.note)) : ToolAnswer::failure(std::move(a.note));
  });
  // A native ask is answered with compact JSON and has no failure branch here, so its outcome has
  // to be read from that JSON; the other form can fail as a tool call.
  add_tool(*b, "/ask", [state](const ToolCall& c) {
    if (c.flag("native"))
      return ToolAnswer::success(
          dump_compact(coord::serve_native_ask(*state, c.team, c.agent, c.value("input"), c.stop)));
    return ToolAnswer::of(coord::serve_ask(*state, c.team, c.agent, c.body, c.stop));
  });
  // Tools such as this one get the whole body and read their own fields, while /goal and /handover
  // have theirs picked out here.
  add_tool(*b, "/plan", [state](const ToolCall& c) {
    return ToolAnswer::of(coord::serve_plan(*state, c.team, c.agent, c.body, c.stop));
  });
  add_tool(*b, "/design", [state](const ToolCall& c) {
    return ToolAnswer::of(coord::serve_design(*state, c.team, c.agent, c.body, c.stop));
  });
  add_tool(*b, "/changes", [state](const ToolCall& c) {
    return ToolAnswer::of(coord::serve_changes(*state, c.team, c.agent, c.body));
  });
  // serve_look builds the ToolAnswer itself, so it is returned unwrapped, as with /merge.
  add_tool(*b, "/look", [state](const ToolCall& c) { return coord::serve_look(*state, c.team, c.agent, c.body); });
  add_tool(*b, "/browse", [state](const ToolCall& c) {
    return browse_answer(browser::serve_browse(*state, c.team, c.agent, c.body));
  });
  add_tool(*b, "/browser", [state](const ToolCall& c) {
    return browse_answer(browser::serve_browser(*state, c.team, c.agent, c.body));
  });
  // `options` and `links` are passed as JSON values and not as text, so their structure reaches
  // report_goal.
  add_tool(*b, "/goal", [state](const ToolCall& c) {
    return ToolAnswer::of(coord::report_goal(*state, c.team, c.agent, c.text("status"), c.text("note"),
                                             c.value("options"), c.value("links")));
  });
  add_tool(*b, "/goal_check", [state](const ToolCall& c) {
    return ToolAnswer::of(coord::serve_goal_check(*state, c.team, c.agent, c.flag("pass"), c.text("note")));
  });
  add_tool(*b, "/handover", [state](const ToolCall& c) {
    return ToolAnswer::of(coord::serve_handover(*state, c.team, c.agent, c.text("note")));
  });
  add_tool(*b, "/knowledge", [state](const ToolCall& c) {
    return ToolAnswer::of(memory::serve_knowledge(*state, c.team, c.agent, c.body));
  });
  add_tool(*b, "/merge", [state](const ToolCall& c) { return files::serve_merge(*state, c); });
  add_tool(*b, "/recall",
           [state](const ToolCall& c) { return ToolAnswer::of(memory::serve_recall(*state, c.team, c.body)); });
  add_tool(*b, "/run",
           [state](const ToolCall& c) { return ToolAnswer::of(files::serve_run(*state, c.team, c.agent, c.stop)); });
  // The log and the stop below are asked for by team alone, so a member can read or stop a run
  // that a teammate started.
  add_tool(*b, "/runlog",
           [state](const ToolCall& c) { return ToolAnswer::success(files::serve_runlog(*state, c.team)); });
  // Answers the same whether or not a preview was running, so stopping twice is no error.
  add_tool(*b, "/runstop", [state](const ToolCall& c) {
    files::stop_preview_run(*state, c.team);
    return ToolAnswer::success(tr("หยุดแล้ว", "Stopped"));
  });
  add_tool(*b, "/manage", [state](const ToolCall& c) {
    return ToolAnswer::of(coord::serve_manage(*state, c.team, c.agent, c.body, c.stop));
  });
  // Given no stop, unlike /manage above: serve_deploy is not told when the caller hangs up.
  add_tool(*b, "/deploy", [state](const ToolCall& c) {
    return ToolAnswer::of(coord::serve_deploy(*state, c.team, c.agent, c.text("target"), c.text("note")));
  });
  add_tool(*b, "/checks",
           [state](const ToolCall& c) { return ToolAnswer::of(coord::serve_checks(*state, c.team, c.agent)); });
  add_tool(*b, "/wake",
           [state](const ToolCall& c) { return ToolAnswer::of(coord::serve_wake(*state, c.team, c.agent, c.body)); });
  // The caller becomes the bridge's sole owner.
  return b;
}

}  // namespace molvane::desk
