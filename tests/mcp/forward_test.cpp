// Tool calls as the bridge sees them: the exact request bytes, the call bodies, and what each kind of
// answer (or no answer) becomes for the agent. The bridge is a scripted fake on a loopback port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "core/json.hpp"
#include "frame/i18n.hpp"
#include "mcp/fake_bridge.hpp"
#include "mcp/forward.hpp"
#include "mcp/mcp_stdio.hpp"
#include "support/env.hpp"

using namespace molvane;
using namespace molvane::mcp;
using molvane::mcp::testing::FakeBridge;
using molvane::mcp::testing::http_answer;
using molvane::mcp::testing::json_answer;
using molvane::test_support::ScopedEnv;

namespace {

// The member's identity goes in the head as well as in the body.
std::string request_of(std::string_view path, std::string_view body) {
  // The header lines and their order are compared byte for byte, so a header added to the client
  // has to be added here at the same place. Content-Length is derived from the body in bytes,
  // which lets a test state only path and body. The values t1, m1 and tok are those the Forwarding
  // fixture puts in the environment; the two must change together.
  return "POST " + std::string(path) +
         " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Molvane-Team: t1\r\nX-Molvane-Agent: m1\r\nX-Molvane-Token: tok\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The identity is read from the environment anew on each call, so the fixture's variables must
// still be set when this runs. The name is a Json rather than a string so that a test can pass one
// of the wrong type. Passing nullptr as arguments gives a call with "arguments": null, not one
// without the key.
Json call(const Json& name, const Json& arguments) {
  return call_tool(caller_from_env(), Json{{"name", name}, {"arguments", arguments}});
}

// Builds the one shape a text answer takes: a content array with a single text block, and isError
// beside it.
Json text_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

// The member's identity as the runner gives it, and a bridge to talk to.
class Forwarding : public ::testing::Test {
 protected:
  // The language is state of the whole process, not of the fixture, so it is set before each test
  // and put back afterwards; the approve test leaves it on Thai when it ends.
  void SetUp() override { apply_lang("en"); }
  void TearDown() override { apply_lang("en"); }

  // Declared first because members are initialised in declaration order and the port variable
  // below takes its value from this bridge. On the way out the order is reversed, so the bridge
  // outlives the variables that point at it.
  FakeBridge bridge;
  ScopedEnv port{"MOLVANE_PORT", bridge.port_text()};
  ScopedEnv token{"MOLVANE_TOKEN", "tok"};
  ScopedEnv team{"MOLVANE_TEAM", "t1"};
  ScopedEnv agent{"MOLVANE_AGENT", "m1"};
};

// The call gives note and x: x is not among the picked keys and is dropped, target was not given
// and goes as null, and target stands before note because the tool's own key order counts, not the
// call's.
TEST_F(Forwarding, DeployReachesTheBridgeAsOneExactRequestWithThePickedBody) {
  bridge.set_answer(Json{{"ok", true}, {"text", "Deployed to staging"}});
  EXPECT_EQ(call("deploy", Json{{"note", "n"}, {"x", 1}}), text_result("Deployed to staging", false));
  ASSERT_EQ(bridge.requests().size(), 1u);
  EXPECT_EQ(bridge.requests()[0],
            request_of("/deploy", R"({"target":null,"note":"n","token":"tok","team":"t1","agent":"m1"})"));
}

// The three ways a body is made: empty, picked and whole. In the whole form the order of the
// call's keys is kept, so team stays second with its value replaced, while token and agent, which
// the call did not have, are appended.
TEST_F(Forwarding, CallBodiesAreBuiltPerTool) {
  struct Case {
    const char* tool;
    Json arguments;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      // Empty: only the identity, whatever came.
      {"models", Json{{"member", "x"}}, "/models", R"({"token":"tok","team":"t1","agent":"m1"})"},
      {"list_team", nullptr, "/team", R"({"token":"tok","team":"t1","agent":"m1"})"},
      // Picked: the named keys in their order, null when missing; others are not sent.
      {"message_teammate", Json{{"text", "hi"}, {"to", "ann"}, {"cc", "bob"}}, "/send",
       R"({"to":"ann","text":"hi","news":null,"token":"tok","team":"t1","agent":"m1"})"},
      {"wake_when", nullptr, "/wake",
       R"({"path":null,"until":null,"timeout_min":null,"note":null,"token":"tok","team":"t1","agent":"m1"})"},
      // Whole: as it came; an agent's own team, token or agent is overwritten in its place.
      {"tasks", Json{{"action", "list"}, {"team", "other"}, {"mine", true}}, "/tasks",
       R"({"action":"list","team":"t1","mine":true,"token":"tok","agent":"m1"})"},
      {"knowledge", nullptr, "/knowledge", R"({"token":"tok","team":"t1","agent":"m1"})"},
      {"ask_owner", Json{{"questions", Json::array({Json{{"question", "Q?"}}})}}, "/ask",
       R"({"questions":[{"question":"Q?"}],"token":"tok","team":"t1","agent":"m1"})"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    call(c.tool, c.arguments);
    // All cases share one bridge and its list only grows, so case i is request i. Waiting for i +
    // 1 requests, and stopping if they do not come, keeps the index on the next line in range.
    ASSERT_TRUE(bridge.wait_requests(i + 1)) << c.tool;
    EXPECT_EQ(bridge.requests()[i], request_of(c.path, c.body)) << c.tool;
  }
}

// The length has to be counted in UTF-8 bytes. The body is 74 ASCII bytes plus 27 for the Thai
// text, 101 in all; counted in characters it would be 83, and a reader that trusts the header
// would cut the body short.
TEST_F(Forwarding, ContentLengthCountsBytes) {
  call("message_teammate", Json{{"to", "boss"}, {"text", "เสร็จแล้ว"}});
  ASSERT_EQ(bridge.requests().size(), 1u);
  std::string body = bridge.body(0);
  EXPECT_EQ(body, R"({"to":"boss","text":"เสร็จแล้ว","news":null,"token":"tok","team":"t1","agent":"m1"})");
  // Nine Thai characters are 27 bytes.
  EXPECT_EQ(body.size(), 101u);
  EXPECT_NE(bridge.requests()[0].find("Content-Length: 101\r\n"), std::string::npos);
}

// Only a JSON true counts as ok: the string "yes" gives false, though its text is still used. A
// missing text becomes "no reply" even on success, while a text that is present but empty stays
// empty. An answer that is not a JSON object gives false and "no reply".
TEST_F(Forwarding, AnswersBecomeOkAndText) {
  struct Case {
    // The raw answer with its status line and headers, so that a case can also hold something that
    // is no proper HTTP at all.
    std::string reply;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {json_answer(Json{{"ok", true}, {"text", "sent"}}), true, "sent"},
      {json_answer(Json{{"ok", false}, {"text", "unauthorized"}}), false, "unauthorized"},
      {json_answer(Json{{"ok", true}, {"text", ""}}), true, ""},
      {json_answer(Json{{"ok", true}}), true, "no reply"},
      {json_answer(Json{{"ok", "yes"}, {"text", "t"}}), false, "t"},
      {http_answer(R"([1,2])"), false, "no reply"},
      {http_answer("not json"), false, "no reply"},
      // The status plays no part.
      {http_answer(R"({"ok":true,"text":"x"})", 500), true, "x"},
      // The status line and headers alone.
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n", false, "no reply"},
      {"", false, "no reply"},
      // The desk's answer is read to the close, whatever its head says of its length.
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n{\"ok\":true,\"text\":\"whole\"}", true, "whole"},
      // A broken byte in the desk's text is replaced, the rest kept.
      {http_answer("{\"ok\":true,\"text\":\"caf\xC3 ok\"}"), true, "caf\xEF\xBF\xBD ok"},
      // An answer nested past the limit is not read.
      {http_answer(R"({"ok":true,"text":"t","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"), false,
       "no reply"},
  };
  for (const auto& c : cases) {
    bridge.set_answer(c.reply);
    // Goes below call_tool, straight to the forwarding step, so that ok and text are seen before
    // they are shaped into a tool result.
    auto r = forward_tool_call(caller_from_env(), "/team", nullptr);
    // The cut keeps a failure readable: the nested case alone is over 200,000 bytes long.
    EXPECT_EQ(r.ok, c.ok) << c.reply.substr(0, 80);
    EXPECT_EQ(r.text, c.text) << c.reply.substr(0, 80);
  }
}

// A refusal is a successful tool result: isError stays false and the decision is JSON inside the
// text, allow or deny. On allow, updatedInput is the input of the call itself, since the bridge's
// answer holds only ok and text, and that text ("allowed by rule") is not passed on.
TEST_F(Forwarding, ApproveAnswersInThePermissionForm) {
  const Json input = Json{{"command", "ls"}};
  bridge.set_answer(Json{{"ok", true}, {"text", "allowed by rule"}});
  EXPECT_EQ(call("approve", Json{{"tool_name", "Bash"}, {"input", input}}),
            text_result(R"({"behavior":"allow","updatedInput":{"command":"ls"}})", false));
  // The call's tool_name is sent to the bridge under the shorter key "tool".
  EXPECT_EQ(bridge.body(0), R"({"tool":"Bash","input":{"command":"ls"},"token":"tok","team":"t1","agent":"m1"})");
  EXPECT_EQ(bridge.requests()[0].substr(0, 24), "POST /approve HTTP/1.0\r\n");

  // An empty text on a refusal is replaced by a sentence in the current language; a text that is
  // not empty, as in the next case, goes through as the message.
  bridge.set_answer(Json{{"ok", false}, {"text", ""}});
  EXPECT_EQ(call("approve", Json{{"tool_name", "Bash"}, {"input", input}}),
            text_result(R"({"behavior":"deny","message":"The owner did not allow it"})", false));
  bridge.set_answer(Json{{"ok", false}, {"text", "Not in this folder"}});
  EXPECT_EQ(call("approve", Json{{"tool_name", "Bash"}, {"input", input}}),
            text_result(R"({"behavior":"deny","message":"Not in this folder"})", false));

  // Without the arguments the desk is asked about nulls.
  bridge.set_answer(Json{{"ok", true}, {"text", ""}});
  EXPECT_EQ(call("approve", nullptr), text_result(R"({"behavior":"allow","updatedInput":null})", false));
  // The fourth request of this test, after the three calls for Bash above. Null arguments are let
  // through here, whereas an array or a string would be refused before anything is sent.
  EXPECT_EQ(bridge.body(3), R"({"tool":null,"input":null,"token":"tok","team":"t1","agent":"m1"})");

  apply_lang("th");
  bridge.set_answer(Json{{"ok", false}, {"text", ""}});
  auto thai = call("approve", Json{{"tool_name", "Bash"}, {"input", input}});
  // Only the fallback message is translated; the keys and the word deny are part of the format and
  // stay.
  EXPECT_EQ(thai["content"][0]["text"], R"({"behavior":"deny","message":"เจ้าของไม่อนุญาต"})");
}

// For this one tool name, approve is sent to /ask with native set to true. The bridge's text is
// already a finished permission answer, so it must not be wrapped a second time.
TEST_F(Forwarding, TheProgramsOwnQuestionToolGoesToAskAndComesBackUnchanged) {
  const std::string permission = R"({"behavior":"allow","updatedInput":{"questions":[],"answers":{"Q":"A"}}})";
  bridge.set_answer(Json{{"ok", true}, {"text", permission}});
  Json input = Json{{"questions", Json::array({Json{{"question", "Q"}}})}};
  EXPECT_EQ(call("approve", Json{{"tool_name", "AskUserQuestion"}, {"input", input}}), text_result(permission, false));
  EXPECT_EQ(bridge.requests()[0].substr(0, 20), "POST /ask HTTP/1.0\r\n");
  EXPECT_EQ(bridge.body(0),
            R"({"native":true,"input":{"questions":[{"question":"Q"}]},"token":"tok","team":"t1","agent":"m1"})");
  bridge.set_answer(Json{{"ok", false}, {"text", "unauthorized"}});
  // A failure on this path is a plain error with isError true, not the deny form that approve
  // gives for other tools.
  EXPECT_EQ(call("approve", Json{{"tool_name", "AskUserQuestion"}}), text_result("unauthorized", true));
}

TEST_F(Forwarding, PicturesGoWithSuccessOnly) {
  bridge.set_answer(Json{{"ok", true}, {"text", "Looked"}, {"image", "iVBORw0KGgo="}});
  // The picture stands before the text, and its type is always named as image/png because the
  // answer carries only the data. The parentheses around the expected Json are needed: the
  // preprocessor would otherwise split the macro's arguments at the commas between the braces.
  EXPECT_EQ(call("look_at_screen", Json{{"path", "design/screens/home.html"}}),
            (Json{{"content", Json::array({Json{{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}},
                                           Json{{"type", "text"}, {"text", "Looked"}}})},
                  {"isError", false}}));
  EXPECT_EQ(bridge.body(0),
            R"({"path":"design/screens/home.html","size":null,"token":"tok","team":"t1","agent":"m1"})");

  bridge.set_answer(Json{{"ok", false}, {"text", "No page"}, {"image", "iVBORw0KGgo="}});
  // The answer above does hold an image; with ok false it is dropped and only the text is left.
  EXPECT_EQ(call("check_in_browser", nullptr), text_result("No page", true));
  // The browse action that made no picture answers null there.
  bridge.set_answer(Json{{"ok", true}, {"text", "Clicked"}, {"image", nullptr}});
  EXPECT_EQ(call("browser", Json{{"action", "click"}, {"ref", 3}}), text_result("Clicked", false));
  // Third request of the test. Picked values keep their JSON type, so ref is the number 3 and not
  // a string.
  EXPECT_EQ(bridge.body(2),
            R"({"action":"click","url":null,"ref":3,"text":null,"value":null,"key":null,"size":null,"full":null,)"
            R"("wait_ms":null,"token":"tok","team":"t1","agent":"m1"})");
}

TEST_F(Forwarding, ACallPastTheBridgesBodyCapIsAnsweredWithWhy) {
  const std::string why =
      "The tool call is too large for the Molvane app (over 4 MB): send less at once, for example a file's path "
      "instead of its content";
  // Too large to send: told at once, nothing sent.
  auto big = forward_tool_call(caller_from_env(), "/send", Json{{"text", std::string(4u << 20, 'x')}});
  // The text alone is 4 << 20 = 4,194,304 bytes, so the JSON around it is enough to take the body
  // over the cap.
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.text, why);
  // Nothing came from the bridge, yet the answer is filled with the same ok and text form a bridge
  // would have sent.
  EXPECT_EQ(big.answer, (Json{{"ok", false}, {"text", why}}));
  EXPECT_EQ(call("message_teammate", Json{{"to", "bob"}, {"text", std::string(5u << 20, 'x')}}),
            text_result(why, true));
  // Has to stand before the next part, whose small request does reach the bridge.
  EXPECT_TRUE(bridge.requests().empty());
  // A desk that refuses the body itself (its listener's 413, no envelope): the same.
  bridge.set_answer(http_answer("the request body is larger than 4 MB", 413));
  auto refused = forward_tool_call(caller_from_env(), "/send", Json{{"text", "small"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, why);
}

// A name that is missing or not a string is read as an empty one, which is why the expected
// message ends in a space.
TEST_F(Forwarding, CallsThatAreNotForwarded) {
  EXPECT_EQ(call("nope", Json::object()), text_result("unknown tool nope", true));
  EXPECT_EQ(call_tool(caller_from_env(), Json{{"arguments", Json::object()}}), text_result("unknown tool ", true));
  EXPECT_EQ(call(42, Json::object()), text_result("unknown tool ", true));
  EXPECT_EQ(call_tool(caller_from_env(), nullptr), text_result("unknown tool ", true));
  // Arguments must be an object, or absent: the identity could not be set on anything else.
  for (const char* tool : {"tasks", "deploy", "models", "approve", "browser"})
    for (const Json& arguments : {Json::array({1}), Json("text"), Json(3), Json(true)}) {
      // The five tools cover the different ways a body is made (whole, picked, empty, the
      // permission form and a tool with a picture), so the check on the arguments has to come
      // before all of them.
      auto result = call(tool, arguments);
      EXPECT_EQ(result, text_result("The tool's arguments must be a JSON object", true)) << tool << arguments;
    }
  EXPECT_TRUE(bridge.requests().empty());
}

// These tests stand outside the fixture because they need a port that is unset, wrong or dead.
// Without its TearDown they set the language themselves.
TEST(ForwardingWithoutDesk, UnreachableDeskSaysWhy) {
  apply_lang("en");
  {
    ScopedEnv port("MOLVANE_PORT", nullptr);
    auto r = forward_tool_call(caller_from_env(), "/send", Json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Could not reach the Molvane app: invalid port number \"\"");
    // No answer was read, so the field is null, unlike the oversized call, where an answer is made
    // up locally.
    EXPECT_TRUE(r.answer.is_null());
  }
  {
    ScopedEnv port("MOLVANE_PORT", "http");
    EXPECT_EQ(forward_tool_call(caller_from_env(), "/send", nullptr).text,
              "Could not reach the Molvane app: invalid port number \"http\"");
  }
  // A port nobody listens on: take one from the system and let it go again.
  uint16_t free_port;
  {
    FakeBridge gone;
    // The port is remembered before the bridge is destroyed at the end of the block; the connect
    // that follows is then refused at once instead of running into a time limit.
    free_port = gone.port();
  }
  ScopedEnv port("MOLVANE_PORT", std::to_string(free_port));
  auto r = forward_tool_call(caller_from_env(), "/send", nullptr);
  EXPECT_EQ(r.text, "Could not reach the Molvane app: Connection refused");
  apply_lang("th");
  EXPECT_TRUE(forward_tool_call(caller_from_env(), "/send", nullptr).text.starts_with("ติดต่อแอป Molvane ไม่ได้: "));
  apply_lang("en");
}

TEST(ForwardingWithoutDesk, ASilentBridgeEndsInTheLimitNotAHang) {
  apply_lang("en");
  FakeBridge bridge;
  bridge.set_mode(FakeBridge::Mode::silent);
  ScopedEnv port("MOLVANE_PORT", bridge.port_text());
  // Only the answer limit is shortened to 100 ms; the other limits keep their defaults.
  auto r = forward_tool_call(caller_from_env(), "/send", nullptr, {.answer = std::chrono::milliseconds(100)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Could not reach the Molvane app: Connection timed out");
  // The request did arrive, so what ran out was the wait for the answer and not the connect,
  // though the message is the same for both.
  EXPECT_EQ(bridge.requests().size(), 1u);
}

TEST(ForwardingWithoutDesk, AListenerThatNeverAcceptsEndsInTheConnectLimit) {
  apply_lang("en");
  // A backlog of one, filled: further connections wait for an accept that never comes.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is still zero here, so the system picks a free one; getsockname below
  // writes it back into the same struct, and the connects and the port variable rely on that.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<UniqueFd> filling;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise stall the test
    // itself. The results are ignored: some of these connects are meant to stay pending.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Kept in the vector so that the sockets stay open until the call under test is over.
    filling.push_back(std::move(fd));
  }
  ScopedEnv port("MOLVANE_PORT", std::to_string(ntohs(a.sin_port)));
  auto r = forward_tool_call(caller_from_env(), "/send", nullptr, {.connect = std::chrono::milliseconds(300)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Could not reach the Molvane app: Connection timed out");
}

}  // namespace
