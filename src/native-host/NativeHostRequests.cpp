/*
 * Serves what the browser sends. One reader thread takes the frames in turn: app launches and
 * metered_open_set are handled on the spot, while mints go to a concurrent queue so that a slow
 * one does not hold up reading. Mint answers, refusals included, return through the main queue,
 * which owns the output pipe. When the input ends, the daemon is told of each instance held in
 * relayedSeq_, and the process exits.
 */
#include "native-host/NativeHost.h"

#include "extension-support/AppBundleEligibility.h"
#include "extension-support/NativeMessaging.h"

#include <unistd.h>

namespace qm::nativehost {

void NativeHost::readerLoop() {
  for (;;) {
    const auto body = NativeMessaging::readFrame(env_.inputFd);
    if (!body) {
      reportSensorGoneAndExit();
    }
    const auto request = NativeMessaging::parseRequest(*body);
    // A frame that does not parse is skipped, as is an unknown type below; only the end of input
    // stops the loop.
    if (!request) {
      continue;
    }
    const auto &type = (*request)["type"].get_ref<const std::string &>();
    if (type == "open_app") {
      openApp();
    } else if (type == "mint_capability") {
      queueMint(*request);
    } else if (type == "metered_open_set") {
      // Relayed on this thread, so these requests go to the daemon in the order they were read.
      relayMeteredOpenSet(*request);
    }
  }
}

void NativeHost::openApp() {
  const auto executable = launchExecutablePath();
  const auto app = executable && env_.bundles != nullptr
                       ? AppBundleEligibility::nativeHostAppURL(
                             *executable, env_.applicationsDirectory, *env_.bundles)
                       : std::nullopt;
  if (!app) {
    logLine("QuillmarchNativeHost: refused to open an ineligible app bundle\n");
    return;
  }
  if (env_.launcher == nullptr || !env_.launcher->open(*app)) {
    logLine("QuillmarchNativeHost: app launch failed\n");
  }
}

void NativeHost::queueMint(const json::Json &request) {
  const auto mint = MintRequest::from(request);
  const auto readAt = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(pendingMintLock_);
    // With 48 pending, the next request is refused at once. The count rises before the task is
    // posted, so the task cannot lower it first.
    if (pendingMintRelays_ < maxPendingMintRelays) {
      ++pendingMintRelays_;
      mintRelayQueue_->async([this, mint, readAt] { relayMint(mint, readAt); });
      return;
    }
  }
  json::Json refused = mint.result();
  refused["ok"] = false;
  mainQueue_->async([this, refused] { sendJson(refused); });
}

void NativeHost::relayMint(const MintRequest &mint, std::chrono::steady_clock::time_point readAt) {
  const auto send = [this](json::Json result) {
    mainQueue_->async([this, result = std::move(result)] { sendJson(result); });
  };
  const auto queueDeadline =
      readAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(mintQueueWaitSec));
  if (!mintRelaySemaphore_.waitUntil(queueDeadline)) {
    json::Json result = mint.result();
    result["ok"] = false;
    send(std::move(result));
  } else {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - readAt).count();
    json::Json result = mint.result();
    // The slot may have come free just at the deadline, so the time is checked again.
    if (elapsed >= mintQueueWaitSec) {
      result["ok"] = false;
    } else if (!mint.nonce || !mint.dest) {
      result["ok"] = false;
      result["error"] = "missing nonce or dest";
    } else {
      const json::Json request = {
          {"type", "mint_capability"}, {"nonce", *mint.nonce}, {"dest", *mint.dest}};
      // A mint that waited 1.5 s gets 6.0 - 1.5 = 4.5 s. Since elapsed is below 4.5 here, at least
      // 1.5 s remain.
      const auto exchange = daemonExchange(env_.daemonSocketPath, request,
                                           std::max(mintHostBudgetSec - elapsed, 0.5));
      result = mintResultFor(mint, exchange.reply);
    }
    send(std::move(result));
    // Only this branch holds a slot; a signal after a timed-out wait would let more than 16 run.
    mintRelaySemaphore_.signal();
  }
  // Each path above must reach this: a missed decrement would use up one of the 48 places for
  // good.
  std::lock_guard guard(pendingMintLock_);
  --pendingMintRelays_;
}

void NativeHost::relayMeteredOpenSet(const json::Json &request) {
  const auto set = MeteredOpenSet::from(request);
  // Checked before the exchange, so a refused instance is neither relayed nor noted for the
  // closing report.
  if (!relayedSeq_.admits(set.instance)) {
    logLine("QuillmarchNativeHost: metered_open_set refused (instance " +
            NativeMessaging::boundedEscaped(set.instance, 16) + "): too many or too long\n");
    return;
  }
  bool written = false;
  // The number is noted inside the callback, so an exchange that never calls it leaves the table
  // unchanged.
  const auto exchange = daemonExchange(env_.daemonSocketPath, set.relay, relayTimeoutSec, [&] {
    written = true;
    relayedSeq_.note(set.instance, set.seq);
  });
  if (const auto line = relayFailureLine("metered_open_set", set.instance, set.seq, written,
                                         exchange.reply, exchange.tooLargeBytes)) {
    logLine(*line);
  }
}

// Ends with _exit(), which skips the static destructors that would pull objects from under threads
// still running.
void NativeHost::reportSensorGoneAndExit() {
  struct Outcome {
    std::string instance;
    std::int64_t maxSeq;
    bool written;
    std::optional<json::Json> reply;
  };
  std::vector<Outcome> outcomes;
  for (const auto &[instance, maxSeq] : relayedSeq_.entries()) {
    bool written = false;
    auto exchange = daemonExchange(env_.daemonSocketPath, sensorGoneRequest(instance, maxSeq),
                                   relayTimeoutSec, [&] { written = true; });
    outcomes.push_back({instance, maxSeq, written, std::move(exchange.reply)});
  }
  for (const auto &outcome : outcomes) {
    if (const auto line = relayFailureLine("metered_sensor_gone", outcome.instance, outcome.maxSeq,
                                           outcome.written, outcome.reply)) {
      logLine(*line);
    }
  }
  ::_exit(0);
}

} // namespace qm::nativehost
