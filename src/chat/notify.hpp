#pragma once
// The one way the desk tells the owner something: the page's "say", the outside chat, a desktop
// notice when the owner is not looking; and the count of what waits for the owner, with the
// window's attention request, the chime and the phone push for a new item.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "chat/state.hpp"
#include "core/result.hpp"
#include "runner/events.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::chat {

// Never fails; every step's error is ignored. Call without the configuration lock.
void notify_owner(app::AppState& state, State& chat, const std::string& title, const std::string& body,
                  const runner::NoticeReply& reply = {}, const runner::NoticePage& page = {});
// The page's "say" event of a notice.
Json say_event(const std::string& title, const std::string& body, const runner::NoticeReply& reply,
               const runner::NoticePage& page);
// Call without the approvals, questions or configuration lock.
void alert_waiting(app::AppState& state, State& chat, runner::WaitingAlert alert);
// The system's "something happened" sound, not waited for; a failed start is ignored.
void play_chime();
// The window "main" exists and has the input focus.
bool main_window_focused(const State& chat);
// Phone pushes come at most once every 20 seconds: true when one may go now, which then counts as gone.
bool take_phone_push_turn(app::AppState& state, State& chat);

// A desktop's own program for its notification settings; `desktops` are its names as
// XDG_CURRENT_DESKTOP gives them.
struct SettingsProgram {
  std::vector<std::string> desktops;
  std::string program;
  std::vector<std::string> args;
};
std::vector<SettingsProgram> notice_settings_programs();
// Starts the first program of `table` that starts, those of `desktop` (names separated by ':')
// first; else the text that says where notifications are changed.
Result<void> open_notice_settings(const std::vector<SettingsProgram>& table, std::string_view desktop);
// The test notice, sent where a notice goes: the desktop's notification service and the chat
// channel. The text says where it went (and where not, with why); it fails when it went nowhere.
Result<std::string> send_test_notice(app::AppState& state, State& chat);

std::vector<app::CommandRow> notice_command_rows(std::shared_ptr<State> chat);

}  // namespace molvane::chat
