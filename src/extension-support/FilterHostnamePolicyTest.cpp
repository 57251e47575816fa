/*
 * Checks the matching rule and the order in which the drop rule applies its lists. Each matching
 * case runs through both overloads of isEqualOrUnder, so a change to one that is not made to the
 * other shows up here.
 */
#include "extension-support/FilterHostnamePolicy.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

struct MatchCase {
  std::optional<std::string_view> host;
  std::vector<std::string> list;
  bool expected;
};

// Every case runs against the prepared set and the plain scan, which must agree.
TEST(FilterHostnamePolicyTest, EqualOrUnderAfterNormalising) {
  // Only one trailing dot is removed; leading dots and asterisks stay as ordinary characters. So
  // ".example.com" does not cover "x.example.com", where an 'x' stands before the suffix, but it
  // covers "a..example.com", where a dot does. "*.example.com" is no wildcard and matches only
  // beneath a literal "*" label.
  const MatchCase cases[] = {
      {"example.com", {"example.com"}, true},
      {"a.b.example.com", {"example.com"}, true},
      {"x.example.com", {"example.com"}, true},
      {"badexample.com", {"example.com"}, false},
      {"notexample.com", {"example.com"}, false},
      {"example.com", {"a.example.com"}, false},
      {"EXAMPLE.com.", {"example.com"}, true},
      {"example.com", {"EXAMPLE.COM."}, true},
      {"Sub.Example.Com", {"example.COM"}, true},
      {"example.com.", {"example.com."}, true},
      {"com", {"example.com"}, false},
      {std::nullopt, {"example.com"}, false},
      {std::nullopt, {"", "."}, false},
      {"", {""}, false},
      {".", {".", ""}, false},
      {"example.com", {"", ".", "other.org", "example.com"}, true},
      {"anything", {"", "."}, false},
      {"x.example.com", {".example.com"}, false},
      {".example.com", {".example.com"}, true},
      {"a..example.com", {".example.com"}, true},
      {"a.example.com", {"*.example.com"}, false},
      {"x.*.example.com", {"*.example.com"}, true},
      {"example.com", {}, false},
  };
  for (const auto &c : cases) {
    const DomainSet set(c.list);
    // An absent host gets a printable label, to be told apart from the empty one.
    const auto label = std::string(c.host.value_or("<absent>"));
    EXPECT_EQ(FilterHostnamePolicy::isEqualOrUnder(c.host, set), c.expected) << label;
    EXPECT_EQ(FilterHostnamePolicy::isEqualOrUnder(c.host, std::span<const std::string>(c.list)),
              c.expected)
        << label;
  }
}

TEST(FilterHostnamePolicyTest, DropsFloorFirstThenBlockedWhileBlockingThenMetered) {
  const DomainSet floor{"api.quillmarch.test"};
  const DomainSet hard{"blocked.test"};
  // The second metered domain is the parent of the floor host, so the first case below passes only
  // if the floor is asked before the metered list.
  const DomainSet metered{"metered.test", "quillmarch.test"};
  struct Case {
    std::string_view host;
    bool shouldBlock;
    bool expected;
  };
  // The blocked host changes its answer with shouldBlock; the metered host is dropped under both
  // values.
  const Case cases[] = {
      {"api.quillmarch.test", true, false}, // floored and metered
      {"www.blocked.test", true, true},     {"www.blocked.test", false, false},
      {"www.metered.test", false, true},    {"www.metered.test", true, true},
      {"other.test", true, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(FilterHostnamePolicy::drops(c.host, floor, c.shouldBlock, hard, metered), c.expected)
        << c.host << " shouldBlock=" << c.shouldBlock;
  }
}

} // namespace
} // namespace qm
