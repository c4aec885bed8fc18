// The desk as a process: the single-instance lock, the headless page's bridge, quit_app, and the
// desktop window under Xvfb.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "desk/startup.hpp"
#include "frame/process.hpp"
#include "support/desk_env.hpp"
#include "support/eventually.hpp"
#include "support/xvfb.hpp"

using namespace molvane;
using namespace std::chrono_literals;
using molvane::testing::eventually;

namespace {

const std::string thai_text = "Molvane เปิดอยู่แล้ว (อีกหน้าต่างหนึ่งใช้ข้อมูลชุดเดียวกัน) — สลับไปที่หน้าต่างนั้นได้เลย ตัวนี้จะปิดเอง";

fs::path temp_dir(std::string_view tag) {
  auto dir = fs::temp_directory_path() / ("molvane-" + std::string(tag) + "-" + random_hex(6));
  fs::create_directories(dir);
  return dir;
}

std::vector<EnvVar> headless_env(const fs::path& data_dir) { return molvane::testing::headless_desk_env(data_dir); }

// A running desk, its standard error read line by line.
class DeskProcess {
 public:
  explicit DeskProcess(std::vector<EnvVar> env, std::vector<std::string> args = {}) {
    SpawnOptions o;
    o.program = MOLVANE_TEST_DESK;
    o.args = std::move(args);
    o.env = std::move(env);
    o.stdin_from = Stdio::null_device;
    o.stdout_to = Stdio::pipe;
    o.stderr_to = Stdio::pipe;
    auto child = spawn_process(o);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
  }

  pid_t pid() const { return child_->pid(); }

  // Reads standard error until a line matches; the limit only bounds a failing test.
  std::optional<std::smatch> wait_line(const std::regex& pattern, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = err_.find('\n', scanned_)) != std::string::npos) {
        line_ = err_.substr(scanned_, nl - scanned_);
        scanned_ = nl + 1;
        std::smatch m;
        if (std::regex_search(line_, m, pattern)) return m;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(child_->stderr_pipe.get(), err_, int(left.count()))) return std::nullopt;
    }
  }

  // The exit code, once the process has ended by itself.
  std::optional<uint32_t> wait_exit(std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = child_->try_wait();
      if (r && *r) return **r;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      if (!pump(100)) {
        // Both streams are closed, so the desk is on its way out.
        auto code = child_->wait();
        return code ? std::optional<uint32_t>(*code) : std::nullopt;
      }
    }
  }

  // Everything the desk writes on standard output until it closes it.
  std::string all_stdout(std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!out_done_ && std::chrono::steady_clock::now() < until) pump(200);
    return out_;
  }

  std::string stderr_text() const { return err_; }

  void kill9() {
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait();
  }

 private:
  // Appends what is readable within `ms`; false at end of file or when nothing came in time.
  static bool read_some(int fd, std::string& into, int ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, size_t(n));
    return true;
  }

  // Reads whatever either stream has within `ms` (so a full pipe never stalls the desk); false once
  // both are closed.
  bool pump(int ms) {
    pollfd p[2] = {{err_done_ ? -1 : child_->stderr_pipe.get(), POLLIN, 0},
                   {out_done_ ? -1 : child_->stdout_pipe.get(), POLLIN, 0}};
    if (err_done_ && out_done_) return false;
    if (::poll(p, 2, ms) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? err_ : out_).append(buf, size_t(n));
      else
        (i == 0 ? err_done_ : out_done_) = true;
    }
    return !(err_done_ && out_done_);
  }

  std::optional<ChildProcess> child_;
  std::string err_;
  std::string out_;
  std::string line_;
  size_t scanned_ = 0;
  bool err_done_ = false;
  bool out_done_ = false;
};

struct PageAddress {
  uint16_t port = 0;
  std::string token;
};

const std::regex ui_line(R"(^ui: http://127\.0\.0\.1:(\d+)/ui/\?t=([0-9a-f]+)$)");

std::optional<PageAddress> wait_for_page(DeskProcess& desk) {
  auto m = desk.wait_line(ui_line);
  if (!m) return std::nullopt;
  return PageAddress{uint16_t(std::stoi((*m)[1])), (*m)[2]};
}

