// The agents' bridge over a real loopback listener, spoken to over raw sockets: the token, the
// path table, the envelope, the boss-only paths, project files and the Codex turn stream.
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "support/raw_http.hpp"

using namespace molvane;
using namespace molvane::bridge;
using molvane::testing::raw_exchange;
using molvane::testing::RawAnswer;
using molvane::testing::RawConnection;
using molvane::testing::tool_post;

namespace fs = std::filesystem;

namespace {

// Two separate secrets: key signs the members' tokens for tool calls, and file_token signs the
// projects' tokens for file addresses.
const std::string key = "6f1c7c52-4d0a-4d53-9c43-0e8a3c1b2d7e";
const std::string file_token = "0123456789abcdef0123456789abcdef";

// Builds the JSON body of a tool call. The token is passed in and not computed, so a test can send
// a wrong one.
std::string body_for(std::string_view team, std::string_view agent, std::string token, Json more = Json::object()) {
  Json b = {{"team", team}, {"agent", agent}, {"token", std::move(token)}};
  // Written after the three fixed fields, so an entry in more with the same name replaces the
  // fixed one.
  for (auto& [k, v] : more.items()) b[k] = v;
  return dump_compact(b);
}

// Starts a real bridge with stub services for every test and talks to it through post() and get().
// The stubs answer from the fixture's own fields, so a test steers the bridge by changing removed,
// prepared or worker before it sends a request. The callbacks take mutex around that shared state,
// and a test must not hold it while it waits for an answer.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare refusal texts word for word, so the language is fixed first.
    apply_lang("en");
    root = fs::temp_directory_path() / ("molvane-bridge-" + random_hex(6));
    project = root / "p1";
    fs::create_directories(project);
    BridgeServices s;
    s.bridge_token = key;
    s.file_token = file_token;
    s.allowed_origins = {"molvane://app", "http://127.0.0.1:1234"};
    // p1 exists from the start, and p2 only once a test has made its folder. Any other id has no
    // project. The path is made canonical because the temporary folder may itself be reached
    // through a link.
    s.project_folder = [this](std::string_view team) -> std::optional<std::string> {
      if (team == "p1") return fs::canonical(project).string();
      if (team == "p2" && fs::exists(root / "p2")) return fs::canonical(root / "p2").string();
      return std::nullopt;
    };
    // Every caller is a member but those the test removes.
    s.is_member = [this](std::string_view team, std::string_view agent) {
      std::lock_guard g(mutex);
      return !removed.contains(std::string(team) + "/" + std::string(agent));
    };
    // These ids cover the cases of the boss-only paths: p1 has the boss b1, "open" has an empty
    // boss id, "stale" names a boss with the flag off, and any other project gives no answer at
    // all.
    s.boss_of = [](std::string_view team) -> std::optional<BridgeServices::Boss> {
      if (team == "p1") return BridgeServices::Boss{"b1", true};
      if (team == "open") return BridgeServices::Boss{"", false};
      if (team == "stale") return BridgeServices::Boss{"gone", false};
      return std::nullopt;
    };
    // Only the member cx of p1 can have a turn, and only after a test has filled prepared.
    s.prepared_codex_turn = [this](std::string_view team, std::string_view agent) -> std::optional<PreparedCodexTurn> {
      std::lock_guard g(mutex);
      if (team == "p1" && agent == "cx") return prepared;
      return std::nullopt;
    };
    s.codex_turn_worker = [this](const CodexTurn& turn, ChunkSender& out) {
      CodexWorker w;
      {
        // The worker is copied under the lock and run after the lock is released. A worker may
        // wait for the test, and holding the mutex during that time would block the other
        // callbacks.
        std::lock_guard g(mutex);
        w = worker;
        seen_turns.push_back(turn);
      }
      if (w) w(turn, out);
    };
    // A derived fixture changes the services here. It has to happen before the next line, which
    // moves them into the bridge.
    configure(s);
    bridge = std::make_unique<Bridge>(std::move(s));
    // Records each call for the tests to inspect and echoes the receiver, so an answer shows that
    // the handler ran and which fields it read.
    ASSERT_TRUE(bridge->set_tool("/send", [this](const ToolCall& c) {
      std::lock_guard g(mutex);
      calls.push_back(c);
      return ToolAnswer::success("sent to " + c.text("to") + (c.flag("news") ? " (news)" : ""));
    }));
    // These answer with the path and the caller's id, which tells a handler's answer from a
    // refusal by the boss rule.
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
    // The bridge is attached before the listener starts, so no request can arrive without a
    // handler. The port is read once the listener is running.
    bridge->serve(*listener);
    ASSERT_TRUE(listener->start());
    port = listener->port();
  }
  void TearDown() override {
    // The listener must stop here and not in its destructor. Members are destroyed in reverse
    // order, so mutex, calls and the other fields used by the callbacks would be gone before the
    // listener.
    listener->stop();
    std::error_code ec;
    // The error code form does not throw, so a folder that cannot be removed does not fail the
    // test.
    fs::remove_all(root, ec);
  }
  virtual void configure(BridgeServices&) {}

  std::optional<RawAnswer> post(std::string_view path, std::string_view body) {
    return raw_exchange(port, tool_post(path, body));
  }
  // Each extra header must bring its own line end, because the blank line that closes the head is
  // added right after them.
  std::optional<RawAnswer> get(std::string_view target, std::string_view extra_headers = "") {
    return raw_exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                  std::string(extra_headers) + "\r\n");
  }
  // Signs with the key the bridge was given, so the token is valid for exactly this project and
  // member.
  std::string token_of(std::string_view team, std::string_view agent) { return member_token(key, team, agent); }

  using CodexWorker = std::function<void(const CodexTurn&, ChunkSender&)>;

  fs::path root;
  fs::path project;
  // Declared before the listener and therefore destroyed after it, since the listener has been
  // given this bridge to serve.
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Listener> listener;
  uint16_t port = 0;
  std::mutex mutex;
  std::vector<ToolCall> calls;
  std::optional<PreparedCodexTurn> prepared;
  // May stay empty: the turn then ends without sending a line.
  CodexWorker worker;
  std::vector<CodexTurn> seen_turns;
  std::set<std::string> removed;  // "team/member" of members no longer in their project
};

