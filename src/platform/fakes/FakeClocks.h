#pragma once

#include "platform/Clocks.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qm::platform {

// Settable clocks for tests. advance() moves all three clocks together;
// the wall clock can also jump on its own, as a user changing the date does.
class FakeClocks : public Clocks {
public:
  FakeClocks();

  std::uint64_t continuousNs() const override { return continuous_.load(); }
  std::uint64_t uptimeNs() const override { return uptime_.load(); }
  std::int64_t wallNs() const override { return wall_.load(); }
  std::optional<std::string> bootSessionId() const override;
  std::optional<std::int64_t> bootTimeSeconds() const override;

  void advance(double seconds);
  // Time asleep: continuous and wall move, uptime does not.
  void sleep(double seconds);
  void setContinuousNs(std::uint64_t ns) { continuous_ = ns; }
  void setUptimeNs(std::uint64_t ns) { uptime_ = ns; }
  void setWallNs(std::int64_t ns) { wall_ = ns; }
  void setWallSeconds(double seconds);
  void setBootSessionId(std::optional<std::string> id);
  void setBootTimeSeconds(std::optional<std::int64_t> seconds);

private:
  std::atomic<std::uint64_t> continuous_;
  std::atomic<std::uint64_t> uptime_;
  std::atomic<std::int64_t> wall_;
  mutable std::mutex mutex_;
  std::optional<std::string> bootSessionId_;
  std::optional<std::int64_t> bootTimeSeconds_;
};

} // namespace qm::platform
