#include "chat/notify.hpp"

#include <algorithm>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "chat/outside.hpp"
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

constexpr size_t say_limit = 240;
constexpr uint64_t phone_push_gap_ms = 20'000;

bool setting_on(AppState& state, bool config::Settings::* field) {
  auto cfg = facts_of(state).config.lock();
  return cfg->settings.*field;
}

// The same count the status dot shows.
size_t waiting_count(AppState& state) { return coord::owner_need_count(state); }

}  // namespace

bool main_window_focused(const State& chat) {
  if (!chat.shell) return false;
  auto window = chat.shell->window("main");
  return window && window->focused;
}

void notify_owner(AppState& state, State& chat, const std::string& title, const std::string& body,
                  const runner::NoticeReply& reply) {
  const std::string cut = cut_chars(body, say_limit);
  app::emit(state, "say", Json{{"title", title}, {"body", cut}});
  send_outside_notice(state, chat, title, body, reply);
  if (!setting_on(state, &config::Settings::notify)) return;
  if (facts_of(state).run_mode.headless) return;
  if (main_window_focused(chat)) return;
  // A desktop without a notice service shows none; the page has the notice already.
  if (chat.shell) (void)chat.shell->notify(title, cut);
}

bool take_phone_push_turn(AppState& state, State& chat) {
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms()));
  uint64_t before = chat.last_push_ms.load();
  const uint64_t gone = now > before ? now - before : 0;
  if (before != 0 && gone < phone_push_gap_ms) return false;
  // Marked before the push is tried: a push that fails still holds the next one back.
  return chat.last_push_ms.compare_exchange_strong(before, now);
}

void alert_waiting(AppState& state, State& chat, runner::WaitingAlert alert) {
  if (facts_of(state).run_mode.headless) return;
  const size_t count = waiting_count(state);
  const bool new_item = alert == runner::WaitingAlert::new_item;
  if (new_item && chat.events && chat.events->heard<PhonePushDue>() && take_phone_push_turn(state, chat))
    chat.events->tell(state, PhonePushDue{});
  if (!chat.shell || !chat.shell->has_window("main")) return;
  app::emit(state, "waiting", Json(count));
  if (!new_item) return;
  // A window manager that ignores the hint leaves the count on the page.
  if (!main_window_focused(chat)) (void)chat.shell->request_attention("main");
  if (setting_on(state, &config::Settings::chime)) play_chime();
}

void play_chime() {
  // The desktop's sound theme first; PulseAudio's player with the theme's file where that is missing.
  if (start_detached({.program = "canberra-gtk-play", .args = {"--id=dialog-information"}})) return;
  // No player at all: the notice goes without its sound.
  (void)start_detached({.program = "paplay", .args = {"/usr/share/sounds/freedesktop/stereo/dialog-information.oga"}});
}

std::vector<app::CommandRow> notice_command_rows(std::shared_ptr<State> chat) {
  return {
      {"chime_test",
       app::Mode::immediate,
       {},
       [](AppState&, const app::Args&) -> Result<Json> {
         play_chime();
         return Json(nullptr);
       }},
      {"notify_test",
       app::Mode::immediate,
       {},
       [chat](AppState&, const app::Args&) -> Result<Json> {
         if (!chat->shell) return fail(tr("แสดงการแจ้งเตือนไม่ได้", "Notifications are not available"));
         TRY(chat->shell->notify("Molvane", tr("การแจ้งเตือนใช้งานได้", "Notifications are working")));
         return Json(nullptr);
       }},
      {"notify_state",
       app::Mode::immediate,
       {},
       [](AppState&, const app::Args&) -> Result<Json> { return Json{{"off", nullptr}}; }},
      {"notify_open_settings",
       app::Mode::immediate,
       {},
       [](AppState&, const app::Args&) -> Result<Json> {
         TRY(start_detached({.program = "gnome-control-center", .args = {"notifications"}}));
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::chat
