#pragma once

#include "base/share/AccountShares.h"
#include "content-filter/queueing/HeldFlows.h"
#include "platform/linux/SubordinateIds.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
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
// few such segments are kept until their SYN comes. A client's questions
// come framed alike, and are read alike from the client's SYN on.
//
// A stream's place is taken at its start, for the account whose socket
// opened it, and the places are shared out by account (a user's subordinate
// ids counting as that user): one account's streams
// never keep another's from an even share. A stream keeps its place for a
// bounded time from its start, whatever it sends (a DNS answer over TCP takes
// well under a second); what comes later passes unread. While an account
// holds its share of every place, its new stream's start is refused (its
// sender sends it again) rather than let it pass unread.
class TcpDnsAnswers {
public:
  struct Bounds {
    // Stream bytes read per flow: two answers of 8 KiB, well past the
    // 512 bytes over which a server sends a client to TCP.
    std::size_t bytesPerFlow = 16384;
    // Streams read at once, shared out by account.
    std::size_t flows = 128;
    // How long a stream keeps its place from its start.
    std::uint64_t lifetimeNs = 5'000'000'000ULL;
    // Segments kept that came before their stream's SYN.
    std::size_t early = 16;
  };

  using Account = AccountShares::Account;
  // One segment from the stream's sender, keyed by its own endpoints.
  struct Segment {
    std::uint32_t sequence = 0;
    bool syn = false;
    // FIN or RST: nothing after it is read.
    bool ends = false;
    std::span<const std::uint8_t> payload;
    std::uint64_t nowNs = 0;
    // Whose place a SYN takes.
    Account account = 0;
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
  explicit TcpDnsAnswers(Bounds bounds, SubordinateIds::OwnerOf ownerOf = {})
      : bounds_(bounds), ownerOf_(std::move(ownerOf)), shares_(static_cast<int>(bounds.flows)) {}

  Read add(const HeldFlows::Key &key, const Segment &segment);

  // The account whose place the stream holds, while it is read.
  std::optional<Account> accountOf(const HeldFlows::Key &key) const;
  std::size_t flowCount() const;
  int flowsOf(Account account) const;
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
    std::uint64_t startedNs = 0;
    AccountShares::Slot slot = 0;
    Account account = 0;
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
  // A place for the account's new stream, once streams past their time gave
  // up theirs; none when the account holds its share of a full table.
  std::optional<AccountShares::Slot> takePlace(Account account, std::uint64_t nowNs);
  void erase(Streams::iterator stream);
  bool expired(const Stream &stream, std::uint64_t nowNs) const;

  // The account whose share a stream of `account` takes.
  Account sharerOf(Account account) const { return ownerOf_ ? ownerOf_(account) : account; }

  Bounds bounds_;
  SubordinateIds::OwnerOf ownerOf_;
  mutable std::mutex lock_;
  Streams streams_;
  AccountShares shares_;
  std::map<AccountShares::Slot, HeldFlows::Key> keyOfSlot_;
  // The oldest first.
  std::vector<Early> early_;
};

} // namespace qm::platform