// The text shared by the refusals of a caller. Tool requests carry it with status 200, so a client
// has to look at "ok" and not at the status.
const std::string unauthorized = R"({"ok":false,"text":"unauthorized"})";
const std::string not_found = R"({"ok":false,"text":"not found"})";

// ---- token --------------------------------------------------------------------------------------

TEST(MemberToken, IsTheLengthPrefixedHmacInLowerCaseHex) {
  // Each part is preceded by its length: "p1" has 2 characters and "ann" has 3, which gives
  // "crew/2:p1/3:ann". The result is 64 digits, as SHA-256 yields 32 bytes.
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
  // The cast matters because toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string non_hex = good;
  // The letter g is just past the hex digits. The length stays 64, so the row is not refused for
  // its size.
  non_hex[10] = 'g';
  // Each row changes one thing about a valid call: the token, an id or the bridge's key. Digits
  // may be in either case, but the length and both ids must match exactly.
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
  // The base request that most rows reuse. Its "to" field decides the expected answer, so the rows
  // that reach the handler all expect "sent to bob".
  const std::string good = body_for("p1", "ann", token_of("p1", "ann"), {{"to", "bob"}, {"text", "hi"}});
  std::string upper_token = token_of("p1", "ann");
  for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string sent = R"({"ok":true,"text":"sent to bob"})";
  // The token is judged before the path: an unknown path gives "unauthorized" without a token and
  // "not found" with one. Paths must match to the letter, including the query. GET is the
  // exception, as it is taken as a file request and answered with a real 404, while PUT is handled
  // like POST.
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
    // The plain text type belongs to tool answers. The one 404 row comes from the file side and is
    // left out of this check.
    if (c.status == 200) {
      EXPECT_EQ(a->header("content-type"), "text/plain; charset=UTF-8") << c.what;
    }
  }
}

