/*
 * Carries a notice to the owner along several routes and signals what is waiting. notify_owner
 * emits the page event, hands the notice to the outside chat, and then raises a desktop notice
 * only if the setting, the run mode and the window's focus allow it. alert_waiting sends the page
 * a fresh count and, for a new item, adds the phone push, the window's attention request and the
 * chime. The two paths meet in the shell pointer, which may be null, and in the focus test. The
 * command rows at the end let the page try the sound, the test notice and the desktop's settings
 * program.
 */
#include "chat/notify.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "chat/outside.hpp"
#include "chat/service.hpp"
#include "coord/ask.hpp"
#include "coord/needs.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/approvals.hpp"
#include "shell/shell.hpp"

namespace molvane::chat {

using app::AppState;

namespace {

// Applies to the body and to each text value of the page separately, not to their sum.
constexpr size_t say_limit = 240;
constexpr uint64_t phone_push_gap_ms = 20'000;

// The lock is released on return, so the answer is a snapshot. A caller that already holds the
// configuration lock must not come here.
bool setting_on(AppState& state, bool config::Settings::* field) {
  auto cfg = facts_of(state).config.lock();
  return cfg->settings.*field;
}

// The same count the status dot shows.
size_t waiting_count(AppState& state) { return coord::owner_need_count(state); }

}  // namespace

// Without a shell or a "main" window this is false, so callers treat the owner as not looking and
// go on with the notice.
bool main_window_focused(const State& chat) {
  if (!chat.shell) return false;
  auto window = chat.shell->window("main");
  return window && window->focused;
}

// Optional keys are left out rather than sent empty, so the page can test for their presence. An
// approval with id "7" adds "approval": "7" and no "question", unless the page names a question of
// its own.
Json say_event(const std::string& title, const std::string& body, const runner::NoticeReply& reply,
               const runner::NoticePage& page) {
  Json say{{"title", title}, {"body", cut_chars(body, say_limit)}};
  if (!page.key.empty()) {
    say["key"] = page.key;
    // Starts as an object so that a key always travels with "values", even when the page's values
    // are null or of another type.
    Json values = Json::object();
    // The page's values are as bounded as the body.
    if (page.values.is_object())
      for (const auto& [name, value] : page.values.items())
        values[name] = value.is_string() ? Json(cut_chars(value.get<std::string>(), say_limit)) : value;
    say["values"] = std::move(values);
  }
  if (!page.team.empty()) say["team"] = page.team;
  if (reply.kind == runner::NoticeReply::Kind::approval) say["approval"] = reply.id;
  // A question named by the page wins over the reply's id; the two never both appear.
  if (!page.question.empty())
    say["question"] = page.question;
  else if (reply.kind == runner::NoticeReply::Kind::question)
    say["question"] = reply.id;
  return say;
}

// The page event and the outside chat come before the three gates, so turning the notify setting
// off silences only the desktop notice.
void notify_owner(AppState& state, State& chat, const std::string& title, const std::string& body,
                  const runner::NoticeReply& reply, const runner::NoticePage& page) {
  // Used for the desktop notice alone: say_event cuts for itself, and the outside chat gets the
  // full body because it has its own, longer limit.
  const std::string cut = cut_chars(body, say_limit);
  app::emit(state, "say", say_event(title, body, reply, page));
  send_outside_notice(state, chat, title, body, reply);
  if (!setting_on(state, &config::Settings::notify)) return;
  if (facts_of(state).run_mode.headless) return;
  if (main_window_focused(chat)) return;
  // A desktop without a notice service shows none; the page has the notice already.
  if (chat.shell) (void)chat.shell->notify(title, cut);
}

bool take_phone_push_turn(AppState& state, State& chat) {
  // A clock before the epoch is held at 0, since the cast would turn a negative time into a huge
  // one.
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms()));
  uint64_t before = chat.last_push_ms.load();
  // A clock set back counts as no time gone, where the unsigned subtraction would wrap and let the
  // push through.
  const uint64_t gone = now > before ? now - before : 0;
  // Zero means no push was made yet, so the first goes at once. After a push at 100000, a call at
  // 115000 is refused and one at 120000 may go.
  if (before != 0 && gone < phone_push_gap_ms) return false;
  // Marked before the push is tried: a push that fails still holds the next one back.
  return chat.last_push_ms.compare_exchange_strong(before, now);
}

