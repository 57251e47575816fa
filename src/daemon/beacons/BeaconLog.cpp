#include "daemon/beacons/BeaconLog.h"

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

} // namespace qm::BeaconLog
