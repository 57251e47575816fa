/*
 * Checks the spliced encoding against a plain compact dump of the stamped state, for every pairing
 * of the listed states and leases, both as a string and through a stream. A second test sends the
 * text back through decode(). Both draw on policy() and lease() for fixed inputs.
 */
#include "daemon/dns/FilterStateEncoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

FilterState policy() {
  FilterState state;
  state.shouldBlock = true;
  state.enforce = true;
  // The names cover a two-byte UTF-8 character, a quote with a backslash, and a control character,
  // so the list writer's escaping must agree with json::compact().
  state.blockedDomains = {"blocked.test", "b\xC3\xA4r.test", "quote\"and\\slash.test", "\x01.test"};
  state.blockedIPs = {"192.0.2.1", "2001:db8::1"};
  state.meteredIPPrefixes = {"198.51.100.0/24"};
  state.meteredDomains = {"video.test"};
  state.controlPlaneFloorHosts = {"api.test"};
  state.controlPlaneFloorIPs = {"203.0.113.7"};
  return state;
}

FilterLease lease(std::optional<std::uint64_t> written, std::optional<std::uint64_t> start) {
  return FilterLease{"0f1e2d3c-aaaa-bbbb-cccc-000000000001", 123'000'000'000ULL, written, start};
}

// What the file held when every renewal encoded the whole state: the kept
// text must stay byte for byte that, whatever the lease and the lists.
TEST(FilterStateEncodingTest, RenewedTextIsTheWholeStateEncodedAfresh) {
  // The bytes FF and FE cannot occur in valid UTF-8; both encoders have to treat them alike.
  FilterState invalidUtf8 = policy();
  invalidUtf8.blockedDomains.push_back("\xFF\xFE.test");
  // This state arrives already leased. Its 1 and 2 must not survive in the kept text, which the
  // pairing with no lease would reveal.
  FilterState staleLease = policy();
  stampLease(staleLease, lease(1, 2));
  FilterState longPolicy = policy();
  for (int i = 0; i < 5000; ++i) {
    longPolicy.blockedDomains.push_back("d" + std::to_string(i) + ".rest.example");
    longPolicy.blockedIPs.push_back("198.51." + std::to_string(100 + i / 250) + "." +
                                    std::to_string(i % 250 + 1));
  }
  const std::vector<FilterState> states = {FilterState{}, policy(), invalidUtf8, staleLease,
                                           longPolicy};
  // UINT64_MAX shows that the full unsigned range is written, and the 0 beside it that a present
  // zero is not taken for an absent field.
  const std::vector<std::optional<FilterLease>> leases = {
      std::nullopt, lease(std::nullopt, std::nullopt), lease(5'000'000'000ULL, std::nullopt),
      lease(5'000'000'000ULL, 1'000'000'000ULL), lease(UINT64_MAX, 0)};
  for (const auto &state : states) {
    const FilterStateEncoding encoding(state);
    for (const auto &stamp : leases) {
      FilterState stamped = state;
      // Also clears the fields when the stamp is empty, so the expected text of the stale state
      // has no lease either.
      stampLease(stamped, stamp);
      const std::string expected = json::compact(stamped.toJson());
      EXPECT_EQ(encoding.text(stamp), expected);
      // Written to a stream (as the file is), in runs that end anywhere.
      for (const std::size_t chunk :
           std::vector<std::size_t>{1, 7, 4096, json::TextStream::kChunkBytes}) {
        std::string streamed;
        json::TextStream out([&streamed](std::string_view run) { streamed += run; }, chunk);
        encoding.writeText(stamp, out);
        out.flush();
        EXPECT_EQ(streamed, expected) << "runs of " << chunk;
      }
    }
  }
}

TEST(FilterStateEncodingTest, ALeaseReadsBackAsStamped) {
  const FilterStateEncoding encoding(policy());
  const auto stamp = lease(7, 3);
  const auto decoded = FilterState::decode(encoding.text(stamp));
  ASSERT_TRUE(decoded);
  FilterState expected = policy();
  stampLease(expected, stamp);
  EXPECT_EQ(*decoded, expected);
}

} // namespace
} // namespace qm
