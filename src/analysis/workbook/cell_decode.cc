#include "analysis/workbook/cell_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "analysis/text/text.h"

namespace mirelund::xlsx {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of an "_xHHHH_" escape starting at s[i], or -1.
int escape_at(std::string_view s, std::size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

constexpr std::int64_t kMillisPerDay = 86'400'000;
constexpr std::int64_t kDaysFrom1970To1899_12_30 = -25'569;
constexpr std::int64_t kDaysFrom1970To1904_01_01 = -24'107;

// Exactly n decimal digits; from_chars alone would also take a minus sign.
bool read_iso_digits(std::string_view s, std::size_t& i, std::size_t n, int& v) {
  if (i + n > s.size()) return false;
  v = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  i += n;
  return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A zone suffix: "Z", "+01:00", "-0530" or "+01".
bool is_zone(std::string_view z) {
  if (z == "Z") return true;
  if (z.empty() || (z[0] != '+' && z[0] != '-')) return false;
  std::size_t i = 1;
  int h = 0, m = 0;
  if (!read_iso_digits(z, i, 2, h) || h > 23) return false;
  if (i < z.size() && z[i] == ':') ++i;
  if (i == z.size()) return z.back() != ':';
  return read_iso_digits(z, i, 2, m) && m <= 59 && i == z.size();
}

}  // namespace

void decode_escapes(std::string& s) {
  if (s.find("_x") == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int v = escape_at(s, i);
    if (v < 0) {
      out += s[i++];
      continue;
    }
    i += 7;
    char32_t cp = static_cast<char32_t>(v);
    if (v >= 0xD800 && v <= 0xDBFF) {
      int low = escape_at(s, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (low - 0xDC00);
        i += 7;
      } else {
        cp = 0xFFFD;
      }
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  s.swap(out);
}

// Date and time tokens are looked for in the first section only, outside
// quoted text, backslash escapes, fill and padding characters, and brackets
// (which hold colours, conditions, locales, or the elapsed-time tokens [h]
// [m] [s]).
NumberKind classify_format_code(std::string_view code) {
  bool date = false, time = false, month_or_minute = false, elapsed = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      ++i;
      continue;
    }
    if (c == '[') {
      std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty() && inside.find_first_not_of(inside[0]) == std::string_view::npos) {
        char t = static_cast<char>(inside[0] | 0x20);
        if (t == 'h' || t == 'm' || t == 's') elapsed = true;
      }
      i = close;
      continue;
    }
    if (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm" ||
        code.substr(i, 3) == "A/P" || code.substr(i, 3) == "a/p") {
      time = true;
      continue;
    }
    switch (c | 0x20) {
      case 'y':
      case 'd':
        date = true;
        break;
      case 'h':
      case 's':
        time = true;
        break;
      case 'm':
        month_or_minute = true;
        break;
      default:
        break;
    }
  }
  if (elapsed && !date) return NumberKind::duration;
  if (date) return NumberKind::date_time;
  if (time) return NumberKind::time_of_day;
  if (month_or_minute) return NumberKind::date_time;  // "mmm" alone is a month
  return NumberKind::plain;
}

NumberKind builtin_kind(long id) {
  if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58))
    return NumberKind::date_time;
  if ((id >= 18 && id <= 21) || id == 45 || id == 47) return NumberKind::time_of_day;
  if (id == 46) return NumberKind::duration;
  return NumberKind::plain;
}

// Whole values stay whole, also beyond the 64-bit range and when written
// with a fraction or an exponent ("1.0", "1.2345E+25"): wholeness is decided
// on the decimal digits, not on the rounded double.
bool read_number(std::string_view s, CellValue& out, double& value) {
  const char* first = s.data();
  const char* last = first + s.size();
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::size_t int_begin = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_begin = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    frac_end = i;
  }
  if (int_end == int_begin && frac_end == frac_begin) return false;
  // 64 bits on every system: a long has 32 on Windows.
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && s[i] == '+') ++i;
    auto [p, ec] = std::from_chars(s.data() + i, last, exponent);
    if (ec != std::errc() || p == s.data() + i) return false;
    i = static_cast<std::size_t>(p - first);
  }
  if (i != s.size()) return false;
  // Beyond this the value is 0 or not finite either way; the bound keeps the
  // scale arithmetic below from overflowing.
  constexpr std::int64_t kMaxExponent = 100'000'000;
  exponent = std::clamp(exponent, -kMaxExponent, kMaxExponent);

  // The common case: plain digits that fit 64 bits.
  if (frac_begin == frac_end && exponent == 0 && int_end - int_begin <= 18) {
    std::int64_t v = 0;
    std::from_chars(first + int_begin, first + int_end, v);
    if (negative) v = -v;
    out = CellValue::whole(v);
    value = static_cast<double>(v);
    return true;
  }

  if (exponent == 0 && s.find_first_not_of('0', frac_begin) < frac_end) {
    auto [p, ec] = std::from_chars(first + (s[0] == '+' ? 1 : 0), last, value);
    if (ec != std::errc() || p != last || !std::isfinite(value)) return false;
    out = CellValue::real(value);
    return true;
  }

  const char* num_begin = first + (s[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(num_begin, last, value);
  if (ec != std::errc() || p != last || !std::isfinite(value)) return false;

  // Significant digits and the power of ten they are scaled by.
  std::string digits(s.substr(int_begin, int_end - int_begin));
  digits.append(s.substr(frac_begin, frac_end - frac_begin));
  std::int64_t scale = exponent - static_cast<std::int64_t>(frac_end - frac_begin);
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    out = CellValue::whole(0);
    return true;
  }
  digits.erase(0, lead);
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (scale < 0) {
    out = CellValue::real(value);
    return true;
  }
  // A finite double has at most 309 integer digits.
  if (static_cast<std::int64_t>(digits.size()) + scale > 400) return false;
  digits.append(static_cast<std::size_t>(scale), '0');
  std::int64_t v = 0;
  std::string signed_digits = (negative ? "-" : "") + digits;
  auto [q, ec2] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
  if (ec2 == std::errc() && q == signed_digits.data() + signed_digits.size()) {
    out = CellValue::whole(v);
  } else {
    out = CellValue::big_whole(std::move(signed_digits));
  }
  return true;
}

