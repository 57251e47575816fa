/*
 * Checks how DNS messages are encoded, decoded and judged, and how deadlines and server addresses
 * are worked out, with no query sent to a server. Most reply tests assemble a message with
 * ReplyBuilder, turn it into bytes with build(), and hand those to parseMessage or
 * validateMessage. The builder encodes names with encodeName, itself under test, so a break there
 * also fails the reply tests. Tests share no state, and each makes its own builders.
 */
#include "daemon/dns/DNSResolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <net/if.h>

namespace qm {
namespace {

using namespace DNSResolver;

// Builds reply messages record by record; names are written uncompressed
// unless given as raw bytes.
struct ReplyBuilder {
  // The validating tests pass this same id as the expected one, so a builder left at its defaults
  // matches.
  std::uint16_t id = 0x1234;
  std::uint8_t flagsHigh = 0x81; // QR, RD
  std::uint8_t rcode = 0;
  std::vector<Bytes> questions;
  std::vector<Bytes> answers;

  // Dereferences the result unchecked, so the text must be a name encodeName accepts; an empty or
  // overlong one must be tested through encodeName directly.
  static Bytes name(const std::string &text) { return *encodeName(text); }

  ReplyBuilder &question(const std::string &qname, std::uint16_t type = kTypeA) {
    Bytes q = name(qname);
    appendUInt16(q, type);
    appendUInt16(q, kClassIN);
    questions.push_back(q);
    return *this;
  }
  // The length field is taken from the data, so the two always agree here. A malformed record
  // therefore has to carry its fault inside the data itself.
  ReplyBuilder &record(const Bytes &owner, std::uint16_t type, const Bytes &data,
                       std::uint32_t ttl = 300) {
    Bytes r = owner;
    appendUInt16(r, type);
    appendUInt16(r, kClassIN);
    // The TTL goes out high byte first: 300 becomes 0, 0, 1, 0x2C.
    r.push_back(static_cast<std::uint8_t>(ttl >> 24));
    r.push_back(static_cast<std::uint8_t>(ttl >> 16));
    r.push_back(static_cast<std::uint8_t>(ttl >> 8));
    r.push_back(static_cast<std::uint8_t>(ttl));
    appendUInt16(r, static_cast<std::uint16_t>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    answers.push_back(r);
    return *this;
  }
  ReplyBuilder &a(const std::string &owner, std::array<std::uint8_t, 4> ip,
                  std::uint32_t ttl = 300) {
    return record(name(owner), kTypeA, Bytes(ip.begin(), ip.end()), ttl);
  }
  ReplyBuilder &cname(const std::string &owner, const std::string &target,
                      std::uint32_t ttl = 300) {
    return record(name(owner), kTypeCNAME, name(target), ttl);
  }
  // Reads the fields as they stand and changes nothing, so a test can copy a good builder, alter
  // one field and build again. Both counts come from the vectors.
  Bytes build() const {
    Bytes out;
    appendUInt16(out, id);
    out.push_back(flagsHigh);
    // The high bit is RA; the rcode shares the byte and must stay within the low four bits. An
    // rcode of 3 gives 0x83.
    out.push_back(static_cast<std::uint8_t>(0x80 | rcode));
    appendUInt16(out, static_cast<std::uint16_t>(questions.size()));
    appendUInt16(out, static_cast<std::uint16_t>(answers.size()));
    // The authority and additional counts stay zero, which completes the 12-byte header.
    appendUInt16(out, 0);
    appendUInt16(out, 0);
    for (const auto &q : questions) {
      out.insert(out.end(), q.begin(), q.end());
    }
    for (const auto &r : answers) {
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  }
};

TEST(DNSResolverWire, EncodeNameRules) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 bytes encode to 4*64+1 = 257 bytes: too long.
  const std::string tooLong = label63 + "." + label63 + "." + label63 + "." + label63;
  // One trailing dot is accepted, but an empty label is not, nor is the bare root. The label limit
  // is tested on both sides, at 63 and 64 bytes.
  for (const Case &c : std::vector<Case>{{"example.com", true},
                                         {"example.com.", true},
                                         {"", false},
                                         {".", false},
                                         {"a..b", false},
                                         {label63 + ".com", true},
                                         {label64 + ".com", false},
                                         {tooLong, false}}) {
    EXPECT_EQ(encodeName(c.name).has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(*encodeName("ab.c."), (Bytes{2, 'a', 'b', 1, 'c', 0}));
}

TEST(DNSResolverWire, CanonicalNameLowersAndDropsOneDot) {
  EXPECT_EQ(canonicalName("WWW.Example.COM."), "www.example.com");
  // Only the last dot goes; the one before it stays, so a malformed name is not quietly turned
  // into a valid one.
  EXPECT_EQ(canonicalName("a.b.."), "a.b.");
}

TEST(DNSResolverWire, QueryCarriesIdRdAndOneQuestion) {
  const Bytes query = *buildQuery(0xBEEF, "Example.com", kTypeAAAA);
  const Bytes expectedHead{0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(expectedHead.begin(), expectedHead.end(), query.begin()));
  // Header, then the name (1+7 for "example", 1+3 for "com", 1 for the closing zero), then type
  // and class. Nothing may follow the question.
  EXPECT_EQ(query.size(), 12u + 13u + 4u);
  // The last four bytes are type and class, two each, so the third from the end is the low byte of
  // the type.
  EXPECT_EQ(query[query.size() - 3], kTypeAAAA);
}

TEST(DNSResolverWire, DecodeNameFollowsPointersAndRejectsBadOnes) {
  // "a.b" at 0, then a pointer to it at 5, then a label "x" followed by a
  // pointer to 0 at 7.
  const Bytes message{1, 'a', 1, 'b', 0, 0xC0, 0x00, 1, 'x', 0xC0, 0x00};
  auto plain = decodeName(message, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first, "a.b");
  // The second value is the offset where reading goes on after the name: the closing zero is at 4,
  // so 5.
  EXPECT_EQ(plain->second, 5u);
  auto pointer = decodeName(message, 7);
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->first, "x.a.b");
  // The label takes 7 and 8 and the pointer 9 and 10. The jump back to 0 must not move the resume
  // offset, or the fields after a compressed name would be read from the wrong place.
  EXPECT_EQ(pointer->second, 11u); // just after the first pointer

  EXPECT_FALSE(decodeName(Bytes{0xC0, 0x00}, 0)) << "a pointer to itself must not loop";
  EXPECT_FALSE(decodeName(Bytes{0xC0, 0x02, 0xC0, 0x00}, 0)) << "a two-pointer loop";
  EXPECT_FALSE(decodeName(Bytes{0xC0, 0x09}, 0)) << "a pointer outside the message";
  EXPECT_FALSE(decodeName(Bytes{0xC0}, 0)) << "a pointer missing its second byte";
  EXPECT_FALSE(decodeName(Bytes{5, 'a', 'b'}, 0)) << "a label running past the end";
  EXPECT_FALSE(decodeName(Bytes{0x40, 0}, 0)) << "reserved label type";
  EXPECT_FALSE(decodeName(Bytes{1, 'a'}, 0)) << "no terminating zero";
  EXPECT_FALSE(decodeName(Bytes{0}, 3)) << "offset outside";

  // A pointer forward is valid here, so loops cannot be ruled out by accepting backward pointers
  // only.
  const Bytes forward{0xC0, 0x02, 1, 'z', 0};
  EXPECT_EQ(decodeName(forward, 0)->first, "z");

  const Bytes invalidUtf8{2, 0xFF, 'a', 0};
  // The bad byte becomes U+FFFD, three bytes in UTF-8. The literal is split because a hex escape
  // takes every hex digit after it, and would swallow the "a".
  EXPECT_EQ(decodeName(invalidUtf8, 0)->first, "\xEF\xBF\xBD"
                                               "a");
}

TEST(DNSResolverWire, DecodeNameBoundsTotalLength) {
  Bytes message;
  // Each label is valid by itself, so only the limit on the whole name can reject this.
  for (int i = 0; i < 5; ++i) { // 5 * 64 = 320 > 255
    message.push_back(63);
    message.insert(message.end(), 63, 'a');
  }
  message.push_back(0);
  EXPECT_FALSE(decodeName(message, 0));
}

TEST(DNSResolverWire, ParseMessageRejectsShortfalls) {
  // One byte short of a header.
  EXPECT_FALSE(parseMessage(Bytes(11, 0)));
  Bytes good = ReplyBuilder().question("a.test").a("a.test", {1, 2, 3, 4}).build();
  ASSERT_TRUE(parseMessage(good));
  // From 12 on the header is whole and still promises one question and one answer, so every
  // shorter prefix must be found lacking.
  for (std::size_t cut = 12; cut < good.size(); ++cut) {
    EXPECT_FALSE(parseMessage(ByteView(good).first(cut))) << "cut at " << cut;
  }
  // A CNAME whose target does not end exactly at the record's end.
  Bytes target = ReplyBuilder::name("b.test");
  // "b.test" encodes to 8 bytes; the extra zero makes the record 9 long, leaving one byte the name
  // does not use.
  target.push_back(0);
  EXPECT_FALSE(parseMessage(ReplyBuilder()
                                .question("a.test")
                                .record(ReplyBuilder::name("a.test"), kTypeCNAME, target)
                                .build()));
  EXPECT_FALSE(parseMessage(ReplyBuilder()
                                .question("a.test")
                                .record(ReplyBuilder::name("a.test"), kTypeCNAME, {})
                                .build()));
}

TEST(DNSResolverWire, ParseMessageReadsValuesByTypeAndLength) {
  const auto message =
      parseMessage(ReplyBuilder()
                       .question("a.test")
                       .a("A.Test", {10, 0, 0, 1}, 60)
                       .record(ReplyBuilder::name("a.test"), kTypeA, {1, 2, 3})
                       .record(ReplyBuilder::name("a.test"), kTypeAAAA,
                               Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                       .record(ReplyBuilder::name("a.test"), 16, {3, 'x', 'y', 'z'})
                       .build());
  ASSERT_TRUE(message);
  ASSERT_EQ(message->answers.size(), 4u);
  // The owner was sent as "A.Test"; it comes back in lower case.
  EXPECT_EQ(message->answers[0].owner, "a.test");
  EXPECT_EQ(message->answers[0].value, "10.0.0.1");
  EXPECT_EQ(message->answers[0].ttl, 60u);
  // An address of the wrong length costs the record its value, not the message its validity: the
  // records after it are still read.
  EXPECT_FALSE(message->answers[1].value) << "an A record of 3 bytes has no value";
  EXPECT_EQ(message->answers[2].value, "2001:db8::1");
  EXPECT_FALSE(message->answers[3].value);
}

TEST(DNSResolverWire, ValidateChecksHeaderAndQuestion) {
  const auto validate = [](const ReplyBuilder &reply) {
    return validateMessage(reply.build(), 0x1234, "a.test", kTypeA).kind;
  };
  ReplyBuilder good;
  good.question("a.test").a("a.test", {1, 1, 1, 1});
  EXPECT_EQ(validate(good), Validated::Kind::answer);

  ReplyBuilder upper;
  upper.question("A.TEST").a("a.test", {1, 1, 1, 1});
  EXPECT_EQ(validate(upper), Validated::Kind::answer) << "question names compare case-blind";

  ReplyBuilder wrongId = good;
  wrongId.id = 0x4321;
  ReplyBuilder notReply = good;
  notReply.flagsHigh = 0x01;
  ReplyBuilder opcode = good;
  // Sets the opcode to 1 and keeps QR and RD, giving 0x89, so the opcode alone is at fault.
  opcode.flagsHigh = 0x81 | (1 << 3);
  ReplyBuilder twoQuestions;
  twoQuestions.question("a.test").question("a.test");
  ReplyBuilder otherName;
  otherName.question("b.test");
  ReplyBuilder otherType;
  otherType.question("a.test", kTypeAAAA);
  ReplyBuilder servfail = good;
  servfail.rcode = 2;
  for (const auto *bad :
       {&wrongId, &notReply, &opcode, &twoQuestions, &otherName, &otherType, &servfail}) {
    EXPECT_EQ(validate(*bad), Validated::Kind::invalid);
  }

  ReplyBuilder truncated = good;
  // Adds the TC bit, 0x02, to 0x81. The message is otherwise whole and holds an answer, so the
  // flag alone decides, and the verdict is distinct from invalid.
  truncated.flagsHigh = 0x83;
  EXPECT_EQ(validate(truncated), Validated::Kind::truncated);
  ReplyBuilder nx;
  nx.question("a.test");
  nx.rcode = 3;
  const Validated nxVerdict = validateMessage(nx.build(), 0x1234, "a.test", kTypeA);
  EXPECT_EQ(nxVerdict.kind, Validated::Kind::answer);
  EXPECT_TRUE(nxVerdict.nxdomain);
  // With no records there is no TTL to report, hence an empty value and not zero.
  EXPECT_FALSE(nxVerdict.ttl);
}

TEST(DNSResolverWire, ValidateFollowsCnameChains) {
  ReplyBuilder chain;
  chain.question("a.test").cname("a.test", "b.test", 100).a("b.test", {5, 6, 7, 8}, 200);
  chain.a("other.test", {9, 9, 9, 9}); // not on the chain
  const Validated verdict = validateMessage(chain.build(), 0x1234, "a.test.", kTypeA);
  ASSERT_EQ(verdict.kind, Validated::Kind::answer);
  EXPECT_EQ(verdict.addresses, std::vector<std::string>{"5.6.7.8"});
  EXPECT_EQ(verdict.hops, 1);
  EXPECT_EQ(verdict.finalName, "b.test");
  EXPECT_EQ(verdict.chain, (std::vector<std::string>{"a.test", "b.test"}));
  // The smallest TTL along the chain counts: 100 from the CNAME against 200 from the address.
  EXPECT_EQ(verdict.ttl, 100u);

  ReplyBuilder loop;
  loop.question("a.test").cname("a.test", "b.test").cname("b.test", "a.test");
  EXPECT_EQ(validateMessage(loop.build(), 0x1234, "a.test", kTypeA).kind, Validated::Kind::invalid);

  // Builds n0 to n1 and so on, one CNAME per hop, with no address at the end. Eight hops are the
  // most accepted, and such a chain is still an answer.
  const auto chainOf = [](int hops) {
    ReplyBuilder reply;
    reply.question("n0.test");
    for (int i = 0; i < hops; ++i) {
      reply.cname("n" + std::to_string(i) + ".test", "n" + std::to_string(i + 1) + ".test");
    }
    return reply.build();
  };
  EXPECT_EQ(validateMessage(chainOf(8), 0x1234, "n0.test", kTypeA).kind, Validated::Kind::answer);
  EXPECT_EQ(validateMessage(chainOf(8), 0x1234, "n0.test", kTypeA).hops, 8);
  EXPECT_EQ(validateMessage(chainOf(9), 0x1234, "n0.test", kTypeA).kind, Validated::Kind::invalid);
}

TEST(DNSResolverWire, ReservingLeavesTimeForALaterStep) {
  // Taken once and passed in, so the results can be compared exactly.
  const Deadline now = Clock::now();
  const auto at = [now](double seconds) {
    return now +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  // Taking off 1.5 would leave 0.5 of the 2 seconds, less than half, so half is kept: 1.0. With 10
  // or 4 seconds the full 1.5 comes off, and a deadline already past is returned unchanged.
  EXPECT_EQ(reserving(1.5, at(2.0), now), at(1.0));
  EXPECT_EQ(reserving(1.5, at(10.0), now), at(8.5));
  EXPECT_EQ(reserving(1.5, at(4.0), now), at(2.5));
  EXPECT_EQ(reserving(1.5, at(-1.0), now), at(-1.0));
}

TEST(DNSResolverWire, SocketAddressForms) {
  const auto v4 = socketAddress({"192.0.2.1", 5353, std::nullopt});
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->family, AF_INET);
  // The length is that of the family's own structure, not of the larger storage holding it, and is
  // what connect is given.
  EXPECT_EQ(v4->length, sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(&v4->storage)->sin_port), 5353);

  const auto scoped = socketAddress({"fe80::1%lo", 53, std::nullopt});
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->family, AF_INET6);
  // The scope is the interface's index, looked up by name, so the test needs an interface called
  // "lo".
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6 *>(&scoped->storage)->sin6_scope_id,
            if_nametoindex("lo"));

  // The empty part before the percent sign is dropped, which leaves "lo" to be read as the
  // address, and that fails.
  EXPECT_FALSE(socketAddress({"%lo", 53, std::nullopt}));
  EXPECT_FALSE(socketAddress({"fe80::1%no-such-if0", 53, std::nullopt}));
  // Only numeric addresses are taken; a host name is refused and never looked up.
  EXPECT_FALSE(socketAddress({"resolver.example", 53, std::nullopt}));
}

} // namespace
} // namespace qm
