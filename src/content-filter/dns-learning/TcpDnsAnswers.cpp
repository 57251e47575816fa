#include "content-filter/dns-learning/TcpDnsAnswers.h"

#include <algorithm>

namespace qm {

TcpDnsAnswers::Read TcpDnsAnswers::add(const FlowEnds &key, const Segment &segment) {
  Read out;
  std::lock_guard lock(lock_);
  Stream *found = streams_.find(key);
  if (segment.syn) {
    // The server's SYN starts the stream; a repeated one with the same
    // number changes nothing, another starts it again.
    const std::uint32_t start = segment.sequence + 1;
    if (found == nullptr || found->start != start) {
      streams_.erase(key);
      found = takePlace(key, segment.account, segment.nowNs);
      if (found == nullptr) {
        out.refused = true;
        return out;
      }
      found->start = start;
      found->startedNs = segment.nowNs;
      found->account = segment.account;
    }
  } else if (found != nullptr && expired(*found, segment.nowNs)) {
    // Its time is up: the rest of it passes unread.
    streams_.erase(key);
    return out;
  }
  if (found == nullptr) {
    if (!segment.payload.empty() && bounds_.early > 0) {
      if (early_.size() >= bounds_.early) {
        early_.erase(early_.begin());
      }
      const auto kept =
          segment.payload.first(std::min(segment.payload.size(), bounds_.bytesPerFlow));
      early_.push_back({key, segment.sequence, {kept.begin(), kept.end()}});
    }
    return out;
  }
  Stream &stream = *found;
  if (segment.syn) {
    // What came before the SYN is read first; it is placed by its numbers.
    for (auto each = early_.begin(); each != early_.end();) {
      if (each->key != key) {
        ++each;
        continue;
      }
      if (!place(stream, each->sequence, each->bytes, out.messages)) {
        early_.erase(each);
        streams_.erase(key);
        return out;
      }
      each = early_.erase(each);
    }
  }
  const std::uint32_t first = segment.syn ? segment.sequence + 1 : segment.sequence;
  const bool reading = place(stream, first, segment.payload, out.messages);
  // A FIN or RST ends the stream once everything before it is in: bytes
  // still missing may come after it.
  const auto endOffset = static_cast<std::int64_t>(static_cast<std::int32_t>(
      first + static_cast<std::uint32_t>(segment.payload.size()) - stream.start));
  const bool endedInOrder = segment.ends && stream.ahead.empty() &&
                            endOffset <= static_cast<std::int64_t>(stream.contiguous);
  if (!reading || endedInOrder) {
    streams_.erase(key);
  }
  return out;
}

bool TcpDnsAnswers::expired(const Stream &stream, std::uint64_t nowNs) const {
  return nowNs >= stream.startedNs && nowNs - stream.startedNs >= bounds_.lifetimeNs;
}

TcpDnsAnswers::Stream *TcpDnsAnswers::takePlace(const FlowEnds &key, Account account,
                                                std::uint64_t nowNs) {
  if (bounds_.flows == 0) {
    return nullptr;
  }
  if (streams_.size() >= bounds_.flows) {
    streams_.eraseIf(
        [&](const FlowEnds &, const Stream &stream) { return expired(stream, nowNs); });
  }
  const auto taken = streams_.take(sharerOf(account), key, Stream{});
  return taken ? taken->value : nullptr;
}

bool TcpDnsAnswers::place(Stream &stream, std::uint32_t sequence,
                          std::span<const std::uint8_t> payload, std::vector<Message> &out) {
  if (payload.empty()) {
    return true;
  }
  // Offsets within the bound only; a segment from before the start (a
  // retransmission across it) loses its bytes before it.
  const auto relative = static_cast<std::int32_t>(sequence - stream.start);
  std::int64_t begin = relative;
  std::int64_t end = begin + static_cast<std::int64_t>(payload.size());
  const auto bound = static_cast<std::int64_t>(bounds_.bytesPerFlow);
  begin = std::max<std::int64_t>(begin, static_cast<std::int64_t>(stream.contiguous));
  end = std::min(end, bound);
  if (begin >= end) {
    return stream.contiguous < bounds_.bytesPerFlow;
  }
  const auto bytes = payload.subspan(static_cast<std::size_t>(begin - relative),
                                     static_cast<std::size_t>(end - begin));
  const auto at = static_cast<std::size_t>(begin);
  if (at > stream.contiguous) {
    // Ahead of a gap: kept until the gap fills, the first copy of an offset
    // winning, as the client's stack keeps the first it took. Kept bytes
    // never pass the bound in all.
    if (stream.aheadBytes + stream.unread.size() + bytes.size() <= bounds_.bytesPerFlow &&
        !stream.ahead.contains(at)) {
      stream.ahead.emplace(at, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      stream.aheadBytes += bytes.size();
    }
    return true;
  }
  stream.unread.insert(stream.unread.end(), bytes.begin(), bytes.end());
  stream.contiguous = at + bytes.size();
  // Whatever the gap held follows now.
  while (!stream.ahead.empty() && stream.ahead.begin()->first <= stream.contiguous) {
    auto piece = stream.ahead.extract(stream.ahead.begin());
    stream.aheadBytes -= piece.mapped().size();
    const std::size_t pieceEnd = piece.key() + piece.mapped().size();
    if (pieceEnd > stream.contiguous) {
      stream.unread.insert(stream.unread.end(),
                           piece.mapped().begin() +
                               static_cast<std::ptrdiff_t>(stream.contiguous - piece.key()),
                           piece.mapped().end());
      stream.contiguous = pieceEnd;
    }
  }
  return readMessages(stream, out);
}

bool TcpDnsAnswers::readMessages(Stream &stream, std::vector<Message> &out) {
  std::size_t at = 0;
  while (stream.unread.size() - at >= 2) {
    const std::size_t length =
        (static_cast<std::size_t>(stream.unread[at]) << 8) | stream.unread[at + 1];
    if (stream.boundary + at + 2 + length > bounds_.bytesPerFlow) {
      // The message ends past the bound: neither it nor anything after it
      // is read.
      return false;
    }
    if (stream.unread.size() - at - 2 < length) {
      break;
    }
    const auto message = stream.unread.begin() + static_cast<std::ptrdiff_t>(at + 2);
    out.emplace_back(message, message + static_cast<std::ptrdiff_t>(length));
    at += 2 + length;
  }
  stream.unread.erase(stream.unread.begin(),
                      stream.unread.begin() + static_cast<std::ptrdiff_t>(at));
  stream.boundary += at;
  // A stream read to its bound has nothing more to give.
  return stream.boundary + 2 <= bounds_.bytesPerFlow;
}

std::optional<TcpDnsAnswers::Account> TcpDnsAnswers::accountOf(const FlowEnds &key) const {
  std::lock_guard lock(lock_);
  if (const Stream *found = streams_.find(key)) {
    return found->account;
  }
  return std::nullopt;
}

int TcpDnsAnswers::flowsOf(Account account) const {
  std::lock_guard lock(lock_);
  return streams_.heldBy(sharerOf(account));
}

std::size_t TcpDnsAnswers::flowCount() const {
  std::lock_guard lock(lock_);
  return streams_.size();
}

std::size_t TcpDnsAnswers::bufferedBytes() const {
  std::lock_guard lock(lock_);
  std::size_t bytes = 0;
  streams_.forEach([&](const FlowEnds &, const Stream &stream) {
    bytes += stream.unread.size() + stream.aheadBytes;
  });
  return bytes;
}

} // namespace qm
