/*
 * Checks the steps that turn the text of one workbook cell into a value, without opening a
 * workbook. The tests run tables of cases: read_iso_date and read_number parse text,
 * apply_number_kind turns a parsed number into a date, time or duration, classify_format_code
 * tells which of these a format code asks for, and decode_escapes rewrites a string in place. In
 * the two parsing tables a null expected value means that the text must be refused.
 */
#include "analysis/workbook/cell_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelund::xlsx {
namespace {

struct IsoCase {
  const char* name;
  const char* text;
  const char* expected;  // text form, or null when the text is no valid ISO date
};

TEST(ReadIsoDate, ReadsValidDatesAndRefusesImpossibleOnes) {
  const std::vector<IsoCase> cases = {
      {"date", "2024-03-05", "2024-03-05 00:00:00"},
      {"date-time with zone", "2024-03-05T14:30:00Z", "2024-03-05 14:30:00"},
      {"offset zone", "2024-03-05T14:30:00+01:00", "2024-03-05 14:30:00"},
      {"fraction", "2024-03-05T14:30:00.5", "2024-03-05 14:30:00.500000"},
      {"time only", "14:30", "14:30:00"},
      {"leap day", "2024-02-29", "2024-02-29 00:00:00"},
      {"31 February", "2023-02-31", nullptr},
      {"29 February of a common year", "2023-02-29", nullptr},
      {"31 April", "2024-04-31", nullptr},
      {"negative minutes", "00:-5", nullptr},
      {"negative year", "-999-01-01", nullptr},
      {"year zero", "0000-01-01", nullptr},
      {"leap second", "23:59:60", nullptr},
      {"hour 24", "24:00:00", nullptr},
      {"month 13", "2024-13-01", nullptr},
      {"signed day", "2024-03-+5", nullptr},
      {"garbage after the date", "2024-03-05-xyz", nullptr},
      {"bad zone", "2024-03-05T14:30:00+25:00", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a text that no case expects, so a read that reports success without setting v
    // fails the comparison.
    CellValue v = CellValue::text("untouched");
    bool ok = read_iso_date(c.text, v);
    if (c.expected) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(text_form(v), c.expected);
    } else {
      EXPECT_FALSE(ok) << text_form(v);
    }
  }
}

struct NumberCase {
  const char* name;
  const char* text;
  const char* expected;  // text form, or null when the text is no number
};

TEST(ReadNumber, ReadsWholeAndRealNumbers) {
  // The two zeros carry the ends of the 64-bit exponent range, where shifting the decimal point by
  // one more digit would overflow; the result must still be 0. 1.2345E+25 is 12345 followed by 21
  // zeros, kept exactly.
  const std::vector<NumberCase> cases = {
      {"whole", "42", "42"},
      {"whole written as real", "1.0", "1"},
      {"zero with the lowest exponent", "0.0e-9223372036854775808", "0"},
      {"zero with the highest exponent", "0e9223372036854775807", "0"},
      {"whole past 64 bits", "1.2345E+25", "12345000000000000000000000"},
      {"real", "-0.25", "-0.25"},
      {"no digits", "e5", nullptr},
      {"trailing letters", "12abc", nullptr},
      {"infinite", "1e400", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CellValue v;
    double d = 0;
    bool ok = read_number(c.text, v, d);
    if (c.expected) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(text_form(v), c.expected);
    } else {
      EXPECT_FALSE(ok);
    }
  }
}

struct KindCase {
  const char* name;
  NumberKind kind;
  double serial;
  const char* expected;
};

TEST(ApplyNumberKind, GivesDatesTimesAndDurations) {
  // The whole part of a serial counts days and the fraction is the time: 45356.5 is noon on
  // 2024-03-05. A time of day keeps only the fraction, so -0.25 wraps to 0.75, or 18:00, and
  // 0.9999999999 rounds up to 24:00 and wraps to 00:00.
  const std::vector<KindCase> cases = {
      {"date", NumberKind::date_time, 45356.5, "2024-03-05 12:00:00"},
      {"phantom leap day", NumberKind::date_time, 60, "1900-02-28 00:00:00"},
      {"date past 9999 stays a number", NumberKind::date_time, 1e10, "10000000000"},
      {"time of day", NumberKind::time_of_day, 0.75, "18:00:00"},
      {"time of a negative serial", NumberKind::time_of_day, -0.25, "18:00:00"},
      {"time of a huge serial", NumberKind::time_of_day, 200000000000.5, "12:00:00"},
      {"time rounding up to midnight", NumberKind::time_of_day, 0.9999999999, "00:00:00"},
      {"duration", NumberKind::duration, 1.5, "36:00:00"},
      {"duration out of range stays a number", NumberKind::duration, 1e9, "1000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CellValue v;
    double d = 0;
    ASSERT_TRUE(read_number(real_text(c.serial), v, d));
    // A serial that cannot be converted leaves v as read_number set it, which is why 1e10 still
    // prints as a number.
    apply_number_kind(c.kind, d, false, v);
    EXPECT_EQ(text_form(v), c.expected);
  }
}

TEST(ClassifyFormatCode, FindsDateAndTimeTokensOutsideLiterals) {
  struct Case {
    const char* code;
    NumberKind kind;
  };
  // A d inside quotes, after a backslash or in [Red] is no day token, and "0;[h]" shows that an
  // hour token in the second section alone does not make the format a duration.
  const std::vector<Case> cases = {
      {"yyyy-mm-dd", NumberKind::date_time}, {"h:mm AM/PM", NumberKind::time_of_day},
      {"[h]:mm:ss", NumberKind::duration},   {"0.00\" d\"", NumberKind::plain},
      {"[Red]#,##0", NumberKind::plain},     {"mmm", NumberKind::date_time},
      {"0;[h]", NumberKind::plain},          {"\\d0", NumberKind::plain},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_format_code(c.code), c.kind) << c.code;
}

TEST(DecodeEscapes, DecodesExcelEscapesAndSurrogates) {
  struct Case {
    const char* in;
    const char* out;
  };
  // _x005F_ stands for an underscore, and the x0041_ after it must not be decoded again. A
  // surrogate pair joins into one character, while a lone half becomes U+FFFD.
  const std::vector<Case> cases = {
      {"a_x000D_b", "a\rb"},
      {"_x005F_x0041_", "_x0041_"},
      {"_xD83D__xDE00_", "\U0001F600"},
      {"lone _xD83D_ high", "lone \uFFFD high"},
      {"not _x00G1_ hex", "not _x00G1_ hex"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    decode_escapes(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

}  // namespace
}  // namespace mirelund::xlsx
