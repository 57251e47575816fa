/*
 * Wraps an eventfd counter: signal() adds one to it, which makes the descriptor readable, and
 * nothing here reads it back down.
 */
#include "base/net/WakeEvent.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qm::net {

std::optional<WakeEvent> WakeEvent::make() {
  files::Descriptor event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event) {
    return std::nullopt;
  }
  return WakeEvent(std::move(event));
}

void WakeEvent::signal() const {
  const std::uint64_t one = 1;
  // The result can be dropped: a full counter refuses the write, but it is then already readable.
  [[maybe_unused]] const auto ignored = ::write(event_.get(), &one, sizeof one);
}

} // namespace qm::net
