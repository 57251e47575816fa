/*
 * Pins the trust and navigation rules with tables of hosts and URLs, the refused look-alikes
 * included. Trust is the narrower rule: some addresses here may be shown and are still not
 * trusted.
 */
#include "app/shell/TrustedWebOrigins.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(TrustedWebOrigins, HostAndSchemeRules) {
  struct Case {
    const char *host;
    std::optional<std::string> scheme;
    bool trusted;
  };
  // The staging row takes its expected value from the build setting, so the table holds whether or
  // not the build trusts that host. Of the dotted spellings, one final dot passes and two fail,
  // since only one is removed.
  const Case cases[] = {
      {"quillmarch.example", "https", true},
      {"WWW.Quillmarch.Example.", "HTTPS", true},
      {"staging.quillmarch.example", "https", WebAppDeployment::stagingTrusted},
      {"quillmarch.example..", "https", false},
      {"quillmarch.example", "http", false},
      {"quillmarch.example", std::nullopt, false},
      {"other.quillmarch.example", "https", false},
      {"quillmarch.example.evil.test", "https", false},
      {"", "https", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(isTrustedWebOrigin(c.host, c.scheme), c.trusted) << c.host;
  }
}

TEST(TrustedWebOrigins, Urls) {
  EXPECT_TRUE(isTrustedWebURL("https://quillmarch.example/app?x=1"));
  // An explicit port is no part of the compared host.
  EXPECT_TRUE(isTrustedWebURL("https://quillmarch.example:443/"));
  EXPECT_FALSE(isTrustedWebURL("http://quillmarch.example/"));
  EXPECT_FALSE(isTrustedWebURL("about:blank"));
  // Only the parsed host counts, here evil.test; a trusted address in the query changes nothing.
  EXPECT_FALSE(isTrustedWebURL("https://evil.test/?https://quillmarch.example/"));
  EXPECT_FALSE(isTrustedWebURL(std::nullopt));
  EXPECT_TRUE(isTrustedWebURL(std::string(WebAppDeployment::webAppURL)));
}

TEST(TrustedWebOrigins, NavigationTargets) {
  struct Case {
    std::optional<std::string> url;
    bool allowed;
  };
  const Case cases[] = {
      {"HTTPS://Quillmarch.Example./app", true},
      {"https://help.quillmarch.example/x", true}, // a subdomain: shown, not trusted
      {"https://api.quillmarch.example/v1", true},
      {"https://accounts.google.com/o/oauth2", true},
      {"https://appleid.apple.com/auth", true},
      {"https://idmsa.apple.com/", true},
      {"http://quillmarch.example/", false},
      {"http://help.quillmarch.example/", false},
      {"https://evilquillmarch.example/", false},
      {"https://quillmarch.example.evil.test/", false},
      {"https://example.com/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"file:///etc/passwd", false},
      {std::nullopt, false},
  };
  // The URL is printed on failure, with "(none)" standing for the row without one.
  for (const Case &c : cases) {
    EXPECT_EQ(isAllowedNavigationURL(c.url), c.allowed) << c.url.value_or("(none)");
  }
  // The table above allows this same address for navigation, which shows the two rules apart.
  EXPECT_FALSE(isTrustedWebURL("https://help.quillmarch.example/x"));
}

} // namespace
} // namespace qm
