#include "base/dispatch/ThreadStart.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

namespace qm::dispatch {

namespace {

std::mutex seamMutex;
// Read on every start: a shared pointer swapped under the mutex, so a test
// that ends its refusal never races a start that is asking it.
std::shared_ptr<const std::function<int()>> refusalHook;
std::shared_ptr<const log::Sink> logSink;

std::shared_ptr<const std::function<int()>> currentRefusal() {
  std::lock_guard lock(seamMutex);
  return refusalHook;
}

void writeLog(const std::string &line) {
  std::shared_ptr<const log::Sink> sink;
  {
    std::lock_guard lock(seamMutex);
    sink = logSink;
  }
  if (sink && *sink) {
    (*sink)(line);
  } else {
    log::writeStderrLine(line);
  }
}

} // namespace

namespace threads {

std::optional<std::thread> start(std::function<void()> body, int *error) {
  int refused = 0;
  if (const auto hook = currentRefusal()) {
    refused = (*hook)();
  }
  if (refused == 0) {
    try {
      return std::thread(std::move(body));
    } catch (const std::system_error &failure) {
      refused = failure.code().value() != 0 ? failure.code().value() : EAGAIN;
    } catch (const std::bad_alloc &) {
      refused = ENOMEM;
    }
  }
  if (error != nullptr) {
    *error = refused;
  }
  return std::nullopt;
}

std::optional<std::thread>
startRetrying(std::function<void()> body, const std::string &what,
              const std::function<bool()> &giveUp,
              const std::function<void(std::chrono::milliseconds)> &sleep) {
  StartEpisode episode(what);
  for (;;) {
    int error = 0;
    // Each try gets its own copy: a refused try may have used its up.
    if (auto thread = start(body, &error)) {
      episode.started();
      return thread;
    }
    const auto wait = episode.refused(error);
    if (giveUp && giveUp()) {
      return std::nullopt;
    }
    if (sleep) {
      sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

void setRefusalForTesting(std::function<int()> refusal) {
  auto hook = refusal ? std::make_shared<const std::function<int()>>(std::move(refusal)) : nullptr;
  std::lock_guard lock(seamMutex);
  refusalHook = std::move(hook);
}

void setLog(log::Sink sink) {
  auto shared = sink ? std::make_shared<const log::Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(seamMutex);
  logSink = std::move(shared);
}

} // namespace threads

std::chrono::milliseconds StartEpisode::refused(int error) {
  if (refusals_ == 0) {
    writeLog("cannot start " + what_ + ": " + std::strerror(error) + "; trying again");
  }
  ++refusals_;
  auto wait = kFirstRetry;
  for (unsigned i = 1; i < refusals_ && wait < kLongestRetry; ++i) {
    wait *= 2;
  }
  return std::min(wait, kLongestRetry);
}

void StartEpisode::started() {
  if (refusals_ == 0) {
    return;
  }
  writeLog("started " + what_ + " after " + std::to_string(refusals_) + " refused start" +
           (refusals_ == 1 ? "" : "s"));
  refusals_ = 0;
}

} // namespace qm::dispatch
