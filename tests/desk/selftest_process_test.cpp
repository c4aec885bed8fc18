// The real executable driven by a self-test ops file: headless, and in the desktop window under Xvfb
// (the page's answers, the restored placement and the summon shortcut).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/process.hpp"
#include "support/eventually.hpp"
#include "support/xvfb.hpp"

using namespace molvane;
using namespace std::chrono_literals;
using molvane::testing::eventually;

namespace {

fs::path temp_dir(std::string_view tag) {
  auto dir = fs::temp_directory_path() / ("molvane-" + std::string(tag) + "-" + random_hex(6));
  fs::create_directories(dir);
  return dir;
}

// The desk with its standard error in a file; ended (its whole group) when this goes.
class Desk {
 public:
  Desk(std::vector<EnvVar> env, const fs::path& err_file) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec \"$0\" 2>\"$1\"", MOLVANE_BINARY, err_file.string()};
    o.env = std::move(env);
    o.stdin_from = Stdio::null_device;
    o.stdout_to = Stdio::null_device;
    o.stderr_to = Stdio::null_device;
    auto child = spawn_process(o);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
  }
  bool running() {
    auto r = child_->try_wait();
    return r && !*r;
  }

 private:
  std::optional<ChildProcess> child_;
};

// The result lines once the "done" line is there; the limit only bounds a failing test.
std::vector<Json> wait_for_results(const fs::path& out, Desk& desk, std::chrono::seconds limit = 60s) {
  std::vector<Json> lines;
  eventually(
      [&] {
        auto text = read_file(out);
        if (text && text->ends_with("{\"op\":\"done\"}\n")) {
          for (auto line : split(*text, '\n'))
            if (!line.empty()) lines.push_back(parse_json(line).value_or(Json("<not json>")));
          return true;
        }
        return !desk.running();
      },
      limit);
  return lines;
}

std::vector<EnvVar> base_env(const fs::path& dir, const fs::path& ops) {
  return {{"MOLVANE_DATA_DIR", dir.string()},
          {"MOLVANE_SELFTEST_OPS", ops.string()},
          {"MOLVANE_SELFTEST", std::nullopt},
          {"MOLVANE_SUMMON", std::nullopt},
          {"LANG", "C.UTF-8"},
          {"LC_ALL", std::nullopt},
          {"LC_MESSAGES", std::nullopt}};
}

