/*
 * Sorts HTTP statuses into named dispositions and tells which names start an outage. The names
 * link the two functions, so a new one arms unless it is also added to the list in arms.
 */
#include "daemon/beacons/BeaconSyncDispositionTable.h"

namespace qm::BeaconSyncDispositionTable {

std::string dispositionName(int status) {
  if (status >= 200 && status <= 299) {
    return "success";
  }
  if (status == 401 || status == 403) {
    return "authHold";
  }
  if ((status >= 100 && status <= 199) || (status >= 300 && status <= 399)) {
    return "reachableHold";
  }
  return "genuineFailure";
}

bool arms(std::string_view disposition) {
  return disposition != "success" && disposition != "authHold" && disposition != "reachableHold" &&
         disposition != "notAttempted";
}

} // namespace qm::BeaconSyncDispositionTable
