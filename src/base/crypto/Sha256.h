#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces (a large file read in chunks).
class Sha256Stream {
public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream &) = delete;
  Sha256Stream &operator=(const Sha256Stream &) = delete;

  void add(std::string_view bytes);
  // Lower-case hexadecimal of the digest of everything added; once.
  std::string finishHex();

private:
  void *context_;
};
// Lower-case hexadecimal of the digest (64 characters).
std::string sha256Hex(std::string_view bytes);
// Lower-case hexadecimal of any bytes.
std::string toHex(std::string_view bytes);

// How a credential is named wherever the token itself must not be kept: the
// first 8 bytes of the SHA-256 of its UTF-8 bytes as 16 lower-case hex
// characters. Every record that names an account this way must agree.
std::string tokenFingerprint(std::string_view token);

} // namespace qm::crypto
