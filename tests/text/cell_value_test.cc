/*
 * Pins the exact text that cell values turn into, and the conversion of dates to and from calendar
 * fields. Two table tests compare the results of real_text and text_form with literal strings, so
 * a change of one character fails. The third builds a DateTime from its fields and reads them back
 * through civil.
 */
#include "analysis/text/cell_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirelund {
namespace {

// A finite value gets the fewest digits that read back as the same double. Positional form runs
// from 0.0001 to just below 1e16: 9999999999999998.0 is written out, while 1e16 becomes 1e+16.
TEST(RealText, ShortestRoundTripWithPositionalRange) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {
      {123.0, "123.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-1234.5678, "-1234.5678"},
      {1.2345e+20, "1.2345e+20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // Comparing text rather than doubles tells -0.0 from 0.0 and lets nan be checked, which equals
  // nothing as a number.
  for (const auto& c : cases) EXPECT_EQ(real_text(c.v), c.out) << c.out;
}

// Times and durations count microseconds, and a fraction shows, with six digits, only when it is
// not zero: 250000 gives 00:00:00.250000. Duration hours run past a day, so 36 h 5 min stays
// 36:05:00.
TEST(TextForm, EachKind) {
  struct Case {
    CellValue v;
    const char* out;
  } cases[] = {
      {CellValue::missing(), "nan"},
      {CellValue::whole(7), "7"},
      {CellValue::whole(-42), "-42"},
      {CellValue::whole(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {CellValue::big_whole("123456789012345678901234567890"), "123456789012345678901234567890"},
      {CellValue::real(7.0), "7.0"},
      {CellValue::text("  hola "), "  hola "},
      {CellValue::boolean(true), "True"},
      {CellValue::boolean(false), "False"},
      {CellValue::date_time(make_date_time(2024, 3, 5)), "2024-03-05 00:00:00"},
      {CellValue::date_time(make_date_time(2024, 3, 5, 14, 30, 0)), "2024-03-05 14:30:00"},
      {CellValue::date_time(make_date_time(1900, 1, 1, 0, 0, 0, 500000)),
       "1900-01-01 00:00:00.500000"},
      {CellValue::date_time(make_date_time(1899, 12, 31, 23, 59, 59)), "1899-12-31 23:59:59"},
      {CellValue::time_of_day(TimeOfDay{(14 * 3600 + 30 * 60 + 15) * 1000000LL}), "14:30:15"},
      {CellValue::time_of_day(TimeOfDay{250000}), "00:00:00.250000"},
      {CellValue::duration(Duration{(36 * 3600 + 5 * 60) * 1000000LL}), "36:05:00"},
      {CellValue::duration(Duration{-(3600 + 1) * 1000000LL}), "-1:00:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.v), c.out) << c.out;
}

TEST(DateTimeCivil, RoundTripsAcrossEras) {
  // 28 February exists in leap and common years alike, so one date serves 1900 as well as 2000.
  for (int y : {1, 1899, 1900, 1904, 1970, 2000, 2024, 9999}) {
    DateTime dt = make_date_time(y, 2, 28, 23, 59, 58, 999999);
    CivilDateTime c = civil(dt);
    EXPECT_EQ(c.year, y);
    EXPECT_EQ(c.month, 2);
    EXPECT_EQ(c.day, 28);
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(c.second, 58);
    EXPECT_EQ(c.microsecond, 999999);
  }
}

}  // namespace
}  // namespace mirelund