httplib::Result invoke(const PageAddress& page, const std::string& cmd, const Json& args, const std::string& token) {
  httplib::Client cli("127.0.0.1", page.port);
  httplib::Headers h;
  if (!token.empty()) h.emplace("X-Molvane-Token", token);
  return cli.Post("/ui/invoke", h, dump_compact(Json{{"cmd", cmd}, {"args", args}}), "application/json");
}

// Names, sizes and modification times of everything under a folder.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto size = e.is_regular_file() ? e.file_size() : 0;
    out[fs::relative(e.path(), dir).string()] = {size, e.last_write_time()};
  }
  return out;
}

TEST(DeskProcess, SecondCopyGivesWayWithoutTouchingAnything) {
  auto dir = temp_dir("second");
  DeskProcess first(headless_env(dir));
  auto page = wait_for_page(first);
  ASSERT_TRUE(page) << first.stderr_text();
  auto before = snapshot(dir);
  ASSERT_TRUE(before.contains("app.lock"));

  auto env = headless_env(dir);
  env.push_back({"LANG", "en_US.UTF-8"});  // whatever the language, the box speaks Thai
  RunOptions o;
  o.program = MOLVANE_TEST_DESK;
  o.env = env;
  o.stdin_from = StdinFrom::null_device;
  o.deadline_s = 60;
  auto second = run_with_deadline(o);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->exit_code, 0u);
  EXPECT_EQ(second->stderr, thai_text + "\n");
  EXPECT_EQ(second->stdout, "");
  EXPECT_EQ(snapshot(dir), before);

  // The first is untouched and still answers.
  auto still = invoke(*page, "get_state", Json::object(), page->token);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
  first.kill9();
  fs::remove_all(dir);
}

TEST(DeskProcess, LockIsFreeAtOnceAfterACrash) {
  auto dir = temp_dir("crash");
  auto other = temp_dir("beside");
  {
    DeskProcess first(headless_env(dir));
    ASSERT_TRUE(wait_for_page(first)) << first.stderr_text();
    // A copy on another data directory runs beside it.
    DeskProcess beside(headless_env(other));
    ASSERT_TRUE(wait_for_page(beside)) << beside.stderr_text();
    first.kill9();
    DeskProcess next(headless_env(dir));
    auto page = wait_for_page(next);
    ASSERT_TRUE(page) << next.stderr_text();
    EXPECT_EQ(next.stderr_text().find("เปิดอยู่แล้ว"), std::string::npos);
    next.kill9();
    beside.kill9();
  }
  fs::remove_all(dir);
  fs::remove_all(other);
}

// A killed desk leaves nothing in the machine's shared memory for a later process to trip on; the
// MongoDB client library, which makes such a file as it loads, is not loaded before a MongoDB
// connection is opened.
TEST(DeskProcess, AKilledDeskLeavesNoSharedMemoryFileBehind) {
  auto dir = temp_dir("shm");
  DeskProcess desk(headless_env(dir));
  ASSERT_TRUE(wait_for_page(desk)) << desk.stderr_text();
  auto maps = read_file("/proc/" + std::to_string(desk.pid()) + "/maps");
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->find("libmongoc"), std::string::npos);
  auto own = fs::path("/dev/shm") / ("mongoc-" + std::to_string(desk.pid()));
  desk.kill9();
  EXPECT_FALSE(fs::exists(own));
  fs::remove_all(dir);
}

