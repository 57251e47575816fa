#pragma once

#include "base/files/Descriptor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qm {

// Moves bytes both ways between a tunnel's two sockets until both
// directions have ended or either side fails. Each direction has its own
// buffer (a pipe the bytes are spliced through), so a full peer on one side never stalls the other;
// an end of stream one way is passed on with shutdown(SHUT_WR) while the other way keeps flowing.
// Both sockets are switched to non-blocking; neither is closed: their owner
// closes them once the relay has returned.
class ProxyRelay {
public:
  static constexpr std::size_t bufferBytes = 65536;
  // What each direction's pipe is asked to hold (the system may give less).
  static constexpr std::size_t pipeBytes = 262144;
  static constexpr int tickMilliseconds = 1000;

  // `pending` (bytes that followed the request head) is written to the
  // upstream in full before anything more is read from the client.
  // `keepGoing` is asked once per tick; false ends the relay.
  static void run(const files::Descriptor &client, const files::Descriptor &upstream,
                  std::vector<std::uint8_t> pending, const std::function<bool()> &keepGoing);
};

} // namespace qm
