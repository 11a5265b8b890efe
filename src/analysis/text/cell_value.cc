/*
 * Converts cell values to numbers, display text and comparison keys, and converts microsecond
 * counts from 1970-01-01 to calendar fields and back. make_date_time and civil run in opposite
 * directions through days_from_civil and civil_from_days. text_form and identity_key both dispatch
 * on the alternative the cell holds; identity_key reuses text_form for dates, times and durations,
 * and real_text for fractional numbers, so a change in the text layout also changes which
 * identifiers match. The functions keep no state between calls.
 */
#include "cell_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

namespace mirelund {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 must fall in era
  // -1, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, the start of an era, undoing the last step of
  // days_from_civil.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On an era's last day, doe 146096, this leaves
  // 146096 - 100 + 4 - 1 = 145999 and so year 399; without the last term it would reach 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March: doy 306 gives 1532 / 153 = 10, which is January, and the year
  // then goes up by one.
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Rounds toward negative infinity, where plain division rounds toward zero. One microsecond
  // before 1970 then belongs to day -1, not day 0.
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// "HH:MM:SS" plus ".ffffff" when there is a fraction, from micros in a day.
std::string clock_text(std::int64_t hours, std::int64_t micros_in_hour, bool pad_hours) {
  // Needs no reduction modulo 60, since callers pass less than one hour here. Hours come
  // separately because a duration may have more than 24 of them.
  std::int64_t minute = micros_in_hour / (60 * kMicrosPerSecond);
  std::int64_t second = (micros_in_hour / kMicrosPerSecond) % 60;
  std::int64_t fraction = micros_in_hour % kMicrosPerSecond;
  char buf[64];
  std::snprintf(buf, sizeof buf, pad_hours ? "%02lld:%02lld:%02lld" : "%lld:%02lld:%02lld",
                static_cast<long long>(hours), static_cast<long long>(minute),
                static_cast<long long>(second));
  std::string out = buf;
  if (fraction) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction));
    out += buf;
  }
  return out;
}

}  // namespace

DateTime make_date_time(int year, int month, int day, int hour, int minute, int second,
                        int microsecond) {
  std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The cast on hour makes the whole product 64-bit. Fields are not range-checked: hour 24 simply
  // lands on midnight of the next day.
  return DateTime{days * kMicrosPerDay +
                  ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) *
                      kMicrosPerSecond +
                  microsecond};
}

CivilDateTime civil(DateTime dt) {
  CivilDateTime c{};
  std::int64_t days = floor_div(dt.micros, kMicrosPerDay);
  // Floor division keeps the rest between 0 and one day less a microsecond, also before 1970, so
  // the clock fields are never negative.
  std::int64_t rest = dt.micros - days * kMicrosPerDay;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rest / (3600 * kMicrosPerSecond));
  c.minute = static_cast<int>(rest / (60 * kMicrosPerSecond) % 60);
  c.second = static_cast<int>(rest / kMicrosPerSecond % 60);
  c.microsecond = static_cast<int>(rest % kMicrosPerSecond);
  return c;
}

double CellValue::number_value() const {
  if (auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (auto* r = std::get_if<double>(&data_)) return *r;
  if (auto* b = std::get_if<BigWhole>(&data_)) return std::strtod(b->digits.c_str(), nullptr);
  // Texts, booleans, dates and missing cells have no number value, so even the text "5" gives NaN.
  return std::nan("");
}

std::string real_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+03".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // to_chars writes no terminating zero, so the end comes from res.ptr.
  std::string sci(buf, res.ptr);
  std::size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string sign;
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  // Very small and very large values keep the exponent form: 1e16 becomes "1e+16", while 0.0001 is
  // still written out.
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_buf;
  }
  std::string int_part, frac_part;
  if (exponent < 0) {
    int_part = "0";
    frac_part = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // The point follows exponent + 1 digits. For 1234.5 the digits are 12345 and the exponent 3,
    // giving "1234" and "5"; for 100.0 the single digit 1 is padded with two zeros.
    std::size_t point = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= point) {
      int_part = digits + std::string(point - digits.size(), '0');
    } else {
      int_part = digits.substr(0, point);
      frac_part = digits.substr(point);
    }
  }
  // The ".0" keeps a real number distinct from a whole one in text: "100.0" against "100".
  if (frac_part.empty()) frac_part = "0";
  return sign + int_part + "." + frac_part;
}

std::string text_form(const CellValue& v) {
  struct Visitor {
    std::string operator()(const Missing&) const { return "nan"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(const BigWhole& b) const { return b.digits; }
    std::string operator()(double d) const { return real_text(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(DateTime dt) const {
      CivilDateTime c = civil(dt);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d ", c.year, c.month, c.day);
      std::int64_t in_day = dt.micros - floor_div(dt.micros, kMicrosPerDay) * kMicrosPerDay;
      return buf + clock_text(in_day / (3600 * kMicrosPerSecond),
                              in_day % (3600 * kMicrosPerSecond), true);
    }
    std::string operator()(TimeOfDay t) const {
      return clock_text(t.micros / (3600 * kMicrosPerSecond), t.micros % (3600 * kMicrosPerSecond),
                        true);
    }
    std::string operator()(Duration d) const {
      // The sign is taken off before splitting, so that it appears once in front: minus 90 minutes
      // reads "-1:30:00".
      std::int64_t m = d.micros < 0 ? -d.micros : d.micros;
      return (d.micros < 0 ? "-" : "") +
             clock_text(m / (3600 * kMicrosPerSecond), m % (3600 * kMicrosPerSecond), false);
    }
  };
  return std::visit(Visitor{}, v.data());
}

namespace {

std::string whole_key(std::string digits) { return "i:" + digits; }

std::string real_key(double v) {
  if (std::isnan(v) || std::isinf(v)) return {};
  // A real without a fraction gets the key of a whole number, so 123.0 and 123 both give "i:123".
  // Negative zero is replaced by 0.0 because it would print as "-0" and fail to match 0.
  if (v == std::floor(v)) {
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", v == 0 ? 0.0 : v);
    return whole_key(digits);
  }
  return "r:" + real_text(v);
}

}  // namespace

// The prefix keeps kinds apart: the text "123" gives "s:123" and never equals the number's
// "i:123", nor does True equal 1. Dates, times and durations share the "s:" prefix with texts, so
// they match an id given as their text form. An empty key means the cell has no identity;
// id_matches and merge_results test for it before comparing, or missing cells would match each
// other.
std::string identity_key(const CellValue& cell) {
  struct Visitor {
    std::string operator()(const Missing&) const { return {}; }
    std::string operator()(std::int64_t i) const { return whole_key(std::to_string(i)); }
    std::string operator()(const BigWhole& b) const { return whole_key(b.digits); }
    std::string operator()(double d) const { return real_key(d); }
    std::string operator()(const std::string& s) const { return "s:" + s; }
    std::string operator()(bool b) const { return b ? "b:1" : "b:0"; }
    std::string operator()(DateTime v) const { return "s:" + text_form(CellValue::date_time(v)); }
    std::string operator()(TimeOfDay v) const {
      return "s:" + text_form(CellValue::time_of_day(v));
    }
    std::string operator()(Duration v) const { return "s:" + text_form(CellValue::duration(v)); }
  };
  return std::visit(Visitor{}, cell.data());
}

}  // namespace mirelund