// In the 1900 system Excel counts a 29 February 1900 that never was: serials
// below 60 are a day later than the plain count from 1899-12-30, and serial
// 60 itself reads as 1900-02-28, the day the phantom date follows.
bool serial_to_date_time(double serial, bool date1904, DateTime& out) {
  if (!(serial > -693'594.0 && serial < 2'958'466.0)) return false;
  std::int64_t millis = std::llround(serial * static_cast<double>(kMillisPerDay));
  std::int64_t epoch_days = date1904 ? kDaysFrom1970To1904_01_01 : kDaysFrom1970To1899_12_30;
  if (!date1904 && serial < 60.0) millis += kMillisPerDay;
  out.micros = (epoch_days * kMillisPerDay + millis) * 1000;
  return true;
}

// "2024-03-05", "2024-03-05T14:30:00.5", "14:30:00"; a zone suffix is
// dropped, since the value has no time zone. Every field must lie in its
// range: a 31 February or a 60th second is refused, not carried over.
bool read_iso_date(std::string_view s, CellValue& out) {
  int y = 1899, mo = 12, d = 30, h = 0, mi = 0, sec = 0, micro = 0;
  std::size_t i = 0;
  bool has_date = s.size() >= 10 && s[4] == '-';
  if (has_date) {
    if (!read_iso_digits(s, i, 4, y) || s[i++] != '-' || !read_iso_digits(s, i, 2, mo) ||
        i >= s.size() || s[i++] != '-' || !read_iso_digits(s, i, 2, d))
      return false;
    if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) ++i;
  }
  bool has_time = i < s.size() && s[i] != 'Z' && s[i] != '+' && s[i] != '-';
  if (has_time) {
    if (!read_iso_digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' ||
        !read_iso_digits(s, i, 2, mi))
      return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!read_iso_digits(s, i, 2, sec)) return false;
      if (i < s.size() && s[i] == '.') {
        ++i;
        int scale = 100000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          micro += (s[i++] - '0') * scale;
          scale /= 10;
        }
      }
    }
  }
  if (i < s.size() && is_zone(s.substr(i))) i = s.size();
  if (i != s.size() || (!has_date && !has_time)) return false;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 ||
      sec > 59)
    return false;
  if (!has_date) {
    out = CellValue::time_of_day(
        TimeOfDay{((h * 60 + mi) * 60 + sec) * std::int64_t{1'000'000} + micro});
  } else {
    out = CellValue::date_time(make_date_time(y, mo, d, h, mi, sec, micro));
  }
  return true;
}

void apply_number_kind(NumberKind kind, double serial, bool date1904, CellValue& out) {
  switch (kind) {
    case NumberKind::plain:
      break;
    case NumberKind::date_time: {
      DateTime dt;
      if (serial_to_date_time(serial, date1904, dt)) out = CellValue::date_time(dt);
      break;
    }
    case NumberKind::time_of_day: {
      // The day's fraction is taken before scaling: a large serial scaled to
      // milliseconds first would lose the fraction or overflow.
      if (!std::isfinite(serial)) break;
      double fraction = serial - std::floor(serial);
      std::int64_t millis = std::llround(fraction * static_cast<double>(kMillisPerDay));
      if (millis == kMillisPerDay) millis = 0;
      out = CellValue::time_of_day(TimeOfDay{millis * 1000});
      break;
    }
    case NumberKind::duration: {
      if (!std::isfinite(serial) || std::fabs(serial) > 1e8) break;
      out = CellValue::duration(
          Duration{std::llround(serial * static_cast<double>(kMillisPerDay)) * 1000});
      break;
    }
  }
}

}  // namespace mirelund::xlsx