void alert_waiting(AppState& state, State& chat, runner::WaitingAlert alert) {
  if (facts_of(state).run_mode.headless) return;
  const size_t count = waiting_count(state);
  const bool new_item = alert == runner::WaitingAlert::new_item;
  // The turn is asked for last because asking uses it up: without a listener for the push, the 20
  // seconds must not start.
  if (new_item && chat.events && chat.events->heard<PhonePushDue>() && take_phone_push_turn(state, chat))
    chat.events->tell(state, PhonePushDue{});
  // Stands after the push, so a desk whose main window is gone can still reach the phone.
  if (!chat.shell || !chat.shell->has_window("main")) return;
  app::emit(state, "waiting", Json(count));
  if (!new_item) return;
  // A window manager that ignores the hint leaves the count on the page.
  if (!main_window_focused(chat)) (void)chat.shell->request_attention("main");
  // Unlike the attention request, the chime does not depend on focus.
  if (setting_on(state, &config::Settings::chime)) play_chime();
}

void play_chime() {
  // The desktop's sound theme first; PulseAudio's player with the theme's file where that is missing.
  if (start_detached({.program = "canberra-gtk-play", .args = {"--id=dialog-information"}})) return;
  // No player at all: the notice goes without its sound.
  (void)start_detached({.program = "paplay", .args = {"/usr/share/sounds/freedesktop/stereo/dialog-information.oga"}});
}

// Names are compared exactly, hence the two spellings for Cinnamon. Order counts within one
// desktop: for KDE, systemsettings is tried before systemsettings5.
std::vector<SettingsProgram> notice_settings_programs() {
  return {
      {{"GNOME", "Unity", "ubuntu"}, "gnome-control-center", {"notifications"}},
      {{"Budgie"}, "budgie-control-center", {"notifications"}},
      {{"KDE"}, "systemsettings", {"kcm_notifications"}},
      {{"KDE"}, "systemsettings5", {"kcm_notifications"}},
      {{"XFCE"}, "xfce4-notifyd-config", {}},
      {{"X-Cinnamon", "Cinnamon"}, "cinnamon-settings", {"notifications"}},
      {{"MATE"}, "mate-notification-properties", {}},
      {{"LXQt"}, "lxqt-config-notificationd", {}},
  };
}

// With "ubuntu:GNOME" the first row matches and is tried first, then the others in table order.
// With an empty name no row matches and the whole table is tried from the top.
Result<void> open_notice_settings(const std::vector<SettingsProgram>& table, std::string_view desktop) {
  const std::vector<std::string> names = split(desktop, ':');
  auto ours = [&](const SettingsProgram& p) {
    return std::ranges::any_of(p.desktops,
                               [&](const std::string& d) { return std::ranges::find(names, d) != names.end(); });
  };
  // The desktop's own program first; any other one found is better than none.
  std::vector<const SettingsProgram*> order;
  // Two passes keep the table's order inside each group. The pointers refer into the caller's
  // table, which outlives them.
  for (const auto& p : table)
    if (ours(p)) order.push_back(&p);
  for (const auto& p : table)
    if (!ours(p)) order.push_back(&p);
  for (const SettingsProgram* p : order)
    if (start_detached({.program = p->program, .args = p->args})) return ok();
  return fail(tr("ไม่พบโปรแกรมตั้งค่าของเดสก์ท็อปนี้: เปิดการตั้งค่าของระบบ แล้วหาหัวข้อ \"การแจ้งเตือน\"",
                 "No settings program of this desktop was found: open the system's settings and look for "
                 "\"Notifications\""));
}

