/*
 * Turns bytes into padded base64 text and back over one alphabet, which encoding indexes and
 * decoding inverts through a table built at compile time. Encoding takes three bytes at a time and
 * pads what remains; decoding feeds six bits per character through an accumulator and accepts only
 * text the encoder could have produced.
 */
#include "base/crypto/Base64.h"

#include <array>
#include <cstdint>

namespace qm::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // Zero is the value of 'A', so unlisted characters need a negative mark to be refused.
  for (auto &entry : table) {
    entry = -1;
  }
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kDecode = makeDecodeTable();

} // namespace

std::string base64Encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps a byte such as 0xff at 255; sign extension would spill ones
  // over its neighbours in the group.
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += kAlphabet[group >> 6 & 63];
    text += kAlphabet[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  // Eight bits fill two characters, the second ending in four zero bits: "f" is 0x66, giving 25
  // and 32, so "Zg==".
  if (rest == 1) {
    std::uint32_t group = at(i) << 16;
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += "==";
  } else if (rest == 2) {
    std::uint32_t group = at(i) << 16 | at(i + 1) << 8;
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += kAlphabet[group >> 6 & 63];
    text += '=';
  }
  return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // The text is not empty and its length is a multiple of four, so a second-last character
    // exists.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t dataChars = text.size() - padding;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataChars; ++i) {
    std::int8_t value = kDecode[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      return std::nullopt; // outside the alphabet, whitespace, or '=' inside
    }
    // At most 12 bits are pending here; older ones shift off the top of the unsigned value
    // harmlessly.
    accumulator = accumulator << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>(accumulator >> bits & 0xff);
    }
  }
  // Canonical form only: the bits left over before the padding must be zero,
  // so each byte string has exactly one accepted encoding.
  if ((accumulator & ((1u << bits) - 1)) != 0) {
    return std::nullopt;
  }
  return bytes;
}

} // namespace qm::crypto
