// Arbitrary bytes as a browser's input: the frame reader, then request
// parsing and the relays' builders for every body it yields.

#include "base/files/Descriptor.h"
#include "extension-support/NativeMessaging.h"
#include "native-host/BrowserRequests.h"

#include <cstddef>
#include <cstdint>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace qm;
  int fds[2];
  if (::pipe(fds) != 0) {
    return 0;
  }
  const files::Descriptor readEnd(fds[0]);
  files::Descriptor writeEnd(fds[1]);
  // Pipes hold 64 KiB; larger inputs are cut, which the reader must take too.
  const std::size_t kept = size > 60'000 ? 60'000 : size;
  if (kept > 0) {
    (void)!::write(writeEnd.get(), data, kept);
  }
  writeEnd.reset();
  nativehost::RelayedSeqTable seqs;
  while (const auto body = NativeMessaging::readFrame(readEnd.get())) {
    const auto request = NativeMessaging::parseRequest(*body);
    if (!request) {
      continue;
    }
    const auto mint = nativehost::MintRequest::from(*request);
    (void)nativehost::mintResultFor(mint, request);
    const auto set = nativehost::MeteredOpenSet::from(*request);
    seqs.note(set.instance, set.seq);
    (void)nativehost::relayFailureLine("metered_open_set", set.instance, set.seq, true, request);
    (void)NativeMessaging::boundedEscaped(*body, 32);
  }
  return 0;
}