TEST(DeskProcess, HeadlessPageReachesTheDispatcherAndQuitEndsWithZero) {
  auto dir = temp_dir("headless");
  ASSERT_TRUE(
      write_file_atomic(dir / "config.json",
                        R"({"teams":[{"id":"t1","name":"Alpha","cwd":"/tmp","agents":[]}],"settings":{"lang":"en"}})"));
  DeskProcess desk(headless_env(dir));
  auto page = wait_for_page(desk);
  ASSERT_TRUE(page) << desk.stderr_text();

  for (const std::string& token : {std::string(), std::string("f00d"), page->token.substr(1)}) {
    auto refused = invoke(*page, "get_state", Json::object(), token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
  }

  auto res = invoke(*page, "get_state", Json::object(), page->token);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto body = parse_json(res->body);
  ASSERT_TRUE(body);
  ASSERT_EQ((*body)["ok"], true) << res->body;
  EXPECT_EQ((*body)["value"]["config"]["teams"][0]["name"], "Alpha");
  EXPECT_GT((*body)["value"]["fs_base"].get<std::string>().size(), 0u);
  EXPECT_EQ(*parse_json(invoke(*page, "no_such_thing", Json::object(), page->token)->body),
            (Json{{"ok", false}, {"error", "Command no_such_thing not found"}}));

  // Events: a settings save sends "config" to the page.
  std::mutex m;
  std::condition_variable cv;
  std::string events;
  httplib::Client sse("127.0.0.1", page->port);
  sse.set_read_timeout(30, 0);
  std::thread reader([&] {
    sse.Get(("/ui/events?t=" + page->token).c_str(), [&](const char* data, size_t n) {
      std::lock_guard g(m);
      events.append(data, n);
      cv.notify_all();
      return events.find("event: config\n") == std::string::npos;
    });
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return events.find(": subscribed") != std::string::npos; }));
  }
  auto saved = invoke(*page, "set_lang", Json{{"lang", "th"}}, page->token);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*parse_json(saved->body), (Json{{"ok", true}, {"value", nullptr}}));
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return events.find("event: config\ndata: {") != std::string::npos; }))
        << events;
  }
  reader.join();

  auto quit = invoke(*page, "quit_app", Json::object(), page->token);
  ASSERT_TRUE(quit);
  EXPECT_EQ(*parse_json(quit->body), (Json{{"ok", true}, {"value", nullptr}}));
  auto code = desk.wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  fs::remove_all(dir);
}

// A crashed run's browser profiles go at the next start; other folders of "run" stay.
TEST(DeskProcess, StartUpClearsTheBrowserProfilesOfACrashedRun) {
  auto dir = temp_dir("leftover");
  fs::create_directories(dir / "run" / "cdp-1234abcd");
  fs::create_directories(dir / "run" / "keep");
  fs::create_directories(dir / "run" / "browser-0badf00d" / "profile");  // a picture run the crash cut off
  ASSERT_TRUE(write_file_atomic(dir / "run" / "cdp-1234abcd" / "DevToolsActivePort", "9\n/devtools/browser/gone\n"));
  DeskProcess desk(headless_env(dir));
  auto page = wait_for_page(desk);
  ASSERT_TRUE(page) << desk.stderr_text();
  eventually([&] { return !fs::exists(dir / "run" / "cdp-1234abcd"); });
  EXPECT_FALSE(fs::exists(dir / "run" / "cdp-1234abcd"));
  EXPECT_FALSE(fs::exists(dir / "run" / "browser-0badf00d"));
  EXPECT_TRUE(fs::exists(dir / "run" / "keep"));
  ASSERT_TRUE(invoke(*page, "quit_app", Json::object(), page->token));
  EXPECT_EQ(desk.wait_exit(), std::optional<uint32_t>(0u));
  fs::remove_all(dir);
}

// Bodies no page would send: the desk refuses them with the reason and keeps answering.
TEST(DeskProcess, MalformedCallsAreRefusedAndTheDeskKeepsRunning) {
  auto dir = temp_dir("hostile");
  ASSERT_TRUE(
      write_file_atomic(dir / "config.json",
                        R"({"teams":[{"id":"t1","name":"Alpha","cwd":"/tmp","agents":[]}],"settings":{"lang":"en"}})"));
  DeskProcess desk(headless_env(dir));
  auto page = wait_for_page(desk);
  ASSERT_TRUE(page) << desk.stderr_text();
  httplib::Client cli("127.0.0.1", page->port);
  auto post = [&](const std::string& body) {
    return cli.Post("/ui/invoke", {{"X-Molvane-Token", page->token}}, body, "application/json");
  };
  std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  auto deep = post(R"({"cmd":"get_state","args":{"x":)" + arrays + "}}");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 400);
  EXPECT_NE(deep->body.find("nested deeper than 512 levels"), std::string::npos) << deep->body;
  // A whole number written with a fraction is not a whole number.
  for (const std::string& limit : {"1500.0", "1.5e3", "-0.0"}) {
    auto fraction = post(R"({"cmd":"get_events","args":{"team":"t1","limit":)" + limit + "}}");
    ASSERT_TRUE(fraction);
    auto answer = parse_json(fraction->body);
    ASSERT_TRUE(answer) << fraction->body;
    EXPECT_EQ((*answer)["ok"], false) << limit;
    EXPECT_NE((*answer)["error"].get<std::string>().find("invalid args `limit` for command `get_events`: invalid type: "
                                                         "floating point"),
              std::string::npos)
        << fraction->body;
  }
  auto still = invoke(*page, "get_events", Json{{"team", "t1"}, {"limit", 1500}}, page->token);
  ASSERT_TRUE(still);
  EXPECT_EQ(*parse_json(still->body), (Json{{"ok", true}, {"value", Json::array()}}));
  desk.kill9();
  fs::remove_all(dir);
}

