/*
 * Tells whether the content filter is seen to be on, reusing an earlier positive look where it
 * can. seenOn() takes a fingerprint, which kernelFingerprint() builds from the netfilter queue
 * readers and the nf_tables ruleset generation. The earlier look stands while the fingerprint is
 * equal, its age is within the limit and the filter's queue has a reader; otherwise the full look
 * decides again. One lock covers the whole check, so callers take turns.
 */
#include "platform/linux/ContentFilterLook.h"

#include "base/files/Descriptor.h"
#include "platform/linux/ProcFile.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <utility>

namespace qm::platform {

namespace {

// Takes a decimal number off the front of `line`, so that calls in a row read successive columns.
// A sign, a letter or a value beyond 32 bits gives nullopt.
std::optional<std::uint32_t> number(std::string_view &line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  line.remove_prefix(start);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (error != std::errc() || end == line.data()) {
    return std::nullopt;
  }
  line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  return value;
}

// The iptables the filter's rules are made with keeps them in nf_tables only
// when it is the nf_tables build; otherwise the generation says nothing of
// them.
bool rulesKeptByNfTables() {
  std::error_code error;
  // canonical() follows the symlinks to the program really run; a path that does not resolve
  // counts as not nf_tables.
  const auto program = std::filesystem::canonical("/usr/sbin/iptables", error);
  return !error && program.filename() == "xtables-nft-multi";
}

// One NFT_MSG_GETGEN exchange on a netlink socket of this namespace.
std::optional<std::uint32_t> rulesetGeneration() {
  const files::Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!socket) {
    return std::nullopt;
  }
  // Bounds the recv below to one second, so a reply that never comes cannot hang the caller.
  const timeval wait{1, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    nfgenmsg body;
  } request{};
  constexpr auto newGen = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type =
      static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN);
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.nfgen_family = AF_UNSPEC;
  request.body.version = NFNETLINK_V0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[4096];
  const ssize_t got = ::recv(socket.get(), reply, sizeof reply, 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) {
    return std::nullopt;
  }
  const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
  // NLMSG_OK makes sure the stated length fits in what was received, which keeps `end` inside the
  // buffer. An error reply has another type and is refused here.
  if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != newGen) {
    return std::nullopt;
  }
  const char *at =
      reinterpret_cast<const char *>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(nfgenmsg));
  const char *end = reinterpret_cast<const char *>(header) + header->nlmsg_len;
  // The difference is signed, so a message too short for its body skips the loop.
  while (end - at >= static_cast<std::ptrdiff_t>(sizeof(nlattr))) {
    nlattr attribute;
    std::memcpy(&attribute, at, sizeof attribute);
    // A length below the attribute's own header could keep the loop from moving on, and one past
    // the end would read outside the message.
    if (attribute.nla_len < sizeof attribute || attribute.nla_len > end - at) {
      return std::nullopt;
    }
    if ((attribute.nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID &&
        attribute.nla_len >= sizeof attribute + sizeof(std::uint32_t)) {
      std::uint32_t id = 0;
      std::memcpy(&id, at + NLA_HDRLEN, sizeof id);
      // The id arrives in network byte order.
      return ntohl(id);
    }
    // Attributes start on 4-byte boundaries: one of length 9 is followed by the next at 12.
    at += NLA_ALIGN(attribute.nla_len);
  }
  return std::nullopt;
}

} // namespace

ContentFilterLook::ContentFilterLook(Env env, std::uint16_t queueNumber)
    : env_(std::move(env)), queueNumber_(queueNumber) {}

std::vector<ContentFilterLook::QueueReader>
ContentFilterLook::queueReadersOf(std::string_view table) {
  std::vector<QueueReader> readers;
  // A line starting "5 1234" gives queue 5 and port 1234, and the rest of it is ignored; a line
  // without two leading numbers is skipped.
  while (!table.empty()) {
    const auto newline = table.find('\n');
    std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    const auto queue = number(line);
    const auto port = queue ? number(line) : std::nullopt;
    if (port) {
      readers.push_back({*queue, *port});
    }
  }
  return readers;
}

std::optional<ContentFilterLook::Fingerprint> ContentFilterLook::kernelFingerprint() {
  if (!rulesKeptByNfTables()) {
    return std::nullopt;
  }
  const auto table = procfs::readSmall("/proc/net/netfilter/nfnetlink_queue", 16384);
  // Without a table the generation is not asked for and stays empty, so the check below also
  // guards `*table`.
  const auto generation = table ? rulesetGeneration() : std::nullopt;
  if (!generation) {
    return std::nullopt;
  }
  return Fingerprint{queueReadersOf(*table), *generation};
}

bool ContentFilterLook::stillStands(const std::optional<Fingerprint> &now,
                                    double nowSeconds) const {
  if (!seenOn_ || !now || !(*now == seenOn_->fingerprint)) {
    return false;
  }
  const double age = nowSeconds - seenOn_->atSeconds;
  // A negative age means the clock reads earlier than at the look, whose age then tells nothing.
  if (age < 0 || age >= fullLookStandsForSeconds) {
    return false;
  }
  // A queue nobody reads lets flows pass: never trusted on an old look.
  return std::any_of(now->readers.begin(), now->readers.end(),
                     [&](const QueueReader &reader) { return reader.queue == queueNumber_; });
}

bool ContentFilterLook::seenOn() {
  std::lock_guard guard(lock_);
  // Read before the full look, so that a change during it shows next time.
  const auto fingerprint = env_.fingerprint();
  // Taken before the full look, so a look that lasts two seconds is already two seconds old when
  // it is stored.
  const double now = env_.monotonicSeconds();
  if (stillStands(fingerprint, now)) {
    return true;
  }
  // Forgotten first, so that a full look that finds the filter off leaves no earlier yes behind.
  seenOn_.reset();
  if (!env_.fullLook()) {
    return false;
  }
  // Without a fingerprint a later change could not be noticed, so this yes is not kept and the
  // next call looks in full again.
  if (fingerprint) {
    seenOn_ = SeenOn{*fingerprint, now};
  }
  return true;
}

} // namespace qm::platform
