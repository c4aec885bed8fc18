/*
 * Puts a project's work on its test or live site by running the configured shell commands, and
 * keeps a bounded history of the results. A staging request runs inside the caller's own call and
 * returns its outcome. A live request only starts a thread, where go_live waits for the owner's
 * answer, reads the project again, runs the command, probes the site, may run the rollback, and
 * reports by record, event and message. Both ways judge success alike: the command passed and, if
 * an address is set, the site gave a good status.
 */
#include "coord/deploy.hpp"

#include "app/commands.hpp"
#include "coord/ask.hpp"
#include "coord/checks.hpp"
#include "coord/state.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"

namespace molvane::coord {

namespace fs = std::filesystem;

namespace {

// Counts the new record too, so a full history keeps the 49 newest of its old ones.
constexpr size_t history_limit = 50;

// Only plain ids name a file, so no id can lead the write out of run/.
bool plain_id(const std::string& id) {
  // Dots and slashes are outside the allowed set, so "a/b" and ".." are both refused. The explicit
  // ranges keep the test to ASCII whatever the locale.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Redirect answers count as good, so 301 passes while 404 and 503 do not. No answer at all is not
// good either.
bool good_status(std::optional<uint16_t> code) { return code && *code >= 200 && *code <= 399; }

// No answer is stored as null, which keeps it apart from any real status number.
Json code_json(std::optional<uint16_t> code) { return code ? Json(*code) : Json(nullptr); }

// The boss gets a copy unless there is none or the boss is the asking member, who would otherwise
// get the same message twice.
void tell_member_and_boss(app::AppState& state, const config::Team& team, const std::string& agent,
                          const std::string& text) {
  runner::post_message(state, team.id, agent, runner::system_inbox(state, text));
  if (!team.boss_id.empty() && team.boss_id != agent)
    runner::post_message(state, team.id, team.boss_id, runner::system_inbox(state, text));
}

// What the owner was asked, kept by value for the waiting thread. command is the text shown in the
// question and label is the exact answer that means yes; go_live compares against both, so they
// must match what questions contains.
struct GoLive {
  std::string team, agent, note, label, command;
  Json questions;
};

// Blocks until the question is settled, so it needs a thread of its own. An outcome other than an
// answer, such as a stop, ends it without a message. When the command has changed during the wait,
// it calls itself with an updated question and leaves the rest to that call.
void go_live(app::AppState& state, const GoLive& ask, std::stop_token stop) {
  for (;;) {
    AskOutcome outcome =
        ask_owner_and_wait(state, ask.team, ask.agent, ask.questions, {.asked_by_program = true, .stop = stop});
    if (outcome.result != AskResult::answered) return;
    // Read again after the wait, because the settings may have changed or the project may be gone
    // by the time the owner answers.
    auto project = team_copy(state, ask.team);
    if (!project) return;
    // Anything but the exact go-live label counts as a no, including an empty answer list. The
    // label was stored when the question was made, so a later change of language does not break
    // the comparison.
    if (outcome.answers.empty() || outcome.answers[0] != ask.label) {
      tell_member_and_boss(state, *project, ask.agent,
                           tr("[ระบบ Molvane] เจ้าของยังไม่ให้ขึ้นเว็บจริง ทำงานต่อได้",
                              "[Molvane system] The owner does not want it live yet; work on"));
      return;
    }
    const config::Deploy& d = project->deploy;
    std::string command = trim_unicode(d.live_cmd);
    // Only the command the owner saw runs; a changed one is put to the owner again.
    if (command != ask.command) {
      if (command.empty()) return;
      GoLive again = ask;
      again.command = command;
      std::string description = tr("แอปรันคำสั่ง", "The app runs") + " `" + command + "`";
      if (!trim_unicode(d.rollback_cmd).empty())
        description += tr(" และถ้าเว็บไม่ตอบ จะย้อนกลับให้เอง", "; if the site does not answer, it is put back by itself");
      // Index 0 is the go-live option, as serve_deploy lays out the list. Changing the order there
      // would put this description on the wrong choice.
      again.questions[0]["options"][0]["description"] = description;
      go_live(state, again, stop);
      return;
    }
    std::string url = trim_unicode(d.live_url);
    runner::append_event(state, ask.team, ask.agent, "info",
                         replace_all(tr("กำลังขึ้นเว็บจริง: `{cmd}`", "Going live: `{cmd}`"), "{cmd}", command),
                         Json{{"deploy", "live"}, {"running", true}});
    DeployRun live = run_deploy_command(state, project->cwd, command, url);
    // With an address set, a passing command is not enough: exit 0 followed by a 503 is not done.
    // Without an address the command alone decides.
    bool done = live.command_ok && (url.empty() || good_status(live.code));
    // Three states: null when no rollback ran, true when it brought back a good answer, false when
    // it did not. The message and the history both rely on the difference.
    Json rolled_back = nullptr;
    std::string rollback = trim_unicode(d.rollback_cmd);
    // Runs only when the command passed but the site did not answer well. A failed command skips
    // it, since the message below then says that the live site is as it was. Reaching this point
    // also means that url is not empty, so the rollback can be judged by a probe.
    if (live.command_ok && !done && !rollback.empty()) {
      DeployRun back = run_deploy_command(state, project->cwd, rollback, url);
      rolled_back = back.command_ok && good_status(back.code);
    }
    record_deploy(state, ask.team,
                  Json{{"ts", facts_of(state).clock->now_ms()},
                       {"target", "live"},
                       {"by", ask.agent},
                       {"ok", done},
                       {"code", code_json(live.code)},
                       {"url", d.live_url},
                       {"rolled_back", rolled_back},
                       {"note", ask.note}});
    std::string probe = url.empty() ? "" : probe_text(d.live_url, live.code);
    // The order of the cases matters: a failed command also leaves rolled_back null, so it must be
    // tested before the case for a missing rollback command. get<bool>() comes after the null test
    // because null holds no bool.
    std::string message;
    if (done)
      message = tr("[ระบบ Molvane] ขึ้นเว็บจริงแล้ว:", "[Molvane system] Live:") + " " + probe;
    else if (!live.command_ok)
      message = tr("[ระบบ Molvane] คำสั่งขึ้นเว็บจริงล้ม (เว็บจริงยังเป็นรุ่นเดิม): ดูท้าย log",
                   "[Molvane system] The live command failed (the live site is as it was): see the end of the log") +
                "\n" + live.output;
    else if (rolled_back.is_null())
      message = tr("[ระบบ Molvane] เว็บจริงไม่ตอบหลังขึ้น (โปรเจกต์ไม่ได้ตั้งคำสั่งย้อนกลับ): ต้องแก้ทันที",
                   "[Molvane system] The live site does not answer after going live (the project has no command to "
                   "put it back): fix it now") +
                " " + probe;
    else if (rolled_back.get<bool>())
      message = tr("[ระบบ Molvane] หลังขึ้นเว็บจริง เว็บไม่ตอบ แอปย้อนกลับเป็นรุ่นเดิมแล้ว หาสาเหตุบนเว็บทดสอบก่อนขอขึ้นใหม่:",
                   "[Molvane system] After going live the site did not answer; the app put it back as it was. Find "
                   "the cause on the test site before asking again:") +
                " " + probe;
    else
      message = tr("[ระบบ Molvane] เว็บจริงไม่ตอบ และย้อนกลับไม่สำเร็จ: ต้องแก้ทันที แจ้งเจ้าของด้วย",
                   "[Molvane system] The live site does not answer and putting it back failed: fix it now, and tell "
                   "the owner") +
                " " + probe;
    runner::append_event(
        state, ask.team, ask.agent, "info", message,
        Json{{"deploy", "live"}, {"ok", done}, {"code", code_json(live.code)}, {"rolled_back", rolled_back}});
    // The owner is notified only of a bad result; a good one reaches the member and the boss
    // below.
    if (!done) notify_owner(state, project->name, message);
    tell_member_and_boss(state, *project, ask.agent, message);
    return;
  }
}

}  // namespace

// Returns whatever status the site gives, 500 included; judging it is left to good_status. The
// range test comes before the cast because a value such as 70000 would wrap to 4464 in 16 bits.
std::optional<uint16_t> probe_site(app::AppState& state, const std::string& url) {
  HttpRequest request{.method = "GET",
                      .url = url,
                      .timeout_ms = 15'000,
                      .max_body_bytes = 65536,
                      .redirects = HttpRequest::Redirects::https_only};
  auto response = facts_of(state).http->send(request);
  if (!response || response->status <= 0 || response->status > 65535) return std::nullopt;
  return static_cast<uint16_t>(response->status);
}

std::string probe_text(const std::string& url, std::optional<uint16_t> code) {
  if (!code) return replace_all(tr("{url} ไม่ตอบ", "{url} does not answer"), "{url}", url);
  return replace_all(replace_all(tr("{url} ตอบ {code}", "{url} answers {code}"), "{url}", url), "{code}",
                     std::to_string(*code));
}

// The site is probed only after the command passed and only for an http or https address;
// otherwise code stays empty, which callers with an address set read as not done. The command runs
// under the default shell deadline.
DeployRun run_deploy_command(app::AppState& state, const fs::path& folder, const std::string& command,
                             const std::string& url) {
  CliOutput out = run_shell_command(state, folder, command);
  DeployRun run;
  run.command_ok = out.ok;
  std::string address = trim_unicode(url);
  if (out.ok && !address.empty() && (starts_with(address, "http://") || starts_with(address, "https://")))
    run.code = probe_site(state, address);
  size_t chars = char_count(out.text);
  if (chars > 4000) {
    // Cut on decoded characters, so no multi-byte character is split: of 4500 characters the first
    // 500 go. The end is kept because the failure messages point the reader to the end of the log.
    std::u32string all = utf8_decode(out.text);
    run.output = "…" + utf8_encode(std::u32string_view(all).substr(all.size() - 4000));
  } else {
    run.output = out.text;
  }
  return run;
}

// A refused id, a file that cannot be read and text that is not a JSON array all give an empty
// list, so callers get an array in every case.
Json load_deploy_history(const fs::path& data_dir, const std::string& team) {
  if (!plain_id(team)) return Json::array();
  auto text = read_file(data_dir / "run" / ("deploys-" + team + ".json"));
  if (!text) return Json::array();
  auto value = parse_json(*text);
  return value && value->is_array() ? *value : Json::array();
}

// A failed write is logged and not returned, so keeping the history cannot change the outcome of a
// deploy that has already run. An id that is not plain is skipped without a record.
void record_deploy(app::AppState& state, const std::string& team, const Json& record) {
  if (!plain_id(team)) return;
  const fs::path file = facts_of(state).data_dir / "run" / ("deploys-" + team + ".json");
  // The newest history not written yet, else the file's, gets the record; the write is outside the
  // lock, one writer per file.
  auto saved = coord::state_of(state).deploys.change(
      file,
      [&](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
        Json history = Json::array();
        if (unwritten) {
          if (auto value = parse_json(*unwritten); value && value->is_array()) history = *value;
        } else {
          history = load_deploy_history(facts_of(state).data_dir, team);
        }
        // The new record goes in first, so the list runs from newest to oldest and the limit drops
        // the oldest.
        Json out = Json::array();
        out.push_back(record);
        for (const auto& r : history) {
          if (out.size() >= history_limit) break;
          out.push_back(r);
        }
        return std::optional<std::string>(dump_compact(out));
      },
      [&state](const fs::path& path, const std::string& text) {
        return replace_document(
            path, text,
            [](std::string_view old) {
              auto value = parse_json(old);
              return value && value->is_array();
            },
            facts_of(state).clock->now_ms());
      });
  log_failed_write("deploys-" + team + ".json", saved);
}

// Staging blocks until the command and the probe are over, and its errors go straight back to the
// member. Live returns as soon as the thread has started, so a successful reply there means only
// that the request was taken up. Targets are trimmed but compared by case: " prod " means live,
// while "Live" is refused.
Result<std::string> serve_deploy(app::AppState& state, const std::string& team, const std::string& agent,
                                 const std::string& target_text, const std::string& note) {
  auto project = team_copy(state, team);
  if (!project) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  std::string name = member_name(*project, agent);
  const config::Deploy& d = project->deploy;
  std::string target = trim_unicode(target_text);
  bool staging = target == "staging" || target == "test";
  bool live = target == "live" || target == "prod" || target == "production";
  if (!staging && !live) return fail(tr("target ต้องเป็น staging หรือ live", "target must be staging or live"));
  std::string short_note = cut_chars(note, 300);

  if (staging) {
    std::string command = trim_unicode(d.staging_cmd);
    if (command.empty())
      return fail(
          tr("โปรเจกต์นี้ยังไม่ได้ตั้งคำสั่งขึ้นเว็บทดสอบ: เจ้าของตั้งได้ที่ ตั้งค่าโปรเจกต์ → ขึ้นเว็บ บอก boss ให้ถามเจ้าของผ่าน ask_owner",
             "This project has no test-site command yet: the owner sets it in Project settings → Deploy. Tell "
             "the boss to ask the owner with ask_owner"));
    runner::append_event(
        state, team, agent, "info",
        replace_all(replace_all(tr("{name} ขึ้นงานบนเว็บทดสอบ: `{cmd}`", "{name} puts the work on the test site: `{cmd}`"),
                                "{name}", name),
                    "{cmd}", command),
        Json{{"deploy", "staging"}, {"running", true}});
    std::string url = trim_unicode(d.staging_url);
    DeployRun run = run_deploy_command(state, project->cwd, command, url);
    bool done = run.command_ok && (url.empty() || good_status(run.code));
    // Recorded before the returns below split up, so failed attempts are in the history as well.
    record_deploy(state, team,
                  Json{{"ts", facts_of(state).clock->now_ms()},
                       {"target", "staging"},
                       {"by", agent},
                       {"ok", done},
                       {"code", code_json(run.code)},
                       {"url", d.staging_url},
                       {"note", short_note}});
    runner::append_event(
        state, team, agent, "info",
        done ? tr("ขึ้นเว็บทดสอบแล้ว", "On the test site") : tr("ขึ้นเว็บทดสอบไม่สำเร็จ", "Putting it on the test site failed"),
        Json{{"deploy", "staging"}, {"ok", done}, {"code", code_json(run.code)}, {"url", d.staging_url}});
    // The cases narrow down in order: a failed command, then no address to look at, then a good
    // answer. What is left is a passing command whose site gave a bad status or none.
    if (!run.command_ok)
      return fail(tr("คำสั่งขึ้นเว็บทดสอบล้ม: แก้ตามท้าย log แล้วลองใหม่",
                     "The test-site command failed: fix it from the end of the log below and try again") +
                  "\n" + run.output);
    if (url.empty())
      return tr("ขึ้นเว็บทดสอบแล้ว (โปรเจกต์ไม่ได้ตั้งที่อยู่ของเว็บทดสอบไว้ จึงยังไม่ได้เปิดดู)",
                "On the test site (the project has no test-site address set, so it was not looked at)");
    if (done)
      return tr("ขึ้นเว็บทดสอบแล้ว:", "On the test site:") + " " + probe_text(d.staging_url, run.code) + "\n" +
             tr("เปิดหน้าที่เปลี่ยนในเบราว์เซอร์ (crew → browser) แล้วดูว่าทำงานถูกจริง ใส่ลิงก์ไว้ใน proof ของงานและใน links ของ "
                "goal_report",
                "Open the pages that changed in the browser (crew → browser) and see that they really work; put the "
                "link in the task's proof and in goal_report's links");
    return fail(tr("คำสั่งผ่านแต่เว็บทดสอบยังไม่พร้อม:", "The command passed but the test site is not right:") + " " +
                probe_text(d.staging_url, run.code));
  }

  std::string command = trim_unicode(d.live_cmd);
  if (command.empty())
    return fail(tr("โปรเจกต์นี้ยังไม่ได้ตั้งคำสั่งขึ้นเว็บจริง: เจ้าของตั้งได้ที่ ตั้งค่าโปรเจกต์ → ขึ้นเว็บ",
                   "This project has no live-site command yet: the owner sets it in Project settings → Deploy"));
  // The question carries up to 800 characters of the note, while the history record keeps 300.
  std::string trimmed_note = trim_unicode(note);
  std::string question =
      replace_all(tr("{name} ขอขึ้นงานบนเว็บจริง:", "{name} asks to put the work on the live site:"), "{name}", name) +
      "\n\n" + (trimmed_note.empty() ? tr("(ไม่ได้บอกเหตุผล)", "(no reason given)") : cut_chars(trimmed_note, 800));
  std::string label = tr("ขึ้นเว็บจริง (แนะนำ)", "Go live (Recommended)");
  std::string description = tr("แอปรันคำสั่ง", "The app runs") + " `" + command + "`";
  if (!trim_unicode(d.rollback_cmd).empty())
    description += tr(" และถ้าเว็บไม่ตอบ จะย้อนกลับให้เอง", "; if the site does not answer, it is put back by itself");
  Json body = {
      {"questions",
       Json::array({Json{
           {"question", question},
           {"header", tr("ขึ้นเว็บจริง", "Go live")},
           {"options", Json::array({Json{{"label", label}, {"description", description}},
                                    Json{{"label", tr("ยังก่อน", "Not yet")},
                                         {"description", tr("ยังไม่ขึ้น ทีมทำงานต่อ", "Not now; the team works on")}}})}}})}};
  // Checked before the thread starts, so a question that is refused goes back to the member as an
  // error instead of being lost in the background.
  Json questions = TRY(check_questions(body));
  GoLive ask{team, agent, short_note, label, command, questions};
  // The thread outlives this call, so it captures keep and ask by value. Capturing the state
  // reference or the local ask by reference could leave it with something already gone.
  auto keep = shared_of(state);
  TRY(runner::start_thread(state, runner::ThreadKind::go_live,
                           [keep, ask](std::stop_token stop) { go_live(*keep, ask, stop); }));
  return tr("ถามเจ้าของแล้วว่าจะขึ้นเว็บจริงไหม ผลจะมาถึงคุณและ boss เป็นข้อความ ระหว่างนี้ทำงานอื่นต่อได้ ไม่ต้องถามซ้ำ",
            "The owner is asked whether to go live; the result comes to you and the boss as a message. Work on "
            "meanwhile; do not ask again");
}

// A missing team argument ends in an error, but a team without a usable history gets an empty
// array.
std::vector<app::CommandRow> deploy_command_rows() {
  return {
      {"deploy_history",
       app::Mode::immediate,
       {"team"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         return load_deploy_history(facts_of(state).data_dir, team);
       }},
  };
}

}  // namespace molvane::coord
