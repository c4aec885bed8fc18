// The desktop application as the executable starts it, with one extra for tests: `--eval SCRIPT`
// evaluates SCRIPT in the main window's page once the desk is up, prints "eval: <json>" (or
// "eval-error: <text>") and the main window's title ("title: <text>") on standard output and quits;
// `--close-main` opens a small window, then closes the main window as its close button would;
// `--small-windows` opens the quick bar and the dot as the desk makes them and prints each one's
// inner size as its page sees it and as the window has it ("quick: [w,h] w h"); `--move-dot` has the
// dot's page move its window to (300, 260) and prints where the page and the window then are.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/json.hpp"
#include "desk/startup.hpp"
#include "desktop/summon.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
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
        if (auto w = s->window("main")) std::printf("title: %s\n", w->def.title.c_str());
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
  return molvane::desk::run_desktop_app(argc, argv, hooks);
}
