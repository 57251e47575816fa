#pragma once

// The filter's packet queues on Linux: NFQUEUE queues fed by iptables rules
// (IptablesRules), read with libnetfilter_queue.

#include "base/log/RefusalLog.h"
#include "platform/Clocks.h"
#include "platform/PacketQueue.h"
#include "platform/linux/IptablesRules.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct nfq_handle;
struct nfq_q_handle;

namespace qm::platform {

class NfqueuePacketQueue : public PacketQueue {
public:
  // The packets the kernel keeps for the filter at most; beyond it the
  // kernel drops new packets (their senders retry) rather than queue without
  // bound.
  static constexpr std::uint32_t kernelQueueLength = 4096;

  struct Env {
    IptablesRules::Settings settings;
    IptablesRules::Runner runIptables = IptablesRules::runIptables;
    std::shared_ptr<const Clocks> clocks;
    std::function<void(std::string_view)> logError;
    // This many threads read each queue (settings.queueCount of them), each
    // handing what it read to the decider and sending the verdict itself, so
    // that one flow's verdict (and the kernel's work of passing its packet
    // on, done by the sender of the verdict) never waits for another
    // queue's.
    std::size_t readersPerQueue = 1;
    // Each queue's readers run on the CPU whose flows the queue gets, so a
    // new flow is read, decided and passed on where it was sent, without
    // waking another CPU. Off where the CPUs are not the queues' (tests).
    bool readOnSendingCpu = false;
  };

  explicit NfqueuePacketQueue(Env env);
  ~NfqueuePacketQueue() override;

  PacketQueueLayout layout() const override;
  std::optional<std::string> open() override;
  std::optional<std::string> serve(PacketDecider &decider) override;
  void stop() override;
  bool placeAccount(std::uint32_t account, std::size_t lane, bool add) override;

  // A queue's netlink socket and the queue's number.
  struct QueueSocket {
    int fd = -1;
    std::uint16_t number = 0;
  };
  // Reads each queue's messages on `readersPerQueue` threads until stop,
  // sending each packet's verdicts back through the socket of the queue it
  // waits in. The system's queues come first (settings' queueCount of them),
  // then the persons' lanes. serve(decider) serves the kernel's queues.
  // Public for tests, which serve socket pairs.
  void serve(const std::vector<QueueSocket> &queues, PacketDecider &decider);
  // Lets go of every packet the decider still holds, each through the queue
  // it waits in. Public for tests.
  void releaseAll(const std::vector<QueueSocket> &queues, PacketDecider &decider);

  // The kernel dropped packets it could not hand over to queue `number`:
  // logged the first time and then at most once a minute per queue with a
  // count, since whoever floods the machine with flows causes it as often as
  // they like. Called by the readers; public for tests.
  void noteOverrun(std::uint16_t number);

private:
  void readQueue(const std::vector<QueueSocket> &queues, std::size_t index, bool ticks,
                 PacketDecider &decider);
  // The system's queues, then the persons' lanes.
  std::vector<std::uint16_t> queueNumbers() const;

  Env env_;
  log::RefusalLog overruns_;
  std::atomic<bool> stopping_{false};
  // One handle per queue, so each queue has a socket (and readers) of its own.
  struct OpenQueue {
    nfq_handle *handle = nullptr;
    nfq_q_handle *queue = nullptr;
  };
  std::vector<OpenQueue> open_;
  // Account rules are added and removed under it, and never once the rules
  // are being removed.
  std::mutex rulesLock_;
  bool rulesApplied_ = false;
};

} // namespace qm::platform
