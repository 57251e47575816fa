#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::BeaconLog {

// A structured log line: "BEACON DLOG <event> k1=v1 k2=v2 ...". The caller
// writes it as one line.
std::string format(std::string_view event,
                   const std::vector<std::pair<std::string, std::string>> &pairs);

} // namespace qm::BeaconLog
