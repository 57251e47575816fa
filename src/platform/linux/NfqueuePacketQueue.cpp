#include "platform/linux/NfqueuePacketQueue.h"

#include "base/dispatch/ThreadStart.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>

namespace qm::platform {

namespace {

constexpr std::uint64_t tickIntervalNs = 1'000'000'000ULL;

// Every network namespace's loopback device has this index.
constexpr std::uint32_t loopbackIndex = 1;

NfqueuePacketQueue::Env withLanesBounded(NfqueuePacketQueue::Env env) {
  env.settings.accountQueueCount =
      std::min(env.settings.accountQueueCount, IptablesRules::maxLanes);
  return env;
}

} // namespace

NfqueuePacketQueue::NfqueuePacketQueue(Env env)
    : env_(withLanesBounded(std::move(env))),
      overruns_(
          [this](std::string_view line) {
            if (env_.logError) {
              env_.logError(line);
            }
          },
          [this]() -> double {
            return env_.clocks ? static_cast<double>(env_.clocks->uptimeNs()) / 1e9 : 0;
          }) {}

NfqueuePacketQueue::~NfqueuePacketQueue() {
  for (const OpenQueue &open : open_) {
    // The library frees a queue's handle only once the kernel has
    // acknowledged its unbinding, and a reply crowded out by packets still
    // queued on the socket fails that: asked again, the handle is freed.
    for (int attempt = 0; open.queue != nullptr && attempt < 3; ++attempt) {
      if (nfq_destroy_queue(open.queue) == 0) {
        break;
      }
    }
    if (open.handle != nullptr) {
      nfq_close(open.handle);
    }
  }
  if (rulesApplied_) {
    IptablesRules::remove(env_.settings, env_.runIptables);
  }
}

PacketQueueLayout NfqueuePacketQueue::layout() const {
  const auto &s = env_.settings;
  return {s.markMask,
          s.allowMark,
          s.dropMark,
          s.peekMark,
          std::max<std::size_t>(s.queueCount, 1),
          IptablesRules::placedLanes(s)};
}

void NfqueuePacketQueue::noteOverrun(std::uint16_t number) {
  const std::string queue = "queue " + std::to_string(number);
  overruns_.refusedFrom(queue + "'s senders", "queue overrun",
                        "queue overrun: packets dropped by the kernel (" + queue + ")");
}

bool NfqueuePacketQueue::placeAccount(std::uint32_t account, std::size_t lane, bool add) {
  std::lock_guard lock(rulesLock_);
  // Once stopping, the rules are going: none is added to them.
  if (stopping_.load()) {
    return false;
  }
  return IptablesRules::applyAccount(env_.settings, env_.runIptables, account, lane, add);
}

namespace {

using QueueSocket = NfqueuePacketQueue::QueueSocket;

// Packets are read and verdicts written straight through the queues' sockets:
// reads and sends on a netlink socket are safe from several threads at once,
// and the library's own calls share state that is not. A verdict goes to the
// queue its packet waits in: a held packet's names its queue.
void sendVerdicts(const std::vector<QueueSocket> &queues, std::size_t index,
                  const std::vector<PacketVerdict> &all) {
  for (const auto &v : all) {
    const std::size_t waitsIn = v.held ? v.heldIn : index;
    const QueueSocket &queue = queues[waitsIn < queues.size() ? waitsIn : 0];
    char buffer[256];
    nlmsghdr *message = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, queue.number);
    nfq_nlmsg_verdict_put(message, static_cast<int>(v.packetId), v.accept ? NF_ACCEPT : NF_DROP);
    if (v.mark) {
      nfq_nlmsg_verdict_put_mark(message, *v.mark);
    }
    while (::send(queue.fd, message, message->nlmsg_len, 0) < 0 && errno == EINTR) {
    }
  }
}

// Every packet message of one read, decided in order.
void decideMessages(PacketDecider &decider, char *buffer, std::size_t length,
                    const std::vector<QueueSocket> &queues, std::size_t index) {
  const auto *message = reinterpret_cast<const nlmsghdr *>(buffer);
  int left = static_cast<int>(length);
  for (; mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
    if (message->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) {
      continue;
    }
    nlattr *attributes[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(message, attributes) < 0 || attributes[NFQA_PACKET_HDR] == nullptr ||
        mnl_attr_get_payload_len(attributes[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr)) {
      continue;
    }
    nfqnl_msg_packet_hdr header{};
    std::memcpy(&header, mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]), sizeof header);
    const std::uint32_t mark =
        attributes[NFQA_MARK] != nullptr && mnl_attr_get_payload_len(attributes[NFQA_MARK]) >= 4
            ? ntohl(mnl_attr_get_u32(attributes[NFQA_MARK]))
            : 0;
    std::span<const std::uint8_t> bytes;
    if (attributes[NFQA_PAYLOAD] != nullptr) {
      bytes = {static_cast<const std::uint8_t *>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
               mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD])};
    }
    const auto hook = header.hook == NF_INET_LOCAL_IN ? PacketHook::localIn : PacketHook::localOut;
    PacketOrigin origin;
    origin.queue = index;
    if (attributes[NFQA_UID] != nullptr && mnl_attr_get_payload_len(attributes[NFQA_UID]) >= 4) {
      origin.owner = ntohl(mnl_attr_get_u32(attributes[NFQA_UID]));
    }
    origin.loopback = attributes[NFQA_IFINDEX_OUTDEV] != nullptr &&
                      mnl_attr_get_payload_len(attributes[NFQA_IFINDEX_OUTDEV]) >= 4 &&
                      ntohl(mnl_attr_get_u32(attributes[NFQA_IFINDEX_OUTDEV])) == loopbackIndex;
    sendVerdicts(queues, index,
                 decider.handlePacket(ntohl(header.packet_id), hook, mark, bytes, origin));
  }
}

