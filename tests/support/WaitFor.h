#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qm::testing {

// Polls `done` every 50 ms until it holds or `seconds` pass: the programs
// under test run on real time.
inline bool waitFor(double seconds, const std::function<bool()> &done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

} // namespace qm::testing
