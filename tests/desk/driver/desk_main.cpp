// The desktop application as the executable starts it, with one extra for tests: `--eval SCRIPT`
// evaluates SCRIPT in the main window's page once the desk is up, prints "eval: <json>" (or
// "eval-error: <text>") and the main window's title ("title: <text>") on standard output and quits;
// `--close-main` opens a small window, then closes the main window as its close button would;
// `--small-windows` opens the quick bar and the dot as the desk makes them and prints each one's
// inner size as its page sees it and as the window has it ("quick: [w,h] w h"); `--move-dot` has the
// dot's page move its window to (300, 260) and prints where the page and the window then are;
// `--menu` prints the main window's menu bar ("item: id|label|keys|on"), chooses items by click and
// by keys, changes a shortcut (Usage to Alt+Shift+U), prints the `menu` events the page saw ("seen: …") and the
// window's title for two page titles ("title: …"), opens What's New and prints the version its dialog
// shows ("whatsnew: …"), then chooses Quit. As the executable does, it
// serves a member's crew tools with `--mcp-bridge`, so members' agents started by it reach its bridge.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/json.hpp"
#include "desk/startup.hpp"
#include "desktop/menu.hpp"
#include "desktop/summon.hpp"
#include "mcp/mcp_stdio.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--mcp-bridge") == 0) {
    molvane::mcp::serve_mcp_stdio();
    return 0;
  }
  molvane::desk::DesktopHooks hooks;
  if (argc == 3 && std::strcmp(argv[1], "--eval") == 0) {
    std::string script = argv[2];
    hooks.after_setup = [script](molvane::shell::Shell& shell, const auto&) {
      auto* s = &shell;
      shell.eval("main", script, [s](molvane::Result<molvane::Json> r) {
        if (r)
          std::printf("eval: %s\n", molvane::dump_compact(*r).c_str());
        else
          std::printf("eval-error: %s\n", r.error().c_str());
        if (auto w = s->window("main")) std::printf("title: %s\n", w->title.c_str());
        std::fflush(stdout);
        s->quit(0);
      });
    };
  }
  if (argc == 2 && std::strcmp(argv[1], "--close-main") == 0) {
    hooks.after_setup = [](molvane::shell::Shell& shell, const auto&) {
      molvane::webui::WindowDef dot;
      dot.label = "dot";
      dot.url = "index.html?view=dot";
      dot.width = dot.height = 56;
      dot.decorations = false;
      (void)shell.open_window(dot);
      auto* s = &shell;
      // Once the small window stands, the main window goes.
      shell.eval("dot", "1", [s](molvane::Result<molvane::Json>) {
        std::printf("dot: %s\n", s->has_window("dot") ? "open" : "missing");
        std::fflush(stdout);
        (void)s->close_window("main");
      });
    };
  }
  if (argc == 2 && std::strcmp(argv[1], "--small-windows") == 0) {
    hooks.after_setup = [](molvane::shell::Shell& shell, const auto&) {
      for (auto def : {molvane::desktop::quick_window(), molvane::desktop::dot_window(std::nullopt)}) {
        if (!shell.has_window(def.label)) (void)shell.open_window(def);
        (void)shell.show(def.label);
      }
      auto* s = &shell;
      auto report = [s](const char* label, const molvane::Result<molvane::Json>& inner) {
        auto g = s->geometry(label);
        std::printf("%s: %s %d %d\n", label, inner ? molvane::dump_compact(*inner).c_str() : inner.error().c_str(),
                    g ? g->width : -1, g ? g->height : -1);
      };
      const char* probe = "[window.innerWidth, window.innerHeight]";
      shell.eval("quick", probe, [s, report, probe](molvane::Result<molvane::Json> quick) {
        s->eval("dot", probe, [s, report, quick](molvane::Result<molvane::Json> dot) {
          report("quick", quick);
          report("dot", dot);
          std::fflush(stdout);
          s->quit(0);
        });
      });
    };
  }
  if (argc == 2 && std::strcmp(argv[1], "--move-dot") == 0) {
    hooks.after_setup = [](molvane::shell::Shell& shell, const auto&) {
      (void)shell.open_window(molvane::desktop::dot_window(std::nullopt));
      auto* s = &shell;
      const char* move = R"JS((async () => {
        window.moveTo(300, 260);
        for (let i = 0; i < 100 && window.screenX !== 300; i++) await new Promise(r => setTimeout(r, 20));
        return [window.screenX, window.screenY];
      })())JS";
      shell.eval("dot", move, [s](molvane::Result<molvane::Json> at) {
        auto g = s->geometry("dot");
        std::printf("dot: %s %d %d\n", at ? molvane::dump_compact(*at).c_str() : at.error().c_str(), g ? g->x : -1,
                    g ? g->y : -1);
        std::fflush(stdout);
        s->quit(0);
      });
    };
  }
  if (argc == 2 && std::strcmp(argv[1], "--menu") == 0) {
    hooks.after_setup = [](molvane::shell::Shell& shell, const std::shared_ptr<molvane::app::AppState>& state) {
      auto* s = &shell;
      std::weak_ptr<molvane::app::AppState> live = state;
      // The page's event hook, wrapped to keep every `menu` event it gets.
      const char* watch = R"JS((async () => {
        for (let i = 0; i < 200 && !document.querySelector('.tabs [data-view]'); i++) await new Promise(r => setTimeout(r, 50));
        const hooks = window.__molvane;
        const before = hooks.event;
        window.__seen = [];
        hooks.event = (name, payload) => { if (name === "menu") window.__seen.push(payload); return before(name, payload); };
        return true;
      })())JS";
      shell.eval("main", watch, [s, live](molvane::Result<molvane::Json>) {
        for (const auto& group : s->menu())
          for (const auto& item : group.items)
            std::printf("item: %s|%s|%s|%s\n", item.id.c_str(), item.label.c_str(), item.accelerator.c_str(),
                        item.state == molvane::shell::MenuItemState::enabled ? "on" : "off");
        auto say = [](const char* what, const molvane::Result<void>& r) {
          std::printf("%s: %s\n", what, r ? "ok" : r.error().c_str());
        };
        say("choose go-tasks", s->choose_menu_item("go-tasks"));
        say("press Ctrl+2", s->press_keys("main", "<Control>2"));
        if (auto st = live.lock()) {
          auto set = molvane::desktop::set_shortcut(*st, "go-usage", "Alt+Shift+U");
          std::printf("set go-usage: %s\n", set ? "ok" : set.error().c_str());
        }
        for (const auto& group : s->menu())
          for (const auto& item : group.items)
            if (item.id == "go-usage") std::printf("now: %s|%s\n", item.id.c_str(), item.accelerator.c_str());
        // The owner presses the new keys a moment later, once the window has taken them up.
        s->eval("main", "new Promise(r => setTimeout(r, 200))", [s, say](molvane::Result<molvane::Json>) {
          say("press Alt+Shift+U", s->press_keys("main", "<Alt><Shift>u"));
          say("press Ctrl+Shift+Y", s->press_keys("main", "<Control><Shift>y"));
          const char* seen = R"JS((async () => {
          for (let i = 0; i < 100 && window.__seen.length < 3; i++) await new Promise(r => setTimeout(r, 50));
          await new Promise(r => setTimeout(r, 300));
          const current = document.querySelector('[aria-current=page]');
          document.title = "Probe (2) — Molvane";
          await new Promise(r => setTimeout(r, 300));
          return { seen: window.__seen, view: current ? current.dataset.view : "" };
        })())JS";
          s->eval("main", seen, [s, say](molvane::Result<molvane::Json> r) {
            std::printf("seen: %s\n", r ? molvane::dump_compact(*r).c_str() : r.error().c_str());
            if (auto w = s->window("main")) std::printf("title: %s\n", w->title.c_str());
            const char* empty = "(async () => { document.title = ''; await new Promise(r => setTimeout(r, 300)); })()";
            s->eval("main", empty, [s, say](molvane::Result<molvane::Json>) {
              if (auto w = s->window("main")) std::printf("title: %s\n", w->title.c_str());
              // What's New opens its dialog in the page, with the desk's version.
              say("choose help-whatsnew", s->choose_menu_item("help-whatsnew"));
              const char* whatsnew = R"JS((async () => {
                for (let i = 0; i < 100 && !document.querySelector('[data-dialog="whats-new"] [data-version]'); i++)
                  await new Promise(r => setTimeout(r, 50));
                const v = document.querySelector('[data-dialog="whats-new"] [data-version]');
                return v ? v.dataset.version : "";
              })())JS";
              s->eval("main", whatsnew, [s](molvane::Result<molvane::Json> r) {
                std::printf("whatsnew: %s\n", r ? molvane::dump_compact(*r).c_str() : r.error().c_str());
                std::fflush(stdout);
                // Quit as the owner would: the desk ends by itself.
                if (!s->choose_menu_item("quit")) s->quit(3);
              });
            });
          });
        });
      });
    };
  }
  return molvane::desk::run_desktop_app(argc, argv, hooks);
}
