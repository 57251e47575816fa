#pragma once

#include <optional>

namespace qm {

// The clock anchor of one server-events connection: the server's time from
// the response's "Date" header (seconds since 1970, absent when the header
// was missing or unreadable) and the daemon's monotonic seconds when that
// response arrived. The reminder buffer's `ReminderBuffer::ConnectionAnchor`
// is this type.
struct ConnectionAnchor {
  std::optional<double> serverDate;
  double connectedAtMono = 0;

  bool operator==(const ConnectionAnchor &) const = default;
};

} // namespace qm