// A failure of the back end reaches the page in the language the owner chose, and back in English.
TEST(DeskProcess, AFailureReachesThePageInTheChosenLanguage) {
  auto dir = temp_dir("lang");
  ASSERT_TRUE(
      write_file_atomic(dir / "config.json",
                        R"({"teams":[{"id":"t1","name":"Alpha","cwd":"/tmp","agents":[]}],"settings":{"lang":"en"}})"));
  DeskProcess desk(headless_env(dir));
  auto page = wait_for_page(desk);
  ASSERT_TRUE(page) << desk.stderr_text();
  const Json to_nowhere{{"team", "gone"}, {"agent", "a1"}, {"text", "hello"}};
  for (auto [lang, error] : std::vector<std::pair<std::string, std::string>>{
           {"de", "Projekt nicht gefunden"}, {"ja", "プロジェクトが見つかりません"}, {"en", "Project not found"}}) {
    auto set = invoke(*page, "set_lang", Json{{"lang", lang}}, page->token);
    ASSERT_TRUE(set);
    ASSERT_EQ(*parse_json(set->body), (Json{{"ok", true}, {"value", nullptr}})) << set->body;
    auto sent = invoke(*page, "send_user", to_nowhere, page->token);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*parse_json(sent->body), (Json{{"ok", false}, {"error", error}})) << lang;
  }
  desk.kill9();
  fs::remove_all(dir);
}

TEST(DeskProcess, AnUnusableDataDirectoryIsFatal) {
  auto dir = temp_dir("fatal");
  ASSERT_TRUE(write_file_atomic(dir / "file", "not a folder"));
  RunOptions o;
  o.program = MOLVANE_TEST_DESK;
  o.env = headless_env(dir / "file" / "below");
  o.stdin_from = StdinFrom::null_device;
  auto r = run_with_deadline(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 101u);
  EXPECT_EQ(std::count(r->stderr.begin(), r->stderr.end(), '\n'), 1) << r->stderr;
  fs::remove_all(dir);
}

using molvane::test_support::have_program;
using molvane::test_support::Xvfb;

// Runs the test desk with `args` in a window on `display` until it ends by itself, which it must
// do with 0; gives what it wrote on standard output.
std::string window_run(const fs::path& dir, const std::string& display, std::vector<std::string> args) {
  DeskProcess desk(molvane::testing::window_desk_env(dir, display), std::move(args));
  auto out = desk.all_stdout(90s);
  auto code = desk.wait_exit(30s);
  EXPECT_TRUE(code) << out << desk.stderr_text();
  EXPECT_EQ(code.value_or(101), 0u) << out << desk.stderr_text();
  return out;
}

// Read in the rendered page (its views, not only the bar shown before them): its text, a call through
// the page's own bridge, the same call from a frame inside the page (refused), and whether the policy
// blocks eval.
constexpr const char* page_probe = R"JS((async () => {
  for (let i = 0; i < 100 && !document.querySelector(".tabs"); i++) await new Promise(r => setTimeout(r, 50));
  const call = (cmd, args) => window.molvane && window.molvane.invoke
    ? window.molvane.invoke(cmd, args)
    : new Promise((resolve, reject) => {
        const id = Math.floor(Math.random() * 1e9);
        const hooks = window.__molvane || { event() {} };
        const before = hooks.resolve;
        hooks.resolve = (got, ok, value) => {
          if (got !== id) return before && before(got, ok, value);
          ok ? resolve(value) : reject(value);
        };
        window.__molvane = hooks;
        window.webkit.messageHandlers.molvane.postMessage(JSON.stringify({ id, cmd, args }));
      });
  const state = await call("get_state", {});
  let unknown = "";
  try { await call("no_such_thing", {}); } catch (e) { unknown = String(e); }
  const frame = document.createElement("iframe");
  frame.srcdoc = "<p>inner</p>";
  const loaded = new Promise(r => frame.onload = r);
  document.body.append(frame);
  await loaded;
  let framed = "accepted";
  try {
    await frame.contentWindow.webkit.messageHandlers.molvane.postMessage(
      JSON.stringify({ id: 1, cmd: "get_state", args: {} }));
  } catch (e) { framed = String(e && e.message || e); }
  frame.remove();
  let evalBlocked = false;
  try { eval("1"); } catch (e) { evalBlocked = true; }
  return { text: document.body.innerText, href: location.href, teams: state.config.teams.map(t => t.name),
           unknown, framed, evalBlocked };
})())JS";