// Skips the notify setting, the focus test and the chat's time gate, so a test is not silently
// held back. It waits for the chat service's answer, and one route that worked is enough for
// success.
Result<std::string> send_test_notice(AppState& state, State& chat) {
  const std::string title = "Molvane";
  const std::string body = tr("การแจ้งเตือนใช้งานได้", "Notifications are working");
  std::vector<std::string> went, missed;
  // A desk that draws nothing shows no notice, whatever its shell records.
  if (facts_of(state).run_mode.headless)
    missed.push_back(tr("เดสก์นี้ทำงานโดยไม่มีหน้าจอ", "this desk runs without a screen"));
  else if (!chat.shell || !chat.shell->has_notice_service())
    missed.push_back(tr("เดสก์ท็อปไม่มีบริการแจ้งเตือน", "the desktop has no notification service"));
  else if (chat.shell->notify(title, body))
    went.push_back(tr("บริการแจ้งเตือนของเดสก์ท็อป", "the desktop's notification service"));
  else
    missed.push_back(tr("บริการแจ้งเตือนของเดสก์ท็อปไม่รับการแจ้งเตือน", "the desktop's notification service did not take it"));

  const ChannelCopy channel = channel_copy(state);
  if (!channel.service) {
    missed.push_back(tr("ยังไม่ได้ตั้งช่องทางแชต", "no chat channel is set up"));
  } else {
    const std::string name(channel.service->name());
    auto secret = facts_of(state).secrets.get(notify_secret_name);
    std::optional<ServiceRequest> request;
    if (secret && check_channel(*channel.service, *secret, channel.chat))
      request = build_notice_request(service_bases(state), channel.kind, *secret, channel.chat, title, body);
    // A missing secret, one that fails the check and a request that could not be built all end in
    // the same "Not set up yet".
    auto posted = request ? post_to_service(state, *request) : Result<void>(fail(tr("ยังไม่ได้ตั้งค่า", "Not set up yet")));
    if (posted)
      went.push_back(name);
    else
      missed.push_back(name + ": " + posted.error());
  }
  if (went.empty())
    return fail(replace_all(tr("การแจ้งเตือนทดลองไม่ได้ไปที่ใดเลย: {why}", "The test notice went nowhere: {why}"), "{why}",
                            join(missed, "; ")));
  std::string text =
      replace_all(tr("การแจ้งเตือนทดลองไปที่ {where}", "The test notice went to {where}"), "{where}", join(went, ", "));
  // A partial success still names the routes that failed, in brackets after those that worked.
  if (!missed.empty()) text += " (" + join(missed, "; ") + ")";
  return text;
}

// The notify_test handler holds a shared pointer to the chat state, which keeps it alive for as
// long as the row exists.
std::vector<app::CommandRow> notice_command_rows(std::shared_ptr<State> chat) {
  return {
      {"chime_test",
       app::Mode::immediate,
       {},
       [](AppState&, const app::Args&) -> Result<Json> {
         play_chime();
         return Json(nullptr);
       }},
      // Off the task pool: the chat service may take its time to answer.
      {"notify_test",
       app::Mode::outside,
       {},
       [chat](AppState& s, const app::Args&) -> Result<Json> { return Json(TRY(send_test_notice(s, *chat))); }},
      {"notify_state",
       app::Mode::immediate,
       {},
       [](AppState&, const app::Args&) -> Result<Json> { return Json{{"off", nullptr}}; }},
      {"notify_open_settings",
       app::Mode::immediate,
       {},
       [](AppState&, const app::Args&) -> Result<Json> {
         // getenv gives null when the variable is unset, and a string_view must not be built from
         // null.
         const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
         TRY(open_notice_settings(notice_settings_programs(), desktop ? desktop : ""));
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::chat
