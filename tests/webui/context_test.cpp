// The built-in context and the embedded page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/embed.hpp"
#include "webui/context.hpp"

using namespace molvane;
using namespace molvane::webui;

namespace {

TEST(BuiltInContext, NamesTheAppAndItsMainWindow) {
  auto c = built_in_context();
  EXPECT_EQ(c.identifier, "com.molvane.desk");
  EXPECT_EQ(c.product_name, "Molvane");
  const auto* main = c.window("main");
  // An ASSERT stops the test here, because the lines below dereference the pointer and an EXPECT
  // would carry on into a null one.
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Molvane");
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(c.window("nope"), nullptr);
  EXPECT_EQ(c.permissions.scheme, "molvane");
  EXPECT_EQ(c.permissions.host, "app");
  EXPECT_EQ(c.permissions.link_schemes, (std::vector<std::string>{"http", "https", "mailto", "tel"}));
  ASSERT_NE(c.assets, nullptr);
}

TEST(Assets, IndexUnderEveryName) {
  auto index = find_asset("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<html"), std::string_view::npos);
  for (std::string_view alias : {"", "/", "/index.html"}) {
    auto a = find_asset(alias);
    ASSERT_TRUE(a) << alias;
    // Comparing addresses rather than text requires every alias to give the same stored bytes, not
    // an equal copy.
    EXPECT_EQ(a->bytes.data(), index->bytes.data()) << alias;
  }
  auto c = built_in_context();
  if (!c.page_built) {
    EXPECT_NE(index->bytes.find("not built"), std::string_view::npos);
  }
}

// Lookup takes names literally: dot segments are not resolved, case counts, and "//index.html"
// misses although "/index.html" is found.
TEST(Assets, NothingOutsideTheTable) {
  for (std::string_view path : {"missing.html", "../index.html", "assets/../index.html", "./index.html", "//index.html",
                                "index.html/", "INDEX.HTML"})
    EXPECT_FALSE(find_asset(path)) << path;
}

TEST(Assets, EveryFileOfTheTableIsFound) {
  auto c = built_in_context();
  auto paths = embedded_paths(*c.assets);
  ASSERT_FALSE(paths.empty());
  for (auto p : paths) EXPECT_TRUE(find_asset(p)) << p;
}

TEST(Assets, ContentTypes) {
  // "a.CSS" shows that the extension is matched without regard to case, unlike asset paths.
  // Unknown and absent extensions share the octet-stream fallback.
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"i.svg", "image/svg+xml"},
      {"m.wasm", "application/wasm"},
      {"x.unknown", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type(path), mime) << path;
}

TEST(Policy, EvalOnlyForTheLoopbackPage) {
  auto desktop = content_security_policy(PageHost::desktop);
  auto loopback = content_security_policy(PageHost::loopback);
  EXPECT_EQ(desktop.find("'unsafe-eval'"), std::string::npos);
  EXPECT_NE(loopback.find("'unsafe-eval'"), std::string::npos);
  for (const auto& p : {desktop, loopback}) {
    EXPECT_NE(p.find("object-src 'none'"), std::string::npos);
    EXPECT_NE(p.find("frame-ancestors 'none'"), std::string::npos);
    // Cuts out the script-src directive alone, up to its semicolon, so that 'unsafe-inline' in
    // another directive would not fail the check. Without a script-src, substr throws and the test
    // fails.
    auto script = p.substr(p.find("script-src"));
    script = script.substr(0, script.find(';'));
    EXPECT_EQ(script.find("'unsafe-inline'"), std::string::npos) << "inline scripts stay blocked: " << p;
    EXPECT_EQ(p.find(" * "), std::string::npos) << "no source may be any address: " << p;
  }
  EXPECT_NE(desktop.find("default-src 'self' molvane:"), std::string::npos);
}

// How many of the pages under `bytes` this process has mapped in (/proc/self/pagemap, bit 63).
size_t pages_present(std::string_view bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start rounds up and the end rounds down, so only pages wholly inside the asset count, not
  // those shared with neighbouring data. With 4096-byte pages, 10000 bytes at address 5000 give
  // from = 2 and to = 3: one page.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) / page;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) / page;
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  // SIZE_MAX cannot pass for "nothing present", so an unreadable pagemap fails the zero check
  // after the release.
  if (fd < 0) return SIZE_MAX;
  size_t present = 0;
  for (uintptr_t p = from; p < to; ++p) {
    uint64_t entry = 0;
    // The file holds one 64-bit entry per virtual page, so the page number times 8 is the offset.
    // A failed or short read counts as not present.
    if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(p * sizeof entry)) == sizeof entry && (entry >> 63))
      ++present;
  }
  ::close(fd);
  return present;
}

TEST(Assets, ServedPagesAreLetGoAndReadBackTheSame) {
  auto c = built_in_context();
  ASSERT_NE(c.assets, nullptr);
  ASSERT_FALSE(c.assets->files.empty());
  auto biggest = std::max_element(c.assets->files.begin(), c.assets->files.end(),
                                  [](const auto& a, const auto& b) { return a.bytes().size() < b.bytes().size(); });
  auto asset = find_asset(biggest->path);
  ASSERT_TRUE(asset);
  // Four pages' worth of bytes spans at least three whole pages wherever it starts, so the counts
  // below have something to measure.
  if (asset->bytes.size() < 4u * static_cast<size_t>(sysconf(_SC_PAGESIZE))) GTEST_SKIP() << "no page-sized asset";
  const std::string before(asset->bytes);  // reads every page in
  ASSERT_GT(pages_present(asset->bytes), 0u);
  release_asset_pages();
  // Count before comparing: the comparison below touches the bytes and brings the pages back in.
  EXPECT_EQ(pages_present(asset->bytes), 0u);
  EXPECT_TRUE(asset->bytes == before);  // read back from the file
  EXPECT_EQ(release_embedded_pages(EmbedTable{"empty", {}}), 0u);
}

}  // namespace
