/*
 * Pins down the JSON form, the file handling and the lease gating of the shared block state.
 * Results are mostly compared as whole states, so a field that slips through from bad input fails
 * a test just as a lost one does. The file tests run in a temporary directory that the fixture
 * creates and removes; the others work in memory.
 */
#include "extension-support/SharedBlockState.h"

#include "extension-support/DaemonLeasePolicy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace qm {
namespace {

// Gives every field a value other than its default, so one forgotten in encoding, decoding or
// comparison can show up as a difference. A field added to the state needs a value here too.
SharedBlockState fullState() {
  SharedBlockState state;
  state.shouldBlock = true;
  state.blockedDomains = {"blocked.test"};
  state.blockedIPs = {"192.0.2.1"};
  state.autoTrackDomains = {"video.test"};
  state.meteredIPPrefixes = {"198.51.100.0/24"};
  state.meteredDomains = {"metered.test"};
  state.apiBaseUrl = "https://api.quillmarch.test/v1/";
  state.authToken = "token-1";
  state.blockReason = "Focus time";
  state.leaseBootSessionUUID = "boot-1";
  state.leaseUntilUptimeNs = 1'000;
  return state;
}

TEST(SharedBlockStateTest, DecodesLeniently) {
  SharedBlockState onlyBlock;
  onlyBlock.shouldBlock = true;
  onlyBlock.blockedDomains = {"a.test"};
  // Expected where only the lease is bad: the surviving token shows that the rest of the state was
  // kept.
  SharedBlockState leaseless = onlyBlock;
  leaseless.authToken = "t";

  struct Case {
    const char *json;
    std::optional<SharedBlockState> expected;
  };
  // The first rows show that absent, null and unknown keys do no harm. Among the lease rows,
  // 18446744073709551616 is 2^64, one more than the field can hold. The final rows are an array,
  // an object cut short and empty input, none of which yields a state.
  const Case cases[] = {
      {R"({})", SharedBlockState{}},
      {R"({"shouldBlock":true,"blockedDomains":["a.test"]})", onlyBlock},
      {R"({"shouldBlock":true,"blockedDomains":["a.test"],"blockedIPs":null,"extra":{"x":1}})",
       onlyBlock},
      // Bad lease values lose only the lease.
      {R"({"shouldBlock":true,"blockedDomains":["a.test"],"authToken":"t",
           "leaseUntilUptimeNs":"12","leaseBootSessionUUID":7})",
       leaseless},
      {R"({"shouldBlock":true,"blockedDomains":["a.test"],"authToken":"t",
           "leaseUntilUptimeNs":-1})",
       leaseless},
      {R"({"shouldBlock":true,"blockedDomains":["a.test"],"authToken":"t",
           "leaseUntilUptimeNs":1.5})",
       leaseless},
      {R"({"shouldBlock":true,"blockedDomains":["a.test"],"authToken":"t",
           "leaseUntilUptimeNs":18446744073709551616})",
       leaseless},
      // A wrong type anywhere else fails the whole read.
      {R"({"shouldBlock":"yes"})", std::nullopt},
      {R"({"blockedDomains":["a",3]})", std::nullopt},
      {R"({"meteredDomains":"a.test"})", std::nullopt},
      {R"({"authToken":5})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"shouldBlock":true)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SharedBlockState::decode(c.json), c.expected) << c.json;
  }

  // This is 2^64 - 1, the largest value that fits. Passing through a double would round it up to
  // 2^64, so the exact match shows that it stays an integer. It also shows that decoding keeps an
  // end time that has no session beside it.
  auto lease = SharedBlockState::decode(R"({"leaseUntilUptimeNs":18446744073709551615})");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->leaseUntilUptimeNs, 18446744073709551615ULL);
}

TEST(SharedBlockStateTest, EncodesListsAlwaysAndOptionalsWhenPresent) {
  const auto empty = SharedBlockState{}.toJson();
  std::vector<std::string> keys;
  for (const auto &item : empty.items()) {
    keys.push_back(item.key());
  }
  // Sorting keeps the test independent of the order in which the JSON library stores keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"autoTrackDomains", "blockedDomains", "blockedIPs",
                                            "meteredDomains", "meteredIPPrefixes", "shouldBlock"}));

  const auto state = fullState();
  // Six keys that are always written, three optional strings and two lease keys make 11.
  EXPECT_EQ(state.toJson().size(), 11u);
  EXPECT_EQ(SharedBlockState::decode(state.encode()), state);
}

