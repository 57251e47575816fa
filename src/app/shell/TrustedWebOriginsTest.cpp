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
  const Case cases[] = {
      {"quillmarch.example", "https", true},
      {"WWW.Quillmarch.Example.", "HTTPS", true},
      {"staging.quillmarch.example", "https", true},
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
  EXPECT_TRUE(isTrustedWebURL("https://quillmarch.example:443/"));
  EXPECT_FALSE(isTrustedWebURL("http://quillmarch.example/"));
  EXPECT_FALSE(isTrustedWebURL("about:blank"));
  EXPECT_FALSE(isTrustedWebURL("https://evil.test/?https://quillmarch.example/"));
  EXPECT_FALSE(isTrustedWebURL(std::nullopt));
  EXPECT_TRUE(isTrustedWebURL(std::string(WebAppDeployment::webAppURL)));
}

} // namespace
} // namespace qm
