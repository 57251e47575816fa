#include "daemon/backend/Utf8Text.h"

#include <algorithm>

namespace qm::utf8 {

namespace {

// The length of the sequence a lead byte starts, 0 for a byte that cannot lead.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 0;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Checks the second byte, whose range depends on the lead (overlongs,
// surrogates and values past U+10FFFF are refused there).
bool secondByteFits(unsigned char lead, unsigned char second) {
  switch (lead) {
  case 0xE0:
    return second >= 0xA0 && second <= 0xBF;
  case 0xED:
    return second >= 0x80 && second <= 0x9F;
  case 0xF0:
    return second >= 0x90 && second <= 0xBF;
  case 0xF4:
    return second >= 0x80 && second <= 0x8F;
  default:
    return isContinuation(second);
  }
}

} // namespace

bool isValid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = sequenceLength(lead);
    if (length == 0 || i + length > bytes.size()) {
      return false;
    }
    if (length > 1 && !secondByteFits(lead, static_cast<unsigned char>(bytes[i + 1]))) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (!isContinuation(static_cast<unsigned char>(bytes[i + k]))) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

std::string prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
    const std::size_t length = sequenceLength(static_cast<unsigned char>(text[i]));
    i += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

std::size_t incompleteTailLength(std::string_view bytes) {
  // A character is at most 4 bytes, so only the last 3 can be an open start.
  const std::size_t scan = std::min<std::size_t>(3, bytes.size());
  for (std::size_t back = 1; back <= scan; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (isContinuation(byte)) {
      continue;
    }
    const std::size_t length = sequenceLength(byte);
    return length > back ? back : 0;
  }
  return 0;
}

} // namespace qm::utf8
