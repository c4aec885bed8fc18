// The agents' bridge over a real loopback listener, spoken to over raw sockets: the token, the
// path table, the envelope, the boss-only paths, project files and the Codex turn stream.
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "frame/i18n.hpp"
#include "support/raw_http.hpp"

using namespace molvane;
using namespace molvane::bridge;
using molvane::testing::raw_exchange;
using molvane::testing::RawAnswer;
using molvane::testing::RawConnection;
using molvane::testing::tool_post;

namespace fs = std::filesystem;

namespace {

const std::string key = "6f1c7c52-4d0a-4d53-9c43-0e8a3c1b2d7e";
const std::string file_token = "0123456789abcdef0123456789abcdef";

std::string body_for(std::string_view team, std::string_view agent, std::string token, Json more = Json::object()) {
  Json b = {{"team", team}, {"agent", agent}, {"token", std::move(token)}};
  for (auto& [k, v] : more.items()) b[k] = v;
  return dump_compact(b);
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_lang("en");
    root = fs::temp_directory_path() / ("molvane-bridge-" + random_hex(6));
    project = root / "p1";
    fs::create_directories(project);
    BridgeServices s;
    s.bridge_token = key;
    s.file_token = file_token;
    s.allowed_origins = {"molvane://app", "http://127.0.0.1:1234"};
    s.project_folder = [this](std::string_view team) -> std::optional<std::string> {
      if (team == "p1") return fs::canonical(project).string();
      return std::nullopt;
    };
    s.boss_of = [](std::string_view team) -> std::optional<BridgeServices::Boss> {
      if (team == "p1") return BridgeServices::Boss{"b1", true};
      if (team == "open") return BridgeServices::Boss{"", false};
      if (team == "stale") return BridgeServices::Boss{"gone", false};
      return std::nullopt;
    };
    s.prepared_codex_turn = [this](std::string_view team, std::string_view agent) -> std::optional<PreparedCodexTurn> {
      std::lock_guard g(mutex);
      if (team == "p1" && agent == "cx") return prepared;
      return std::nullopt;
    };
    s.codex_turn_worker = [this](const CodexTurn& turn, ChunkSender& out) {
      CodexWorker w;
      {
        std::lock_guard g(mutex);
        w = worker;
        seen_turns.push_back(turn);
      }
      if (w) w(turn, out);
    };
    configure(s);
    bridge = std::make_unique<Bridge>(std::move(s));
    ASSERT_TRUE(bridge->set_tool("/send", [this](const ToolCall& c) {
      std::lock_guard g(mutex);
      calls.push_back(c);
      return ToolAnswer::success("sent to " + c.text("to") + (c.flag("news") ? " (news)" : ""));
    }));
    for (auto path : {"/held", "/merge", "/plan"})
      ASSERT_TRUE(bridge->set_tool(
          path, [path](const ToolCall& c) { return ToolAnswer::success(std::string(path) + " by " + c.agent); }));
    ASSERT_TRUE(bridge->set_tool("/browse", [](const ToolCall& c) {
      if (c.flag("fail")) return ToolAnswer::failure("no page");
      ToolAnswer a = ToolAnswer::success("looked");
      if (c.flag("picture")) a.image = "iVBORw0KGgo=";
      return a;
    }));
    auto l = Listener::bind_loopback();
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
    bridge->serve(*listener);
    ASSERT_TRUE(listener->start());
    port = listener->port();
  }
  void TearDown() override {
    listener->stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  virtual void configure(BridgeServices&) {}

  std::optional<RawAnswer> post(std::string_view path, std::string_view body) {
    return raw_exchange(port, tool_post(path, body));
  }
  std::optional<RawAnswer> get(std::string_view target, std::string_view extra_headers = "") {
    return raw_exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                  std::string(extra_headers) + "\r\n");
  }
  std::string token_of(std::string_view team, std::string_view agent) { return member_token(key, team, agent); }

  using CodexWorker = std::function<void(const CodexTurn&, ChunkSender&)>;

  fs::path root;
  fs::path project;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Listener> listener;
  uint16_t port = 0;
  std::mutex mutex;
  std::vector<ToolCall> calls;
  std::optional<PreparedCodexTurn> prepared;
  CodexWorker worker;
  std::vector<CodexTurn> seen_turns;
};

