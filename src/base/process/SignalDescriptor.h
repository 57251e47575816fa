#pragma once

#include "base/files/Descriptor.h"

#include <csignal>
#include <optional>

namespace qm::signals {

// The signals of `set`, blocked by the caller, as a descriptor a poll loop
// can wait on; none when the system gives no descriptor.
files::Descriptor openDescriptor(const sigset_t &set);

// The one signal waiting on `descriptor`, taken; none when none waits.
std::optional<int> takeOne(const files::Descriptor &descriptor);

} // namespace qm::signals
