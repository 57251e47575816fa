/*
 * Gives the device-setup tests a fake lock-in and a fixture that builds the coordinator before
 * each test. The environment's closures read the fixture's public fields when they are called, so
 * a test sets a field, feeds in a reading or poll result through a helper, and then looks at the
 * recorded lines, notices, lock-in readings or stored values. Work put on the queues needs the
 * executor to run, which the helpers that depend on it do themselves. A second build() replaces
 * the coordinator and the notice helper but keeps the fakes and what they have recorded.
 */
#pragma once

// A coordinator on a manual executor: the app clock moves with virtual time,
// lock-in is a recording fake, notices go through the real sender to a fake
// notification centre, and the service-manager read answers what the test
// says.

#include "app/setup/DeviceSetupActions.h"
#include "base/dispatch/ManualExecutor.h"
#include "platform/fakes/FakeNotificationCenterClient.h"
#include "platform/fakes/FakeUserDefaults.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

// Keeps the latest reading per control, not a history, while filter operations are kept as text in
// the order they came. A swap with id "a" can then be checked as "requested a with target",
// "started a", "ended a at reboot".
class FakeDeviceSetupLockIn : public DeviceSetupLockIn {
public:
  struct Reading {
    LockInReadingState state = LockInReadingState::unknown;
    bool suppressed = false;
    // Records just that a filter snapshot came with the reading; its contents are dropped.
    bool withSnapshot = false;
    std::optional<std::uint64_t> observedAtNs;
  };

  void recordReading(LockInControl control, LockInReadingState state, bool suppressed,
                     const std::optional<LockInFilterSnapshot> &filter,
                     std::optional<std::uint64_t> observedAtNs) override {
    last[control] = {state, suppressed, filter.has_value(), observedAtNs};
  }
  bool offCountsNow(LockInControl control) const override {
    const auto it = counts.find(control);
    // A control the test has not put in `counts` answers false.
    return it != counts.end() && it->second;
  }
  GraceAnswer graceApplies(LockInControl,
                           const std::optional<std::string> &tokenFingerprint) const override {
    // Compares optionals, so two empty ones match. With the default "account-1", asking about
    // "account-2" or about no token gives undecided, whatever `grace` holds.
    if (tokenFingerprint != fingerprint) {
      return GraceAnswer::undecided;
    }
    return grace;
  }
  std::optional<std::string> storedTokenFingerprint() const override { return fingerprint; }
  void noteFilterOperationRequested(const std::string &id,
                                    const std::optional<LockInExtensionVersion> &target) override {
    operations.push_back("requested " + id + (target ? " with target" : ""));
  }
  void noteFilterOperationStarted(const std::string &id) override {
    operations.push_back("started " + id);
  }
  void noteFilterOperationEnded(const std::string &id, bool endsAtReboot) override {
    operations.push_back("ended " + id + (endsAtReboot ? " at reboot" : ""));
  }

  std::map<LockInControl, Reading> last;
  std::map<LockInControl, bool> counts;
  GraceAnswer grace = GraceAnswer::doesNotApply;
  std::optional<std::string> fingerprint = "account-1";
  std::vector<std::string> operations;
};

class DeviceSetupFixture : public ::testing::Test {
public:
  using Kind = DaemonHealth::State::Kind;

  void SetUp() override { build(); }

