/*
 * Gives each kind of failure a short text; only a bad response adds its number, so notHTTP reads
 * as HTTP -1.
 */
#include "daemon/backend/SyncError.h"

namespace qm {

std::string SyncError::description() const {
  switch (kind) {
  case Case::badResponse:
    return "bad response (HTTP " + std::to_string(statusCode) + ")";
  case Case::openRefused:
    return "auto-track open refused";
  case Case::invalidURL:
    return "invalid URL";
  case Case::timeout:
    return "timed out";
  }
  return "unknown";
}

} // namespace qm
