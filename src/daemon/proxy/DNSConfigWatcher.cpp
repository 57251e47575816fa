/*
 * Watches a list of directories and runs a callback on a serial queue of its own. The watch only
 * posts to that queue, so the callback does not run on the thread that reports the change.
 */
#include "daemon/proxy/DNSConfigWatcher.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace qm {
namespace {

// "/etc/resolv.conf" gives "/etc", "/resolv.conf" gives "/", and a bare file name gives ".".
std::string folderOf(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

DNSConfigWatcher::DNSConfigWatcher(std::shared_ptr<platform::FileWatch> watch,
                                   std::vector<std::string> directories,
                                   std::function<void()> onChange)
    : watch_(std::move(watch)), directories_(std::move(directories)),
      onChange_(std::move(onChange)) {}

// A repeated start returns true without arming a second watch.
bool DNSConfigWatcher::start() {
  if (!watch_ || subscription_) {
    return subscription_ != nullptr;
  }
  auto queue = dispatch::SerialQueue::create(queueName);
  auto subscription = watch_->watchDirectories(
      directories_, [queue, onChange = onChange_] { queue->async(onChange); });
  if (!subscription) {
    return false;
  }
  // Kept only once the subscription exists, so a failed start can be tried again.
  queue_ = std::move(queue);
  subscription_ = std::move(subscription);
  return true;
}

std::vector<std::string> DNSConfigWatcher::directoriesFor(const std::string &resolvConfPath,
                                                          const std::string &resolverDir) {
  std::vector<std::string> out{folderOf(resolvConfPath)};
  char resolved[PATH_MAX];
  // Fails if the file or its link target is absent; the folder of the path is then still watched.
  if (::realpath(resolvConfPath.c_str(), resolved) != nullptr) {
    const std::string target = folderOf(resolved);
    if (std::find(out.begin(), out.end(), target) == out.end()) {
      out.push_back(target);
    }
  }
  if (std::find(out.begin(), out.end(), resolverDir) == out.end()) {
    out.push_back(resolverDir);
  }
  return out;
}

} // namespace qm
