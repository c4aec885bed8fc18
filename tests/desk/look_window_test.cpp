// A member's look at a design screen in the desktop window under Xvfb: the member's agent asks
// through its crew tool, the page hands the screen to the window, the window draws it and the
// member gets the picture.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "frame/process.hpp"
#include "support/desk_env.hpp"
#include "support/xvfb.hpp"

using namespace molvane;
using namespace std::chrono_literals;
using test_support::have_program;

namespace {

// Sends the boss a message, waits for the look to be drawn and answered and for the boss's turn to
// end; gives what the page showed.
constexpr const char* look_probe = R"JS((async () => {
  const wait = async (test, ms) => {
    for (let t = 0; t < ms; t += 100) { const v = await test(); if (v) return v; await new Promise(r => setTimeout(r, 100)); }
    return null;
  };
  await wait(() => window.molvane && document.querySelector(".tabs"), 20000);
  await window.molvane.invoke("send_user", { team: "t1", agent: "m1", text: "Look at the home screen" });
  const card = await wait(() => document.querySelector('.look-card[data-drawn="yes"], .look-card[data-drawn="failed"]'), 60000);
  const view = document.querySelector(".tab-current")?.getAttribute("data-view") ?? "";
  const shown = card ? { drawn: card.dataset.drawn, text: card.innerText } : null;
  const idle = await wait(async () => {
    const s = (await window.molvane.invoke("get_state")).status["t1/m1"];
    return s && !s.running && s.queued === 0;
  }, 60000);
  return { shown, view, idle: !!idle };
})())JS";

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const std::string& bytes) {
  auto word = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return {0, 0};
  return {word(16), word(20)};
}

}  // namespace

TEST(DeskWindow, AMembersLookIsDrawnByTheWindowAndTheMemberGetsThePicture) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  if (!have_program("node")) GTEST_SKIP() << "node is not installed";
  test_support::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto dir = fs::temp_directory_path() / ("molvane-look-" + random_hex(6));
  auto project = dir / "project";
  auto fake = dir / "fake";
  fs::create_directories(project / "design" / "screens");
  fs::create_directories(fake);
  ASSERT_TRUE(write_file_atomic(project / "design" / "tokens.css", ":root { --brand: #d03030; }\n"));
  ASSERT_TRUE(write_file_atomic(project / "design" / "screens" / "home.html",
                                "<!doctype html><html><head><title>Home</title></head>"
                                "<body style=\"margin:0;background:var(--brand)\"><h1>Lotus Shop</h1>"
                                "<script>document.body.style.background = 'blue'</script></body></html>"));
  const std::string fakes = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes";
  ASSERT_TRUE(write_file_atomic(dir / "config.json",
                                dump_compact(molvane::testing::boss_and_dev_config(project, fakes + "/claude-fake"))));

  auto env = molvane::testing::window_desk_env(dir, x.display());
  env.push_back({"FAKE_CLAUDE_DIR", fake.string()});
  env.push_back({"FAKE_CLAUDE_WAIT", "0"});
  env.push_back(
      {"FAKE_CLAUDE_MCP_CALL",
       R"({"agent":"m1","name":"look_at_screen","arguments":{"path":"design/screens/home.html","size":"phone"}})"});
  auto ran = run_with_deadline({.program = MOLVANE_TEST_DESK,
                                .args = {"--eval", look_probe},
                                .env = env,
                                .stdin_from = StdinFrom::null_device,
                                .deadline_s = 180});
  ASSERT_TRUE(ran) << ran.error().message << ran.error().partial.stdout << ran.error().partial.stderr;
  const std::string out = ran->stdout;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("eval: (.*)\\n"))) << out << ran->stderr;
  auto page = parse_json(m[1].str());
  ASSERT_TRUE(page) << out;
  // The page opened the Design view on the project and showed the picture it answered with.
  EXPECT_EQ((*page)["view"], "design") << *page << ran->stderr;
  EXPECT_EQ((*page)["shown"]["drawn"], "yes") << *page << ran->stderr;
  EXPECT_TRUE((*page)["idle"].get<bool>()) << *page;

  // The member's agent got the picture through its tool, at the phone's size.
  auto reply = read_file(fake / "mcp-call");
  ASSERT_TRUE(reply) << "the member's tool call got no answer\n" << ran->stderr;
  auto answer = parse_json(*reply);
  ASSERT_TRUE(answer) << *reply;
  const Json& content = (*answer)["result"]["content"];
  std::string text, image;
  for (const auto& c : content) {
    if (c.value("type", "") == "text") text += c.value("text", "");
    if (c.value("type", "") == "image" && c.value("mimeType", "") == "image/png") image = c.value("data", "");
  }
  EXPECT_NE(text.find("phone"), std::string::npos) << text;
  std::string png;
  ASSERT_TRUE(base64_decode(image, png)) << content;
  EXPECT_EQ(png_size(png), (std::pair<uint32_t, uint32_t>{390, 844}));
  // The picture is kept in the project too.
  auto shot = read_file(project / "design" / "shots" / "home-phone.png");
  ASSERT_TRUE(shot);
  EXPECT_EQ(*shot, png);
  fs::remove_all(dir);
}
