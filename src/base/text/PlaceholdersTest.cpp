/*
 * Checks placeholder filling against a table of texts, values and expected results.
 */
#include "base/text/Placeholders.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

// In "{{{{app}}" the first try looks up the name "{{app", which has no value; its two braces are
// copied out and the search resumes after them, finds "{{app}}" and gives "{{x". An unclosed
// placeholder is left alone even when its name has a value.
TEST(FillPlaceholders, OnePassLeftToRight) {
  struct Case {
    const char *text;
    std::map<std::string, std::string> values;
    const char *expected;
  };
  const Case cases[] = {
      {"{{app}} is blocked", {{"app", "Safari"}}, "Safari is blocked"},
      {"{{app}} is blocked", {}, "{{app}} is blocked"},
      {"Tracking: {{app}}", {{"app", ""}}, "Tracking: "},
      {"{{first}} and {{count}} more", {{"first", "A"}, {"count", "3"}}, "A and 3 more"},
      // A value is never filled again, whatever the order of the names.
      {"{{first}} and {{count}} more",
       {{"first", "{{count}}"}, {"count", "3"}},
       "{{count}} and 3 more"},
      {"{{app}}{{app}}", {{"app", "x"}}, "xx"},
      {"{{{{app}}", {{"app", "x"}}, "{{x"},
      {"{{unclosed", {{"unclosed", "x"}}, "{{unclosed"},
      {"{{other}} {{app}}", {{"app", "x"}}, "{{other}} x"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(fillPlaceholders(c.text, c.values), c.expected) << c.text;
  }
}

} // namespace
} // namespace qm::text
