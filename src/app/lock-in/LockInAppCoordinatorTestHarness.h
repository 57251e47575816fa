/*
 * Lets a test drive a LockInAppCoordinator step by step: launch() builds it and drains the
 * executor, the fake transport parks each request with its completion, and answer() completes the
 * oldest one and drains again. Launches within one test share the clocks, defaults, secret store
 * and queue file, so a second launch() acts as a relaunch over what the first left behind. Items
 * meant to be found at start-up go in through seedQueue() before launch().
 */
#pragma once

// A coordinator on a manual executor with fake clocks, an in-memory defaults
// store, a secret store file, a real queue file and a transport the test
// answers by hand.

#include "app/lock-in/LockInAppCoordinator.h"
#include "app/lock-in/QueueLockInScheduler.h"
#include "base/dispatch/ManualExecutor.h"
#include "lock-in/FakeLockInDefaults.h"
#include "lock-in/FakeLockInSecretStore.h"
#include "lock-in/LockInAccount.h"
#include "platform/fakes/FakeClocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::testing {

// No completion runs by itself. A request stays in pending until the test takes it, while sent
// keeps the whole history.
class FakeLockInAppTransport : public LockInAppTransport {
public:
  void send(Request request, Completion completion) override {
    // Copied before the next line moves the request away.
    sent.push_back(request);
    pending.push_back({std::move(request), std::move(completion)});
  }

  struct Pending {
    Request request;
    Completion completion;
  };
  std::vector<Request> sent;
  std::deque<Pending> pending;
};

// Counts the writes of each key.
class CountingLockInDefaults : public FakeLockInDefaults {
public:
  // Rewriting an unchanged value counts too, so a test can notice a needless save.
  void setString(const std::string &key, const std::string &value) override {
    ++writes[key];
    FakeLockInDefaults::setString(key, value);
  }
  std::map<std::string, std::size_t> writes;
};

class LockInAppCoordinatorTestBase : public ::testing::Test {
protected:
  static constexpr std::uint64_t s = 1'000'000'000;
  static constexpr const char *base = "https://api.example.test";

  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "lock-in-app-XXXXXX";
    // mkdtemp replaces the X's in place, which is why it needs the mutable data(); each test gets
    // a directory of its own.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // Made here and not in the member initialiser because its path depends on dir.
    secrets = std::make_shared<FakeLockInSecretStore>((dir / "secret").string());
    processStartNs = clocks.continuousNs();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string queuePath() const { return (dir / "lock_in_queue.json").string(); }
  std::string boot() const { return *clocks.bootSessionId(); }

  LockInAppEnvironment environment() {
    LockInAppEnvironment env;
    // The hooks read the fixture's members at each call, so a change to the clocks or to
    // processStartNs reaches a running coordinator. The fixture must outlive whatever holds them.
    env.nowNs = [this] { return clocks.continuousNs(); };
    env.uptimeNs = [this] { return clocks.uptimeNs(); };
    env.bootSessionUUID = [this] { return clocks.bootSessionId(); };
    env.processStartNs = [this] { return processStartNs; };
    env.defaultAPIBaseURL = base;
    env.log = [this](const std::string &line) { lines.push_back(line); };
    env.mainQueue = main;
    env.queueWriter = [this](const std::string &path, std::string_view bytes) {
      // With a count of 2, two writes succeed, the third fails and so do those after it, as the
      // count stays at 0. A count of -1 matches neither test and is left alone.
      if (queueWritesLeft == 0) {
        return Status::error("disk full (test)");
      }
      if (queueWritesLeft > 0) {
        --queueWritesLeft;
      }
      return LockInQueue::atomicFileWriter(path, bytes);
    };
    return env;
  }

  // A new launch over the same files; its start-up flush has run.
  std::shared_ptr<LockInAppCoordinator> launch() {
    auto coordinator =
        LockInAppCoordinator::create(environment(), defaults, queuePath(), secrets, transport,
                                     std::make_shared<QueueLockInScheduler>(main));
    executor.runUntilIdle();
    return coordinator;
  }

  // Answers the oldest request still waiting and runs what that brings on.
  LockInAppTransport::Request answer(std::optional<int> status, std::string body = "{}") {
    // The caller must have a request pending, as the expectation records a failure but does not
    // stop the code below.
    EXPECT_FALSE(transport->pending.empty());
    auto next = std::move(transport->pending.front());
    // Taken off before its completion runs, so that pending then holds only unanswered requests.
    transport->pending.pop_front();
    // A status of nullopt plays a request that got no HTTP answer.
    next.completion({status, std::move(body)});
    executor.runUntilIdle();
    return next.request;
  }

  // Answers every strict-mode request with this device's coverage.
  void answerCoverage(bool strictOn, const std::string &covered = R"(["blocking_service"])") {
    // Stops at the first request of another kind, even if strict-mode ones wait behind it. Fetches
    // that an answer brings on are handled by the next pass.
    while (!transport->pending.empty() &&
           transport->pending.front().request.url.ends_with("/tasks/strict-mode/")) {
      answer(200, R"({"devices": [{"device_id": "device-1", "strict_mode": {"on": )" +
                      std::string(strictOn ? "true" : "false") + R"(, "covered_controls": )" +
                      covered + "}}]}");
    }
  }

  std::size_t requestsTo(const std::string &path) const {
    std::size_t count = 0;
    // Counts answered requests as well as waiting ones.
    for (const auto &request : transport->sent) {
      count += request.url.ends_with(path) ? 1 : 0;
    }
    return count;
  }

  bool logged(const std::string &text) const {
    for (const std::string &line : lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // An "off" opening of `token`'s account at continuous time `atNs`.
  LockInObservation item(std::uint64_t atNs, const std::string &token = "token-a",
                         std::optional<std::string> bootId = std::nullopt) {
    LockInObservation observation;
    observation.episodeId = LockInObservation::randomEpisodeId();
    observation.control = LockInControl::blockingService;
    observation.kind = LockInKind::offOpen;
    observation.reason = "service_off";
    // Resolved at the time of the call; pass another ID for an item left over from a different
    // boot.
    observation.bootSessionUUID = bootId.value_or(boot());
    observation.atNs = atNs;
    observation.deviceId = "device-1";
    observation.account = LockInAccount{LockInAccount::fingerprint(token), std::nullopt};
    observation.awakeMs = 0;
    return observation;
  }

  void seedQueue(const std::vector<LockInObservation> &items) {
    // The empty writer keeps seeding out of the queueWritesLeft count.
    LockInQueue queue(queuePath(), {});
    for (const LockInObservation &observation : items) {
      ASSERT_EQ(queue.enqueue(observation, false), LockInQueue::EnqueueResult::queued);
    }
  }

  std::filesystem::path dir;
  platform::FakeClocks clocks;
  // Advancing the executor moves the clocks by the same amount, so timers and clock readings
  // agree. It must be declared before main, which it creates.
  dispatch::ManualExecutor executor{[this](double seconds) { clocks.advance(seconds); }};
  std::shared_ptr<dispatch::SerialQueue> main = executor.makeSerialQueue("main");
  std::shared_ptr<CountingLockInDefaults> defaults = std::make_shared<CountingLockInDefaults>();
  std::shared_ptr<FakeLockInSecretStore> secrets;
  std::shared_ptr<FakeLockInAppTransport> transport = std::make_shared<FakeLockInAppTransport>();
  std::uint64_t processStartNs = 0;
  // Queue writes that succeed; negative: all.
  int queueWritesLeft = -1;
  std::vector<std::string> lines;
};

} // namespace qm::testing
