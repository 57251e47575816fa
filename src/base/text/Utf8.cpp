/*
 * Reads, checks and repairs UTF-8 one character at a time. takeCharacter holds the rules of
 * well-formedness; leadingCharacterLength, isValid and withReplacements are built on it. prefix
 * and incompleteTailLength look at lead bytes alone, so they are cheaper but do not validate. The
 * blank trimming compares whole encoded characters from a fixed list.
 */
#include "base/text/Utf8.h"

#include <algorithm>

namespace qm::utf8 {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length of the sequence a lead byte starts, 0 for a byte that cannot lead.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  // C0 and C1 are left out because they could only start overlong forms, as are F5 and up, which
  // would pass U+10FFFF.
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

// The second byte's range depends on the lead: overlongs, surrogates and
// values past U+10FFFF are refused there.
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

// How many bytes at the start of `bytes` belong to one character as far as
// they go: the whole character when it is well formed, otherwise the maximal
// ill-formed subsequence (at least 1 byte). Sets `wellFormed`.
std::size_t takeCharacter(std::string_view bytes, bool &wellFormed) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t length = sequenceLength(lead);
  wellFormed = false;
  if (length == 0) {
    return 1;
  }
  // Stops before the first byte that does not fit, so that byte is examined again as a possible
  // start. For E0 80 the 80 is outside A0 to BF, so 1 byte is taken.
  std::size_t taken = 1;
  while (taken < length && taken < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[taken]);
    const bool fits = taken == 1 ? secondByteFits(lead, byte) : isContinuation(byte);
    if (!fits) {
      return taken;
    }
    ++taken;
  }
  // False when the input ended early: F0 9F 98 gives 3 of 4 bytes.
  wellFormed = taken == length;
  return taken;
}

} // namespace

std::size_t leadingCharacterLength(std::string_view bytes) {
  if (bytes.empty()) {
    return 0;
  }
  bool wellFormed = false;
  const std::size_t taken = takeCharacter(bytes, wellFormed);
  return wellFormed ? taken : 0;
}

// Expects 1 to 4 bytes and checks nothing; a single byte comes back as its own value, even 0x80
// and up. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
char32_t scalarOf(std::string_view character) {
  // The mask removes the sign extension that a byte of 0x80 or more gets where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(character[i]) & 0xFFu; };
  switch (character.size()) {
  case 1:
    return byte(0);
  case 2:
    return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
  case 3:
    return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
  default:
    return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
           (byte(3) & 0x3Fu);
  }
}

bool isValid(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = leadingCharacterLength(bytes);
    if (length == 0) {
      return false;
    }
    bytes.remove_prefix(length);
  }
  return true;
}

std::string withReplacements(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool wellFormed = false;
    // At least 1 byte is taken from non-empty input, so the loop ends whatever the bytes are.
    const std::size_t taken = takeCharacter(bytes, wellFormed);
    if (wellFormed) {
      out.append(bytes.substr(0, taken));
    } else {
      out.append(replacementCharacter);
    }
    bytes.remove_prefix(taken);
  }
  return out;
}

std::string prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
    const std::size_t length = sequenceLength(static_cast<unsigned char>(text[i]));
    // A byte that cannot lead counts as one character, which keeps the loop moving.
    i += length == 0 ? 1 : length;
  }
  // The last step may pass the end when the text is cut within a character.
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
    // The nearest lead byte decides. In "ab" E2 82 the lead is 2 from the end and wants 3 bytes,
    // so 2 are open; with AC added it is 3 from the end and nothing is.
    return length > back ? back : 0;
  }
  return 0;
}

std::string fromLatin1(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      // The top two bits go into the lead byte and the low six into the next: E9 becomes C3 A9.
      text += static_cast<char>(0xC0 | byte >> 6);
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

namespace {

// Tab and the space separators (Unicode category Zs) in UTF-8.
constexpr std::string_view kBlanks[] = {"\t",           " ",
                                        "\xC2\xA0",     "\xE1\x9A\x80",
                                        "\xE2\x80\x80", "\xE2\x80\x81",
                                        "\xE2\x80\x82", "\xE2\x80\x83",
                                        "\xE2\x80\x84", "\xE2\x80\x85",
                                        "\xE2\x80\x86", "\xE2\x80\x87",
                                        "\xE2\x80\x88", "\xE2\x80\x89",
                                        "\xE2\x80\x8A", "\xE2\x80\xAF",
                                        "\xE2\x81\x9F", "\xE3\x80\x80"};

std::size_t leadingBlank(std::string_view text) {
  for (const auto blank : kBlanks) {
    if (text.starts_with(blank)) {
      return blank.size();
    }
  }
  return 0;
}

// In valid UTF-8 a match is a whole character, since each entry begins with a lead byte: C3 A0
// does not end with C2 A0.
std::size_t trailingBlank(std::string_view text) {
  for (const auto blank : kBlanks) {
    if (text.ends_with(blank)) {
      return blank.size();
    }
  }
  return 0;
}

} // namespace

// The result is a view into the given text and lives no longer than it. Each loop ends when its
// helper returns 0, which it also does for empty text.
std::string_view trimBlanks(std::string_view text) {
  while (const std::size_t length = leadingBlank(text)) {
    text.remove_prefix(length);
  }
  while (const std::size_t length = trailingBlank(text)) {
    text.remove_suffix(length);
  }
  return text;
}

} // namespace qm::utf8
