#pragma once

#include "base/log/LogLine.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace qm::dispatch {

// Thread starts that never throw. A machine short of threads, process ids or
// memory refuses a start; the caller keeps its work and tries again later.
namespace threads {

// A running thread, or nothing when the machine refused one; `error` then
// holds the reason (an errno value).
std::optional<std::thread> start(std::function<void()> body, int *error = nullptr);

// For the threads a program makes at its start and cannot do without: a
// refused start is tried again, backing off (through `sleep`, real sleeps
// when empty), until one succeeds or `giveUp` says to stop. Logged once per
// episode under `what`.
std::optional<std::thread>
startRetrying(std::function<void()> body, const std::string &what,
              const std::function<bool()> &giveUp = nullptr,
              const std::function<void(std::chrono::milliseconds)> &sleep = nullptr);

// While `refusal` returns an errno value other than 0, starts fail with it
// (tests make the machine short of threads this way). Empty: real starts.
void setRefusalForTesting(std::function<int()> refusal);

// Where a starter's episode lines go; standard error unless a program or a
// test says otherwise.
void setLog(log::Sink sink);

} // namespace threads

// One starter's run of refused starts, from the first refusal to the next
// start that succeeds: its first refusal and its end are logged, the
// refusals between are not. Retries back off, doubling up to a bound, so a
// long shortage costs a few wake-ups a second. Not thread-safe: the owner
// calls it under its own lock.
class StartEpisode {
public:
  static constexpr std::chrono::milliseconds kFirstRetry{10};
  static constexpr std::chrono::milliseconds kLongestRetry{1000};

  // `what` names what is started ("a thread for queue com.corvanta.daemon.engine").
  explicit StartEpisode(std::string what) : what_(std::move(what)) {}

  // Records a refused start and returns how long to wait before the next try.
  std::chrono::milliseconds refused(int error);
  void started();
  bool ongoing() const { return refusals_ > 0; }

private:
  std::string what_;
  unsigned refusals_ = 0;
};

} // namespace qm::dispatch
