// The address a browser tool may open: local web pages by our own serialization, the project's
// .html files as file URLs, and the probe of whether anything answers.
#include "browser/url.hpp"
#include "browser_fixture.hpp"

namespace molvane::browser::testing {
namespace {

using Address = BrowserTest;

constexpr std::string_view only_local =
    "Only pages of this machine (localhost, 127.0.0.1) or an .html file in the project can be opened";
constexpr std::string_view file_text = "The file must be an .html file that exists in the project folder";

TEST_F(Address, WebPagesOfThisMachineAndHtmlFilesOfTheProject) {
  for (auto name : {"index.html", "docs/Guide.HTM", "notes.txt", ".html", "page.html.bak", "my page.html"}) {
    fs::create_directories((folder / name).parent_path());
    ASSERT_TRUE(write_file_atomic(folder / name, "x"));
  }
  fs::create_directories(folder / "dir.html");
  fs::create_directories(dir / "project-two");
  ASSERT_TRUE(write_file_atomic(dir / "project-two" / "a.html", "x"));
  config::Team t = team();
  t.preview_url = "http://localhost:5173";
  const std::string index = file_url_from_path(bridge::resolve_path(folder / "index.html"));
  struct Case {
    std::string url;
    std::string want;  // the address, or "!" and the refusal
  } cases[] = {
      {"   ", "http://localhost:5173/"},
      {"http://127.0.0.1:8080/a?b=1", "http://127.0.0.1:8080/a?b=1"},
      {"http://127.1:3000", "http://127.0.0.1:3000/"},
      {"http://app.localhost:3000", "http://app.localhost:3000/"},
      {"https://example.com", "!" + std::string(only_local)},
      {"http://evil.com\\@localhost/", "!" + std::string(only_local)},
      {"http://[::1", "!That address cannot be read"},
      {"HTTP://localhost:3000", "!" + std::string(file_text)},
      {"index.html", index},
      {"file://index.html", index},
      {"file://file://index.html", index},
      {file_url_from_path(bridge::resolve_path(folder / "my page.html")),
       file_url_from_path(bridge::resolve_path(folder / "my page.html"))},
      {"file://index.html%00.txt", "!" + std::string(file_text)},
      {(folder / "index.html").string(), index},
      {"docs/Guide.HTM", file_url_from_path(bridge::resolve_path(folder / "docs/Guide.HTM"))},
      {"notes.txt", "!" + std::string(file_text)},
      {".html", "!" + std::string(file_text)},
      {"page.html.bak", "!" + std::string(file_text)},
      {"dir.html", "!" + std::string(file_text)},
      {"missing.html", "!" + std::string(file_text)},
      {"../project-two/a.html", "!" + std::string(file_text)},
  };
  for (const auto& c : cases) {
    auto r = resolve_browse_address(t, c.url);
    EXPECT_EQ(r ? *r : "!" + r.error(), c.want) << c.url;
  }
  t.cwd.clear();
  EXPECT_EQ(resolve_browse_address(t, "index.html").error(), file_text);
  t.preview_url.clear();
  EXPECT_EQ(resolve_browse_address(t, "").error(),
            "No address to open: give url, or set the project's preview with set_preview first");
}

TEST(UrlAnswers, ALocalListenerAnswersNothingElseDoes) {
  auto listening = test_support::listen_on_loopback();
  EXPECT_TRUE(url_answers("http://localhost:" + std::to_string(listening.port) + "/"));
  EXPECT_TRUE(url_answers("http://127.0.0.1:" + std::to_string(listening.port)));
  ::close(listening.fd);
  EXPECT_FALSE(url_answers("http://localhost:9"));
  EXPECT_FALSE(url_answers("not an address"));
  EXPECT_TRUE(url_answers("file:///nowhere/at/all.html"));
}

}  // namespace
}  // namespace molvane::browser::testing