// With CPU fan-out the kernel queues a packet sent on CPU c to queue
// c % count: the queue's readers run there, where the process may.
void runOnTheQueuesCpus(std::size_t index, std::size_t count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return;
  }
  cpu_set_t mine;
  CPU_ZERO(&mine);
  for (std::size_t cpu = index; cpu < CPU_SETSIZE; cpu += count) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &mine);
    }
  }
  if (CPU_COUNT(&mine) > 0) {
    ::pthread_setaffinity_np(::pthread_self(), sizeof mine, &mine);
  }
}

} // namespace

void NfqueuePacketQueue::readQueue(const std::vector<QueueSocket> &queues, std::size_t index,
                                   bool ticks, PacketDecider &decider) {
  // The system's queues are spread by CPU; a person's lane takes its
  // packets from any.
  const std::size_t spread =
      std::min<std::size_t>(std::max<std::size_t>(env_.settings.queueCount, 1), queues.size());
  if (env_.readOnSendingCpu && spread > 1 && index < spread) {
    runOnTheQueuesCpus(index, spread);
  }
  const int fd = queues[index].fd;
  std::vector<char> buffer(0x10000 + 4096);
  std::uint64_t nextTick = env_.clocks ? env_.clocks->uptimeNs() + tickIntervalNs : 0;
  while (!stopping_.load()) {
    // A blocking read wakes one reader per message; the time-out lets every
    // reader see a stop.
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got > 0) {
      decideMessages(decider, buffer.data(), static_cast<std::size_t>(got), queues, index);
    } else if (got < 0 && errno == ENOBUFS) {
      // The kernel dropped packets it could not hand over; their senders
      // retry, and those flows are decided then.
      noteOverrun(queues[index].number);
    }
    const std::uint64_t now = env_.clocks ? env_.clocks->uptimeNs() : 0;
    if (ticks && now >= nextTick) {
      sendVerdicts(queues, index, decider.tick());
      nextTick = now + tickIntervalNs;
    }
  }
}

