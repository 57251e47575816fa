/*
 * Tests the cache against a clock that the tests move by hand, so expiry is checked to the second
 * without waiting. The fixture's cache holds just four families, which lets a few stores fill it.
 * The cases cover how long an answer lives, what a full cache accepts, and how two families share
 * a name. Time only moves forward within a test, and later steps build on what earlier ones left
 * in the cache.
 */
#include "daemon/dns/DNSAnswerCache.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using DNSResolver::FamilyLookup;
using DNSResolver::FamilyResult;
using DNSResolver::kTypeA;
using DNSResolver::kTypeAAAA;

FamilyLookup addresses(std::vector<std::string> ips, std::optional<std::uint32_t> ttl) {
  return {FamilyResult::answered(std::move(ips), false), ttl};
}

class DNSAnswerCacheTest : public ::testing::Test {
protected:
  // The cache reads this member through its lambda, so assigning to it moves the cache's time.
  double now = 1000;
  DNSAnswerCache cache{[this] { return now; }, 4};
};

TEST_F(DNSAnswerCacheTest, KeepsAnAnswerForItsTtlWithinTheBounds) {
  struct Case {
    const char *name;
    FamilyLookup stored;
    double lastLiveSecond; // < 0: never kept
  };
  const Case cases[] = {
      {"its own TTL", addresses({"192.0.2.1"}, 60), 59},
      {"capped at the longest keep", addresses({"192.0.2.1"}, 86'400),
       DNSAnswerCache::kMaxSeconds - 1},
      {"no address: a fixed keep",
       {FamilyResult::answered({}, true), std::nullopt},
       DNSAnswerCache::kNoAddressSeconds - 1},
      {"TTL 0", addresses({"192.0.2.1"}, 0), -1},
      {"addresses without a TTL", addresses({"192.0.2.1"}, std::nullopt), -1},
      {"failed", {FamilyResult::failed(), std::nullopt}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const double start = now;
    cache.store("Site.Test.", kTypeA, c.stored);
    EXPECT_FALSE(cache.find("site.test", kTypeAAAA)) << "families are kept apart";
    if (c.lastLiveSecond < 0) {
      EXPECT_FALSE(cache.find("site.test", kTypeA));
      continue;
    }
    // The last live second: an answer stored at 1000 for 60 s is found at 1059 with a TTL of 1,
    // and is gone at 1060. That last find also removes it, so the next case starts with an empty
    // cache.
    now = start + c.lastLiveSecond;
    const auto live = cache.find("site.test", kTypeA);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->result, c.stored.result);
    EXPECT_EQ(live->ttl,
              c.stored.result.addresses.empty() ? std::nullopt : std::optional<std::uint32_t>(1));
    now = start + c.lastLiveSecond + 1;
    EXPECT_FALSE(cache.find("site.test", kTypeA));
  }
}

TEST_F(DNSAnswerCacheTest, AFullCacheTakesNewNamesOnlyInPlaceOfExpiredOnes) {
  for (int i = 0; i < 4; ++i) {
    // The TTLs are 10, 110, 210 and 310 s, so the names expire one after another.
    cache.store("n" + std::to_string(i) + ".test", kTypeA, addresses({"192.0.2.1"}, 10 + i * 100));
  }
  // All four are still live, so the sweep frees nothing and the new name is refused.
  cache.store("late.test", kTypeA, addresses({"192.0.2.2"}, 60));
  EXPECT_FALSE(cache.find("late.test", kTypeA));
  // A name already held is renewed in place.
  cache.store("n0.test", kTypeA, addresses({"192.0.2.3"}, 60));
  EXPECT_EQ(cache.find("n0.test", kTypeA)->result.addresses, std::vector<std::string>{"192.0.2.3"});

  now += 150; // n0 (60 s) and n1 (110 s) have expired
  cache.store("late.test", kTypeA, addresses({"192.0.2.2"}, 60));
  EXPECT_TRUE(cache.find("late.test", kTypeA));
  // The sweep dropped n0 and n1, leaving n2, n3 and late.test.
  EXPECT_EQ(cache.size(), 3u);
}

// Both families of a name share one entry: each keeps its own answer, TTL and
// expiry, counts as an entry of its own, and outlives the other.
TEST_F(DNSAnswerCacheTest, TheFamiliesOfANameAreKeptApartInOneEntry) {
  // The repeated address checks that packing keeps order and duplicates.
  const FamilyLookup a = addresses({"192.0.2.1", "198.51.100.7", "192.0.2.1"}, 60);
  const FamilyLookup aaaa = addresses({"2001:db8:0:0:1::1", "2001:db8::2"}, 200);
  const FamilyLookup noName = {FamilyResult::answered({}, true), std::nullopt};
  cache.store("both.test", kTypeA, a);
  // Another spelling of the same name must reach the same entry.
  cache.store("Both.Test.", kTypeAAAA, aaaa);
  cache.store("gone.test", kTypeAAAA, noName);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("both.test", kTypeA)->result, a.result);
  EXPECT_EQ(cache.find("both.test", kTypeAAAA)->result, aaaa.result);
  EXPECT_EQ(cache.find("gone.test", kTypeAAAA)->result, noName.result);
  EXPECT_FALSE(cache.find("gone.test", kTypeA));
  EXPECT_FALSE(cache.find("both.test", 16)) << "only the address families are kept";

  // A fourth family fills the cache; a new name's family must wait.
  cache.store("gone.test", kTypeA, addresses({"192.0.2.9"}, 500));
  cache.store("late.test", kTypeA, addresses({"192.0.2.2"}, 60));
  EXPECT_FALSE(cache.find("late.test", kTypeA));
  EXPECT_EQ(cache.size(), 4u);

  now += 100; // both.test's A half has expired, its AAAA half has not
  EXPECT_FALSE(cache.find("both.test", kTypeA));
  EXPECT_EQ(cache.size(), 3u);
  const auto left = cache.find("both.test", kTypeAAAA);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->result, aaaa.result);
  // Stored for 200 s, of which 100 have passed.
  EXPECT_EQ(left->ttl, std::optional<std::uint32_t>(100));

  now += 250; // gone.test's AAAA and both.test's AAAA have expired; a full cache drops them
  // Three families are held, two of them expired. This store brings the count to four without a
  // sweep; the next one finds the cache full, drops the two and makes it three; the last makes it
  // four again.
  cache.store("late.test", kTypeA, addresses({"192.0.2.2"}, 60));
  cache.store("late.test", kTypeAAAA, addresses({"2001:db8::3"}, 60));
  cache.store("next.test", kTypeA, addresses({"192.0.2.4"}, 60));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.find("gone.test", kTypeA)->result.addresses,
            std::vector<std::string>{"192.0.2.9"});
  EXPECT_FALSE(cache.find("gone.test", kTypeAAAA));
  EXPECT_FALSE(cache.find("both.test", kTypeAAAA));
  EXPECT_TRUE(cache.find("late.test", kTypeAAAA));
  EXPECT_TRUE(cache.find("next.test", kTypeA));
}

} // namespace
} // namespace qm
