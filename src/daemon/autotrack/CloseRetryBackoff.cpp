#include "daemon/autotrack/CloseRetryBackoff.h"

#include <algorithm>

namespace qm {

CloseRetryBackoff CloseRetryBackoff::afterFailure(const std::optional<CloseRetryBackoff> &previous,
                                                  double nowMono) {
  const double delay =
      previous ? std::min(previous->delaySeconds * 2, maxDelaySeconds) : firstDelaySeconds;
  return CloseRetryBackoff{nowMono + delay, delay};
}

} // namespace qm