TEST(DeskWindow, RendersThePageAndItsCallsReachTheDispatcher) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto dir = temp_dir("window");
  ASSERT_TRUE(
      write_file_atomic(dir / "config.json",
                        R"({"teams":[{"id":"t1","name":"Alpha","cwd":"/tmp","agents":[]}],"settings":{"lang":"en"}})"));
  auto env = molvane::testing::window_desk_env(dir, x.display());
  DeskProcess desk(env, {"--eval", page_probe});
  auto out = desk.all_stdout(90s);
  auto code = desk.wait_exit(30s);
  ASSERT_TRUE(code) << out << desk.stderr_text();
  EXPECT_EQ(*code, 0u) << desk.stderr_text();

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("eval: (.*)\\n"))) << out << desk.stderr_text();
  auto result = parse_json(m[1].str());
  ASSERT_TRUE(result) << out;
  auto& r = *result;
  EXPECT_TRUE(r["text"].get<std::string>().find("Molvane") != std::string::npos) << r;
  EXPECT_EQ(r["href"].get<std::string>().rfind("molvane://app/", 0), 0u) << r;
  EXPECT_EQ(r["teams"], Json::array({"Alpha"})) << r;
  EXPECT_EQ(r["unknown"], "Command no_such_thing not found");
  EXPECT_EQ(r["framed"], "Command get_state not allowed by ACL");
  EXPECT_EQ(r["evalBlocked"], true) << "the page's content security policy is not in force";
  // The window's title follows the page's, and a test copy still says so.
  EXPECT_TRUE(std::regex_search(out, std::regex("title: .+ — Molvane — TEST COPY\n"))) << out;
  EXPECT_TRUE(fs::exists(dir / "app.lock"));
  fs::remove_all(dir);
}

TEST(DeskWindow, ClosingTheMainWindowEndsTheDeskWhileASmallWindowStands) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto dir = temp_dir("close");
  auto env = molvane::testing::window_desk_env(dir, x.display());
  DeskProcess desk(env, {"--close-main"});
  auto out = desk.all_stdout(90s);
  auto code = desk.wait_exit(30s);
  ASSERT_TRUE(code) << out << desk.stderr_text();
  EXPECT_EQ(*code, 0u) << desk.stderr_text();
  EXPECT_NE(out.find("dot: open"), std::string::npos) << out << desk.stderr_text();
  fs::remove_all(dir);
}

// A call nested 100,000 deep from the page is refused with the reason; the desk goes on.
TEST(DeskWindow, ADeeplyNestedCallIsRefused) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto dir = temp_dir("deep-call");
  auto env = molvane::testing::window_desk_env(dir, x.display());
  DeskProcess desk(env, {"--eval", R"JS((async () => {
    const deep = "[".repeat(100000) + "]".repeat(100000);
    try {
      await window.webkit.messageHandlers.molvane.postMessage('{"id":7,"cmd":"get_state","args":{"x":' + deep + '}}');
      return "accepted";
    } catch (e) { return String(e && e.message || e); }
  })())JS"});
  auto out = desk.all_stdout(90s);
  auto code = desk.wait_exit(30s);
  ASSERT_TRUE(code) << out << desk.stderr_text();
  EXPECT_EQ(*code, 0u) << desk.stderr_text();
  EXPECT_NE(out.find("eval: \"JSON nested deeper than 512 levels"), std::string::npos) << out << desk.stderr_text();
  fs::remove_all(dir);
}

