/*
 * Checks URL parsing from three sides: the parts and rebuilt text of accepted URLs, the refusal of
 * malformed ones, and the answers derived from a parsed URL. The first two are tables, with the
 * input printed on failure. Each case goes through Url::parse instead of filling the struct by
 * hand, so the derived answers are tested on values that parsing really produces.
 */
#include "base/url/Url.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(UrlTest, ParsesAbsoluteUrls) {
  struct Case {
    const char *text;
    const char *scheme;
    const char *host;
    std::optional<std::uint16_t> port;
    const char *path;
    std::optional<std::string> query;
    const char *rebuilt;
  };
  // The rebuilt text differs from the input where parsing normalises or drops something: the
  // scheme's case, "user:pw@" and "#frag". The host keeps its capitals.
  const Case cases[] = {
      {"https://api.example.com", "https", "api.example.com", std::nullopt, "", std::nullopt,
       "https://api.example.com"},
      {"HTTPS://Api.Example.com:8443/v1/verdict?nonce=a&v=1#frag", "https", "Api.Example.com", 8443,
       "/v1/verdict", "nonce=a&v=1", "https://Api.Example.com:8443/v1/verdict?nonce=a&v=1"},
      {"http://user:pw@host/p", "http", "host", std::nullopt, "/p", std::nullopt, "http://host/p"},
      {"http://[::1]:8080/x", "http", "::1", 8080, "/x", std::nullopt, "http://[::1]:8080/x"},
      {"http://[2001:db8::1]", "http", "2001:db8::1", std::nullopt, "", std::nullopt,
       "http://[2001:db8::1]"},
      {"http://h?q", "http", "h", std::nullopt, "", "q", "http://h?q"},
      {"http://h/?", "http", "h", std::nullopt, "/", "", "http://h/?"},
      {"http://h:0/", "http", "h", 0, "/", std::nullopt, "http://h:0/"},
      {"http://h:65535", "http", "h", 65535, "", std::nullopt, "http://h:65535"},
      {"file:///etc/hosts", "file", "", std::nullopt, "/etc/hosts", std::nullopt,
       "file:///etc/hosts"},
  };
  for (const auto &c : cases) {
    auto url = Url::parse(c.text);
    // Stops the test here, since the lines below dereference the result.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->toString(), c.rebuilt) << c.text;
  }
}

TEST(UrlTest, RefusesWhatIsNotAnAbsoluteUrl) {
  // "localhost:8080/x" and "mailto:a@b" have a colon but no "://". Port 65536 is one past the
  // range. In the last entry the backslash before '@' could make another reader take good.com as
  // the host, so the whole text is refused.
  for (const char *bad : {
           "",
           "example.com",
           "localhost:8080/x",
           "mailto:a@b",
           "://host",
           "1http://host",
           "ht tp://host",
           "http://ho st/",
           "http://host/a b",
           "http://host/\n",
           "http://host/\x7f",
           "http://host:65536/",
           "http://host:-1/",
           "http://host:/",
           "http://host:8o/",
           "http://host:80:80/",
           "http://[::1/",
           "http://[::1]x/",
           "http://[not-ipv6]/",
           "http://good.com\\@evil.com/",
       }) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

TEST(UrlTest, PortsAndLoopback) {
  EXPECT_EQ(Url::parse("http://h")->effectivePort(), 80);
  // The default is found because parse lower-cases the scheme before effectivePort compares it.
  EXPECT_EQ(Url::parse("HTTPS://h")->effectivePort(), 443);
  EXPECT_EQ(Url::parse("https://h:8443")->effectivePort(), 8443);
  EXPECT_EQ(Url::parse("ftp://h")->effectivePort(), 0);
  EXPECT_EQ(Url::parse("http://ExAmple.COM")->hostLowercased(), "example.com");

  for (const char *loopback : {"http://localhost:1/", "http://LocalHost", "http://127.0.0.1",
                               "http://127.255.3.4", "http://[::1]", "http://[0:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(Url::parse(loopback)->isLoopbackHost()) << loopback;
  }
  for (const char *remote :
       {"http://example.com", "http://128.0.0.1", "http://10.0.0.1", "http://[::2]",
        "http://localhost.example.com", "http://127.0.0.1.example.com", "http://127.1"}) {
    EXPECT_FALSE(Url::parse(remote)->isLoopbackHost()) << remote;
  }
}

} // namespace
} // namespace qm
