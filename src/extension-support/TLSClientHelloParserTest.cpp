/*
 * Runs the parser over handwritten bytes and over hellos from the client_hello fixtures that are
 * then damaged, cut short or split again. The damaged cases overwrite single bytes at fixed
 * offsets, so they depend on the exact layout the fixture builds. The last test gives
 * readClientHello one hello split at chosen offsets, then ever longer prefixes of a split hello.
 */
#include "extension-support/TLSClientHelloParser.h"

#include "support/ClientHelloBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using namespace fakes::client_hello;

TEST(TLSClientHelloParserTest, RecordStatusOfTheHeader) {
  struct Case {
    Bytes bytes;
    TLSRecordStatus expected;
  };
  // Up to 4 bytes the record length is not fully there, so completeness cannot be judged. A length
  // of 00 00 makes the 5 header bytes a whole record, while 00 02 needs 7 bytes and only 6 are
  // given.
  const Case cases[] = {
      {{}, TLSRecordStatus::needMoreHeader},
      {{0x16}, TLSRecordStatus::needMoreHeader},
      {{0x17}, TLSRecordStatus::notTLSHandshake},
      {{0x16, 0x02}, TLSRecordStatus::notTLSHandshake},
      {{0x16, 0x03, 0x01}, TLSRecordStatus::needMoreHeader},
      {{0x16, 0x03, 0x09, 0x00}, TLSRecordStatus::needMoreHeader},
      {{0x16, 0x03, 0x01, 0x00, 0x00}, TLSRecordStatus::completeRecord},
      {{0x16, 0x03, 0x01, 0x00, 0x02, 0x01}, TLSRecordStatus::incompleteRecord},
      {{0x16, 0x03, 0x01, 0xFF, 0xFF, 0x01}, TLSRecordStatus::incompleteRecord},
      {{'G', 'E', 'T', ' '}, TLSRecordStatus::notTLSHandshake},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TLSClientHelloParser::recordStatus(c.bytes), c.expected)
        << testing::PrintToString(c.bytes);
  }
}

TEST(TLSClientHelloParserTest, ReadsTheServerNameAsSent) {
  EXPECT_EQ(TLSClientHelloParser::parseSNI(withSNI("www.Example.com")), "www.Example.com");
  EXPECT_EQ(TLSClientHelloParser::parseSNI(withSNI("")), "");
  EXPECT_EQ(TLSClientHelloParser::parseSNI(withSNI("bücher.test")), "bücher.test");

  // Bytes after the record do not matter.
  auto trailing = withSNI("a.test");
  append(trailing, {0x17, 0x03, 0x03});
  EXPECT_EQ(TLSClientHelloParser::parseSNI(trailing), "a.test");
}

TEST(TLSClientHelloParserTest, EveryCutShortHelloGivesNoNameAndAnIncompleteRecord) {
  const auto full = withSNI("metered.example.com");
  // Shows the uncut hello to be complete first, so the results in the loop come from the cut
  // alone.
  ASSERT_EQ(TLSClientHelloParser::recordStatus(full), TLSRecordStatus::completeRecord);
  for (std::size_t n = 0; n < full.size(); ++n) {
    const std::span<const std::uint8_t> prefix(full.data(), n);
    EXPECT_EQ(TLSClientHelloParser::parseSNI(prefix), std::nullopt) << "cut at " << n;
    // From 5 bytes on the record length can be read, so the status turns to incompleteRecord and
    // stays there up to one byte short of the end.
    EXPECT_EQ(TLSClientHelloParser::recordStatus(prefix),
              n < 5 ? TLSRecordStatus::needMoreHeader : TLSRecordStatus::incompleteRecord)
        << "cut at " << n;
  }
}