// A window that can't be resized takes its view's size: the quick bar and the dot are as small as
// they were made, not the web view's 200 × 200 minimum.
TEST(DeskWindow, QuickBarAndDotHaveTheirInnerSizes) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto dir = temp_dir("small");
  auto env = molvane::testing::window_desk_env(dir, x.display());
  DeskProcess desk(env, {"--small-windows"});
  auto out = desk.all_stdout(90s);
  auto code = desk.wait_exit(30s);
  ASSERT_TRUE(code) << out << desk.stderr_text();
  EXPECT_EQ(*code, 0u) << desk.stderr_text();
  EXPECT_NE(out.find("quick: [640,150] 640 150\n"), std::string::npos) << out << desk.stderr_text();
  EXPECT_NE(out.find("dot: [56,56] 56 56\n"), std::string::npos) << out << desk.stderr_text();
  fs::remove_all(dir);
}

// The dot has no title bar: its page drags it with window.moveTo, and the window follows.
TEST(DeskWindow, TheDotsPageMovesItsWindow) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto dir = temp_dir("move-dot");
  auto env = molvane::testing::window_desk_env(dir, x.display());
  DeskProcess desk(env, {"--move-dot"});
  auto out = desk.all_stdout(90s);
  auto code = desk.wait_exit(30s);
  ASSERT_TRUE(code) << out << desk.stderr_text();
  EXPECT_EQ(*code, 0u) << desk.stderr_text();
  EXPECT_NE(out.find("dot: [300,260] 300 260\n"), std::string::npos) << out << desk.stderr_text();
  fs::remove_all(dir);
}

// The main window's menu bar: the catalogue with the keys in effect; a click and the keys send the
// page `menu`, which shows that view; keys of no entry reach nothing; a changed shortcut works at
// once; the window's title follows the page's; What's New shows this version; Quit ends the desk.
TEST(DeskWindow, TheMenuBarSendsItsItemsAndTheTitleFollowsThePage) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto dir = temp_dir("menu");
  ASSERT_TRUE(write_file_atomic(dir / "config.json", R"({"teams":[],"settings":{"lang":"en"}})"));
  auto out = window_run(dir, x.display(), {"--menu"});

  const char* items[] = {
      "item: quit\\|Quit Molvane\\|<(Primary|Control)>q\\|on\n",
      "item: go-tasks\\|Task Board\\|<(Primary|Control)>3\\|on\n",
      "item: go-usage\\|Usage\\|<(Primary|Control)>4\\|on\n",
      "item: themes\\|Themes…\\|\\|on\n",
      "item: palette\\|Search and Commands…\\|<(Primary|Control)>k\\|on\n",
      "item: go-code\\|Code\\|<(Primary|Control)>5\\|on\n",
      "item: help-report\\|Report a Problem…\\|\\|on\n",
      "item: go-data\\|Data\\|<(Primary|Control)>6\\|on\n",
      "item: run\\|Run Project\\|<(Primary|Control)>r\\|on\n",
      "item: find-in-project\\|Find in Project\\|(<(Primary|Control)><Shift>|<Shift><(Primary|Control)>)f\\|on\n",
      "item: help-site\\|Molvane Website\\|\\|on\n",
      "item: help-whatsnew\\|What's New in This Version\\|\\|on\n",
  };
  for (const char* item : items) EXPECT_TRUE(std::regex_search(out, std::regex(item))) << item << "\n" << out;
  auto lines = split(out, '\n');
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with("item: "); }), 32)
      << out;
  std::smatch m;
  EXPECT_NE(out.find("choose go-tasks: ok\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("now: go-usage\\|(<Shift><Alt>|<Alt><Shift>)u\n"))) << out;
  EXPECT_NE(out.find("choose help-whatsnew: ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("whatsnew: \"" + std::string(molvane::app_version) + "\"\n"), std::string::npos) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("seen: (.*)\\n"))) << out;
  auto seen = parse_json(m[1].str());
  ASSERT_TRUE(seen) << out;
  // Ctrl+Shift+Y (no entry's keys) sent nothing; the changed shortcut of Usage worked at once.
  EXPECT_EQ((*seen)["seen"], Json::array({"go-tasks", "go-orbit", "go-usage"})) << out;
  EXPECT_EQ((*seen)["view"], "usage") << out;
  EXPECT_NE(out.find("title: Probe (2) — Molvane — TEST COPY\n"), std::string::npos) << out;
  EXPECT_NE(out.find("title: Molvane — TEST COPY\n"), std::string::npos) << out;
  fs::remove_all(dir);
}

