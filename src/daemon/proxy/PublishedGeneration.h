#pragma once

#include <cstdint>
#include <mutex>

namespace qm {

// The engine's last published policy generation, readable from any thread
// (the proxy reads it without the engine queue).
class PublishedGeneration {
public:
  std::int64_t load() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void store(std::int64_t value) {
    std::lock_guard guard(lock_);
    value_ = value;
  }

private:
  mutable std::mutex lock_;
  std::int64_t value_ = 0;
};

} // namespace qm
