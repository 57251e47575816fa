/*
 * Splits one process between a main queue that owns the state and writes each frame to the
 * browser, a poll queue that asks the daemon for its status, a reader thread for the browser's
 * requests, and a concurrent queue for mint relays. The others post their results to the main
 * queue, so frames never interleave. The constructor only prepares the members; run() creates the
 * timers, the mint queue and the reader thread.
 */
#pragma once

#include "base/dispatch/ConcurrentQueue.h"
#include "base/dispatch/Semaphore.h"
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "base/json/Json.h"
#include "extension-support/DaemonLeaseClock.h"
#include "extension-support/FDWriter.h"
#include "native-host/BrowserRequests.h"
#include "native-host/DaemonLiveness.h"
#include "native-host/ExecutableIdentity.h"
#include "native-host/MergedState.h"
#include "native-host/SetupTracker.h"
#include "platform/AppLauncher.h"
#include "platform/BundleInfo.h"
#include "platform/Clocks.h"
#include "platform/FileWatch.h"
#include "platform/ServiceControl.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm::nativehost {

// Everything the host touches outside itself; main() gives the installed
// paths and the real services.
struct NativeHostEnv {
  int inputFd = 0;
  int outputFd = 1;
  int logFd = 2;
  std::string daemonSocketPath;
  std::optional<std::string> containerDirectory;
  std::string daemonUnitFilePath;
  std::string daemonUnitName;
  std::string applicationsDirectory;
  // Must be set: run() reads the clock without a null check.
  std::shared_ptr<const platform::Clocks> clocks;
  // This pointer and the three below are borrowed and must outlive the host. Each is tested for
  // null before use, and the feature behind it is then left out.
  platform::BundleInfo *bundles = nullptr;
  platform::AppLauncher *launcher = nullptr;
  platform::ServiceControl *services = nullptr;
  platform::FileWatch *fileWatch = nullptr;
};

// The browser extension's native-messaging host: pushes the merged blocking
// state and the setup signal to the extension and relays its requests to the
// daemon. Runs until its input ends or its executable is replaced.
class NativeHost {
public:
  // Paces two timers: the daemon poll and the main queue's tick.
  static constexpr double pollIntervalSec = 2.0;
  static constexpr double heartbeatIntervalSec = 10.0;
  static constexpr double statusTimeoutSec = 2.0;
  // Counts waiting and running mints together: with 16 running, 32 more can wait before the next
  // is refused.
  static constexpr int maxPendingMintRelays = 48;
  static constexpr int maxConcurrentMintRelays = 16;
  static constexpr double mintQueueWaitSec = 4.5;
  // Measured from when the request was read, waiting included: after 2 s in the queue, 4 s are
  // left for the daemon.
  static constexpr double mintHostBudgetSec = 6.0;
  static constexpr double relayTimeoutSec = 0.5;
  static constexpr int captureFailureLogThreshold = 5;

  explicit NativeHost(NativeHostEnv env);

  // Never returns: the process ends with status 0.
  [[noreturn]] void run();

private:
  void logLine(std::string_view line);
  void sendJson(const json::Json &frame);
  bool sendState(const MergedState &state);
  DaemonStatus daemonStatus();
  BlockingServiceSwitch blockingServiceSwitch();
  bool reportedDaemonOff();
  MergedState readMerged();
  void checkAndSend();
  void recordPoll(const DaemonStatus &status, std::uint64_t stamp, bool startup);
  void applyPoll(const DaemonStatus &status, std::uint64_t stamp);
  void sendSetupFrame(std::string_view type);
  void captureLaunchIdentityIfNeeded();
  void exitIfExecutableReplaced();
  void watchStateFile();

  // The reader thread runs these, except relayMint(), which runs on mintRelayQueue_.
  void readerLoop();
  void openApp();
  void queueMint(const json::Json &request);
  void relayMint(const MintRequest &mint, std::chrono::steady_clock::time_point readAt);
  void relayMeteredOpenSet(const json::Json &request);
  [[noreturn]] void reportSensorGoneAndExit();

  // Must stay the first member: the writers and the lease clock below are initialised from it.
  NativeHostEnv env_;
  FDWriter stdoutWriter_;
  FDWriter stderrWriter_;
  DaemonLeaseClock::Source leaseClock_;
  std::string hostBootId_;

  // Main queue only.
  std::shared_ptr<dispatch::SerialQueue> mainQueue_;
  std::optional<std::string> launchPath_;
  std::optional<ExecutableIdentity> launchIdentity_;
  int captureFailures_ = 0;
  bool loggedCaptureFailure_ = false;
  bool loggedOversizedFrame_ = false;
  CachedDaemonView cached_;
  DaemonOffTracker daemonOffTracker_;
  SetupTracker setupTracker_;
  std::optional<std::uint64_t> lastDaemonObservation_;
  std::optional<PolledFilterHealth> lastFilterHealth_;
  std::optional<BlockingServiceSwitch> lastLoggedServiceSwitch_;
  // Says what the browser was sent only once sentFirstState_ is true.
  MergedState lastState_;
  bool sentFirstState_ = false;

  std::shared_ptr<dispatch::SerialQueue> pollQueue_;
  std::unique_ptr<dispatch::Timer> tickTimer_;
  std::unique_ptr<dispatch::Timer> heartbeatTimer_;
  std::unique_ptr<dispatch::Timer> pollTimer_;
  std::unique_ptr<platform::FileWatch::Subscription> stateWatch_;

  // Null until run() creates it.
  std::shared_ptr<dispatch::ConcurrentQueue> mintRelayQueue_;
  dispatch::Semaphore mintRelaySemaphore_{maxConcurrentMintRelays};
  std::mutex pendingMintLock_;
  // Guarded by pendingMintLock_, since the reader thread raises it and the relay tasks lower it.
  int pendingMintRelays_ = 0;

  // Reader thread only.
  RelayedSeqTable relayedSeq_;
};

} // namespace qm::nativehost
