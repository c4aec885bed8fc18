/*
 * Runs Codex turns on app-server processes that are kept between turns, and lets text reach a turn
 * in progress. keep_codex_servers puts one shared CodexServers into the seams; codex_turn_worker
 * runs turns on it and passes their JSON lines to the chunk stream, while steering and stopping
 * look the running turn up by its member key and write to its input. Where no servers are kept, or
 * the run reports exec, the worker sends a "molvane.exec" line instead. The same CodexServers
 * remembers which notices the owner has already been told.
 */
#include "runner/codex.hpp"

#include "app/commands.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "runner/teammates.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

namespace {

// One object per line, so the newline ends the record. The result of send also serves as the
// callback's answer to run_app_server_turn.
bool send_line(bridge::ChunkSender& out, const Json& line) { return out.send(dump_compact(line) + "\n"); }

}  // namespace

// True means that the line was written, not that Codex has acted on it. A turn whose id is still
// empty can't be steered, as steer_line has to name it. Trimming only tests for blank text; the
// text goes out as given.
bool steer_codex_turn(agents::CodexServers& servers, const std::string& key, const std::string& text) {
  auto turn = agents::running_turn(servers, key);
  if (!turn || trim_unicode(text).empty() || turn->turn_id.empty() || !turn->stdin) return false;
  return turn->stdin->write(agents::steer_line(turn->thread_id, turn->turn_id, text));
}

// Call before the first turn: without it codex_turn_worker finds no servers and answers
// "molvane.exec". Both callbacks hold the shared pointer themselves, so the servers outlive a
// later change of seams.codex.
void keep_codex_servers(Seams& seams) {
  auto codex = std::make_shared<agents::CodexServers>();
  seams.codex = codex;
  seams.codex_turn = [codex](AppState&, const std::string& key) -> std::optional<CodexTurn> {
    auto turn = agents::running_turn(*codex, key);
    if (!turn) return std::nullopt;
    // Only stopping the member writes through this (its turn/interrupt).
    return CodexTurn{turn->thread_id, turn->turn_id,
                     [input = turn->stdin, interrupted = turn->interrupted](std::string_view line) -> Result<void> {
                       // Set before the write, so the flag already stands when Codex reacts to the
                       // line; it stays set when the write fails.
                       interrupted->store(true);
                       if (!input || !input->write(line)) return fail("codex app-server: its input is closed");
                       return ok();
                     }};
  };
  seams.deliver_into_turn = [codex](AppState&, const std::string& team, const std::string& agent,
                                    const std::string& text) {
    // This key has to equal the turn.key given to codex_turn_worker, or the running turn isn't
    // found.
    return steer_codex_turn(*codex, member_key(team, agent), text);
  };
}

void codex_turn_worker(AppState& state, const bridge::CodexTurn& turn, bridge::ChunkSender& out) {
  const Seams& seams = seams_of(state);
  if (!seams.codex) {
    (void)send_line(out, Json{{"type", "molvane.exec"}});
    return;
  }
  agents::AppServerWorld world{*facts_of(state).launcher, *facts_of(state).clock, std::string(app_version)};
  agents::AppServerTurn request{turn.key, turn.command.args, turn.command.env, turn.command.path, turn.prompt};
  // The turn's lines go out during this call, so the switch below adds only what they don't say; a
  // done turn needs nothing more.
  auto outcome = agents::run_app_server_turn(*seams.codex, world, request,
                                             [&out](const Json& line) { return send_line(out, line); });
  switch (outcome.kind) {
    case agents::AppServerOutcome::Kind::exec:
      // exchange returns the old value, so of several workers that get here together just one logs
      // the notice. The "molvane.exec" line below is still sent each time.
      if (!seams.codex->told_exec.exchange(true)) {
        Json data = Json::object();
        data["codex_exec"] = cut_chars(trim_unicode(outcome.text), 200);
        append_event(state, turn.team, turn.agent, "info",
                     tr("Codex ที่ติดตั้งอยู่เปิดค้างไว้ระหว่างรอบไม่ได้ สมาชิก ChatGPT จึงเริ่มใหม่ทุกรอบ (ช้ากว่า): อัปเดตแอป ChatGPT "
                        "หรือ Codex แล้วเปิด Molvane ใหม่",
                        "The installed Codex cannot be kept open between turns, so ChatGPT members start it anew "
                        "each turn (slower): update the ChatGPT app or Codex, then open Molvane again"),
                     std::move(data));
      }
      (void)send_line(out, Json{{"type", "molvane.exec"}});
      break;
    case agents::AppServerOutcome::Kind::failed:
      (void)send_line(out, Json{{"type", "turn.failed"}, {"error", {{"message", outcome.text}}}});
      break;
    case agents::AppServerOutcome::Kind::done:
      break;
  }
}

