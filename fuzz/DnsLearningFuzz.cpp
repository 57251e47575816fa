// The content filter's learning of host names from the DNS answers this
// machine receives: any packet the queue may hand over (from the IP header
// on), any UDP payload taken as an answer, and the bytes after the first
// taken as a TCP stream of answers from port 53, cut into segments that come
// out of order, again, or before the stream's SYN, as the first byte says.
// As the first byte says too, each answer comes with or without the question
// it answers having left first: only an answered question teaches, once.
#include "base/net/PacketHeaders.h"
#include "content-filter/dns-learning/HostNameLearner.h"
#include "content-filter/dns-learning/PendingDnsQueries.h"
#include "content-filter/dns-learning/TcpDnsAnswers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <string_view>
#include <vector>

namespace {

using qm::PendingDnsQueries;
using qm::TcpDnsAnswers;

const qm::FlowEnds asked{"192.0.2.1", 40000, "198.51.100.54", 53};

// The message as its question: the same id and question, sent as a query.
std::vector<std::uint8_t> asQuestion(std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> question(message.begin(), message.end());
  if (question.size() > 2) {
    question[2] &= 0x7F;
  }
  return question;
}

// Learns from the answer as the filter does: only when a question it
// answers left first (when `ask`), and so never twice.
std::size_t learnAnswer(qm::HostNameLearner &learner, PendingDnsQueries &questions,
                        PendingDnsQueries::Transport transport,
                        std::span<const std::uint8_t> answer, bool ask,
                        const qm::HostNameLearner::Keeps &keeps) {
  const bool noted = ask && questions.sent(asked, transport, asQuestion(answer), 1001, 0);
  const auto asker = questions.answered(asked, transport, answer, 0);
  if (!asker) {
    return 0;
  }
  // Answered only as the question its own account asked, and only once.
  if (!noted || *asker != 1001 || questions.answered(asked, transport, answer, 0)) {
    __builtin_trap();
  }
  return learner.learn(answer, 0, keeps);
}

constexpr std::size_t streamBound = 512;

// What the client reads of the stream in order: each message after its
// length, up to the bound.
std::vector<TcpDnsAnswers::Message> readInOrder(std::span<const std::uint8_t> stream) {
  std::vector<TcpDnsAnswers::Message> out;
  std::size_t at = 0;
  while (stream.size() - at >= 2) {
    const std::size_t length = (static_cast<std::size_t>(stream[at]) << 8) | stream[at + 1];
    if (at + 2 + length > streamBound || stream.size() - at - 2 < length) {
      break;
    }
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 2),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    at += 2 + length;
  }
  return out;
}

// The stream cut and delivered as `seed` says; every message read.
std::vector<TcpDnsAnswers::Message> readCut(TcpDnsAnswers &answers, std::uint8_t seed,
                                            std::span<const std::uint8_t> stream) {
  struct Piece {
    std::size_t from;
    std::size_t to;
  };
  std::vector<Piece> pieces;
  std::uint32_t state = seed * 2654435761u + 1;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t length = std::min<std::size_t>(1 + next() % 64, stream.size() - at);
    pieces.push_back({at, at + length});
    at += length;
  }
  // Reversed, shuffled or in order; some sent twice.
  if (seed & 1) {
    std::reverse(pieces.begin(), pieces.end());
  } else if (seed & 2) {
    for (std::size_t i = pieces.size(); i > 1; --i) {
      std::swap(pieces[i - 1], pieces[next() % i]);
    }
  }
  if ((seed & 4) && !pieces.empty()) {
    pieces.push_back(pieces[next() % pieces.size()]);
  }
  const qm::FlowEnds key{"198.51.100.54", 53, "192.0.2.1", 40000};
  const std::uint32_t isn = 0xFFFFFF00u + seed;
  const auto send = [&](const Piece &piece) {
    return answers
        .add(key, {isn + 1 + static_cast<std::uint32_t>(piece.from), false, false,
                   stream.subspan(piece.from, piece.to - piece.from), 0})
        .messages;
  };
  // One piece may come before the SYN.
  const bool early = (seed & 8) && !pieces.empty();
  if (early && !send(pieces.front()).empty()) {
    __builtin_trap();
  }
  auto read = answers.add(key, {isn, true, false, {}, 0}).messages;
  for (std::size_t i = early ? 1 : 0; i < pieces.size(); ++i) {
    for (auto &message : send(pieces[i])) {
      read.push_back(std::move(message));
    }
  }
  return read;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // Small bounds, and a rule that keeps about half the names, so that both
  // kinds of names fill and overflow.
  qm::HostNameLearner learner(
      {.otherAddresses = 4, .otherNames = 8, .keptNames = 4, .namesPerAddress = 4});
  const auto keeps = [](std::string_view name) { return name.size() % 2 == 0; };
  PendingDnsQueries questions({.questions = 4});
  const bool ask = size > 0 && (data[0] & 16) != 0;
  using Transport = PendingDnsQueries::Transport;
  if (const auto headers = qm::net::PacketHeaders::parse(bytes)) {
    // The payload is a slice of the packet.
    if (headers->payload.size() > size) {
      __builtin_trap();
    }
    learnAnswer(learner, questions, Transport::udp, headers->payload, ask, keeps);
  }
  std::size_t learnt = learnAnswer(learner, questions, Transport::udp, bytes, ask, keeps);
  if (!bytes.empty()) {
    // However the stream is cut, the reader reads what the client reads.
    TcpDnsAnswers answers({.bytesPerFlow = streamBound, .flows = 2});
    const auto stream = bytes.subspan(1);
    const auto read = readCut(answers, bytes[0], stream);
    if (read != readInOrder(stream) || answers.bufferedBytes() > streamBound) {
      __builtin_trap();
    }
    for (const auto &message : read) {
      learnt += learnAnswer(learner, questions, Transport::tcp, message, ask, keeps);
    }
  }
  if (learner.size() > 8 || learner.keptNameCount() > 4 || learner.nameCount() > 12 ||
      (learnt > 0 && learner.size() == 0) || questions.size() > 4) {
    __builtin_trap();
  }
  return 0;
}
