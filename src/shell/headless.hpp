#pragma once
// The shell without a display: windows are records and nothing is drawn. serve_page puts the page
// on the bridge's listener for a browser, behind the run's token:
//   GET  /ui/, /ui/<asset>   the page (the page reads the token from ?t=)
//   POST /ui/invoke          header X-Molvane-Token, body {"cmd","args"} -> {"ok","value"|"error"}
//   GET  /ui/events?t=&view= server-sent events "event: <name>\ndata: <json>\n\n"
//   POST /ui/eval_result     header X-Molvane-Token, body {"id","ok","value"}
// The first connected page without a view is the window "main": scripts to evaluate reach it as
// the event "__eval" with {"id","script"}.
#include <atomic>
#include <vector>

#include "shell/shell.hpp"

namespace molvane::shell {

class HeadlessShell : public Shell {
 public:
  HeadlessShell(webui::BuiltInContext context, EvalAccess eval_access);
  ~HeadlessShell() override;

  // What was asked of the desktop, for tests.
  std::vector<std::pair<std::string, std::string>> notifications();
  std::vector<std::string> attention_requests();  // the windows, in order
  std::vector<std::string> shortcuts();
  std::vector<std::string> opened_links();
  std::vector<MessageBox> message_boxes();
  // Nothing is drawn, so no notice is seen: a test may say otherwise.
  void set_notice_service(bool present) { notice_service_ = present; }

  struct Impl;

  Backend backend() const override { return Backend::headless; }
  Result<int> run(std::function<Result<void>()> setup) override;
  bool quit(int code) override;
  bool post(std::function<void()> fn) override;
  void on_exit(std::function<void()> fn) override;
  void close_all() override;
  void skip_window_creation() override {}
  void set_command_handler(CommandHandler handler) override;
  void set_quick_commands(std::function<bool(std::string_view)> quick) override;
  void emit_text(std::string_view name, std::string_view payload_json) override;
  void emit_text_lines(std::string_view name, std::string_view lines) override;
  void eval(std::string_view label, std::string script, Reply done) override;
  void set_storage_dir(const std::filesystem::path&) override {}
  void serve_page(bridge::Listener& listener, std::string token) override;
  bool has_window(std::string_view label) override;
  Result<void> open_window(const webui::WindowDef& def) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<void> center(std::string_view label) override;
  Result<void> set_size(std::string_view label, int width, int height) override;
  Result<void> set_position(std::string_view label, int x, int y) override;
  Result<void> set_title(std::string_view label, std::string title) override;
  Result<void> maximize(std::string_view label) override;
  Result<Geometry> geometry(std::string_view label) override;
  std::optional<WindowRecord> window(std::string_view label) override;
  void set_window_listener(std::string_view label, WindowListener listener) override;
  std::vector<Monitor> monitors() override { return {}; }
  void message_box(MessageBox box, std::function<void()> closed) override;
  Result<void> notify(std::string title, std::string body) override;
  bool has_notice_service() override { return notice_service_; }
  Result<void> request_attention(std::string_view label) override;
  void set_shortcut_handler(ShortcutHandler handler) override;
  Result<void> register_shortcut(std::string accelerator) override;
  void unregister_shortcuts() override;
  Result<void> open_link(std::string target) override;
  void set_menu(std::vector<MenuGroup> menu, MenuHandler handler) override;
  std::vector<MenuGroup> menu() override;
  Result<void> choose_menu_item(std::string_view id) override;
  Result<void> press_keys(std::string_view label, std::string_view accelerator) override;
  void choose_folder(FolderChoice choice, FolderChosen done) override;

 private:
  std::shared_ptr<Impl> impl_;
  std::atomic<bool> notice_service_{false};
};

}  // namespace molvane::shell