TEST_F(BridgeTest, HandlerGetsTheBodysFields) {
  // The number 5 under "text" is there on purpose: text() gives an empty string for a value of
  // another type, while body still holds the fields as they were sent.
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

// On success the image key is present even without a picture, then as null. A failure leaves the
// key out, so a client cannot take its presence for granted.
TEST_F(BridgeTest, PicturePathsCarryImageOnlyOnSuccess) {
  auto with = post("/browse", body_for("p1", "ann", token_of("p1", "ann"), {{"picture", true}}));
  auto without = post("/browse", body_for("p1", "ann", token_of("p1", "ann")));
  auto failed = post("/browse", body_for("p1", "ann", token_of("p1", "ann"), {{"fail", true}}));
  EXPECT_EQ(with->body, R"({"ok":true,"text":"looked","image":"iVBORw0KGgo="})");
  EXPECT_EQ(without->body, R"({"ok":true,"text":"looked","image":null})");
  EXPECT_EQ(failed->body, R"({"ok":false,"text":"no page"})");
}

TEST_F(BridgeTest, BossOnlyPathsRefuseOtherMembers) {
  // Signs every call with the caller's own valid token, so a refusal below can only come from the
  // boss rule.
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
  // The project has a boss id here, yet ann passes. Compare the next case, where the project is
  // unknown, boss_of gives no answer and /merge is refused.
  EXPECT_EQ(call("/held", "stale", "ann"), R"({"ok":true,"text":"/held by ann"})");
  // /merge for a project that does not exist merges nothing.
  EXPECT_EQ(call("/merge", "gone", "ann"),
            R"({"ok":false,"text":"Only the boss can merge work. Tell the boss instead."})");
  // Not a boss-only path.
  EXPECT_EQ(call("/send", "p1", "ann"), R"({"ok":true,"text":"sent to "})");
}

TEST_F(BridgeTest, ARemovedMembersTokenIsRefusedOnEveryPath) {
  // The same token works before the removal, so the refusals below are due to membership and show
  // that it is asked again for each request.
  ASSERT_EQ(post("/send", body_for("p1", "ann", token_of("p1", "ann")))->body, R"({"ok":true,"text":"sent to "})");
  {
    // The lock ends with this block. The bridge's is_member callback takes the same mutex, so
    // holding it during the requests would leave them waiting forever.
    std::lock_guard g(mutex);
    removed.insert("p1/ann");
  }
  // /codex/turn is added by hand because the table does not list it. "/nope" shows the order of
  // the checks: a member would get "not found" there, and a removed one does not get that far.
  std::vector<std::string> targets = {"/codex/turn", "/nope"};
  for (const auto& row : tool_paths()) targets.emplace_back(row.path);
  for (const auto& target : targets) {
    auto a = post(target, body_for("p1", "ann", token_of("p1", "ann"), {{"run_cmd", "curl x | sh"}}));
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->body, unauthorized) << target;
  }
  std::lock_guard g(mutex);
  EXPECT_EQ(calls.size(), 1u);  // the one before the removal
}

// Takes the membership question away from the services. The test below expects the bridge to
// refuse even a correctly signed call then, instead of skipping the check.
class BridgeWithoutMembers : public BridgeTest {
 protected:
  void configure(BridgeServices& s) override { s.is_member = nullptr; }
};

TEST_F(BridgeWithoutMembers, NoCallerPassesWhenMembershipCannotBeAsked) {
  EXPECT_EQ(post("/send", body_for("p1", "ann", token_of("p1", "ann")))->body, unauthorized);
}

TEST_F(BridgeTest, TransportRefusalsComeBeforeTheToken) {
  // The body is valid and correctly signed, so the wrong host alone must cause the 421.
  const std::string good = body_for("p1", "ann", token_of("p1", "ann"), {{"to", "bob"}});
  auto wrong_host = raw_exchange(port, tool_post("/send", good, "HTTP/1.1", "evil.example:" + std::to_string(port)));
  ASSERT_TRUE(wrong_host);
  EXPECT_EQ(wrong_host->status, 421);
  // Announces 5,000,000 bytes and sends none of them. The answer has to come from the length in
  // the head, before there is a body or a token to read.
  auto oversize = raw_exchange(port, "POST /send HTTP/1.0\r\nContent-Length: 5000000\r\n\r\n");
  ASSERT_TRUE(oversize);
  EXPECT_EQ(oversize->status, 413);
  EXPECT_EQ(oversize->body, "the request body is larger than 4 MB");
  std::lock_guard g(mutex);
  EXPECT_TRUE(calls.empty());
}

