#pragma once

#include "platform/Clocks.h"
#include "platform/FileWatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// A watch on the folder that holds the state file, so that a file the daemon
// renames into place is decoded when it lands rather than when the next flow
// asks for the rules. Watching the folder, not the file, sees every
// replacement. The watch is set again when its folder goes, is replaced or
// events were lost, and whenever a flow finds a change that no event
// reported; while no watch stands, flows find changes themselves.
class FilterStateWatch : public std::enable_shared_from_this<FilterStateWatch> {
public:
  // Runs work off the watch's own thread; inline when empty (only with a
  // watch whose callbacks do not run on a thread its subscription owns).
  using Executor = std::function<void(std::function<void()>)>;

  // A flow's doubt sets the watch again at most this often.
  static constexpr std::uint64_t recheckIntervalNs = 1'000'000'000ULL;

  // `onChange` runs through `run` after every batch of events and after the
  // watch was set again, since the file may have changed meanwhile.
  static std::shared_ptr<FilterStateWatch> create(std::shared_ptr<platform::FileWatch> fileWatch,
                                                  std::string directory,
                                                  std::shared_ptr<const platform::Clocks> clocks,
                                                  Executor run, std::function<void()> onChange);

  // Sets the watch on the caller's thread unless one stands for the folder
  // the path names now; true when one stands after.
  bool arm();
  // A flow found a change that no event reported, or no watch stands: looks
  // at the watch again off the flow's thread, at most once per interval.
  // Nothing before the first arm().
  void doubt();
  bool watching() const;

private:
  FilterStateWatch(std::shared_ptr<platform::FileWatch> fileWatch, std::string directory,
                   std::shared_ptr<const platform::Clocks> clocks, Executor run,
                   std::function<void()> onChange);

  void handle(std::uint64_t serial, platform::FileWatch::Events events);
  void post(std::function<void()> work) const;

  const std::shared_ptr<platform::FileWatch> fileWatch_;
  const std::string directory_;
  const std::shared_ptr<const platform::Clocks> clocks_;
  const Executor run_;
  const std::function<void()> onChange_;

  mutable std::mutex lock_;
  std::unique_ptr<platform::FileWatch::Subscription> subscription_;
  std::optional<platform::FileWatch::FileIdentity> watched_;
  // Tells a live watch's events from those of one already dropped.
  std::uint64_t serial_ = 0;
  std::optional<std::uint64_t> lastDoubtNs_;
  // Doubts count only once the filter has set its watch.
  bool armed_ = false;
};

} // namespace qm
