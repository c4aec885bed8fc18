#include "browser/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace molvane {
namespace {

struct Case {
  std::string input;
  std::string href;  // empty: the address cannot be read
};

TEST(Url, ParsesAndSerializesByTheUrlRules) {
  const Case cases[] = {
      // scheme and host case, the empty path of special schemes
      {"http://example.com", "http://example.com/"},
      {"HTTP://EXAMPLE.COM/A", "http://example.com/A"},
      {"  http://a/\t\nb  ", "http://a/b"},
      // a backslash is a slash: the authority ends before it
      {"http://evil.com\\@localhost/", "http://evil.com/@localhost/"},
      {"http:\\\\localhost\\a\\b", "http://localhost/a/b"},
      {"http:///x", "http://x/"},
      // IPv4 in its number forms
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f000001/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7F.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://256.0.0.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://4294967296/", ""},
      {"http://08/", ""},
      {"http://foo.0x/", ""},
      // IPv6 in brackets, written back in its shortest form
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[ABCD::]/", "http://[abcd::]/"},
      {"http://[1::2::3]/", ""},
      {"http://[::1/", ""},
      {"http://[12345::]/", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      // ports
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"wss://a:443/", "wss://a/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:65536/", ""},
      {"http://example.com:8a/", ""},
      // hosts: percent-decoded, checked, international names in their ASCII form
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://bücher.de/", "http://xn--bcher-kva.de/"},
      {"http://１２７.０.０.１/", "http://127.0.0.1/"},
      {"http://[fe80::1%25eth0]/", ""},
      {"http://ex ample/", ""},
      {"http://exa%25mple/", ""},
      {"http:", ""},
      // userinfo
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://:@host/", "http://host/"},
      {"http://user@/", ""},
      // dot segments and percent-encoding of path, query and fragment
      {"http://a/b/c/../d/./e/%2e%2E/f", "http://a/b/d/f"},
      {"http://a/..", "http://a/"},
      {"http://a/b/.", "http://a/b/"},
      {"http://a/ sp\"<>`{}?q r\"'#f `", "http://a/%20sp%22%3C%3E%60%7B%7D?q%20r%22%27#f%20%60"},
      {"http://a/é?é#é", "http://a/%C3%A9?%C3%A9#%C3%A9"},
      {"http://a/%zz", "http://a/%zz"},
      // file addresses
      {"file:///home/a%20b/x.html", "file:///home/a%20b/x.html"},
      {"file://localhost/etc/x", "file:///etc/x"},
      {"file:/tmp/x", "file:///tmp/x"},
      {"file:tmp", "file:///tmp"},
      {"file:\\\\server\\share\\f", "file://server/share/f"},
      {"file:///C:/x/../..", "file:///C:/"},
      {"file://C|/x", "file:///C:/x"},
      {"file://us@er/x", ""},
      // what is not read here
      {"javascript:alert(1)", ""},
      {"about:blank", ""},
      {"chrome-error://chromewebdata/", ""},
      {"//a/", ""},
      {"1http://a/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(url.has_value()) << c.input << " -> " << (url ? serialize_url(*url) : "");
    } else {
      ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
      EXPECT_EQ(serialize_url(*url), c.href) << c.input;
      // What the serializer writes reads back to itself.
      auto again = parse_url(serialize_url(*url));
      ASSERT_TRUE(again.has_value()) << c.href;
      EXPECT_EQ(serialize_url(*again), c.href);
    }
  }
}

TEST(Url, PartsOfAnAddress) {
  auto url = parse_url("https://u:p@[::1]:8443/a/b?x=1#top");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(host_without_brackets(*url), "::1");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");

  auto bare = parse_url("http://evil.com\\@localhost/");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->host, "evil.com");
  EXPECT_TRUE(bare->username.empty());
  EXPECT_FALSE(bare->port.has_value());
  EXPECT_FALSE(bare->query.has_value());
}

TEST(Url, LocalWebPages) {
  const std::pair<std::string, bool> cases[] = {
      {"http://localhost:3000", true},
      {"https://127.0.0.1/", true},
      {"http://[::1]:5173/", true},
      {"http://[0:0::1]/", true},
      {"http://app.localhost/", true},
      {"http://LOCALHOST/", true},
      {"http://127.1/", true},
      {"http://0x7f000001/", true},
      {"http://%6cocalhost/", true},
      {"http://user@localhost/", true},
      {"http://localhost:99999/", false},
      {"http://evil.com\\@localhost/", false},
      {"http://localhost@evil.com/", false},
      {"http://localhost.evil.com/", false},
      {"http://evillocalhost/", false},
      {"http://127.0.0.2/", false},
      {"http://[::2]/", false},
      {"https://example.com", false},
      {"ws://localhost/", false},
      {"file:///tmp/x.html", false},
      {"about:blank", false},
      {"localhost:3000", false},
  };
  for (const auto& [address, local] : cases) EXPECT_EQ(is_local_web_url(address), local) << address;
}

TEST(Url, FileAddressesOfPaths) {
  const std::filesystem::path odd = "/tmp/a b/#%?x\\y/é [1].html";
  std::string href = file_url_from_path(odd);
  EXPECT_EQ(href, "file:///tmp/a%20b/%23%25%3Fx%5Cy/%C3%A9%20[1].html");
  auto url = parse_url(href);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(serialize_url(*url), href);
  EXPECT_EQ(file_url_path(*url), odd);

  EXPECT_EQ(file_url_path(*parse_url("file://localhost/srv/x.html")), std::filesystem::path("/srv/x.html"));
  EXPECT_FALSE(file_url_path(*parse_url("file://server/share/x.html")).has_value());
  EXPECT_FALSE(file_url_path(*parse_url("http://localhost/x.html")).has_value());
  EXPECT_FALSE(file_url_path(*parse_url("file:///a%00b")).has_value());
}

}  // namespace
}  // namespace molvane