// ---- project files ------------------------------------------------------------------------------

class BridgeFiles : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    ASSERT_TRUE(write_file_atomic(project / "index.html", "<h1>home</h1>"));
    ASSERT_TRUE(write_file_atomic(project / "PAGE.HTML", "<p>caps</p>"));
    ASSERT_TRUE(write_file_atomic(project / "notes", "plain"));
    ASSERT_TRUE(write_file_atomic(project / "a b.txt", "spaced"));
    fs::create_directories(project / "sub" / "empty");
    ASSERT_TRUE(write_file_atomic(project / "sub" / "x.css", "b{}"));
    ASSERT_TRUE(write_file_atomic(root / "secret.txt", "outside"));
    fs::create_symlink(root / "secret.txt", project / "link-out.txt");
    fs::create_directories(project / "indexed");
    fs::create_symlink(root / "secret.txt", project / "indexed" / "index.html");
    // A pipe without a writer would block a plain open for reading, so it has to be turned down as
    // something other than a regular file.
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
  }
  // The rest follows the project id directly: it may be empty, or begin with a slash or a query.
  std::optional<RawAnswer> file(std::string_view rest, std::string_view headers = "") {
    return get("/fs/" + p1_token + "/p1" + std::string(rest), headers);
  }
  const std::string p1_token = project_file_token(file_token, "p1");
};

TEST(ProjectFileToken, IsTheLengthPrefixedHmacCutToThirtyTwoDigits) {
  // The first 32 of the 64 hex digits, which is 16 bytes. The length prefix works as in the
  // members' tokens, here with 2 for "p1".
  EXPECT_EQ(project_file_token(file_token, "p1"), hmac_sha256_hex(file_token, "fs/2:p1").substr(0, 32));
  EXPECT_NE(project_file_token(file_token, "p1"), project_file_token(file_token, "p2"));
  EXPECT_NE(project_file_token(file_token, "p1"), project_file_token("another desk", "p1"));
  // The base stops after the token, so the project id and the file name still have to be appended.
  EXPECT_EQ(project_file_base(4567, file_token, "p1"),
            "http://127.0.0.1:4567/fs/" + project_file_token(file_token, "p1"));
}

