/*
 * Pins down how the JSON helpers parse, read and write. One document from sample() feeds the
 * strict, optional and lenient readers, so the same key can be seen to throw in one family and
 * give nullopt in another. Parsing and the integer converters have their own tables of edge cases.
 * The writer test ends by parsing its own output again.
 */
#include "base/json/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm::json {
namespace {

// Each member sits at an edge some reader must handle: "u" is 2^64 - 1, too large for a signed
// integer, "big" is beyond both 64-bit types, "f" is a whole number written as a double, and "n"
// is present but null. The result of parse() is dereferenced unchecked, so the literal must stay
// valid JSON.
Json sample() {
  return *parse(R"({"s":"text","b":true,"i":-7,"u":18446744073709551615,"f":3.0,"half":3.5,
                    "big":1e20,"neg":-1,"n":null,"a":[1],"o":{}})");
}

TEST(JsonTest, ParseRefusesNonJson) {
  EXPECT_TRUE(parse("{\"a\":1}"));
  EXPECT_TRUE(parse("[]"));
  // Covers empty input, truncation, a missing value, a trailing comma, single quotes, a byte that
  // is not UTF-8, and a second value after a complete one.
  for (const char *bad : {"", "{", "{\"a\":}", "[1,]", "{'a':1}", "\"\xff\"", "1 2"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // A NUL byte ends no JSON text: what follows it is not ignored.
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after each NUL; as plain C strings these would end at the NUL,
  // and the first three would turn into valid JSON.
  for (const auto bad : {"{\"a\":1}\0garbage"sv, "{\"a\":1}\0{\"b\":2}"sv, "{\"a\":1}\0"sv,
                         "{\"a\":\"x\0y\"}"sv, "\0{}"sv}) {
    EXPECT_FALSE(parse(bad)) << bad.size();
  }
}

TEST(JsonTest, ParseRefusesNestingDeeperThanTheLimit) {
  const auto nested = [](std::size_t depth) {
    // nested(3) gives "[[[]]]", so the depth equals the number of opening brackets.
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit is inclusive: 256 levels parse and 257 do not.
  EXPECT_TRUE(json::parse(nested(json::maxParseDepth)));
  EXPECT_FALSE(json::parse(nested(json::maxParseDepth + 1)));
  EXPECT_FALSE(json::parse(nested(100'000)));
  // Brackets inside strings are text, not nesting.
  const std::string quoted = "[\"" + nested(1000) + "\\\"\"]";
  // The string also holds an escaped quote after its 1000 bracket pairs, so a depth count that
  // took that quote for the end of the string would misread the rest.
  EXPECT_TRUE(json::parse(quoted));
}

TEST(JsonTest, IntegralNumbers) {
  struct Case {
    Json value;
    std::optional<std::int64_t> asSigned;
    std::optional<std::uint64_t> asUnsigned;
  };
  // The large doubles are powers of two, which a double holds exactly. 2^63 is one past the signed
  // maximum, so only the unsigned conversion takes it; -2^63 is exactly the signed minimum; 2^64
  // is one past the unsigned maximum and fits neither.
  const Case cases[] = {
      {Json(3), 3, 3u},
      {Json(3.0), 3, 3u},
      {Json(3.5), std::nullopt, std::nullopt},
      {Json(-2.0), -2, std::nullopt},
      {Json(-1), -1, std::nullopt},
      {Json(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min(),
       std::nullopt},
      {Json(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max(),
       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
      {Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt,
       std::numeric_limits<std::uint64_t>::max()},
      {Json(9223372036854775808.0), std::nullopt, 9223372036854775808u},
      {Json(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {Json(18446744073709551616.0), std::nullopt, std::nullopt},
      {Json(1e300), std::nullopt, std::nullopt},
      {Json(std::nan("")), std::nullopt, std::nullopt},
      {Json(std::numeric_limits<double>::infinity()), std::nullopt, std::nullopt},
      {Json("3"), std::nullopt, std::nullopt},
      {Json(true), std::nullopt, std::nullopt},
      {Json(nullptr), std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    // NaN and the infinities dump as null, so a trace reading "null" may belong to any of those
    // rows as well as to the real null.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(asInt64(c.value), c.asSigned);
    EXPECT_EQ(asUInt64(c.value), c.asUnsigned);
  }
  EXPECT_FALSE(isIntegral(Json(0.5)));
  EXPECT_TRUE(isIntegral(Json(-0.0)));
}

TEST(JsonTest, StrictReaders) {
  // The reads that succeed come first, including a whole double read as an integer and an integer
  // read as a double.
  const Json object = sample();
  EXPECT_EQ(requireString(object, "s"), "text");
  EXPECT_TRUE(requireBool(object, "b"));
  EXPECT_EQ(requireInt64(object, "i"), -7);
  EXPECT_EQ(requireInt64(object, "f"), 3);
  EXPECT_EQ(requireUInt64(object, "u"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_DOUBLE_EQ(requireDouble(object, "half"), 3.5);
  EXPECT_DOUBLE_EQ(requireDouble(object, "i"), -7.0);
  EXPECT_EQ(requireArray(object, "a").size(), 1u);
  // requireMember asks only that the key exists, so a null member is returned; requireString on
  // the same key throws below, because null is not a string.
  EXPECT_TRUE(requireMember(object, "n").is_null());

  EXPECT_THROW(requireString(object, "missing"), DecodeError);
  EXPECT_THROW(requireString(object, "n"), DecodeError);
  EXPECT_THROW(requireString(object, "i"), DecodeError);
  EXPECT_THROW(requireBool(object, "s"), DecodeError);
  EXPECT_THROW(requireInt64(object, "half"), DecodeError);
  // These three fail on range, not on type: 2^64 - 1 and 1e20 exceed the signed maximum of about
  // 9.2e18, and -1 has no unsigned value.
  EXPECT_THROW(requireInt64(object, "u"), DecodeError);
  EXPECT_THROW(requireInt64(object, "big"), DecodeError);
  EXPECT_THROW(requireUInt64(object, "neg"), DecodeError);
  EXPECT_THROW(requireDouble(object, "s"), DecodeError);
  EXPECT_THROW(requireArray(object, "o"), DecodeError);
  EXPECT_THROW(requireObject(Json::array(), "root"), DecodeError);
  EXPECT_THROW(requireString(Json::array(), "s"), DecodeError);

  // EXPECT_THROW does not look at the message, so this case catches the error itself to check that
  // the offending key is named in quotes.
  try {
    requireInt64(object, "half");
    FAIL();
  } catch (const DecodeError &error) {
    EXPECT_NE(std::string(error.what()).find("\"half\""), std::string::npos);
  }
}

TEST(JsonTest, OptionalReadersTreatNullAsAbsentButRefuseWrongType) {
  const Json object = sample();
  EXPECT_EQ(optionalString(object, "s"), "text");
  EXPECT_EQ(optionalString(object, "missing"), std::nullopt);
  EXPECT_EQ(optionalString(object, "n"), std::nullopt);
  // A null member and a missing one look the same here, while the empty object "o" still counts as
  // present.
  EXPECT_EQ(optionalMember(object, "n"), nullptr);
  EXPECT_NE(optionalMember(object, "o"), nullptr);
  EXPECT_EQ(optionalUInt64(object, "u"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(optionalInt64(object, "n"), std::nullopt);
  EXPECT_THROW(optionalString(object, "b"), DecodeError);
  EXPECT_THROW(optionalBool(object, "i"), DecodeError);
  EXPECT_THROW(optionalInt64(object, "half"), DecodeError);
  EXPECT_THROW(optionalUInt64(object, "neg"), DecodeError);
  EXPECT_THROW(optionalDouble(object, "a"), DecodeError);
}

TEST(JsonTest, LenientReadersNeverThrow) {
  // Several of these reads, such as "half" as an integer or "neg" as unsigned, throw in the strict
  // and optional tests above; here they give nullopt.
  const Json object = sample();
  EXPECT_EQ(lenientString(object, "s"), "text");
  EXPECT_EQ(lenientString(object, "i"), std::nullopt);
  EXPECT_EQ(lenientBool(object, "b"), true);
  EXPECT_EQ(lenientBool(object, "s"), std::nullopt);
  EXPECT_EQ(lenientInt64(object, "f"), 3);
  EXPECT_EQ(lenientInt64(object, "half"), std::nullopt);
  EXPECT_EQ(lenientUInt64(object, "neg"), std::nullopt);
  EXPECT_EQ(lenientDouble(object, "n"), std::nullopt);
  EXPECT_EQ(lenientDouble(object, "missing"), std::nullopt);
  // The container itself may be of the wrong type, a string or an array, and the reader still
  // answers nullopt.
  EXPECT_EQ(lenientString(Json("not an object"), "s"), std::nullopt);
  EXPECT_EQ(lenientInt64(Json::array(), "i"), std::nullopt);
}

TEST(JsonTest, WritersReplaceInvalidUtf8AndWriteNonFiniteAsNull) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // "b" is one.
  Json value = {{"bad", std::string("a\xff"
                                    "b")},
                {"nan", std::nan("")},
                {"inf", -std::numeric_limits<double>::infinity()}};
  std::string text;
  ASSERT_NO_THROW(text = compact(value));
  // Keys come out sorted, so "inf" precedes "nan" although it was added later. The bad byte
  // becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(text, "{\"bad\":\"a\xEF\xBF\xBD"
                  "b\",\"inf\":null,\"nan\":null}");
  ASSERT_NO_THROW(text = pretty(value));
  EXPECT_NE(text.find("\n  \"bad\": "), std::string::npos);
  auto reparsed = parse(text);
  ASSERT_TRUE(reparsed);
  EXPECT_TRUE((*reparsed)["nan"].is_null());
}

} // namespace
} // namespace qm::json
