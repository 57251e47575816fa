#include "daemon/control/NativeHostRegistry.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace qm {

namespace {

std::string wholeSeconds(double seconds) {
  return std::to_string(static_cast<std::int64_t>(std::max(seconds, 0.0)));
}

} // namespace

NativeHostRegistry::NativeHostRegistry(log::Sink log) : log_(std::move(log)) {}

std::size_t NativeHostRegistry::size() const {
  std::lock_guard guard(lock_);
  return lastSeen_.size();
}

void NativeHostRegistry::note(const json::Json &request, double now) {
  const auto idValue = request.is_object() ? request.find("host_boot_id") : request.end();
  if (idValue == request.end() || !idValue->is_string() ||
      idValue->get_ref<const std::string &>().empty()) {
    return;
  }
  const std::string bootId = idValue->get_ref<const std::string &>().substr(0, bootIdLength);
  const auto pidValue = request.find("host_pid");
  const bool pidKnown = pidValue != request.end() && pidValue->is_number_integer();
  // The id is the peer's own text: escaped, so it can never forge a line.
  const std::string shownId = log::escapeOutside(bootId);

  std::lock_guard guard(lock_);
  const auto found = lastSeen_.find(bootId);
  const std::optional<double> previous =
      found != lastSeen_.end() ? std::optional(found->second) : std::nullopt;
  const bool wasIdle = previous && now - *previous > idleForgetSeconds;
  if (!wasIdle) {
    for (auto entry = lastSeen_.begin(); entry != lastSeen_.end();) {
      if (entry->first != bootId && now - entry->second > idleForgetSeconds) {
        log_("native host: gone boot=" + log::escapeOutside(entry->first) +
             " last_seen=" + wholeSeconds(now - entry->second) + "s ago");
        entry = lastSeen_.erase(entry);
      } else {
        ++entry;
      }
    }
  } else {
    log_("native host: resumed boot=" + shownId + " after " + wholeSeconds(now - *previous) + "s");
  }
  if (!previous) {
    if (lastSeen_.size() >= capacity) {
      const auto oldest =
          std::min_element(lastSeen_.begin(), lastSeen_.end(),
                           [](const auto &a, const auto &b) { return a.second < b.second; });
      log_("native host: gone boot=" + log::escapeOutside(oldest->first) +
           " (evicted, registry full)");
      lastSeen_.erase(oldest);
    }
    const std::string pid =
        pidKnown ? (pidValue->is_number_unsigned() ? std::to_string(pidValue->get<std::uint64_t>())
                                                   : std::to_string(pidValue->get<std::int64_t>()))
                 : "?";
    log_("native host: boot=" + shownId + " pid=" + pid +
         " live_hosts=" + std::to_string(lastSeen_.size() + 1));
  }
  lastSeen_[bootId] = now;
}

} // namespace qm
