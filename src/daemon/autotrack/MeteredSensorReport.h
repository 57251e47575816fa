#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// One "metered_open_set" report of a browser sensor instance.
struct MeteredSensorReport {
  // The account whose native host sent it, as the kernel tells of the
  // control socket's peer; never a field of the request. An instance label
  // names a browser of this account only.
  std::uint32_t account = 0;
  std::vector<std::string> parents;
  std::int64_t seq = 0;
  std::string instance;
  bool queryOk = false;
  std::vector<std::string> afterHold;
  std::optional<std::vector<std::string>> openHosts;
};

} // namespace qm