void NfqueuePacketQueue::serve(const std::vector<QueueSocket> &queues, PacketDecider &decider) {
  if (queues.empty()) {
    return;
  }
  const timeval wake{0, 250'000};
  for (const QueueSocket &queue : queues) {
    ::setsockopt(queue.fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  }
  const std::size_t perQueue = std::max<std::size_t>(env_.readersPerQueue, 1);
  // Made now and kept to the end. While the machine refuses one, its queue's
  // packets wait in the kernel, undecided and not let through.
  std::vector<std::thread> readers;
  for (std::size_t index = 0; index < queues.size(); ++index) {
    for (std::size_t reader = index == 0 ? 1 : 0; reader < perQueue; ++reader) {
      auto thread = dispatch::threads::startRetrying(
          [this, &queues, index, &decider] { readQueue(queues, index, false, decider); },
          "a packet reader of queue " + std::to_string(queues[index].number),
          [this] { return stopping_.load(); });
      if (thread) {
        readers.push_back(std::move(*thread));
      }
    }
  }
  // Held flows' deadlines are kept by the first queue's first reader.
  readQueue(queues, 0, true, decider);
  for (auto &reader : readers) {
    reader.join();
  }
}

std::optional<std::string> NfqueuePacketQueue::open() {
  // Every queue is made now, the persons' lanes too: an account placed
  // later only gets a rule.
  for (const std::uint16_t number : queueNumbers()) {
    OpenQueue &open = open_.emplace_back();
    open.handle = nfq_open();
    if (open.handle == nullptr) {
      return std::string("cannot open the netfilter queue handle");
    }
    // Kernels before 3.8 need these; later ones ignore them.
    nfq_unbind_pf(open.handle, AF_INET);
    nfq_bind_pf(open.handle, AF_INET);
    nfq_unbind_pf(open.handle, AF_INET6);
    nfq_bind_pf(open.handle, AF_INET6);
    // Packets are read straight from the socket (see serve); the library
    // only binds the queue.
    open.queue = nfq_create_queue(
        open.handle, number, [](nfq_q_handle *, nfgenmsg *, nfq_data *, void *) { return 0; },
        nullptr);
    if (open.queue == nullptr) {
      return "cannot bind netfilter queue " + std::to_string(number) + " (another filter running?)";
    }
    // The whole packet: the first bytes of a flow are read from it.
    if (nfq_set_mode(open.queue, NFQNL_COPY_PACKET, 0xFFFF) < 0) {
      return std::string("cannot set the queue's copy mode");
    }
    nfq_set_queue_maxlen(open.queue, kernelQueueLength);
    // The sending socket's owner, so each account's DNS questions and
    // streams take from its own share, and what a flow costs (its log lines)
    // is counted against that account; a kernel without it tells none.
    nfq_set_queue_flags(open.queue, NFQA_CFG_F_UID_GID, NFQA_CFG_F_UID_GID);
  }

  if (auto error = IptablesRules::apply(env_.settings, env_.runIptables)) {
    return error;
  }
  rulesApplied_ = true;
  return std::nullopt;
}

std::optional<std::string> NfqueuePacketQueue::serve(PacketDecider &decider) {
  if (open_.empty() || open_.back().queue == nullptr) {
    return std::string("the filter was not started");
  }
  std::vector<QueueSocket> queues;
  const auto numbers = queueNumbers();
  for (std::size_t i = 0; i < open_.size() && i < numbers.size(); ++i) {
    queues.push_back({nfq_fd(open_[i].handle), numbers[i]});
  }
  serve(queues, decider);
  // New flows stop coming before the held ones are let go.
  {
    std::lock_guard lock(rulesLock_);
    IptablesRules::remove(env_.settings, env_.runIptables);
    rulesApplied_ = false;
  }
  releaseAll(queues, decider);
  return std::nullopt;
}

void NfqueuePacketQueue::releaseAll(const std::vector<QueueSocket> &queues,
                                    PacketDecider &decider) {
  sendVerdicts(queues, 0, decider.releaseAll());
}

void NfqueuePacketQueue::stop() { stopping_.store(true); }

std::vector<std::uint16_t> NfqueuePacketQueue::queueNumbers() const {
  std::vector<std::uint16_t> out;
  const auto &s = env_.settings;
  for (std::uint16_t i = 0; i < std::max<std::uint16_t>(s.queueCount, 1); ++i) {
    out.push_back(static_cast<std::uint16_t>(s.queueNumber + i));
  }
  for (std::uint16_t i = 0; i < s.accountQueueCount; ++i) {
    out.push_back(static_cast<std::uint16_t>(s.accountQueueNumber + i));
  }
  return out;
}

} // namespace qm::platform
