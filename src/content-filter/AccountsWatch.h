#pragma once

#include "base/dispatch/SerialQueue.h"
#include "platform/FileWatch.h"
#include "platform/Users.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {

// Hands the machine's accounts to whoever places them in their queues: at
// start, as soon as the password database's folder tells of a change (an
// account made is placed before its first flows, not after a wait in which
// they share another's queue), and every few seconds for the accounts of
// directories that no file of it tells of. The looks run on `queue`, one at
// a time; changes told while one waits are seen by it.
class AccountsWatch : public std::enable_shared_from_this<AccountsWatch> {
public:
  using Place = std::function<void(const std::vector<std::uint32_t> &accounts)>;

  static constexpr double lookEverySeconds = 2;
  // Where the password database lives; its files are replaced by rename.
  static constexpr const char *databaseFolder = "/etc";

  static std::shared_ptr<AccountsWatch> start(std::shared_ptr<const platform::Users> users,
                                              std::shared_ptr<platform::FileWatch> fileWatch,
                                              std::shared_ptr<dispatch::SerialQueue> queue,
                                              Place place);

  // The timer's handler: a look, and the next one armed.
  void lookNowAndLater();
  // Ends the looks: the one under way has ended when it returns, and none
  // begins after it, so what `place` reaches may go.
  void stop();
  // Whether a watch on the database's folder stands.
  bool watching() const { return subscription_ != nullptr; }

private:
  AccountsWatch(std::shared_ptr<const platform::Users> users,
                std::shared_ptr<dispatch::SerialQueue> queue, Place place);

  void look();

  const std::shared_ptr<const platform::Users> users_;
  const std::shared_ptr<dispatch::SerialQueue> queue_;
  const Place place_;
  std::unique_ptr<platform::FileWatch::Subscription> subscription_;
  std::atomic<bool> stopped_{false};
  // A look asked for by a change and not yet begun.
  const std::shared_ptr<std::atomic<bool>> lookPending_ =
      std::make_shared<std::atomic<bool>>(false);
};

} // namespace qm
