/*
 * Drives FilterStatePublisher on fake time: advancing the executor also advances the clocks that
 * leases are made from, so heartbeats and their leases move together without waiting. Writes are
 * decoded back from their text and kept in a vector, failed ones included, so a test counts them
 * to learn whether a publish reached the writer at all. The last test instead uses the production
 * writer on a real directory. The callbacks given to the publisher hold a pointer to the fixture,
 * so a publisher must not outlive the test that made it.
 */
#include "daemon/dns/FilterStatePublisher.h"

#include "base/dispatch/ManualExecutor.h"
#include "base/files/AtomicFile.h"
#include "daemon/dns/FilterStateWriter.h"
#include "lock-in/LockInClock.h"
#include "platform/fakes/FakeClocks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace qm {
namespace {

// Lease times are 64-bit nanoseconds; the 60 seconds used below come to 60,000,000,000, which
// would not fit in 32 bits.
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

class FilterStatePublisherTest : public ::testing::Test {
protected:
  // The executor's callback moves the clocks, so a beat that falls due inside executor.advance()
  // stamps its lease with the time of that beat. Calling clocks->advance() directly moves time
  // without running any timer.
  FilterStatePublisherTest()
      : clocks(std::make_shared<platform::FakeClocks>()),
        executor([this](double seconds) { clocks->advance(seconds); }) {}

  std::shared_ptr<FilterStatePublisher> makePublisher() {
    FilterStatePublisher::Environment environment;
    environment.leaseProvider = [this] { return FilterLease::make(*clocks); };
    // Runs with the publisher's lock held, so it touches the fixture alone and never calls the
    // publisher. The write is recorded before the result is returned, which is why a refused write
    // still raises the count.
    environment.writer = [this](const files::Producer &text, const std::string &directory) {
      writes.emplace_back(FilterState::decode(files::producedBytes(text)).value(), directory);
      return writerSucceeds;
    };
    environment.makeQueue = [this](const std::string &name) {
      queueNames.push_back(name);
      return executor.makeSerialQueue(name);
    };
    environment.log = [this](std::string_view line) { lines.emplace_back(line); };
    return FilterStatePublisher::create(std::move(environment));
  }

  // Carries no lease fields, so a lease found in a recorded write was put there by the publisher.
  static FilterState blocking() {
    FilterState state;
    state.shouldBlock = true;
    state.enforce = true;
    state.blockedDomains = {"blocked.test"};
    return state;
  }

  std::shared_ptr<platform::FakeClocks> clocks;
  dispatch::ManualExecutor executor;
  std::vector<std::pair<FilterState, std::string>> writes;
  std::vector<std::string> queueNames;
  std::vector<std::string> lines;
  // Read at each write, so a test can make the same publisher fail and then recover.
  bool writerSucceeds = true;
};

TEST_F(FilterStatePublisherTest, PublishStampsAFreshLease) {
  auto publisher = makePublisher();
  const std::uint64_t uptime = clocks->uptimeNs();
  ASSERT_TRUE(publisher->publish(blocking(), "/state"));
  ASSERT_EQ(writes.size(), 1u);
  const FilterState &written = writes[0].first;
  EXPECT_EQ(writes[0].second, "/state");
  EXPECT_EQ(written.blockedDomains, blocking().blockedDomains);
  EXPECT_EQ(written.leaseBootSessionUUID, clocks->bootSessionId());
  EXPECT_EQ(written.leaseUntilUptimeNs, uptime + 60 * kSecond);
  EXPECT_EQ(written.leaseWrittenContinuousNs, clocks->continuousNs());
  // The lease also names the start of the process, which stays the same across renewals while the
  // other times move on.
  EXPECT_EQ(written.leaseProcessStartContinuousNs, LockInClock::processStart(*clocks).continuousNs);
  const auto lease = publisher->lastLease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->untilUptimeNs, *written.leaseUntilUptimeNs);
  EXPECT_TRUE(lines.empty());
}