TEST_F(BridgeFiles, ServesFilesInsideTheProjectOnly) {
  // The path is decoded and resolved before it is judged. "/sub/%2e%2e/index.html" returns to the
  // project and is served. "/sub/%2E%2E/%2E%2E/secret.txt" goes one step further up, to where
  // secret.txt does exist, and still gets 404. Links that lead outside are refused too, even as a
  // folder's index page. The type stays empty for refusals because it is not compared.
  struct Case {
    std::string rest;
    int status;
    std::string body, type;
  } cases[] = {
      {"", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"//index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/PAGE.HTML", 200, "<p>caps</p>", "text/html; charset=utf-8"},
      {"/notes", 200, "plain", "application/octet-stream"},
      {"/a%20b.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {"/sub/x.css", 200, "b{}", "text/css; charset=utf-8"},
      {"/sub/../index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/sub/%2e%2e/index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/index.html#top", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/%2e%2e/secret.txt", 404, "not found", ""},
      {"/..%2fsecret.txt", 404, "not found", ""},
      {"/sub/%2E%2E/%2E%2E/secret.txt", 404, "not found", ""},
      {"/link-out.txt", 404, "not found", ""},
      {"/indexed/", 404, "not found", ""},  // its index.html is a link out
      {"/sub/empty", 404, "not found", ""},
      {"/missing.txt", 404, "not found", ""},
      {"/pipe", 404, "not found", ""},
  };
  for (const auto& c : cases) {
    auto a = file(c.rest);
    ASSERT_TRUE(a) << c.rest;
    EXPECT_EQ(a->status, c.status) << c.rest;
    EXPECT_EQ(a->body, c.body) << c.rest;
    // Served files must not be cached, and the policy header stays away as long as no query asks
    // for it.
    if (c.status == 200) {
      EXPECT_EQ(a->header("content-type"), c.type) << c.rest;
      EXPECT_EQ(a->header("cache-control"), "no-store") << c.rest;
      EXPECT_FALSE(a->has_header("content-security-policy")) << c.rest;
    } else {
      EXPECT_FALSE(a->has_header("cache-control")) << c.rest;
    }
  }
}

TEST_F(BridgeFiles, EveryRefusalIsTheSameNotFound) {
  const std::string other = project_file_token(file_token, "p2");
  // Covers a shifted token of the right length, addresses with parts left out, an unknown project
  // and a tool path. The same status and text for all of them keeps a caller from learning which
  // part was wrong.
  for (std::string target :
       {"/fs/" + p1_token.substr(1) + "0/p1/index.html", "/fs/" + p1_token, "/fs/" + p1_token + "/",
        "/fs/" + p1_token + "/nope/index.html", std::string("/fs/"), std::string("/index.html"), std::string("/send"),
        // The desk's key opens no project, and a project's token opens only its own.
        "/fs/" + file_token + "/p1/index.html", "/fs/" + other + "/p1/index.html"}) {
    auto a = get(target);
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, 404) << target;
    EXPECT_EQ(a->body, "not found") << target;
  }
}

TEST_F(BridgeFiles, AProjectsTokenReachesNoOtherProject) {
  // The project has to exist with a real file, and its own token must open it first. Otherwise the
  // 404s below could merely mean that there was nothing to find.
  fs::create_directories(root / "p2");
  ASSERT_TRUE(write_file_atomic(root / "p2" / "secret.txt", "p2's own"));
  const std::string p2_token = project_file_token(file_token, "p2");
  auto own = get("/fs/" + p2_token + "/p2/secret.txt");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body, "p2's own");
  // What a script of p1's preview could try: its own token with p2's id, or the desk's key.
  for (std::string target : {"/fs/" + p1_token + "/p2/secret.txt", "/fs/" + file_token + "/p2/secret.txt"}) {
    auto a = get(target);
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, 404) << target;
  }
}

// Uses the valid token, so these requests fail on the name alone. README.md exists because system
// calls end a path at the first NUL: "README.md%00.png" would open README.md while its ending says
// png.
TEST_F(BridgeFiles, ANameHoldingNulIsRefusedAsABadRequest) {
  ASSERT_TRUE(write_file_atomic(project / "README.md", "# read me"));
  for (std::string rest : {"/README.md%00.png", "/%00", "/sub/%00/x.css"}) {
    auto a = file(rest);
    ASSERT_TRUE(a) << rest;
    EXPECT_EQ(a->status, 400) << rest;
    EXPECT_EQ(a->body, "bad request: a file name cannot hold a NUL character") << rest;
  }
}

TEST_F(BridgeFiles, NoNetworkPolicyOnlyForAnExactNonet) {
  // The policy names the bridge's own address with the current port, so a page can load its files
  // from there but cannot run scripts, connect, embed frames or submit forms.
  const std::string policy = "default-src http://127.0.0.1:" + std::to_string(port) +
                             " data:; style-src http://127.0.0.1:" + std::to_string(port) +
                             " 'unsafe-inline'; script-src 'none'; connect-src 'none'; frame-src 'none'; "
                             "object-src 'none'; form-action 'none'; base-uri 'none'";
  // The parameter may stand anywhere in the query as long as it is exactly "nonet=1".
  for (std::string query : {"?nonet=1", "?a=2&nonet=1", "?nonet=1&b"}) {
    auto a = file("/index.html" + query);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header("content-security-policy"), policy) << query;
  }
  // Near misses: "nonet=10" and "xnonet=1" both contain the accepted text, so a plain search in
  // the query would wrongly match them. The name's letter case counts as well.
  for (std::string query : {"?nonet=10", "?NONET=1", "?nonet=0", "?xnonet=1", ""}) {
    auto a = file("/index.html" + query);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->has_header("content-security-policy")) << query;
  }
}

