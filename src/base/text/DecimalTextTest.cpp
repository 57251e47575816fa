/*
 * Checks the exact text for whole, fractional, very large and very small values.
 */
#include "base/text/DecimalText.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(ShortestDecimal, ReadsBackAsTheSameFraction) {
  struct Case {
    double value;
    const char *text;
  };
  // Negative zero keeps its sign, and 1e+21 gets no ".0" because its exponent already marks it.
  const Case cases[] = {
      {0, "0.0"},      {-0.0, "-0.0"},      {3, "3.0"},
      {-42, "-42.0"},  {0.1, "0.1"},        {2.5, "2.5"},
      {1e21, "1e+21"}, {1.5e-7, "1.5e-07"}, {123456789, "123456789.0"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(shortestDecimal(c.value), c.text) << c.value;
  }
}

} // namespace
} // namespace qm::text
