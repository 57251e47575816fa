#pragma once

#include "base/json/Json.h"
#include "base/log/LogLine.h"

#include <map>
#include <mutex>
#include <string>

namespace qm {

// The native-messaging hosts that poll the daemon's status, by the boot id
// each sends: it only logs hosts arriving, resuming after an idle spell and
// going away. Memory only; any thread.
class NativeHostRegistry {
public:
  static constexpr double idleForgetSeconds = 60;
  static constexpr std::size_t capacity = 256;
  static constexpr std::size_t bootIdLength = 16;

  explicit NativeHostRegistry(log::Sink log);

  // A "get_status" request at wall time `now`; one without a non-empty
  // "host_boot_id" string changes nothing.
  void note(const json::Json &request, double now);

  std::size_t size() const;

private:
  log::Sink log_;
  // Held across the log lines too, so that they tell the registry's story in
  // order.
  mutable std::mutex lock_;
  std::map<std::string, double> lastSeen_;
};

} // namespace qm
