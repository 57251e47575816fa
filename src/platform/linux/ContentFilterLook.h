#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::platform {

// The daemon's look at the content filter, cheap enough to repeat every few
// seconds. The full look (the service manager and every rule, several
// programs run) is taken again only when what the kernel shows for nothing
// has moved since the last full look that saw the filter on: the program
// reading the filter's queue (it goes when the filter stops or dies) and the
// ruleset's generation (it moves with every change of any rule), or when
// that look is older than `fullLookStandsForSeconds`. Without both readings
// every look is a full one. One look at a time; any thread.
class ContentFilterLook {
public:
  // One line of the kernel's queue table: a queue and the netlink port of
  // the program reading it.
  struct QueueReader {
    std::uint32_t queue = 0;
    std::uint32_t port = 0;
    bool operator==(const QueueReader &) const = default;
  };
  struct Fingerprint {
    std::vector<QueueReader> readers;
    std::uint32_t rulesetGeneration = 0;
    bool operator==(const Fingerprint &) const = default;
  };
  struct Env {
    std::function<std::optional<Fingerprint>()> fingerprint;
    std::function<bool()> fullLook;
    std::function<double()> monotonicSeconds;
  };

  static constexpr double fullLookStandsForSeconds = 300;

  ContentFilterLook(Env env, std::uint16_t queueNumber);

  bool seenOn();

  // The readers of /proc/net/netfilter/nfnetlink_queue's text; a line that
  // does not read is left out.
  static std::vector<QueueReader> queueReadersOf(std::string_view table);
  // This network namespace's readings, or none when either cannot be had
  // (no queue table, a ruleset not kept by nf_tables).
  static std::optional<Fingerprint> kernelFingerprint();

private:
  struct SeenOn {
    Fingerprint fingerprint;
    double atSeconds = 0;
  };
  bool stillStands(const std::optional<Fingerprint> &now, double nowSeconds) const;

  Env env_;
  std::uint16_t queueNumber_;
  std::mutex lock_;
  std::optional<SeenOn> seenOn_;
};

} // namespace qm::platform
