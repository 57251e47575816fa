// The TLS ClientHello reader over any bytes a local process may send first,
// in one record or split over several.
#include "extension-support/TLSClientHelloParser.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)qm::TLSClientHelloParser::recordStatus(bytes);
  const auto name = qm::TLSClientHelloParser::parseSNI(bytes);
  // A name is a slice of the input, so it can never be longer.
  if (name && name->size() >= size) {
    __builtin_trap();
  }
  // Joined across records: still a slice, and only of a whole ClientHello.
  const auto hello = qm::TLSClientHelloParser::readClientHello(bytes);
  if (hello.serverName &&
      (hello.serverName->size() >= size || hello.status != qm::TLSRecordStatus::completeRecord)) {
    __builtin_trap();
  }
  return 0;
}