TEST_F(FilterStatePublisherTest, HeartbeatRenewsTheLeaseEveryTenSeconds) {
  auto publisher = makePublisher();
  publisher->startHeartbeat(FilterStatePublisher::kHeartbeatIntervalSeconds);
  publisher->startHeartbeat(3.0); // ignored: the first interval stays
  EXPECT_EQ(queueNames, std::vector<std::string>{"com.corvanta.daemon.filter-lease"});

  // The timer fires here with nothing remembered yet. That beat neither writes nor logs, so a
  // daemon that has not published raises no false alarm.
  executor.advance(10);
  EXPECT_TRUE(writes.empty()) << "nothing before the first publish";
  EXPECT_TRUE(lines.empty());

  ASSERT_TRUE(publisher->publish(blocking(), "/state"));
  // The publish came at 10 s, so this stops at 19.5 s, just short of the beat at 20 s. Had the 3
  // second interval been taken, beats at 12, 15 and 18 s would already have added writes.
  executor.advance(9.5);
  EXPECT_EQ(writes.size(), 1u);
  executor.advance(0.5); // the timer runs on its own cadence from when it started
  for (int beat = 1; beat <= 3; ++beat) {
    if (beat > 1) {
      executor.advance(10);
    }
    // One publish plus one write for each beat: 2 writes at 20 s, 3 at 30 s and 4 at 40 s.
    ASSERT_EQ(writes.size(), 1u + beat);
    const FilterState &renewed = writes.back().first;
    EXPECT_EQ(renewed.blockedDomains, blocking().blockedDomains);
    EXPECT_EQ(renewed.leaseUntilUptimeNs, clocks->uptimeNs() + 60 * kSecond);
    EXPECT_EQ(renewed.leaseWrittenContinuousNs, clocks->continuousNs());
    EXPECT_EQ(renewed.leaseProcessStartContinuousNs,
              writes.front().first.leaseProcessStartContinuousNs);
  }
}

TEST_F(FilterStatePublisherTest, FailedHeartbeatIsReportedAndRetried) {
  auto publisher = makePublisher();
  publisher->startHeartbeat(10);
  writerSucceeds = false;
  // The state is remembered although its write failed; otherwise the next beat would have nothing
  // to retry.
  EXPECT_FALSE(publisher->publish(blocking(), "/state"));
  EXPECT_FALSE(publisher->lastLease());
  executor.advance(10);
  EXPECT_EQ(writes.size(), 2u) << "the state whose write failed is written again";
  // The whole vector is compared, so this also shows that the failed publish added no line of its
  // own: here the publisher reports the heartbeat's failure alone.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "ENFORCEMENT-HEALTH: filter lease heartbeat write FAILED; the content "
                       "filter keeps this daemon's last state while it lives, and fails open when "
                       "the lease lapses after its end"});
  writerSucceeds = true;
  executor.advance(10);
  EXPECT_TRUE(publisher->lastLease());
  EXPECT_EQ(lines.size(), 1u);
}

// Every poll publishes; while the heartbeat keeps the lease fresh, a state the
// file already holds under a lease is not written again.
TEST_F(FilterStatePublisherTest, UnchangedStateIsWrittenOnlyWhenTheFileMayNotHoldIt) {
  auto publisher = makePublisher();
  ASSERT_TRUE(publisher->publish(blocking(), "/state"));
  ASSERT_TRUE(publisher->publish(blocking(), "/state"));
  EXPECT_EQ(writes.size(), 2u) << "without a heartbeat each publish renews the lease";

  publisher->startHeartbeat(10);
  // Same state, same directory, last write leased and the timer running: with all four true,
  // publish returns true without calling the writer.
  ASSERT_TRUE(publisher->publish(blocking(), "/state"));
  EXPECT_EQ(writes.size(), 2u);
  FilterState changed = blocking();
  changed.blockedDomains.push_back("other.test");
  ASSERT_TRUE(publisher->publish(changed, "/state"));
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes.back().first.blockedDomains, changed.blockedDomains);
  ASSERT_TRUE(publisher->publish(changed, "/elsewhere"));
  EXPECT_EQ(writes.size(), 4u) << "another directory";

  writerSucceeds = false;
  EXPECT_FALSE(publisher->publish(blocking(), "/state"));
  writerSucceeds = true;
  // Equal to the state just refused, yet written: a remembered state counts as being on disk only
  // after a successful write.
  ASSERT_TRUE(publisher->publish(blocking(), "/state"));
  EXPECT_EQ(writes.size(), 6u) << "after a failed write the state is written again";

  clocks->setBootSessionId(std::nullopt);
  ASSERT_TRUE(publisher->publish(changed, "/state"));
  EXPECT_FALSE(writes.back().first.leaseBootSessionUUID);
  clocks->setBootSessionId("boot-2");
  // State and directory match the write before it, which went out without a lease, so skipping it
  // would leave the file unleased until the next beat.
  ASSERT_TRUE(publisher->publish(changed, "/state"));
  EXPECT_EQ(writes.size(), 8u) << "an unleased file gets its lease at the next publish";
  EXPECT_EQ(writes.back().first.leaseBootSessionUUID, "boot-2");

  // None of the publishes above restarted the timer, so its first beat still comes 10 seconds
  // after startHeartbeat.
  executor.advance(10);
  EXPECT_EQ(writes.size(), 9u) << "the heartbeat keeps its cadence";
}

