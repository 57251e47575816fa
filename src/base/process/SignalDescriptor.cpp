/*
 * Reads signals as data through signalfd: one function opens a non-blocking descriptor for a set,
 * the other removes one pending signal from it.
 */
#include "base/process/SignalDescriptor.h"

#include <sys/signalfd.h>
#include <unistd.h>

namespace qm::signals {

files::Descriptor openDescriptor(const sigset_t &set) {
  return files::Descriptor(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

std::optional<int> takeOne(const files::Descriptor &descriptor) {
  signalfd_siginfo received{};
  // With nothing pending the read fails at once instead of waiting, and that counts as no signal,
  // like any other failure.
  if (::read(descriptor.get(), &received, sizeof received) != sizeof received) {
    return std::nullopt;
  }
  return static_cast<int>(received.ssi_signo);
}

} // namespace qm::signals
