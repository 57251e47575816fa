/*
 * Builds the text of beacon log lines and the short fingerprints that stand for outside bytes in
 * them. Values are joined as given, without quoting or escaping, so a blank inside one blurs the
 * pairs.
 */
#include "daemon/beacons/BeaconLog.h"

#include "base/crypto/Sha256.h"

namespace qm::BeaconLog {

std::string format(std::string_view event,
                   const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::string line = "BEACON DLOG ";
  line += event;
  line += ' ';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) {
      line += ' ';
    }
    line += pairs[i].first;
    line += '=';
    line += pairs[i].second;
  }
  return line;
}

std::string sha12(const std::optional<std::string_view> &bytes) {
  if (!bytes || bytes->empty()) {
    return "-";
  }
  return crypto::sha256Hex(*bytes).substr(0, 12);
}

} // namespace qm::BeaconLog