// The lease on disk is still the one written last; a failed write must not
// claim a newer one.
TEST_F(FilterStatePublisherTest, FailedWriteKeepsThePreviousLease) {
  auto publisher = makePublisher();
  ASSERT_TRUE(publisher->publish(blocking(), "/state"));
  const auto written = publisher->lastLease();
  ASSERT_TRUE(written);
  // Without this step a lease wrongly taken from the failed write could equal the earlier one, and
  // the comparison below would prove nothing.
  clocks->advance(5);
  writerSucceeds = false;
  EXPECT_FALSE(publisher->publish(blocking(), "/state"));
  EXPECT_EQ(publisher->lastLease(), written);
}

TEST_F(FilterStatePublisherTest, WithoutABootSessionTheWriteIsUnleasedAndSaysSo) {
  auto publisher = makePublisher();
  clocks->setBootSessionId(std::nullopt);
  // A missing lease is not a failed write: the file does hold the state, so the result is true and
  // the problem shows up only in the log line.
  EXPECT_TRUE(publisher->publish(blocking(), "/state"));
  const FilterState &written = writes.back().first;
  EXPECT_FALSE(written.leaseBootSessionUUID || written.leaseUntilUptimeNs ||
               written.leaseWrittenContinuousNs || written.leaseProcessStartContinuousNs);
  EXPECT_FALSE(publisher->lastLease());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ENFORCEMENT-HEALTH: ", 0), 0u);
  EXPECT_TRUE(publisher->heartbeat()) << "a heartbeat still writes and reports success";
}

TEST_F(FilterStatePublisherTest, RetiredPublisherNeverStampsAgain) {
  auto publisher = makePublisher();
  publisher->startHeartbeat(10);
  ASSERT_TRUE(publisher->publish(blocking(), "/state"));
  publisher->retire();
  EXPECT_FALSE(publisher->lastLease());
  // Retiring ends the leases, not the writing: the state still reaches the file, and no health
  // line is logged for the lease left out on purpose.
  EXPECT_TRUE(publisher->publish(blocking(), "/state"));
  EXPECT_FALSE(writes.back().first.leaseUntilUptimeNs);
  const std::size_t count = writes.size();
  // Long enough for three beats of the old timer, none of which may write.
  executor.advance(30);
  EXPECT_EQ(writes.size(), count);
  EXPECT_FALSE(publisher->heartbeat());
  EXPECT_FALSE(publisher->lastLease());
  EXPECT_TRUE(lines.empty());
}

TEST_F(FilterStatePublisherTest, EmptyTerminalOnDiskAndRetired) {
  // mkdtemp fills in the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/qm-publisher-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  FilterStatePublisher::Environment environment = FilterStatePublisher::productionEnvironment(
      clocks, [this](std::string_view line) { lines.emplace_back(line); });
  // Only the queue is replaced: the files are real, while the heartbeat still waits for the
  // executor.
  environment.makeQueue = [this](const std::string &name) {
    return executor.makeSerialQueue(name);
  };
  auto publisher = FilterStatePublisher::create(std::move(environment));
  publisher->startHeartbeat(10);
  ASSERT_TRUE(publisher->publish(blocking(), dir));
  const auto leased =
      FilterState::decode(files::readFile(dir + "/filter_state.json", 1 << 20).value_or(""));
  ASSERT_TRUE(leased);
  EXPECT_TRUE(leased->leaseUntilUptimeNs);

  ASSERT_TRUE(publisher->publishEmptyTerminal(dir));
  EXPECT_TRUE(FilterStateWriter::isEmptyTerminal(dir + "/filter_state.json"));
  EXPECT_FALSE(publisher->lastLease());
  // Two beats would fall due here. If either still ran, it would put the blocking state back over
  // the terminal one, with a lease.
  executor.advance(20);
  EXPECT_TRUE(FilterStateWriter::isEmptyTerminal(dir + "/filter_state.json"));
  EXPECT_TRUE(lines.empty());
  std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
} // namespace qm
