#pragma once

#include "platform/Clocks.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// CLOCK_BOOTTIME, CLOCK_MONOTONIC, CLOCK_REALTIME, the kernel's boot_id and
// the boot time ("btime" of /proc/stat).
class LinuxClocks : public Clocks {
public:
  using BootIdReader = std::function<std::optional<std::string>()>;

  LinuxClocks();
  // Reads the boot id through `readBootId` instead of the kernel's file.
  explicit LinuxClocks(BootIdReader readBootId);

  std::uint64_t continuousNs() const override;
  std::uint64_t uptimeNs() const override;
  std::int64_t wallNs() const override;
  // Read once: a boot id cannot change while a process runs (a new boot is a
  // new process). A failed read is tried again on the next call.
  std::optional<std::string> bootSessionId() const override;
  std::optional<std::int64_t> bootTimeSeconds() const override;

  // The "btime" line of /proc/stat's text; nullopt when absent or malformed.
  static std::optional<std::int64_t> parseBootTime(std::string_view procStat);
  // The whole seconds of the boot time from the wall clock read between two
  // readings of the boot clock, as the kernel gives them; nullopt when the
  // bracket spans two whole seconds (or is not a bracket, or not after 1970).
  static std::optional<std::int64_t> bootTimeWithin(std::int64_t wallNs, std::int64_t bootBeforeNs,
                                                    std::int64_t bootAfterNs);

  // The kernel's boot_id file, trimmed; nullopt when unreadable or empty.
  static std::optional<std::string> readBootIdFile();

  static std::shared_ptr<LinuxClocks> shared();
  // The wall clock with no object behind it: for log stamps, which any
  // thread may write while the process's statics are being destroyed.
  static std::int64_t wallNowNs();

private:
  BootIdReader readBootId_;
  mutable std::mutex bootIdLock_;
  mutable std::optional<std::string> bootId_;
};

} // namespace qm::platform
