#include "daemon/beacons/OutageReleaseGate.h"

#include <mutex>

namespace qm {

namespace {

// Function-local statics: initialised once, thread-safe, before any use.
std::mutex &gateLock() {
  static std::mutex lock;
  return lock;
}

bool &gateValue() {
  static bool active = false;
  return active;
}

} // namespace

bool OutageReleaseGate::active() {
  std::lock_guard<std::mutex> guard(gateLock());
  return gateValue();
}

void OutageReleaseGate::setActive(bool active) {
  std::lock_guard<std::mutex> guard(gateLock());
  gateValue() = active;
}

} // namespace qm
