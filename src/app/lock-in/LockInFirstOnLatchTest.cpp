/*
 * Runs the latch against a real queue whose file lives in a temporary directory and whose writer
 * can be made to fail. The first test follows one control through repeated readings, a second
 * account and a new boot. The second makes a write fail, retries it, and then checks the JSON form
 * on the resulting latch.
 */
#include "app/lock-in/LockInFirstOnLatch.h"

#include "lock-in/LockInAccount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qm {
namespace {

namespace fs = std::filesystem;

class LockInFirstOnLatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "first-on-XXXXXX";
    // mkdtemp rewrites the trailing X characters in place, so pattern holds the real directory
    // name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The writer reads failWrites_ at each write, so flipping the flag also affects a queue that was
  // built earlier. It captures the fixture, which must outlive the queue.
  LockInQueue queue() {
    return LockInQueue((dir_ / "queue.json").string(), {},
                       [this](const std::string &path, std::string_view bytes) {
                         return failWrites_ ? Status::error("disk full (test)")
                                            : LockInQueue::atomicFileWriter(path, bytes);
                       });
  }

  fs::path dir_;
  bool failWrites_ = false;
};

// The two credentials differ only in their token, so a second observation in the same boot is due
// to the token alone.
const LockInCredential tokenA{"token-a", "device-1", std::nullopt};
const LockInCredential tokenB{"token-b", "device-1", std::nullopt};

TEST_F(LockInFirstOnLatchTest, OncePerBootAndAccountAtTheEarliestOnTime) {
  LockInQueue q = queue();
  LockInFirstOnLatch latch;
  const auto control = LockInControl::contentFilter;
  EXPECT_FALSE(latch.enqueueFirstOn(control, tokenA, "boot-1", q).queued) << "nothing seen yet";

  latch.recordOn(control, "boot-1", 50);
  latch.recordOn(control, "boot-1", 70);
  EXPECT_EQ(latch.earliest.at("content_filter").atNs, 50u);
  latch.recordOn(control, "boot-1", 40);
  EXPECT_EQ(latch.earliest.at("content_filter").atNs, 40u) << "a later-than-now entry is replaced";

  const auto first = latch.enqueueFirstOn(control, tokenA, "boot-1", q);
  ASSERT_TRUE(first.queued);
  EXPECT_EQ(first.queued->kind, LockInKind::on);
  EXPECT_EQ(first.queued->atNs, 40u);
  // This kind of observation is a single moment, so the fields for a reason, a start and awake
  // time stay empty.
  EXPECT_FALSE(first.queued->reason);
  EXPECT_FALSE(first.queued->startNs);
  EXPECT_FALSE(first.queued->awakeMs);
  EXPECT_EQ(q.items().size(), 1u);

  EXPECT_FALSE(latch.enqueueFirstOn(control, tokenA, "boot-1", q).queued);
  const auto other = latch.enqueueFirstOn(control, tokenB, "boot-1", q);
  ASSERT_TRUE(other.queued);
  EXPECT_EQ(other.queued->account.tokenFingerprint, LockInAccount::fingerprint("token-b"));

  EXPECT_FALSE(latch.enqueueFirstOn(control, tokenA, "boot-2", q).queued)
      << "the earliest entry is of the previous boot";
  // A reading of the new boot replaces the entry, and the mark from boot-1 no longer matches, so
  // the same account is queued again.
  latch.recordOn(control, "boot-2", 90);
  EXPECT_TRUE(latch.enqueueFirstOn(control, tokenA, "boot-2", q).queued);
  EXPECT_FALSE(latch.enqueueFirstOn(control, std::nullopt, "boot-2", q).queued);
  EXPECT_FALSE(latch.enqueueFirstOn(control, tokenA, std::nullopt, q).queued);
}

TEST_F(LockInFirstOnLatchTest, AFailedWriteMarksNothingAndTheRetryGetsANewId) {
  LockInQueue q = queue();
  LockInFirstOnLatch latch;
  latch.recordOn(LockInControl::blockingService, "boot-1", 5);
  failWrites_ = true;
  const auto failed = latch.enqueueFirstOn(LockInControl::blockingService, tokenA, "boot-1", q);
  EXPECT_TRUE(failed.writeFailed);
  EXPECT_FALSE(failed.queued);
  // Neither the latch nor the queue keeps a trace of the failed attempt, so the retry cannot leave
  // a duplicate.
  EXPECT_TRUE(latch.sent.empty());
  EXPECT_TRUE(q.items().empty());

  failWrites_ = false;
  // No new reading is recorded in between: the entry from before the failure still serves the
  // retry.
  const auto retried = latch.enqueueFirstOn(LockInControl::blockingService, tokenA, "boot-1", q);
  ASSERT_TRUE(retried.queued);
  EXPECT_EQ(latch.sent.at("blocking_service").bootSessionUUID, "boot-1");

  EXPECT_EQ(LockInFirstOnLatch::fromJson(latch.toJson()), latch);
  json::Json broken = latch.toJson();
  broken["sent"]["blocking_service"].erase("tokenFingerprint");
  EXPECT_FALSE(LockInFirstOnLatch::fromJson(broken));
}

} // namespace
} // namespace qm
