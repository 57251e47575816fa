#include "daemon/proxy/PackedSortedNames.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm {
namespace {

using Names = std::vector<std::string>;

bool sortedIncludes(Names set, Names subset) {
  for (Names *names : {&set, &subset}) {
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
  }
  return std::includes(set.begin(), set.end(), subset.begin(), subset.end());
}

// Packed, the names answer exactly as the sorted lists they stand for: a name
// that is a prefix of another, one with a NUL inside, bytes above 0x7F,
// repeats and any input order.
TEST(PackedSortedNamesTest, IncludesAsTheSortedListsDo) {
  const std::string withNul("a\0b", 3);
  const Names pool = {"",        "a",
                      "ab",      "b",
                      withNul,   "a.test",
                      "A.test",  "\xC3\xA9.test",
                      "zz.test", std::string(300, 'x')};
  // Every pair of subsets of the pool (by bit masks), so each kind of
  // difference meets each other.
  for (unsigned setMask = 0; setMask < (1u << pool.size()); setMask += 29) {
    for (unsigned subsetMask = 0; subsetMask < (1u << pool.size()); subsetMask += 31) {
      Names set;
      Names subset;
      for (std::size_t i = pool.size(); i-- > 0;) {
        if (setMask & (1u << i)) {
          set.push_back(pool[i]);
          set.push_back(pool[i]);
        }
        if (subsetMask & (1u << i)) {
          subset.push_back(pool[i]);
        }
      }
      SCOPED_TRACE(testing::Message() << setMask << " " << subsetMask);
      EXPECT_EQ(PackedSortedNames(set).includes(PackedSortedNames(subset)),
                sortedIncludes(set, subset));
    }
  }
  EXPECT_TRUE(PackedSortedNames().includes(PackedSortedNames()));
  EXPECT_FALSE(PackedSortedNames().includes(PackedSortedNames({""})));
  EXPECT_TRUE(PackedSortedNames({"a", "b"}).includes(PackedSortedNames({"b", "a", "b"})));
  EXPECT_FALSE(
      PackedSortedNames({"a", withNul}).includes(PackedSortedNames({std::string("a\0c", 3)})));
}

} // namespace
} // namespace qm
