#pragma once

#include "base/files/Descriptor.h"

#include <optional>

namespace qm::net {

// A descriptor a poll loop watches so that another thread can wake it: once
// signalled it stays readable.
class WakeEvent {
public:
  // None when the kernel gives no descriptor.
  static std::optional<WakeEvent> make();

  int fd() const { return event_.get(); }
  // From any thread; never blocks.
  void signal() const;

private:
  explicit WakeEvent(files::Descriptor event) : event_(std::move(event)) {}

  files::Descriptor event_;
};

} // namespace qm::net
