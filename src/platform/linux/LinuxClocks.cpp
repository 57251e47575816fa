#include "platform/linux/LinuxClocks.h"

#include "base/files/AtomicFile.h"

#include <algorithm>
#include <charconv>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace qm::platform {

namespace {

std::int64_t readNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

} // namespace

std::uint64_t LinuxClocks::continuousNs() const {
  return static_cast<std::uint64_t>(readNs(CLOCK_BOOTTIME));
}

std::uint64_t LinuxClocks::uptimeNs() const {
  return static_cast<std::uint64_t>(readNs(CLOCK_MONOTONIC));
}

std::int64_t LinuxClocks::wallNs() const { return wallNowNs(); }

std::int64_t LinuxClocks::wallNowNs() { return readNs(CLOCK_REALTIME); }

LinuxClocks::LinuxClocks() : LinuxClocks(&LinuxClocks::readBootIdFile) {}

LinuxClocks::LinuxClocks(BootIdReader readBootId) : readBootId_(std::move(readBootId)) {}

std::optional<std::string> LinuxClocks::bootSessionId() const {
  std::lock_guard guard(bootIdLock_);
  if (!bootId_) {
    bootId_ = readBootId_();
  }
  return bootId_;
}

std::optional<std::string> LinuxClocks::readBootIdFile() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  if (!in) {
    return std::nullopt;
  }
  // The file holds one UUID line; anything much longer is not a boot id.
  std::string text(128, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && isSpace(text.back())) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) {
    ++start;
  }
  text.erase(0, start);
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::int64_t> LinuxClocks::bootTimeSeconds() const {
  // The kernel's boot time is the wall clock less the time since boot, so it
  // moves whenever the clock is set and is read afresh each time. The two
  // clocks give it without /proc/stat, whose text costs the kernel a pass over
  // every CPU and interrupt: the wall clock read between two readings of the
  // boot clock brackets it to the nanosecond.
  const std::int64_t bootBefore = readNs(CLOCK_BOOTTIME);
  const std::int64_t wall = readNs(CLOCK_REALTIME);
  const std::int64_t bootAfter = readNs(CLOCK_BOOTTIME);
  if (const auto seconds = bootTimeWithin(wall, bootBefore, bootAfter)) {
    return seconds;
  }
  // One line per CPU comes before "btime"; 1 MiB is far beyond any machine.
  auto text = files::readFile("/proc/stat", 1 << 20);
  return text ? parseBootTime(*text) : std::nullopt;
}

std::optional<std::int64_t> LinuxClocks::bootTimeWithin(std::int64_t wallNs,
                                                        std::int64_t bootBeforeNs,
                                                        std::int64_t bootAfterNs) {
  if (bootAfterNs < bootBeforeNs) {
    return std::nullopt;
  }
  const auto wholeSeconds = [](std::int64_t ns) {
    const std::int64_t seconds = ns / 1'000'000'000;
    return ns % 1'000'000'000 < 0 ? seconds - 1 : seconds;
  };
  const std::int64_t earliest = wholeSeconds(wallNs - bootAfterNs);
  if (earliest != wholeSeconds(wallNs - bootBeforeNs) || earliest <= 0) {
    return std::nullopt;
  }
  return earliest;
}

std::optional<std::int64_t> LinuxClocks::parseBootTime(std::string_view procStat) {
  constexpr std::string_view key = "btime ";
  std::size_t at = 0;
  while (at < procStat.size()) {
    const std::size_t end = std::min(procStat.find('\n', at), procStat.size());
    const std::string_view line = procStat.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) {
      continue;
    }
    const std::string_view digits = line.substr(key.size());
    std::int64_t seconds = 0;
    const auto [stop, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error != std::errc() || stop != digits.data() + digits.size() || seconds <= 0) {
      return std::nullopt;
    }
    return seconds;
  }
  return std::nullopt;
}

std::shared_ptr<LinuxClocks> LinuxClocks::shared() {
  static const auto clocks = std::make_shared<LinuxClocks>();
  return clocks;
}

} // namespace qm::platform
