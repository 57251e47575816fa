#pragma once

// The step a long system test is at, and a deadline for the whole of it.
// Each step is said on standard error as it starts. A test still running at
// its deadline (a call that blocks, a program that never starts or never
// ends) says the step it was in and ends its process, so the sandbox ends
// with it and the test's output tells where it stopped: a time-out of the
// test runner, which kills the test from outside, tells nothing.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qm::testing {

class StepWatch {
public:
  explicit StepWatch(double seconds)
      : started_(std::chrono::steady_clock::now()), watcher_([this, seconds] { watch(seconds); }) {}
  ~StepWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    watcher_.join();
  }
  StepWatch(const StepWatch &) = delete;
  StepWatch &operator=(const StepWatch &) = delete;

  void step(std::string what) {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "[step %.1f s] %s\n", elapsed(), what.c_str());
    current_ = std::move(what);
  }

private:
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

  void watch(double seconds) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
      return;
    }
    std::fprintf(stderr, "the test ran past its %.0f s deadline at the step: %s\n", seconds,
                 current_.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }

  const std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::string current_ = "(before the first step)";
  std::thread watcher_;
};

} // namespace qm::testing
