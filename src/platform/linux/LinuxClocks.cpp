#include "platform/linux/LinuxClocks.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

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

std::int64_t LinuxClocks::wallNs() const { return readNs(CLOCK_REALTIME); }

std::optional<std::string> LinuxClocks::bootSessionId() const {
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

std::shared_ptr<LinuxClocks> LinuxClocks::shared() {
  static const auto clocks = std::make_shared<LinuxClocks>();
  return clocks;
}

} // namespace qm::platform