  // SetUp() has already called this when a test body starts. The closures capture the fixture
  // itself, so neither the helper nor the coordinator may be used after it is destroyed.
  void build() {
    helper =
        NotificationHelper::make({client, [this] { return now; },
                                  [this](dispatch::Task task) { main->async(std::move(task)); },
                                  [this](std::string_view line) { lines.emplace_back(line); }});
    DeviceSetupActions::Env env;
    env.main = main;
    env.background = background;
    env.now = [this] { return now; };
    // The raw clock and the conversion below use the same scale with no offset: at the starting
    // clock of 1000 s both give 1,000,000,000,000 ns. Unlike MonotonicNanos, this conversion takes
    // off no millisecond, so tests can compare exact values.
    env.rawNowNs = [this] { return static_cast<std::uint64_t>(now * 1e9); };
    env.monotonicNanos = [](double s) {
      return std::optional(static_cast<std::uint64_t>(s * 1e9));
    };
    env.readBackgroundItem = [this] {
      ++backgroundReads;
      return backgroundAnswer;
    };
    env.daemonProgramExists = [this] { return programExists; };
    env.filterManagerState = [this] { return manager; };
    env.filterAwaitingApproval = [this] { return awaitingApproval; };
    env.extensionIdentifier = "com.corvanta.QuillmarchMac.Sievelark";
    // Ignores the identifier it is asked about and returns `records` as it stands when the request
    // runs, so a test must set the field before it drains the executor.
    env.propertiesReader = FilterPropertiesReader::create(
        [this](const std::string &) -> FilterPropertiesReader::Answer { return records; }, 10, main,
        background);
    env.lockIn = lockIn;
    env.notifications = helper;
    env.notificationStatus = [this] { return client->status; };
    env.defaults = defaults;
    env.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    env.log = [this](std::string_view line) { lines.emplace_back(line); };
    actions = DeviceSetupActions::create(std::move(env));
    // Added after creation, so a change announced while the coordinator is being created is not
    // counted. A second build() goes on adding to the same count.
    actions->addObserver([this] { ++observerCalls; });
  }

  // The daemon answered a status request that started now.
  void daemonRuns() { actions->recordPollSuccess("1.1.0", now); }
  // The daemon's socket refused a request that started now; with the program
  // present the coordinator reads the service's switch.
  void daemonRefuses() {
    actions->recordPollFailure(DaemonError::connectionFailed(), now);
    executor.runUntilIdle();
  }
  // The filter's configuration and properties read as `enabled` now.
  void filterReads(bool enabled) {
    // Time moves on before the reading, so two calls in a row carry values of `now` that lie this
    // interval apart instead of the same instant.
    executor.advance(FilterHealth::kPropertiesDueSeconds);
    // The record is the same for both values of `enabled`; just the configuration reading differs.
    // It is set before that reading so that a properties request it sets off finds it.
    records = std::vector<FilterHealth::ExtensionRecord>{{true, false, false, "1.0", "1"}};
    actions->recordFilterConfig(enabled, false, now);
    executor.runUntilIdle();
  }
  std::optional<std::string> stored(OffNoticeComponent component) const {
    const auto value = defaults->value(lastConclusiveKey(component));
    return value ? value->asString() : std::nullopt;
  }
  // Writes straight into the fake's map and replaces an earlier value. The first coordinator
  // already exists when a test body calls this, so a test that wants the value present at creation
  // must call build() afterwards.
  void store(OffNoticeComponent component, const std::string &text) {
    defaults->values.insert_or_assign(lastConclusiveKey(component),
                                      platform::DefaultsValue::string(text));
  }
  // Identifiers in the order the notices were added, with repeats kept.
  std::vector<std::string> postedIds() const {
    std::vector<std::string> ids;
    for (const auto &request : client->added) {
      ids.push_back(request.identifier);
    }
    return ids;
  }

  double now = 1000;
  // Must stay above the two queues, whose initialisers call it. Its callback adds each virtual
  // step to `now`, so advancing by 5 s moves the app clock from 1000 to 1005.
  dispatch::ManualExecutor executor{[this](double step) { now += step; }};
  std::shared_ptr<dispatch::SerialQueue> main = executor.makeSerialQueue("main");
  std::shared_ptr<dispatch::SerialQueue> background = executor.makeSerialQueue("background");
  // An empty value stands for a read of the service manager that failed.
  std::optional<bool> backgroundAnswer = true;
  int backgroundReads = 0;
  bool programExists = true;
  FilterManagerReducer::State manager;
  bool awaitingApproval = false;
  FilterPropertiesReader::Answer records = FilterPropertiesReader::NoAnswer{};
  std::shared_ptr<FakeDeviceSetupLockIn> lockIn = std::make_shared<FakeDeviceSetupLockIn>();
  std::shared_ptr<platform::FakeNotificationCenterClient> client =
      std::make_shared<platform::FakeNotificationCenterClient>();
  std::shared_ptr<platform::FakeUserDefaults> defaults =
      std::make_shared<platform::FakeUserDefaults>();
  std::shared_ptr<NotificationHelper> helper;
  std::shared_ptr<DeviceSetupActions> actions;
  std::vector<std::string> lines;
  int observerCalls = 0;
};

} // namespace qm::testing