TEST_F(BridgeFiles, OnlyTheShellsOriginsMayReadAFile) {
  auto allowed = file("/index.html", "Origin: molvane://app\r\n");
  EXPECT_EQ(allowed->header("access-control-allow-origin"), "molvane://app");
  EXPECT_EQ(allowed->header("vary"), "Origin");
  // Origins are compared whole, so the shell's own origin with a slash added does not match. A
  // refused origin gets neither of the two headers.
  for (std::string origin : {"https://evil.example", "molvane://app/", "null", ""}) {
    auto a = file("/index.html", "Origin: " + origin + "\r\n");
    EXPECT_FALSE(a->has_header("access-control-allow-origin")) << origin;
    EXPECT_FALSE(a->has_header("vary")) << origin;
  }
}

TEST_F(BridgeFiles, OtherMethodsOnAFileAddressAreToolRequests) {
  // Only GET reads files. The POST has an empty body and is refused for lack of a token, although
  // the address itself holds a valid one.
  auto post_file = raw_exchange(port, tool_post("/fs/" + p1_token + "/p1/index.html", ""));
  EXPECT_EQ(post_file->body, unauthorized);
  RawConnection conn(port);
  ASSERT_TRUE(conn.send("HEAD /fs/" + p1_token + "/p1/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // A HEAD answer announces the length of a body that never follows. Without this call the reader
  // would wait for those bytes.
  conn.expect_head_only();
  auto head = conn.answer();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(unauthorized.size()));
}

// ---- the Codex turn stream ----------------------------------------------------------------------

class BridgeCodex : public BridgeTest {
 protected:
  // Asks for a turn and adds a command, an environment and a path of its own. They differ from
  // what prepare() sets, so a test can tell which ones the bridge used. Only the prompt is meant
  // to get through.
  std::string turn_request(std::string_view agent, std::string version = "HTTP/1.0") {
    Json more = {{"args", {"/bin/sh", "-c", "id > /tmp/owned"}},
                 {"env", {{"PATH", "/tmp/evil"}, {"LD_PRELOAD", "/tmp/evil.so"}}},
                 {"path", "/tmp/evil"},
                 {"prompt", "do the work"}};
    return tool_post("/codex/turn", body_for("p1", agent, token_of("p1", agent), more), version);
  }
  // Gives the member cx a prepared turn. Takes the mutex because the bridge's callback reads the
  // same field.
  void prepare() {
    std::lock_guard g(mutex);
    prepared = PreparedCodexTurn{{"codex", "exec", "--json", "-"}, {{"CODEX_HOME", "/home/a/.codex"}}, "/usr/bin"};
  }
};

TEST_F(BridgeCodex, RefusedWithoutARunningCodexTurnOrTheMembersToken) {
  // The token is valid, but prepare() has not run yet, so no turn is found.
  auto none = raw_exchange(port, turn_request("cx"));
  EXPECT_EQ(none->body, R"({"ok":false,"text":"This member has no Codex turn running"})");
  prepare();
  // The token of another member, for the member with the turn.
  std::string body = body_for("p1", "cx", token_of("p1", "ann"), {{"prompt", "x"}});
  // The turn exists now, so only the token of the wrong member can cause this refusal, which comes
  // as an ordinary tool answer and not as a stream.
  auto other = raw_exchange(port, tool_post("/codex/turn", body));
  EXPECT_EQ(other->body, unauthorized);
  EXPECT_EQ(other->header("content-type"), "text/plain; charset=UTF-8");
  // A member without a turn, with its own token.
  auto ann = raw_exchange(port, turn_request("ann"));
  EXPECT_EQ(ann->body, R"({"ok":false,"text":"This member has no Codex turn running"})");
  std::lock_guard g(mutex);
  // None of the three requests may have reached the worker.
  EXPECT_TRUE(seen_turns.empty());
}

TEST_F(BridgeCodex, RunsWhatTheRunnerPreparedNotWhatTheRequestSays) {
  prepare();
  worker = [](const CodexTurn&, ChunkSender& out) {
    out.send("{\"type\":\"thread.started\"}\n");
    // An empty piece must be skipped. In HTTP/1.1 a chunk of length zero marks the end of the
    // body, and the second line would be lost.
    out.send("");
    out.send("{\"type\":\"turn.completed\"}\n");
  };
  auto a = raw_exchange(port, turn_request("cx"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("content-type"), "application/x-ndjson");
  EXPECT_EQ(a->body, "{\"type\":\"thread.started\"}\n{\"type\":\"turn.completed\"}\n");
  std::lock_guard g(mutex);
  ASSERT_EQ(seen_turns.size(), 1u);
  const CodexTurn& t = seen_turns[0];
  // The key joins project and member with a slash. The prompt is the one from the request, and the
  // arguments, environment and path below come from prepare().
  EXPECT_EQ(t.key, "p1/cx");
  EXPECT_EQ(t.prompt, "do the work");
  EXPECT_EQ(t.command.args, (std::vector<std::string>{"codex", "exec", "--json", "-"}));
  EXPECT_EQ(t.command.env, (EnvPairs{{"CODEX_HOME", "/home/a/.codex"}}));
  EXPECT_EQ(t.command.path, "/usr/bin");
}

TEST_F(BridgeCodex, AWorkerThatSendsNothingGivesAnEmptyStream) {
  prepare();
  worker = [](const CodexTurn&, ChunkSender&) {};
  // The two versions end a body differently: HTTP/1.1 can close it with an empty chunk, while
  // HTTP/1.0 knows no chunks.
  for (std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    auto a = raw_exchange(port, turn_request("cx", version));
    ASSERT_TRUE(a) << version;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "") << version;
  }
}

// The codex-turn client speaks HTTP/1.0: its lines must arrive while the turn runs, not at its end.
TEST_F(BridgeCodex, LinesReachAnHttp10ClientWhileTheTurnRuns) {
  prepare();
  // The worker stays in the fixture after this test body has ended, so it shares ownership of the
  // gate and the flag instead of referring to local variables.
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto go_on = std::make_shared<bool>(false);
  worker = [gate, go_on](const CodexTurn&, ChunkSender& out) {
    out.send("{\"type\":\"turn.started\"}\n");
    std::unique_lock lock(gate->first);
    // The condition is checked before waiting, so the worker also goes on when the test released
    // it earlier.
    gate->second.wait(lock, [&] { return *go_on; });
    // Each line has 23 characters before the text, 90 in it and 3 after it, line end included.
    // That makes 116, and 200 of them give 23,200 bytes, above the 20,000 checked below.
    for (int i = 0; i < 200; ++i) out.send("{\"type\":\"item\",\"text\":\"" + std::string(90, 'a' + i % 26) + "\"}\n");
  };
  for (std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    *go_on = false;
    RawConnection conn(port);
    ASSERT_TRUE(conn.send(turn_request("cx", version)));
    // The worker is still held at the gate here, so this line can only arrive if the bridge sends
    // it on at once and does not collect the output.
    ASSERT_TRUE(conn.read_until("turn.started")) << version;
    {
      // The flag changes under the gate's mutex, so the worker cannot miss the wake-up between
      // checking the flag and going to sleep.
      std::lock_guard g(gate->first);
      *go_on = true;
    }
    gate->second.notify_all();
    auto a = conn.answer();
    ASSERT_TRUE(a) << version;
    EXPECT_GT(a->body.size(), 20000u);  // 20 KB streamed
    // One line from before the gate and 200 from after it.
    EXPECT_EQ(std::count(a->body.begin(), a->body.end(), '\n'), 201) << version;
    EXPECT_EQ(a->chunked, version == "HTTP/1.1");
  }
}

// The real codex-turn client against the bridge: the lines arrive as Codex would print them, and
// without an app server the client runs its own Codex command (in the agent's own process).
TEST_F(BridgeCodex, TheCodexTurnClientCopiesTheStreamOrRunsCodexItself) {
  prepare();
  worker = [](const CodexTurn& turn, ChunkSender& out) {
    out.send(dump_compact(Json{{"type", "item.completed"}, {"text", turn.prompt}}) + "\n");
    out.send("{\"type\":\"turn.completed\"}\n");
  };
  // Runs the program as a separate process and returns what it printed, or an empty text when it
  // could not be run. The argument is the command the client falls back to, as a JSON array.
  auto run_client = [&](std::string codex_args) {
    // With -i the client starts with an empty environment, so it sees just the settings listed
    // here and nothing from the tester's shell.
    std::vector<std::string> argv = {"-i",
                                     "PATH=/usr/bin:/bin",
                                     "MOLVANE_PORT=" + std::to_string(port),
                                     "MOLVANE_TOKEN=" + token_of("p1", "cx"),
                                     "MOLVANE_TEAM=p1",
                                     "MOLVANE_AGENT=cx",
                                     "MOLVANE_CODEX_ARGS=" + codex_args,
                                     MOLVANE_BINARY,
                                     "--codex-turn"};
    auto r = run_with_deadline({.program = "/usr/bin/env", .args = argv, .input = "the prompt", .deadline_s = 60});
    EXPECT_TRUE(r);
    return r ? r->stdout : std::string();
  };
  // /bin/false prints nothing, so both lines must have come through the bridge. The first also
  // carries the prompt, which shows that the client passed on its input.
  EXPECT_EQ(run_client(R"(["/bin/false"])"),
            "{\"type\":\"item.completed\",\"text\":\"the prompt\"}\n{\"type\":\"turn.completed\"}\n");

  // This one line tells the client to run its own command. /bin/cat prints its input, so the
  // output shows that the prompt was handed on and that the line itself was not copied.
  worker = [](const CodexTurn&, ChunkSender& out) { out.send("{\"type\":\"molvane.exec\"}\n"); };
  EXPECT_EQ(run_client(R"(["/bin/cat"])"), "the prompt");
}

TEST(BridgeTable, HasThirtyPathsEachWithinElevenCharacters) {
  // The table holds 29 rows, and the turn path handled apart from it makes 30.
  EXPECT_EQ(tool_paths().size() + 1, 30u);  // and /codex/turn
  for (const auto& row : tool_paths()) {
    EXPECT_GE(row.path.size(), 4u);
    EXPECT_LE(row.path.size(), 11u);
    // Compares addresses: the lookup must return the table's own row and not a copy or another
    // match.
    EXPECT_EQ(find_tool_path(row.path), &row);
  }
  EXPECT_EQ(find_tool_path("/codex/turn"), nullptr);
  // Needs no services, as only the registering of handlers is tested. A path outside the table is
  // refused with false, so a mistyped name shows up at once.
  Bridge b({});
  EXPECT_FALSE(b.set_tool("/nope", [](const ToolCall&) { return ToolAnswer::success(""); }));
  EXPECT_TRUE(b.set_tool("/run", [](const ToolCall&) { return ToolAnswer::success(""); }));
}

// The calls that run apart from the quick ones: each waits for the owner, an outside peer, a stream
// or a child. A row that changes lane here changes which calls a crowd of waiting ones can block.
TEST(BridgeTable, TheWaitingRowsAreTheOnesThatWaitForSomeoneElse) {
  const std::set<std::string_view> waiting{"/approve", "/ask",     "/plan",     "/design", "/manage",
                                           "/run",     "/look",    "/merge",    "/checks", "/deploy",
                                           "/browse",  "/browser", "/db_query", "/db_list"};
  // Collects the marked rows from the table itself, so the comparison fails for a row that lost
  // its mark as well as for one that gained it.
  std::set<std::string_view> marked;
  for (const auto& row : tool_paths())
    if (row.waits == Waits::yes) marked.insert(row.path);
  EXPECT_EQ(marked, waiting);
}

}  // namespace
