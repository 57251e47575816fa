/*
 * Holds three nanosecond counters as atomics, readable without the mutex that guards the boot id
 * and boot time. Moving or setting a clock leaves the boot values alone; they change only through
 * their own setters.
 */
#include "platform/fakes/FakeClocks.h"

#include <cmath>

namespace qm::platform {

namespace {

// 2026-01-01T00:00:00Z.
constexpr std::int64_t startWallNs = 1'767'225'600LL * 1'000'000'000;

// Rounds instead of truncating, so a fraction that a double holds slightly too low does not lose a
// nanosecond.
std::int64_t toNs(double seconds) { return std::llround(seconds * 1e9); }

} // namespace

// The readings agree with each other: boot lies 1000 s before the wall clock, as the continuous
// clock says, and uptime is 100 s less, as after 100 s asleep.
FakeClocks::FakeClocks()
    : continuous_(1000ULL * 1'000'000'000), uptime_(900ULL * 1'000'000'000), wall_(startWallNs),
      bootSessionId_("8f14e45f-ceea-4167-a5a3-8f1c2d3e4b5a"),
      bootTimeSeconds_(startWallNs / 1'000'000'000 - 1000) {}

std::optional<std::string> FakeClocks::bootSessionId() const {
  std::lock_guard lock(mutex_);
  return bootSessionId_;
}

std::optional<std::int64_t> FakeClocks::bootTimeSeconds() const {
  std::lock_guard lock(mutex_);
  return bootTimeSeconds_;
}

void FakeClocks::setBootTimeSeconds(std::optional<std::int64_t> seconds) {
  std::lock_guard lock(mutex_);
  bootTimeSeconds_ = seconds;
}

// Each clock moves in its own atomic step, so another thread may see one moved and the next not
// yet.
void FakeClocks::advance(double seconds) {
  const auto ns = toNs(seconds);
  continuous_ += static_cast<std::uint64_t>(ns);
  uptime_ += static_cast<std::uint64_t>(ns);
  wall_ += ns;
}

void FakeClocks::sleep(double seconds) {
  const auto ns = toNs(seconds);
  continuous_ += static_cast<std::uint64_t>(ns);
  wall_ += ns;
}

void FakeClocks::setWallSeconds(double seconds) { wall_ = toNs(seconds); }

void FakeClocks::setBootSessionId(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  bootSessionId_ = std::move(id);
}

} // namespace qm::platform
