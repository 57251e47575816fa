#pragma once

#include "platform/Clocks.h"

#include <memory>

namespace qm::platform {

// CLOCK_BOOTTIME, CLOCK_MONOTONIC, CLOCK_REALTIME and the kernel's boot_id.
class LinuxClocks : public Clocks {
public:
  std::uint64_t continuousNs() const override;
  std::uint64_t uptimeNs() const override;
  std::int64_t wallNs() const override;
  std::optional<std::string> bootSessionId() const override;

  static std::shared_ptr<LinuxClocks> shared();
};

} // namespace qm::platform
