/*
 * Checks the hashing, base64, random and signature functions against fixed vectors and against
 * each other. The base64 tests pair a round trip over every byte value with a list of near misses
 * that must be refused. Random output has no expected value, so its size, its form and the absence
 * of repeats are checked instead. The signature test starts from one valid triple and spoils one
 * part at a time.
 */
#include "base/crypto/Base64.h"
#include "base/crypto/Ed25519.h"
#include "base/crypto/Random.h"
#include "base/crypto/Sha256.h"

#include <gtest/gtest.h>

#include <set>

namespace qm::crypto {
namespace {

// Reads whole pairs of digits; an odd digit at the end is dropped.
std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX", upper-case hex, Y one of 8 9 A B.
bool isUuidV4Text(const std::string &text) {
  // The length is tested first, so that positions 14 and 19 exist when they are read.
  if (text.size() != 36 || text[14] != '4' ||
      std::string("89AB").find(text[19]) == std::string::npos) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F');
    if (dash ? text[i] != '-' : !hex) {
      return false;
    }
  }
  return true;
}

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  auto raw = sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
  // The length is given because the bytes begin with a zero, where a plain C string would end.
  // 0xff shows that high bytes are not sign-extended.
  EXPECT_EQ(toHex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(CryptoTest, TokenFingerprintIsTheFirstEightDigestBytesInLowerHex) {
  EXPECT_EQ(tokenFingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(tokenFingerprint(""), "e3b0c44298fc1c14");
  // Letter case is kept and non-ASCII text is hashed as its raw UTF-8 bytes; each result must be
  // the front of the full digest.
  for (const char *token : {"token-1", "Token-1", "\xC3\xBCn\xC3\xAF"}) {
    EXPECT_EQ(tokenFingerprint(token), sha256Hex(token).substr(0, 16)) << token;
  }
}

TEST(CryptoTest, Base64RoundTripAndRfcVectors) {
  const std::pair<const char *, const char *> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain);
  }
  // 256 bytes are 85 groups of three and one left over, so this covers every byte value and a
  // padded end.
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
  }
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  // Uses the last two alphabet entries, 62 and 63: the bits 111110 111111 111110 111111 regroup
  // into fb ff bf.
  EXPECT_EQ(base64Decode("+/+/"), std::string("\xfb\xff\xbf"));
}

TEST(CryptoTest, Base64RefusesAnythingNotStrict) {
  // In "Zh==" the 'h' is 33, binary 100001, whose low four bits belong to no byte; "Zg==" is the
  // accepted form of the same byte.
  for (const char *bad : {
           "Zg",       // missing padding
           "Zg=",      // wrong length
           "Zm9",      //
           "Zg===",    //
           "====",     //
           "Z===",     //
           "Zg==Zg==", // padding inside
           "Zm=v",     //
           "Zm9v\n",   // whitespace
           "Zm 9v",    //
           " Zm9v",    //
           "Zm9-",     // URL-safe alphabet
           "Zm9_",     //
           "Zm9*",     //
           "Zh==",     // non-zero bits under the padding
           "Zm9=",     //
       }) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(CryptoTest, RandomBytesAndUuid) {
  EXPECT_EQ(randomBytes(0).size(), 0u);
  EXPECT_EQ(randomBytes(1000).size(), 1000u);
  // Two equal draws of 32 bytes have a chance of 1 in 2^256, so this does not fail by luck.
  EXPECT_NE(randomBytes(32), randomBytes(32));

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string uuid = uuidV4();
    EXPECT_TRUE(isUuidV4Text(uuid)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(CryptoTest, Ed25519Rfc8032Vector1) {
  const std::string key =
      fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string signature =
      fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
              "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(key, "", signature));

  // Changes are made on copies, so each later check differs from the valid triple in just the part
  // it names.
  std::string tampered = signature;
  tampered[0] ^= 0x01;
  EXPECT_FALSE(ed25519Verify(key, "", tampered));
  EXPECT_FALSE(ed25519Verify(key, "x", signature));
  std::string otherKey = key;
  otherKey[31] ^= 0x01;
  EXPECT_FALSE(ed25519Verify(otherKey, "", signature));
  // Sizes one byte off on either side must give false, as must empty input.
  EXPECT_FALSE(ed25519Verify(key.substr(0, 31), "", signature));
  EXPECT_FALSE(ed25519Verify(key + "x", "", signature));
  EXPECT_FALSE(ed25519Verify(key, "", signature.substr(0, 63)));
  EXPECT_FALSE(ed25519Verify("", "", ""));
}

} // namespace
} // namespace qm::crypto
