/*
 * Checks CodeRequirement in two halves: what parse makes of accepted and rejected texts, and which
 * signing identifiers isMetBy accepts for requirements built directly, without parsing.
 */
#include "platform/CodeIdentity.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

TEST(CodeRequirementTest, ReadsIdentifierTeamAndVendor) {
  struct Case {
    const char *text;
    std::optional<CodeRequirement> expected;
  };
  // The rejected texts fail at different points: "anchor apple" is a valid clause but names no
  // identifier or team, "or" stands where "and" must, and the unterminated quote already fails
  // while splitting into tokens.
  const Case cases[] = {
      {R"(identifier "com.corvanta.daemon" and anchor apple generic and certificate leaf[subject.OU] = "CRVNTAT3AM")",
       CodeRequirement{"com.corvanta.daemon", "CRVNTAT3AM", false}},
      {R"(identifier "com.apple.mDNSResponder" and anchor apple)",
       CodeRequirement{"com.apple.mDNSResponder", std::nullopt, true}},
      {R"(identifier "x")", CodeRequirement{"x", std::nullopt, false}},
      {R"(anchor apple generic and certificate leaf[subject.OU] = "CRVNTAT3AM")",
       CodeRequirement{"", "CRVNTAT3AM", false}},
      {R"(anchor apple)", std::nullopt},
      {R"(identifier "x" or anchor apple)", std::nullopt},
      {R"(identifier "x" and)", std::nullopt},
      {R"(identifier "unterminated)", std::nullopt},
      {R"(identifier x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    // Comparing optionals covers both absence and every field; the text is printed to tell which
    // case failed.
    EXPECT_EQ(CodeRequirement::parse(c.text), c.expected) << c.text;
  }
}

} // namespace
} // namespace qm::platform

namespace qm::platform {
namespace {

TEST(CodeRequirementTest, ATeamIsOnlyEverTheSystemsOwn) {
  const CodeRequirement team{"", "CRVNTAT3AM", false};
  const CodeRequirement app{"com.corvanta.QuillmarchMac", "CRVNTAT3AM", false};
  const CodeRequirement other{"org.other", "CRVNTAT3AM", false};
  const CodeRequirement resolver{"com.apple.mDNSResponder", std::nullopt, true};
  EXPECT_TRUE(team.isMetBy("com.corvanta.daemon"));
  EXPECT_FALSE(team.isMetBy("org.other"));
  EXPECT_TRUE(app.isMetBy("com.corvanta.QuillmarchMac"));
  // The prefix fits here, but a named identifier must match in full, so the ".dev" suffix fails.
  EXPECT_FALSE(app.isMetBy("com.corvanta.QuillmarchMac.dev"));
  // Equal identifiers do not help: the team demands the "com.corvanta." prefix first.
  EXPECT_FALSE(other.isMetBy("org.other"));
  // Without a team no prefix is demanded, and equality alone decides.
  EXPECT_TRUE(resolver.isMetBy("com.apple.mDNSResponder"));
}

} // namespace
} // namespace qm::platform