// The folder chooser waits for the owner on the loop, not on a worker: while more are open than
// the task pool has threads, the page's other calls, a task among them, are answered.
TEST(DeskWindow, TheFolderChooserWaitsWithoutHoldingTheDesk) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto dir = temp_dir("chooser");
  auto out = window_run(dir, x.display(), {"--eval", R"JS((async () => {
    for (let i = 0; i < 200 && !window.molvane; i++) await new Promise(r => setTimeout(r, 50));
    // More choosers than the task pool has threads (as many as the machine's cores, at least 4).
    const open = Math.min(Math.max(navigator.hardwareConcurrency || 4, 4), 32) + 2;
    let answered = "waiting";
    for (let i = 0; i < open; i++)
      window.molvane.invoke("choose_folder", { title: "Pick a folder", start: "/tmp" })
        .then(v => { answered = JSON.stringify(v); }, e => { answered = "error: " + e; });
    await new Promise(r => setTimeout(r, 500));
    const state = await window.molvane.invoke("get_state", {});
    const task = await window.molvane.invoke("preview_up", { url: "https://example.com/" });
    return { answered, others: Array.isArray(state.config.teams) && task === true };
  })())JS"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("eval: (.*)\\n"))) << out;
  auto result = parse_json(m[1].str());
  ASSERT_TRUE(result) << out;
  EXPECT_EQ((*result)["answered"], "waiting") << out;
  EXPECT_EQ((*result)["others"], true) << out;
  fs::remove_all(dir);
}

}  // namespace

