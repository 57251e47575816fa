#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::BeaconLog {

// A structured log line: "BEACON DLOG <event> k1=v1 k2=v2 ...". The caller
// writes it as one line.
std::string format(std::string_view event,
                   const std::vector<std::pair<std::string, std::string>> &pairs);

// A short fingerprint of outside bytes for log lines: the first 12 hex digits
// of their SHA-256, "-" when absent or empty. Beacon bodies reach the log only
// this way.
std::string sha12(const std::optional<std::string_view> &bytes);

} // namespace qm::BeaconLog
