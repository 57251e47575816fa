#include "extension-support/DomainSet.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

std::string nameNumber(int i) { return "n" + std::to_string(i) + ".test"; }

// The set holds each normalised name once, however many names it grows
// through and whichever way it was built, and a copy answers as the original.
TEST(DomainSetTest, FindsEveryNameItHoldsAndNoOther) {
  std::vector<std::string> list;
  for (int i = 0; i < 3'000; ++i) {
    list.push_back(i % 3 == 0 ? "N" + std::to_string(i) + ".Test." : nameNumber(i));
  }
  list.push_back(nameNumber(7));
  list.insert(list.end(), {"", ".", "a.test.", "A.TEST"});
  const DomainSet built(list);
  const DomainSet copied = built;
  DomainSet assigned{"other.test"};
  assigned = built;
  for (const DomainSet *set : {&built, &copied, static_cast<const DomainSet *>(&assigned)}) {
    EXPECT_EQ(set->size(), 3'001u);
    for (int i = 0; i < 3'000; ++i) {
      ASSERT_TRUE(set->containsEqualOrUnder(nameNumber(i))) << i;
      ASSERT_TRUE(set->containsEqualOrUnder("www." + nameNumber(i))) << i;
      ASSERT_FALSE(set->containsEqualOrUnder("n" + std::to_string(i + 3'000) + ".test")) << i;
    }
    EXPECT_TRUE(set->containsEqualOrUnder("A.test"));
    EXPECT_FALSE(set->containsEqualOrUnder("test"));
    EXPECT_FALSE(set->containsEqualOrUnder("n1.test.other"));
  }

  // Repeats and names that normalise alike take one place.
  const DomainSet small{"a.test", "B.test.", "a.test", "",       "c.test", "d.test", "e.test",
                        "f.test", "g.test",  "h.test", "i.test", "j.test", "k.test"};
  EXPECT_EQ(small.size(), 11u);
  for (const char *host : {"a.test", "x.b.test", "k.test", "j.test"}) {
    EXPECT_TRUE(small.containsEqualOrUnder(host)) << host;
  }
  EXPECT_FALSE(small.containsEqualOrUnder("l.test"));
  EXPECT_FALSE(DomainSet().containsEqualOrUnder("a.test"));
  EXPECT_TRUE(DomainSet().empty());
}

} // namespace
} // namespace qm