TEST(SelftestProcess, OpsFileGivesTheResultFileWithItsDoneLine) {
  auto dir = temp_dir("selftest");
  ASSERT_TRUE(
      write_file_atomic(dir / "config.json",
                        R"({"teams":[{"id":"t1","name":"Alpha","cwd":"/tmp","agents":[]}],"settings":{"lang":"en"}})"));
  auto ops = dir / "ops.jsonl";
  ASSERT_TRUE(write_file_atomic(ops,
                                "{\"op\":\"sleep\",\"ms\":10}\n"
                                "\n"
                                "{\"op\":\"wait_idle\",\"team\":\"t1\",\"timeout_s\":5}\r\n"
                                "{\"op\":\"fs_url\",\"team\":\"t1\",\"path\":\"a.txt\"}\n"
                                "this is not JSON\n"
                                "{\"op\":\"config\"}\n"
                                "{\"op\":\"runs\"}\n"
                                "{\"op\":\"dom\",\"wait_s\":1}\n"));
  auto env = base_env(dir, ops);
  env.insert(env.end(), {{"MOLVANE_HEADLESS", "1"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  env.push_back({"MOLVANE_SELFTEST", "t1|nobody|hello|there"});
  Desk desk(env, dir / "stderr.txt");

  auto lines = wait_for_results(fs::path(ops.string() + ".out"), desk);
  ASSERT_EQ(lines.size(), 8u) << read_file(dir / "stderr.txt").value_or("");
  EXPECT_EQ(lines[0], Json::parse(R"({"op":"sleep","result":"ok"})"));
  EXPECT_EQ(lines[1], Json::parse(R"({"op":"wait_idle","result":"idle"})"));
  auto url = lines[2]["result"].get<std::string>();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/t1/a.txt")) << url;
  EXPECT_EQ(dump_compact(lines[3]), R"({"op":null,"result":"unknown op "})");
  EXPECT_EQ(lines[4]["result"]["teams"][0]["name"], "Alpha");
  EXPECT_EQ(lines[5]["result"], Json::object());  // no preview runs
  // Nobody has the headless page open.
  EXPECT_EQ(lines[6]["result"], "eval failed: window main has no page");
  EXPECT_EQ(dump_compact(lines[7]), R"({"op":"done"})");

  // The kickoff's message, logged as the owner's.
  const bool logged = eventually([&] {
    auto log = read_file(dir / "logs" / "t1.jsonl").value_or("");
    return log.find(R"("agent":"nobody","kind":"user","text":"hello|there","data":{"to":"nobody"})") !=
           std::string::npos;
  });
  EXPECT_TRUE(logged) << read_file(dir / "logs" / "t1.jsonl").value_or("<no log>");
  fs::remove_all(dir);
}

TEST(SelftestProcess, RetryLimitClearsTheProvidersLimitsAndTheTestSwitchWarns) {
  auto dir = temp_dir("selftest-limits");
  ASSERT_TRUE(write_file_atomic(dir / "config.json", R"({"teams":[],"settings":{"lang":"en"}})"));
  auto ops = dir / "ops.jsonl";
  ASSERT_TRUE(write_file_atomic(ops, "{\"op\":\"retry_limit\",\"provider\":\"claude\"}\n{\"op\":\"limits\"}\n"));
  auto env = base_env(dir, ops);
  env.insert(env.end(), {{"MOLVANE_HEADLESS", "1"},
                         {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"MOLVANE_AUTOAPPROVE", "deny@100"}});
  Desk desk(env, dir / "stderr.txt");

  auto lines = wait_for_results(fs::path(ops.string() + ".out"), desk);
  ASSERT_EQ(lines.size(), 3u) << read_file(dir / "stderr.txt").value_or("");
  EXPECT_EQ(lines[0], Json::parse(R"({"op":"retry_limit","result":"ok"})"));
  EXPECT_EQ(lines[1], Json::parse(R"({"op":"limits","result":[]})"));
  EXPECT_NE(read_file(dir / "stderr.txt").value_or("").find("MOLVANE_AUTOAPPROVE is set"), std::string::npos);
  fs::remove_all(dir);
}

TEST(SelftestProcess, FileAndPreviewOps) {
  auto dir = temp_dir("selftest-files");
  auto project = fs::canonical(dir) / "proj";
  fs::create_directories(project);
  ASSERT_TRUE(write_file_atomic(project / "a.txt", "hello"));
  Json config = {{"teams",
                  {{{"id", "t1"},
                    {"name", "Alpha"},
                    {"cwd", project.string()},
                    {"run_cmd", "echo from-run; sleep 30"},
                    {"agents", Json::array()}}}},
                 {"settings", {{"lang", "en"}}}};
  ASSERT_TRUE(write_file_atomic(dir / "config.json", dump_compact(config)));
  auto ops = dir / "ops.jsonl";
  ASSERT_TRUE(write_file_atomic(ops,
                                "{\"op\":\"read_file\",\"team\":\"t1\",\"path\":\"a.txt\"}\n"
                                "{\"op\":\"changes\",\"team\":\"t1\"}\n"
                                "{\"op\":\"diff\",\"team\":\"t1\",\"path\":\"missing\"}\n"
                                "{\"op\":\"run_start\",\"team\":\"t1\"}\n"
                                "{\"op\":\"runs\"}\n"
                                "{\"op\":\"run_log\",\"team\":\"t1\"}\n"
                                "{\"op\":\"run_stop\",\"team\":\"t1\"}\n"));
  auto env = base_env(dir, ops);
  env.insert(env.end(), {{"MOLVANE_HEADLESS", "1"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  Desk desk(env, dir / "stderr.txt");

  auto lines = wait_for_results(fs::path(ops.string() + ".out"), desk);
  ASSERT_EQ(lines.size(), 8u) << read_file(dir / "stderr.txt").value_or("");
  EXPECT_EQ(lines[0]["result"]["Ok"]["content"], "hello");
  EXPECT_EQ(lines[1]["result"], Json::parse(R"({"repo":false,"files":[]})"));
  EXPECT_EQ(lines[2]["result"], Json::parse(R"({"Err":"File not found: missing"})"));
  EXPECT_EQ(lines[3]["result"], Json::parse(R"({"Ok":null})"));
  EXPECT_EQ(lines[4]["result"]["t1"]["cmd"], "echo from-run; sleep 30");
  ASSERT_TRUE(lines[5]["result"].is_array());
  EXPECT_EQ(lines[5]["result"][0], "$ echo from-run; sleep 30");
  EXPECT_EQ(lines[6]["result"], "ok");
  fs::remove_all(dir);
}

using molvane::test_support::Xvfb;

TEST(SelftestProcess, InTheDesktopWindow) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto dir = temp_dir("selftest-x");
  ASSERT_TRUE(
      write_file_atomic(dir / "config.json",
                        R"({"teams":[{"id":"t1","name":"Alpha","cwd":"/tmp","agents":[]}],"settings":{"lang":"en"}})"));
  ASSERT_TRUE(write_file_atomic(dir / "window.json", R"({"x":100,"y":80,"w":900,"h":640,"max":false})"));
  auto ops = dir / "ops.jsonl";
  ASSERT_TRUE(write_file_atomic(ops, R"OPS({"op":"dom","js":"typeof window.molvane","wait_s":60}
{"op":"dom","js":"[innerWidth, innerHeight > 560 && innerHeight < 640].join('x')","wait_s":30}
{"op":"dom","js":"Promise.resolve({a: 1})","wait_s":30}
{"op":"dom","js":"(() => { throw 'boom'; })()","wait_s":30}
{"op":"dom","js":"undefined","wait_s":1}
{"op":"call","cmd":"summon_state","wait_s":30}
{"op":"call","cmd":"no_such_thing","wait_s":30}
)OPS"));
  auto env = base_env(dir, ops);
  env.insert(env.end(), {{"DISPLAY", x.display()},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"MOLVANE_HEADLESS", std::nullopt},
                         {"MOLVANE_SUMMON", "1"},
                         {"NO_AT_BRIDGE", "1"},
                         {"LIBGL_ALWAYS_SOFTWARE", "1"}});
  Desk desk(env, dir / "stderr.txt");

  auto lines = wait_for_results(fs::path(ops.string() + ".out"), desk, 120s);
  auto err = read_file(dir / "stderr.txt").value_or("");
  ASSERT_EQ(lines.size(), 8u) << err;
  EXPECT_EQ(lines[0]["result"], "object");
  // The restored size is the window's: the page has it but for the menu bar above it.
  EXPECT_EQ(lines[1]["result"], "900xtrue");
  EXPECT_EQ(lines[2]["result"], R"({"a":1})");
  EXPECT_EQ(lines[3]["result"], "ERR boom");
  // No text: the report is refused, so nothing answers.
  EXPECT_EQ(lines[4]["result"], "no answer from window");
  auto state = parse_json(lines[5]["result"].get<std::string>());
  ASSERT_TRUE(state) << lines[5];
  EXPECT_EQ((*state)["keys"], "Alt+Shift+Space");
  EXPECT_EQ((*state)["teams"][0]["id"], "t1");
  EXPECT_EQ(lines[6]["result"], "ERR Command no_such_thing not found");
  // The summon keys were had on this display.
  EXPECT_EQ(err.find("summon: "), std::string::npos) << err;
  fs::remove_all(dir);
}

}  // namespace