TEST(SharedBlockStateTest, FileNameFollowsModeExactly) {
  const std::optional<std::string> container = "/c/group.com.corvanta.shared";
  EXPECT_EQ(SharedBlockState::fileURL("dev", container),
            "/c/group.com.corvanta.shared/block_state.dev.json");
  // The comparison is case-sensitive, so "Dev" falls back to the production file, as the empty
  // mode does.
  EXPECT_EQ(SharedBlockState::fileURL("Dev", container),
            "/c/group.com.corvanta.shared/block_state.json");
  EXPECT_EQ(SharedBlockState::fileURL("", container),
            "/c/group.com.corvanta.shared/block_state.json");
  EXPECT_EQ(SharedBlockState::fileURL("prod", std::string("/c/")), "/c/block_state.json");
  EXPECT_EQ(SharedBlockState::fileURL("prod", std::nullopt), std::nullopt);
}

class SharedBlockStateFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // `mkdtemp` replaces the X's in place, so it needs a writable buffer; `dir_` takes the
    // finished name only after the call has succeeded.
    std::string pattern = ::testing::TempDir() + "blockstate-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Has to match the production file name, since `read` and `write` build that path on their own.
  std::string path() const { return dir_ + "/block_state.json"; }
  // Bypasses `encode`, so a test can store content that the writer would never produce.
  void put(const std::string &bytes) const { std::ofstream(path()) << bytes; }

  std::string dir_;
};

TEST_F(SharedBlockStateFileTest, WritesOwnerOnlyAndReadsBack) {
  const auto state = fullState();
  SharedBlockState::write(state, dir_);
  EXPECT_EQ(SharedBlockState::read(dir_), state);

  struct stat info {};
  // Looks at the file on disk because reading it back as its owner would succeed with wider
  // permissions too.
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SharedBlockStateFileTest, AnyReadFailureGivesTheEmptyState) {
  // Nothing has been written yet, so this is the missing-file case; the next line has no container
  // at all.
  EXPECT_EQ(SharedBlockState::read(dir_), SharedBlockState{});
  EXPECT_EQ(SharedBlockState::read(std::nullopt), SharedBlockState{});
  // The flag and token are valid, but the number in the list fails the decode, so neither may
  // appear in the result.
  put(R"({"shouldBlock":true,"blockedDomains":["a",3],"authToken":"t"})");
  EXPECT_EQ(SharedBlockState::read(dir_), SharedBlockState{});
  put("not json");
  EXPECT_EQ(SharedBlockState::read(dir_), SharedBlockState{});
}

TEST(SharedBlockStateLeaseTest, GatesEverythingOnTheLease) {
  const std::uint64_t now = 9'000'000'000'000ULL;
  auto state = fullState();
  const DaemonLeaseClock clock{"boot-1", now};
  struct Case {
    std::optional<std::string> uuid;
    std::optional<std::uint64_t> until;
    bool live;
  };
  // A lease may end at most `maxAheadNs` after the clock: exactly that far is live, one nanosecond
  // more is not. The other rows fail by having ended, by naming another session or by having no
  // end time.
  const Case cases[] = {
      {"boot-1", now + DaemonLeasePolicy::maxAheadNs, true},
      {"boot-1", now + DaemonLeasePolicy::maxAheadNs + 1, false},
      {"boot-1", now - 1, false},
      {"boot-2", now, false},
      {"boot-1", std::nullopt, false},
  };
  for (const auto &c : cases) {
    state.leaseBootSessionUUID = c.uuid;
    state.leaseUntilUptimeNs = c.until;
    // Gating returns a copy, so `state` can be reused from row to row with only its lease changed.
    // Comparing with the empty state proves that the token, URL and reason go as well.
    EXPECT_EQ(state.leaseGated(clock), c.live ? state : SharedBlockState{});
  }

  state.leaseBootSessionUUID = "boot-1";
  state.leaseUntilUptimeNs = now;
  // A clock that does not know its boot session cannot confirm any lease, even when the state
  // names one.
  EXPECT_EQ(state.leaseGated(DaemonLeaseClock{std::nullopt, now}), SharedBlockState{});
}

} // namespace
} // namespace qm
