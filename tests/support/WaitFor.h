#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace qm::testing {

// Polls `done` until it holds or `seconds` pass: the programs under test run
// on real time. The tests' one way to wait: it looks again after 1 ms, then
// ever less often, up to every 50 ms, so a quick condition is seen at once
// and a slow one costs few looks.
inline bool waitFor(double seconds, const std::function<bool()> &done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto pause = std::chrono::milliseconds(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

} // namespace qm::testing