// Delivers first and logs after, so the log never shows a message that no turn received. Given "
// use tabs ", the member reads the introduction, a blank line and "use tabs", while the event
// holds just "use tabs".
bool steer_member(AppState& state, const std::string& team, const std::string& agent, const std::string& text) {
  std::string t = trim_unicode(text);
  if (t.empty()) return false;
  std::string message = tr("เจ้าของเพิ่มข้อความนี้ระหว่างที่คุณทำงาน: อ่านแล้วปรับงานที่ทำอยู่",
                           "The owner adds this while you work: read it and adjust the work in progress") +
                        "\n\n" + t;
  if (!deliver_into_turn(state, team, agent, message)) return false;
  Json data = Json::object();
  data["to"] = agent;
  data["steer"] = true;
  append_event(state, team, agent, "user", t, std::move(data));
  return true;
}

std::vector<app::CommandRow> codex_command_rows() {
  return {
      {"steer",
       app::Mode::immediate,
       {"team", "agent", "text"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string agent = TRY(args.text("agent"));
         std::string text = TRY(args.text("text"));
         // A steer that reached no turn is a normal answer of false; errors come from the
         // arguments.
         return Json(steer_member(state, team, agent, text));
       }},
  };
}

void stop_codex_servers(AppState& state) {
  const Seams& seams = seams_of(state);
  if (seams.codex) agents::stop_kept_processes(*seams.codex);
}

bool codex_accepts_env_vars(AppState& state, const std::string& program) {
  const auto& asks = seams_of(state).codex_asks;
  // Without codex_asks the answer is yes.
  return !asks || asks->accepts_env_vars(state, program);
}

// Tells once per project and list of names, whichever member comes first. With team "t1" and A, B
// withheld, the key is "withheld", "t1", "A", "B" joined by newlines: a second member with the
// same list stays silent, while a list of A, B, C is told anew.
void tell_withheld_once(AppState& state, const std::string& team, const std::string& member,
                        const std::vector<std::string>& withheld) {
  const Seams& seams = seams_of(state);
  if (withheld.empty()) return;
  std::string key = "withheld\n" + team + "\n" + join(withheld, "\n");
  // With no servers kept there is nowhere to remember the key, so the notice is logged on each
  // call.
  if (seams.codex) {
    const bool first = seams.codex->told_notices.lock()->insert(key).second;
    if (!first) return;
  }
  Json data = Json::object();
  data["withheld"] = withheld;
  append_event(state, team, member, "info",
               replace_all(tr("Codex ที่ติดตั้งอยู่รับค่าลับของเครื่องมือผ่าน env_vars ไม่ได้ จึงไม่ได้ส่งค่าเหล่านี้ให้: {list} "
                              "(อัปเดต Codex เพื่อใช้เครื่องมือเหล่านี้)",
                              "The installed Codex cannot take tool secrets through env_vars, so these were left out: "
                              "{list} (update Codex to use these tools)"),
                           "{list}", join(withheld, ", ")),
               std::move(data));
}

}  // namespace molvane::runner