// The owner writes to a member and the member's agent is still at work when the desk is told to
// end (`quit`): the desk ends with 0, takes the agent with it and keeps the message for the next start.
void end_with_an_agent_at_work(const std::function<void(DeskProcess&, const PageAddress&)>& quit) {
  auto dir = temp_dir("quit-agents");
  auto project = dir / "project";
  auto fake = dir / "fake";
  fs::create_directories(project);
  Json config = {
      {"settings", {{"lang", "en"}, {"claude_path", std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes/claude-fake"}}},
      {"teams", Json::array({{{"id", "t1"},
                              {"name", "Alpha"},
                              {"cwd", project.string()},
                              {"agents", Json::array({{{"id", "m1"}, {"name", "Dev"}, {"provider", "claude"}}})}}})}};
  ASSERT_TRUE(write_json_file(dir / "config.json", config));
  auto env = headless_env(dir);
  // No recorded conversation: the agent takes the message and keeps working, input closed or not.
  env.push_back({"FAKE_CLAUDE_DIR", fake.string()});
  env.push_back({"FAKE_CLAUDE_SCRIPT", std::nullopt});
  env.push_back({"FAKE_CLAUDE_HANG", "1"});
  DeskProcess desk(env);
  auto page = wait_for_page(desk);
  ASSERT_TRUE(page) << desk.stderr_text();

  auto sent =
      invoke(*page, "send_user",
             Json{{"team", "t1"}, {"agent", "m1"}, {"text", "hello"}, {"attachments", Json::array()}}, page->token);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*parse_json(sent->body))["ok"], true) << sent->body;

  // The fake writes its pid once it has read the first line.
  std::optional<pid_t> agent;
  eventually([&] {
    if (auto text = read_file(fake / "stdin"); text && !text->empty())
      if (auto pid = read_file(fake / "pid")) agent = std::stoi(*pid);
    return agent.has_value();
  });
  ASSERT_TRUE(agent) << desk.stderr_text();
  EXPECT_EQ(::kill(*agent, 0), 0);

  quit(desk, *page);
  auto code = desk.wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u) << desk.stderr_text();
  const bool gone = eventually([&] {
    // A zombie awaiting its reaper counts as ended too.
    auto stat = read_file("/proc/" + std::to_string(*agent) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  });
  EXPECT_TRUE(gone) << "the agent outlived the desk";
  auto pending = parse_json(read_file(dir / "pending.json").value_or(""));
  ASSERT_TRUE(pending) << desk.stderr_text();
  ASSERT_EQ((*pending)["t1/m1"].size(), 1u) << pending->dump();
  EXPECT_EQ((*pending)["t1/m1"][0]["text"], "hello");
  EXPECT_EQ((*pending)["t1/m1"][0]["resumed"], true);
  fs::remove_all(dir);
}

TEST(DeskProcess, QuitEndsTheAgentsStillAtWork) {
  end_with_an_agent_at_work([](DeskProcess&, const PageAddress& page) {
    auto quit = invoke(page, "quit_app", Json::object(), page.token);
    ASSERT_TRUE(quit);
  });
}

// SIGTERM, SIGINT and SIGHUP end the desk as quit_app does.
class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, EndsTheDeskLikeQuit) {
  const int signal = GetParam();
  end_with_an_agent_at_work(
      [signal](DeskProcess& desk, const PageAddress&) { ASSERT_EQ(::kill(desk.pid(), signal), 0); });
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// The desk dies (kill -9) while its agent works; the next start ends that agent before it hands
// the message out again, so the two never work on it at once.
TEST(DeskProcess, AgentLeftByACrashIsEndedBeforeItsMessageIsResumed) {
  auto dir = temp_dir("crash-agents");
  auto project = dir / "project";
  auto fake = dir / "fake";
  fs::create_directories(project);
  Json config = {
      {"settings", {{"lang", "en"}, {"claude_path", std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes/claude-fake"}}},
      {"teams", Json::array({{{"id", "t1"},
                              {"name", "Alpha"},
                              {"cwd", project.string()},
                              {"agents", Json::array({{{"id", "m1"}, {"name", "Dev"}, {"provider", "claude"}}})}}})}};
  ASSERT_TRUE(write_json_file(dir / "config.json", config));
  auto env = headless_env(dir);
  env.push_back({"FAKE_CLAUDE_DIR", fake.string()});
  env.push_back({"FAKE_CLAUDE_SCRIPT", std::nullopt});
  env.push_back({"FAKE_CLAUDE_HANG", "1"});
  // The fake writes its pid once it has read the first line.
  auto agent_started = [&](std::optional<pid_t> other) -> std::optional<pid_t> {
    std::optional<pid_t> started;
    eventually([&] {
      if (auto text = read_file(fake / "stdin"); text && !text->empty())
        if (auto pid = read_file(fake / "pid"); pid && std::stoi(*pid) != other.value_or(-1)) started = std::stoi(*pid);
      return started.has_value();
    });
    return started;
  };

  std::optional<pid_t> first_agent, second_agent;
  {
    DeskProcess desk(env);
    auto page = wait_for_page(desk);
    ASSERT_TRUE(page) << desk.stderr_text();
    auto sent =
        invoke(*page, "send_user",
               Json{{"team", "t1"}, {"agent", "m1"}, {"text", "hello"}, {"attachments", Json::array()}}, page->token);
    ASSERT_TRUE(sent);
    first_agent = agent_started(std::nullopt);
    ASSERT_TRUE(first_agent) << desk.stderr_text();
    desk.kill9();
  }
  EXPECT_EQ(::kill(*first_agent, 0), 0) << "the agent should outlive the crash";

  env.push_back({"FAKE_CLAUDE_CHECK_PID", std::to_string(*first_agent)});
  {
    DeskProcess desk(env);
    ASSERT_TRUE(wait_for_page(desk)) << desk.stderr_text();
    second_agent = agent_started(first_agent);
    ASSERT_TRUE(second_agent) << desk.stderr_text();
    EXPECT_EQ(read_file(fake / "check-pid").value_or(""), "gone\n") << desk.stderr_text();
    // The new agent is on record until the desk reaps it.
    EXPECT_TRUE(fs::exists(dir / "run" / "children" / (std::to_string(*second_agent) + ".json")));
    EXPECT_FALSE(fs::exists(dir / "run" / "children" / (std::to_string(*first_agent) + ".json")));
    desk.kill9();
  }
  for (pid_t p : {*first_agent, *second_agent}) ::kill(p, SIGKILL);
  fs::remove_all(dir);
}
