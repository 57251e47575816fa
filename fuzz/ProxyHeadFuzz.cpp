// The metered proxy's request-head parser and destination canonicalisation
// over any bytes a local client may send.
#include "daemon/proxy/MeteredProxyCore.h"
#include "daemon/proxy/ProxyRequest.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace {

// The colon is allowed for the port, and capitals are not, so a host left in mixed case makes
// checkCanonical trap.
bool isCanonicalCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
}

// A refused destination passes; only an accepted one is held to the rules below.
void checkCanonical(std::string_view raw) {
  const auto canonical = qm::MeteredProxyCore::canonicalizeDestination(raw);
  if (!canonical) {
    return;
  }
  // Lower-case name characters and ":443" only, and a fixed point.
  if (!canonical->ends_with(":443") ||
      !std::all_of(canonical->begin(), canonical->end(), isCanonicalCharacter) ||
      qm::MeteredProxyCore::canonicalizeDestination(*canonical) != canonical) {
    __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace qm::ProxyRequest;
  const std::span<const std::uint8_t> bytes(data, size);
  // The second argument is the input's own first bytes, at most 8; min keeps the range inside
  // inputs shorter than that.
  const auto head = parseHead(bytes, Bytes(data, data + std::min<std::size_t>(size, 8)));
  if (head) {
    if (head->method.empty() || head->target.empty() ||
        head->method.find_first_of("\r\n ") != std::string::npos ||
        head->target.find_first_of("\r\n ") != std::string::npos) {
      __builtin_trap();
    }
    checkCanonical(head->target);
    (void)splitHostPort(head->target);
  }
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  // The whole input is also tried as a destination, so canonicalisation runs even on bytes that
  // parseHead rejects.
  checkCanonical(text);
  (void)splitHostPort(text);
  return 0;
}
