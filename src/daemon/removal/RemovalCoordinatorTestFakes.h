#pragma once

#include "daemon/backend/RemovalBackend.h"
#include "daemon/removal/RemovalEngineHooks.h"
#include "daemon/removal/RemovalHelperSpawn.h"

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::testing {

// The engine as removal sees it: plain fields, and a record of what was
// asked of it.
class FakeRemovalEngine : public RemovalEngineHooks {
public:
  std::optional<RemovalCredential> credential = RemovalCredential{"token-1", true, 1};
  std::optional<std::string> account = "account-1";
  std::optional<RemovalPendingState> pending;
  std::optional<RemovalAwaitingCommit> awaiting;
  std::optional<RemovalPath2State> path2;
  std::vector<std::string> sessionIds = {"s-app", "s-web"};
  // Set to false to have both fences refuse, whatever the credential.
  bool fenceAnswer = true;

  // Counts calls to either fence, refused ones included.
  int fences = 0;
  int inertEntries = 0;
  int teardowns = 0;
  // Empty until the coordinator reports on the credential, so a test can tell "not told" from
  // "told false".
  std::optional<bool> authInvalid;
  std::vector<std::set<std::string>> forgotten;
  // One complete list per call, so the last entry is what the engine currently has to hold.
  std::vector<std::vector<RemovalHandoverObligation>> obligations;

  std::optional<RemovalCredential> removalCredential() override { return credential; }
  std::pair<std::optional<RemovalCredential>, std::optional<std::string>>
  removalCredentialWithAccount() override {
    return {credential, account};
  }
  std::optional<RemovalPendingState> removalPending() override { return pending; }
  // Stores the record without checking the token it comes with; the write is reported as done.
  RemovalFencedWrite setRemovalPending(const std::optional<RemovalPendingState> &record,
                                       const std::string &) override {
    pending = record;
    return RemovalFencedWrite::written;
  }
  std::optional<RemovalAwaitingCommit> removalAwaitingCommit() override { return awaiting; }
  RemovalFencedWrite setRemovalAwaitingCommit(const RemovalAwaitingCommit &record) override {
    awaiting = record;
    return RemovalFencedWrite::written;
  }
  // Clears the record whatever id is given.
  void clearRemovalAwaitingCommit(std::int64_t) override { awaiting.reset(); }
  std::optional<RemovalPath2State> removalPath2() override { return path2; }
  bool setRemovalPath2(const std::optional<RemovalPath2State> &record) override {
    path2 = record;
    return true;
  }
  RemovalDeletionLatch removalAccountDeletion() override { return RemovalDeletionLatch::none; }
  void setRemovalAuthInvalid(bool invalid) override { authInvalid = invalid; }
  // Holds only while the engine's credential still equals the one the caller read earlier.
  // Changing or emptying the field between the two makes the fence refuse, as a new sign-in would.
  bool fenceForRemovalCommit(const RemovalCredential &readWith) override {
    ++fences;
    return fenceAnswer && credential == readWith;
  }
  // The callback is asked for the neverEnrolled kind alone, and not at all when fenceAnswer is
  // false, because the conditions are evaluated left to right.
  bool fenceForRowlessRemovalCommit(RemovalRowlessKind kind,
                                    const std::function<bool()> &neverEnrolled) override {
    ++fences;
    return fenceAnswer && (kind != RemovalRowlessKind::neverEnrolled || neverEnrolled());
  }
  void enterInertTeardown(bool) override { ++inertEntries; }
  // Teardown succeeds at once and ignores the time allowed, so no test waits for it.
  bool teardownSync(double) override {
    ++teardowns;
    return true;
  }
  std::vector<std::string> removalSessionIds() override { return sessionIds; }
  void forgetSessionsSettledByTeardown(const std::set<std::string> &ids) override {
    forgotten.push_back(ids);
  }
  void setRemovalHandoverObligations(std::vector<RemovalHandoverObligation> owed) override {
    obligations.push_back(std::move(owed));
  }
};

// Teardown acknowledgements answered from a script per action id (success
// once the script runs out); every other call fails.
class FakeRemovalBackend : public RemovalBackend {
public:
  // One acknowledgement as it was sent, whether or not it was accepted.
  struct Ack {
    std::int64_t id = 0;
    double commitAt = 0;
    std::vector<std::string> sessionIds;
    std::string token;
  };
  std::vector<Ack> acks;
  std::map<std::int64_t, std::deque<BackendResult<RemovalAckResult>>> answers;

  // Wraps the code as an error without looking at it, so a success is scripted by leaving the
  // queue empty, not by passing 200.
  static BackendResult<RemovalAckResult> status(int code) {
    return BackendError{SyncError::badResponse(code)};
  }

  // Scripted answers of the queue, cancel and feed calls; a time-out when
  // none is set.
  std::optional<BackendResult<RemovalQueueResponse>> queueAnswer;
  std::optional<BackendResult<RemovalCancelOutcome>> cancelAnswer;
  std::optional<BackendResult<std::vector<RemovalAppliedRow>>> pendingFeed;
  std::optional<BackendResult<std::vector<RemovalAppliedRow>>> appliedFeed;
  std::vector<std::string> queued; // origin names
  std::vector<std::int64_t> cancelled;
  // Counts reads of the pending feed alone; reads of the applied feed are not included.
  int feedReads = 0;

  // Same as status(), but for the result types of the other calls.
  template <class T> static BackendResult<T> failure(int code) {
    return BackendError{SyncError::badResponse(code)};
  }

  BackendResult<RemovalQueueResponse> queueRemoval(RemovalOrigin origin,
                                                   const std::string &) override {
    queued.emplace_back(removalOriginName(origin));
    // Unlike the acknowledgement scripts, this answer is not used up: it is repeated until the
    // test changes it.
    return queueAnswer.value_or(BackendError{SyncError::timeout()});
  }
  BackendResult<RemovalCancelOutcome> cancelPendingAction(std::int64_t id,
                                                          const std::string &) override {
    cancelled.push_back(id);
    return cancelAnswer.value_or(BackendError{SyncError::timeout()});
  }
  BackendResult<std::vector<RemovalAppliedRow>> fetchPendingActions(const std::string &) override {
    ++feedReads;
    return pendingFeed.value_or(BackendError{SyncError::timeout()});
  }
  BackendResult<std::vector<RemovalAppliedRow>> fetchAppliedDevice(const std::string &) override {
    return appliedFeed.value_or(BackendError{SyncError::timeout()});
  }
  BackendResult<RemovalAckResult> teardownAck(std::int64_t actionId, double commitAtEpoch,
                                              const std::vector<std::string> &sessionIds,
                                              const std::string &authToken) override {
    acks.push_back({actionId, commitAtEpoch, sessionIds, authToken});
    // An id without a script gets an empty one here and so falls through to success.
    auto &script = answers[actionId];
    if (script.empty()) {
      return RemovalAckResult{};
    }
    // Copied out before the pop, which destroys the front element. With two 409s scripted, the
    // third call succeeds.
    auto answer = script.front();
    script.pop_front();
    return answer;
  }
};

// Starts no process. The attempts are kept in order, so the size of plans is the number of starts
// tried, including those that fail with spawnError.
class FakeRemovalSpawner : public RemovalHelperSpawning {
public:
  std::vector<RemovalHelperSpawn::Plan> plans;
  std::optional<int> spawnError;
  // What reaping answers; nothing while the finisher runs.
  std::optional<RemovalHelperExit> exit;

  std::variant<pid_t, RemovalSpawnError> spawn(const RemovalHelperSpawn::Plan &plan) override {
    plans.push_back(plan);
    if (spawnError) {
      return RemovalSpawnError{*spawnError};
    }
    // A made-up process id; reap() ignores it.
    return pid_t{4242};
  }
  // The answer stays the same until the test changes exit, so a later start is reaped with it too.
  std::optional<RemovalHelperExit> reap(pid_t) override { return exit; }
};

} // namespace qm::testing
