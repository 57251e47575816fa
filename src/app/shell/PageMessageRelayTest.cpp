/*
 * Feeds hand-built envelopes to open and checks which are accepted, without running either script.
 * One table varies the stamped origin, the href and the committed address; a second test sends an
 * envelope marked as coming from another frame and reads back the details of the refusal.
 */
#include "app/shell/PageMessageRelay.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Gives the shape the relay produces, with a fixed body so that only the two stamps vary.
std::string envelope(const std::string &origin, const std::string &href) {
  return nlohmann::json{{"origin", origin}, {"href", href}, {"body", {{"type", "ping"}}}}.dump();
}

TEST(PageMessageRelay, AcceptsOnlyTheCommittedTrustedPage) {
  const std::string app = "https://quillmarch.example/app";
  struct Case {
    const char *name;
    std::string envelope;
    std::optional<std::string> committed;
    bool accepted;
  };
  // The size row appends maxEnvelopeBytes letters to the href, so the envelope passes the limit
  // while its stamp still agrees with the committed page. The row on host case writes one host in
  // three ways, all of which must normalise to the same origin.
  const Case cases[] = {
      {"trusted page", envelope("https://quillmarch.example", app), app, true},
      {"host case and trailing dot", envelope("https://Quillmarch.Example.", app),
       "https://quillmarch.example./", true},
      {"untrusted stamp", envelope("https://evil.test", "https://evil.test/"), app, false},
      {"origin differs from href", envelope("https://evil.test", app), app, false},
      {"other port", envelope("https://quillmarch.example:8443", app), app, false},
      {"plain http", envelope("http://quillmarch.example", "http://quillmarch.example/"),
       "http://quillmarch.example/", false},
      {"committed page untrusted", envelope("https://quillmarch.example", app),
       "https://evil.test/", false},
      {"nothing committed", envelope("https://quillmarch.example", app), std::nullopt, false},
      {"other trusted host than committed",
       envelope("https://www.quillmarch.example", "https://www.quillmarch.example/"), app, false},
      {"not JSON", "{\"href\":", app, false},
      {"href missing", R"({"origin":"https://quillmarch.example"})", app, false},
      {"too large",
       envelope("https://quillmarch.example",
                app + "?" + std::string(PageMessageRelay::maxEnvelopeBytes, 'a')),
       app, false},
  };
  for (const Case &c : cases) {
    const auto result = PageMessageRelay::open(c.envelope, c.committed);
    EXPECT_EQ(std::holds_alternative<PageMessageRelay::Accepted>(result), c.accepted) << c.name;
  }
  // The table checks the verdict alone; this shows that the page's body arrives unwrapped.
  const auto accepted = PageMessageRelay::open(envelope("https://quillmarch.example", app), app);
  EXPECT_EQ(std::get<PageMessageRelay::Accepted>(accepted).body["type"], "ping");
}

TEST(PageMessageRelay, AnotherFramesAttemptIsRefusedWithItsType) {
  const std::string app = "https://quillmarch.example/app";
  // Even a stamp that claims the trusted page does not make it a message.
  const std::string attempt = nlohmann::json{
      {"foreignFrame", true},
      {"origin", "https://quillmarch.example"},
      {"href", app},
      {"type", "auth_token"},
      {"body",
       {{"type", "auth_token"}}}}.dump();
  const auto result = PageMessageRelay::open(attempt, app);
  // ASSERT rather than EXPECT, because std::get below throws when the result holds Accepted.
  ASSERT_TRUE(std::holds_alternative<PageMessageRelay::Refused>(result));
  const auto &refused = std::get<PageMessageRelay::Refused>(result);
  EXPECT_EQ(refused.frameMessageType, "auth_token");
  EXPECT_EQ(refused.origin, "https://quillmarch.example");
}

} // namespace
} // namespace qm
