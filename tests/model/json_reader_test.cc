/*
 * Pins down a parser that turns a whole text into one JSON value or throws a JsonSyntaxError
 * saying what was expected and where. The first tests read values back, including the places where
 * the parser is more lenient than the standard: NaN, infinities and broken UTF-8. A table then
 * compares complete error messages, and the last test fixes the nesting limit.
 */
#include "analysis/model/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mirelund {
namespace {

TEST(ParseJson, ReadsStandardValuesKeepingMemberOrder) {
  // The surrogate pair must join into one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The
  // escaped slash comes back plain, since dump escapes only what it must.
  const Json v = parse_json(
      R"( {"z": 1, "a": [true, false, null], "m": {"s": "x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"}} )");
  EXPECT_EQ(v.dump(), R"({"z":1,"a":[true,false,null],"m":{"s":"x\"\\/\b\f\n\r\té😀"}})");
}

TEST(ParseJson, WholeNumbersStayIntegers) {
  // The third number is 2^64 - 1 and fits only an unsigned integer; the fourth is -2^63, the
  // lowest signed one. A point or an exponent makes a float even of a whole value such as 1e2.
  const Json v = parse_json(
      "[0, -5, 18446744073709551615, -9223372036854775808, 2.5, 1e2, "
      "1E-2, 99999999999999999999]");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::int64_t>(), -5);
  EXPECT_EQ(v[2].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(v[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_DOUBLE_EQ(v[5].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(v[6].get<double>(), 0.01);
  EXPECT_TRUE(v[7].is_number_float());  // beyond 64 bits
  // The text is 10^20 - 1, but doubles of that size lie 16384 apart, so it rounds to 1e20.
  EXPECT_DOUBLE_EQ(v[7].get<double>(), 1e20);
}

TEST(ParseJson, AcceptsNanAndInfinities) {
  const Json v =
      parse_json(R"({"a": NaN, "b": Infinity, "c": -Infinity, "d": 1e999, "e": -1e-999})");
  // NaN is unequal even to itself, so it needs isnan and not a comparison.
  EXPECT_TRUE(std::isnan(v["a"].get<double>()));
  EXPECT_EQ(v["b"].get<double>(), INFINITY);
  EXPECT_EQ(v["c"].get<double>(), -INFINITY);
  EXPECT_EQ(v["d"].get<double>(), INFINITY);
  // Too small for a double, the number becomes zero instead of an error; -0.0 equals 0.0, so its
  // sign is not checked.
  EXPECT_EQ(v["e"].get<double>(), 0.0);
}

TEST(ParseJson, RepeatedMemberKeepsLastValueAtFirstPlace) {
  EXPECT_EQ(parse_json(R"({"id": 1, "x": 2, "id": 3})").dump(), R"({"id":3,"x":2})");
}

TEST(ParseJson, InvalidUtf8InStringsBecomesReplacementCharacter) {
  // The literal is split because a hex escape takes every hex digit that follows: the "b" would
  // otherwise join \xff. The bytes EF BF BD expected below are U+FFFD in UTF-8.
  const Json v = parse_json(
      "[\"a\xff"
      "b\", \"\\ud800x\"]");
  EXPECT_EQ(v[0].get<std::string>(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(v[1].get<std::string>(), "\xEF\xBF\xBDx");  // lone surrogate
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* message;
};

class ParseJsonError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseJsonError, DescribesWhatWasExpectedAndWhere) {
  try {
    parse_json(GetParam().text);
    // Reached only if nothing was thrown; FAIL returns from the test and does not pass through the
    // catch.
    FAIL() << "parsed: " << GetParam().text;
  } catch (const JsonSyntaxError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message) << GetParam().text;
  }
}

// Errors point at the first character that does not fit, after any white space: in
// MissingCommaBetweenMembers that is the quote of "c", at 2 + 10 + 9 + 2 = 23. An unterminated
// string points back at its opening quote, an unknown escape at its backslash, and a cut literal
// at its start.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseJsonError,
    ::testing::Values(
        ErrorCase{"Empty", "", "expected a value: line 1 column 1 (char 0)"},
        ErrorCase{"OnlyWhiteSpace", "  \n ", "expected a value: line 2 column 2 (char 4)"},
        ErrorCase{"MissingCommaBetweenMembers", "{\n  \"a\": 1,\n  \"b\": 2\n  \"c\": 3}",
                  "expected ',' or '}' after an object member: line 4 column 3 (char 23)"},
        // Positions count characters, not bytes: "é" is one.
        ErrorCase{"PositionsCountCharactersNotBytes", "{\"é\": 1 2}",
                  "expected ',' or '}' after an object member: line 1 column 9 (char 8)"},
        ErrorCase{"UnclosedArray", "[1, 2",
                  "expected ',' or ']' after an array element: line 1 column 6 (char 5)"},
        ErrorCase{"TrailingCommaInArray", "[1,]", "expected a value: line 1 column 4 (char 3)"},
        ErrorCase{"MissingColon", "{\"a\" 1}",
                  "expected ':' after a member name: line 1 column 6 (char 5)"},
        ErrorCase{"UnquotedMemberName", "{a: 1}",
                  "expected a member name in double quotes or '}': line 1 column 2 (char 1)"},
        ErrorCase{"TrailingCommaInObject", "{\"a\": 1,}",
                  "expected a member name in double quotes: line 1 column 9 (char 8)"},
        ErrorCase{"UnterminatedString", "{\"a\": \"xy",
                  "unterminated string starting at: line 1 column 7 (char 6)"},
        ErrorCase{"LineFeedInString", "\"a\nb\"",
                  "invalid control character in a string: line 1 column 3 (char 2)"},
        ErrorCase{"UnknownEscape", "\"a\\qb\"",
                  "invalid escape in a string: line 1 column 3 (char 2)"},
        ErrorCase{"ShortUnicodeEscape", "\"\\u12x4\"",
                  "expected four hex digits after \\u: line 1 column 6 (char 5)"},
        ErrorCase{"CutLiteral", "tru", "expected a value: line 1 column 1 (char 0)"},
        ErrorCase{"NanIsNoLiteral", "nan", "expected a value: line 1 column 1 (char 0)"},
        ErrorCase{"LoneMinus", "-", "expected a value: line 1 column 1 (char 0)"},
        ErrorCase{"NoDigitAfterPoint", "1.",
                  "expected a digit after the decimal point: line 1 column 3 (char 2)"},
        ErrorCase{"NoDigitInExponent", "1e+",
                  "expected a digit in the exponent: line 1 column 4 (char 3)"},
        ErrorCase{"TwoValues", "{} {}",
                  "expected the end of the text after the JSON value: line 1 column 4 (char 3)"},
        ErrorCase{"CodeFence", "```json\n{}", "expected a value: line 1 column 1 (char 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Exactly 512 levels pass, and the 513th bracket, at char 512, is refused as it opens. The long
// text would otherwise risk exhausting the stack of a recursive parser or of the value's
// destructor.
TEST(ParseJson, BoundsNestingDepth) {
  EXPECT_NO_THROW(parse_json(std::string(512, '[') + std::string(512, ']')));
  const std::string deep(100000, '[');
  try {
    parse_json(deep);
    FAIL();
  } catch (const JsonSyntaxError& e) {
    EXPECT_EQ(std::string(e.what()),
              "nesting deeper than 512 levels: line 1 column 513 (char 512)");
  }
}

}  // namespace
}  // namespace mirelund