TEST(TLSClientHelloParserTest, NoNameWithoutAUsableServerNameEntry) {
  // The kind 1 entry is stepped over: its 3 header bytes and 10 name bytes move the reader 13
  // bytes on, to the kind 0 entry.
  Bytes secondEntry = clientHello(serverNameExtension({{1, "first.test"}, {0, "second.test"}}));
  EXPECT_EQ(TLSClientHelloParser::parseSNI(secondEntry), "second.test");

  struct Case {
    const char *name;
    Bytes bytes;
  };
  Bytes otherKindsOnly = clientHello(serverNameExtension({{1, "x.test"}, {2, "y.test"}}));
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  Bytes invalidUtf8 = clientHello(serverNameExtension({{0, "bad\xC3\x28.test"}}));
  // 0xC0 0xAE is a two-byte spelling of '.', which UTF-8 forbids because one byte is enough.
  Bytes overlong = clientHello(serverNameExtension({{0, "\xC0\xAE.test"}}));
  Bytes noSniExtension = clientHello(extension(0x000a, {0x00, 0x02, 0x00, 0x1d}));
  // An empty block still has its length field, so the extension loop runs zero times; without a
  // block there is no length to read and parsing stops earlier.
  Bytes emptyExtensions = clientHello(Bytes{});
  Bytes noExtensionBlock = clientHello(std::nullopt);
  Bytes notClientHello = withSNI("a.test");
  // Byte 5 is the first after the record header: the handshake type.
  notClientHello[5] = 2;
  Bytes notHandshake = withSNI("a.test");
  notHandshake[0] = 0x17;
  // server_name extension too short to hold its list length.
  Bytes shortSni = clientHello(extension(0, {0x00}));
  // An entry whose length runs past its extension.
  Bytes entryPastExtension = clientHello(extension(0, {0x00, 0x05, 0x00, 0x00, 0x09, 'a', 'b'}));
  // An extension whose length runs past the extension block.
  Bytes extensionPastBlock = clientHello(Bytes{0x00, 0x00, 0x00, 0x40, 0x00});
  // Huge lengths in the fixed fields.
  Bytes hugeSessionId = withSNI("a.test");
  // Offsets here include the record header: 5 + 38 is the session-id length.
  hugeSessionId[43] = 0xFF;
  Bytes hugeCiphers = withSNI("a.test");
  // 5 + 39 + 32 = 76, so this is the cipher-suites length only while the fixture's session id is
  // 32 bytes long.
  hugeCiphers[76] = 0xFF;
  hugeCiphers[77] = 0xFF;
  Bytes hugeCompression = withSNI("a.test");
  // The cipher list starts at 78 and takes 4 bytes, which puts the compression length at 82 and,
  // after one method, the extensions length at 84.
  hugeCompression[82] = 0xFF;
  Bytes hugeExtensions = withSNI("a.test");
  hugeExtensions[84] = 0xFF;
  hugeExtensions[85] = 0xFF;

  const Case cases[] = {
      {"other name kinds only", otherKindsOnly},
      {"invalid UTF-8", invalidUtf8},
      {"overlong UTF-8", overlong},
      {"no server_name extension", noSniExtension},
      {"empty extension block", emptyExtensions},
      {"no extension block", noExtensionBlock},
      {"not a ClientHello", notClientHello},
      {"not a handshake record", notHandshake},
      {"server_name too short", shortSni},
      {"entry past its extension", entryPastExtension},
      {"extension past the block", extensionPastBlock},
      {"session id length 255", hugeSessionId},
      {"cipher suites length 65535", hugeCiphers},
      {"compression length 255", hugeCompression},
      {"extensions length 65535", hugeExtensions},
      {"garbage", Bytes(100, 0xFF)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TLSClientHelloParser::parseSNI(c.bytes), std::nullopt) << c.name;
  }
}

TEST(TLSClientHelloParserTest, ReadsAClientHelloAcrossTheRecordsItIsSplitOver) {
  using Status = TLSRecordStatus;
  const std::string name = "video.example";
  const Bytes whole = withSNI(name);
  // Cut offsets count from the start of the handshake message, which is why 5 is added wherever
  // the record bytes are indexed directly.
  const std::size_t middle = nameOffset(whole, name) + name.size() / 2;
  std::vector<std::size_t> everyByte;
  // A message of L = whole.size() - 5 bytes is cut at 1 to L - 1, which leaves L records of one
  // byte each.
  for (std::size_t at = 1; at + 5 < whole.size(); ++at) {
    everyByte.push_back(at);
  }
  Bytes brokenOff = reframed(whole, {middle});
  // The rest of the hello still follows the alert, but joining stops at the foreign record type.
  brokenOff.insert(brokenOff.begin() + static_cast<std::ptrdiff_t>(5 + middle),
                   {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00}); // an alert between the parts
  Bytes trailing = reframed(whole, {10});
  append(trailing, {0x17, 0x03, 0x03, 0x00, 0x01, 0x00});
  const Bytes noName = clientHello(extension(0x000a, {0x00, 0x02, 0x00, 0x1d}));
  const Bytes firstOnly = reframed(whole, {middle});
  struct Case {
    const char *name;
    Bytes bytes;
    TLSClientHelloParser::ClientHello expected;
  };
  // The cut at 2 splits the message's length field over two records, and the repeated cut at 10
  // makes a record with no payload, which must be passed over without ending the join.
  const Case cases[] = {
      {"one record", whole, {Status::completeRecord, name}},
      {"cut at byte 10", reframed(whole, {10}), {Status::completeRecord, name}},
      {"cut in the middle of the name", reframed(whole, {middle}), {Status::completeRecord, name}},
      {"cut inside the handshake header", reframed(whole, {2}), {Status::completeRecord, name}},
      {"an empty record between", reframed(whole, {10, 10}), {Status::completeRecord, name}},
      {"a record per byte", reframed(whole, everyByte), {Status::completeRecord, name}},
      {"bytes after the hello", trailing, {Status::completeRecord, name}},
      {"no server name, split", reframed(noName, {10}), {Status::completeRecord, std::nullopt}},
      {"first record only",
       Bytes(firstOnly.begin(), firstOnly.begin() + 5 + middle),
       {Status::incompleteRecord, std::nullopt}},
      {"second record's header cut short",
       Bytes(firstOnly.begin(), firstOnly.begin() + 5 + middle + 3),
       {Status::incompleteRecord, std::nullopt}},
      {"broken off by another record", brokenOff, {Status::incompleteRecord, std::nullopt}},
      {"not TLS", {'G', 'E', 'T', ' ', '/'}, {Status::notTLSHandshake, std::nullopt}},
      {"a header byte", {0x16}, {Status::needMoreHeader, std::nullopt}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TLSClientHelloParser::readClientHello(c.bytes), c.expected) << c.name;
  }
  // No name until the last byte of the last record.
  const Bytes split = reframed(whole, {middle});
  // Starts at 5 because shorter prefixes answer needMoreHeader.
  for (std::size_t n = 5; n < split.size(); ++n) {
    EXPECT_EQ(TLSClientHelloParser::readClientHello(std::span(split.data(), n)),
              (TLSClientHelloParser::ClientHello{Status::incompleteRecord, std::nullopt}))
        << "cut at " << n;
  }
}

} // namespace
} // namespace qm