const std::string unauthorized = R"({"ok":false,"text":"unauthorized"})";
const std::string not_found = R"({"ok":false,"text":"not found"})";

// ---- token --------------------------------------------------------------------------------------

TEST(MemberToken, IsTheLengthPrefixedHmacInLowerCaseHex) {
  EXPECT_EQ(member_token(key, "p1", "ann"), hmac_sha256_hex(key, "crew/2:p1/3:ann"));
  EXPECT_EQ(member_token(key, "p1", "ann").size(), 64u);
  // The lengths keep the two parts apart.
  EXPECT_EQ(member_token(key, "x", "1:y"), hmac_sha256_hex(key, "crew/1:x/3:1:y"));
  EXPECT_EQ(member_token(key, "x/3:1", "y"), hmac_sha256_hex(key, "crew/5:x/3:1/1:y"));
  EXPECT_NE(member_token(key, "x", "1:y"), member_token(key, "x/3:1", "y"));
}

TEST(MemberToken, CheckTakesOnlyTheMembersOwnSixtyFourDigits) {
  const std::string good = member_token(key, "p1", "ann");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string non_hex = good;
  non_hex[10] = 'g';
  struct Case {
    std::string what, team, agent, token, bridge_token;
    bool passes;
  } cases[] = {
      {"its own token", "p1", "ann", good, key, true},
      {"upper-case digits", "p1", "ann", upper, key, true},
      {"63 digits", "p1", "ann", good.substr(0, 63), key, false},
      {"65 digits", "p1", "ann", good + "0", key, false},
      {"a non-hex digit", "p1", "ann", non_hex, key, false},
      {"another member's id", "p1", "bob", good, key, false},
      {"another project's id", "p2", "ann", good, key, false},
      {"after a restart (new bridge token)", "p1", "ann", good, "another-run", false},
      {"empty", "p1", "ann", "", key, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_bridge_token(c.bridge_token, c.team, c.agent, c.token), c.passes) << c.what;
}

// ---- request handling ---------------------------------------------------------------------------

TEST_F(BridgeTest, RequestTable) {
  const std::string good = body_for("p1", "ann", token_of("p1", "ann"), {{"to", "bob"}, {"text", "hi"}});
  std::string upper_token = token_of("p1", "ann");
  for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string sent = R"({"ok":true,"text":"sent to bob"})";
  struct Case {
    std::string what, request;
    int status;
    std::string body;
  } cases[] = {
      {"plain text body", tool_post("/send", "hello"), 200, unauthorized},
      {"empty body", tool_post("/send", ""), 200, unauthorized},
      {"JSON array body", tool_post("/send", R"([{"team":"p1"}])"), 200, unauthorized},
      {"no token", tool_post("/send", body_for("p1", "ann", "")), 200, unauthorized},
      {"63 digits", tool_post("/send", body_for("p1", "ann", token_of("p1", "ann").substr(1))), 200, unauthorized},
      {"65 digits", tool_post("/send", body_for("p1", "ann", token_of("p1", "ann") + "a")), 200, unauthorized},
      {"another member's token", tool_post("/send", body_for("p1", "ann", token_of("p1", "bob"))), 200, unauthorized},
      {"valid, HTTP/1.0", tool_post("/send", good), 200, sent},
      {"valid, HTTP/1.1", tool_post("/send", good, "HTTP/1.1"), 200, sent},
      {"upper-case token", tool_post("/send", body_for("p1", "ann", upper_token, {{"to", "bob"}})), 200, sent},
      {"a query added", tool_post("/send?x=1", good), 200, not_found},
      {"other letter case", tool_post("/SEND", good), 200, not_found},
      {"a character added", tool_post("/sendx", good), 200, not_found},
      {"an unknown path", tool_post("/nope", good), 200, not_found},
      {"a long unknown path", tool_post("/a-very-long-path", good), 200, not_found},
      {"a path with no handler yet", tool_post("/tasks", good), 200, not_found},
      {"unknown path without a token", tool_post("/nope", "{}"), 200, unauthorized},
      {"GET of a tool path", "GET /send HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404, "not found"},
      {"PUT is a tool request",
       "PUT /send HTTP/1.0\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good, 200, sent},
  };
  for (const auto& c : cases) {
    auto a = raw_exchange(port, c.request);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    EXPECT_EQ(a->body, c.body) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(a->header("content-type"), "text/plain; charset=UTF-8") << c.what;
    }
  }
}

TEST_F(BridgeTest, HandlerGetsTheBodysFields) {
  auto a = post("/send", body_for("p1", "ann", token_of("p1", "ann"), {{"to", "bob"}, {"news", true}, {"text", 5}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"j({"ok":true,"text":"sent to bob (news)"})j");
  std::lock_guard g(mutex);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].team, "p1");
  EXPECT_EQ(calls[0].agent, "ann");
  EXPECT_EQ(calls[0].text("text"), "");  // not a text
  EXPECT_EQ(calls[0].value("missing"), Json(nullptr));
  EXPECT_EQ(calls[0].body["news"], true);
}

TEST_F(BridgeTest, PicturePathsCarryImageOnlyOnSuccess) {
  auto with = post("/browse", body_for("p1", "ann", token_of("p1", "ann"), {{"picture", true}}));
  auto without = post("/browse", body_for("p1", "ann", token_of("p1", "ann")));
  auto failed = post("/browse", body_for("p1", "ann", token_of("p1", "ann"), {{"fail", true}}));
  EXPECT_EQ(with->body, R"({"ok":true,"text":"looked","image":"iVBORw0KGgo="})");
  EXPECT_EQ(without->body, R"({"ok":true,"text":"looked","image":null})");
  EXPECT_EQ(failed->body, R"({"ok":false,"text":"no page"})");
}

TEST_F(BridgeTest, BossOnlyPathsRefuseOtherMembers) {
  auto call = [&](std::string_view path, std::string_view team, std::string_view agent) {
    return post(path, body_for(team, agent, token_of(team, agent)))->body;
  };
  EXPECT_EQ(call("/held", "p1", "b1"), R"({"ok":true,"text":"/held by b1"})");
  EXPECT_EQ(call("/held", "p1", "ann"),
            R"({"ok":false,"text":"Only the boss settles held messages. Tell the boss instead."})");
  EXPECT_EQ(call("/merge", "p1", "ann"),
            R"({"ok":false,"text":"Only the boss can merge work. Tell the boss instead."})");
  // A plan goes to the boss instead: not a failure.
  EXPECT_EQ(
      call("/plan", "p1", "ann"),
      R"({"ok":true,"text":"Only the boss proposes plans to the owner: send your plan to the boss with message_teammate"})");
  // Without a boss (or with a boss id that names nobody) every member may.
  EXPECT_EQ(call("/merge", "open", "ann"), R"({"ok":true,"text":"/merge by ann"})");
  EXPECT_EQ(call("/held", "stale", "ann"), R"({"ok":true,"text":"/held by ann"})");
  // /merge for a project that does not exist merges nothing.
  EXPECT_EQ(call("/merge", "gone", "ann"),
            R"({"ok":false,"text":"Only the boss can merge work. Tell the boss instead."})");
  // Not a boss-only path.
  EXPECT_EQ(call("/send", "p1", "ann"), R"({"ok":true,"text":"sent to "})");
}

TEST(BridgeTable, HasThirtyPathsEachWithinElevenCharacters) {
  EXPECT_EQ(tool_paths().size() + 1, 30u);  // and /codex/turn
  for (const auto& row : tool_paths()) {
    EXPECT_GE(row.path.size(), 4u);
    EXPECT_LE(row.path.size(), 11u);
    EXPECT_EQ(find_tool_path(row.path), &row);
  }
  EXPECT_EQ(find_tool_path("/codex/turn"), nullptr);
  Bridge b({});
  EXPECT_FALSE(b.set_tool("/nope", [](const ToolCall&) { return ToolAnswer::success(""); }));
  EXPECT_TRUE(b.set_tool("/run", [](const ToolCall&) { return ToolAnswer::success(""); }));
}

}  // namespace
