#pragma once

#include "platform/linux/HeldFlows.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace qm::platform {

// DNS answers over TCP come as a stream of messages, each after a two-byte
// length; the stream may cut a message or its length anywhere between
// segments, and segments may come late, out of order or twice. The first
// bytes of each stream from a server's port 53 are put back in order and
// read as the client reads them, length by length, so a length that lies
// misleads this reader no more than the client. A message is handed back
// whole once its last missing byte arrives, before that segment reaches the
// client. What lies past a stream's bound is not read, nor any stream whose
// start (the server's SYN) was not seen. A server may send bytes right after
// its SYN, and the filter's readers may take them before the SYN: the last
// few such segments are kept until their SYN comes.
//
// A stream is read until it ends in order or reaches its bound: a later
// answer on a quiet stream must still be read. So a stream gives up its
// place only once it has been quiet longer than any client waits for an
// answer; while every place is taken, a new stream's start is refused (its
// server sends it again) rather than let it pass unread.
class TcpDnsAnswers {
public:
  struct Bounds {
    // Stream bytes read per flow: two answers of 8 KiB, well past the
    // 512 bytes over which a server sends a client to TCP.
    std::size_t bytesPerFlow = 16384;
    // Streams read at once.
    std::size_t flows = 128;
    // A stream quiet this long may give up its place: longer than a client
    // waits for an answer (glibc at most 30 s).
    std::uint64_t quietNs = 60'000'000'000ULL;
    // Segments kept that came before their stream's SYN.
    std::size_t early = 16;
  };

  // One segment from the server, keyed by its own endpoints.
  struct Segment {
    std::uint32_t sequence = 0;
    bool syn = false;
    // FIN or RST: nothing after it is read.
    bool ends = false;
    std::span<const std::uint8_t> payload;
    std::uint64_t nowNs = 0;
  };
  using Message = std::vector<std::uint8_t>;
  struct Read {
    // The messages this segment completes, in stream order.
    std::vector<Message> messages;
    // A stream's start for which there is no place: the segment must not
    // reach the client.
    bool refused = false;
  };

  TcpDnsAnswers() : TcpDnsAnswers(Bounds{}) {}
  explicit TcpDnsAnswers(Bounds bounds) : bounds_(bounds) {}

  Read add(const HeldFlows::Key &key, const Segment &segment);

  std::size_t flowCount() const;
  // Bytes kept over all streams.
  std::size_t bufferedBytes() const;

private:
  struct Stream {
    // The sequence number of the stream's first byte.
    std::uint32_t start = 0;
    // Stream offset of `unread`'s first byte (a message's length), and of
    // the first byte not yet in order.
    std::size_t boundary = 0;
    std::size_t contiguous = 0;
    std::vector<std::uint8_t> unread;
    // Bytes ahead of a gap, by stream offset.
    std::map<std::size_t, std::vector<std::uint8_t>> ahead;
    std::size_t aheadBytes = 0;
    std::uint64_t lastActiveNs = 0;
  };
  using Streams = std::map<HeldFlows::Key, Stream>;
  struct Early {
    HeldFlows::Key key;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> bytes;
  };

  // Whether the stream is still read.
  bool place(Stream &stream, std::uint32_t sequence, std::span<const std::uint8_t> payload,
             std::vector<Message> &out);
  bool readMessages(Stream &stream, std::vector<Message> &out);
  // Whether a place is free, once quiet streams gave up theirs.
  bool makeRoom(std::uint64_t nowNs);

  Bounds bounds_;
  mutable std::mutex lock_;
  Streams streams_;
  // The oldest first.
  std::vector<Early> early_;
};

} // namespace qm::platform
