// The value of one spreadsheet cell as read, and its text form.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace mirelund {

// A calendar date and time without time zone, counted in microseconds from
// 1970-01-01 00:00:00 (proleptic Gregorian calendar; negative before 1970).
struct DateTime {
  std::int64_t micros = 0;
  bool operator==(const DateTime&) const = default;
};

// A time of day (a cell with a time-only number format), in microseconds
// since midnight, 0 <= micros < 24 h.
struct TimeOfDay {
  std::int64_t micros = 0;
  bool operator==(const TimeOfDay&) const = default;
};

// An elapsed time (a cell with an [h], [m] or [s] number format).
struct Duration {
  std::int64_t micros = 0;
  bool operator==(const Duration&) const = default;
};

// A whole number beyond the 64-bit range, kept as its exact decimal digits
// (with a leading "-" when negative).
struct BigWhole {
  std::string digits;
  bool operator==(const BigWhole&) const = default;
};

struct Missing {
  bool operator==(const Missing&) const = default;
};

// Missing, whole number (int64 or BigWhole), real number, text, boolean,
// date-time, time of day or duration.
class CellValue {
 public:
  using Data = std::variant<Missing, std::int64_t, BigWhole, double, std::string, bool, DateTime,
                            TimeOfDay, Duration>;

  CellValue() = default;
  static CellValue missing() { return CellValue(); }
  static CellValue whole(std::int64_t v) { return CellValue(Data(v)); }
  static CellValue big_whole(std::string digits) {
    return CellValue(Data(BigWhole{std::move(digits)}));
  }
  static CellValue real(double v) { return CellValue(Data(v)); }
  static CellValue text(std::string v) { return CellValue(Data(std::move(v))); }
  static CellValue boolean(bool v) { return CellValue(Data(v)); }
  static CellValue date_time(DateTime v) { return CellValue(Data(v)); }
  static CellValue time_of_day(TimeOfDay v) { return CellValue(Data(v)); }
  static CellValue duration(Duration v) { return CellValue(Data(v)); }

  bool is_missing() const { return std::holds_alternative<Missing>(data_); }
  // A whole number, in or beyond the 64-bit range.
  bool is_whole() const {
    return std::holds_alternative<std::int64_t>(data_) || std::holds_alternative<BigWhole>(data_);
  }
  bool is_real() const { return std::holds_alternative<double>(data_); }
  bool is_number() const { return is_whole() || is_real(); }
  bool is_text() const { return std::holds_alternative<std::string>(data_); }
  bool is_boolean() const { return std::holds_alternative<bool>(data_); }
  bool is_date_time() const { return std::holds_alternative<DateTime>(data_); }

  const Data& data() const { return data_; }
  // Accessors; each requires the matching kind.
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_real() const { return std::get<double>(data_); }
  const std::string& as_text() const { return std::get<std::string>(data_); }
  bool as_bool() const { return std::get<bool>(data_); }
  DateTime as_date_time() const { return std::get<DateTime>(data_); }

  // The numeric value of a whole or real number (BigWhole approximated).
  double number_value() const;

  bool operator==(const CellValue&) const = default;

 private:
  explicit CellValue(Data d) : data_(std::move(d)) {}
  Data data_;
};

// The text form of a value: "nan" for missing; whole numbers as digits; reals
// in shortest round-trip form (123.0, 1e+16, 1.5e-05); "True"/"False";
// date-times as "2024-03-05 14:30:00" (".ffffff" only with a fraction);
// times of day as "14:30:00"; durations as "H:MM:SS" with the total hours.
std::string text_form(const CellValue& v);

// Shortest round-trip form of a double, positional from 1e-4 up to 1e16 and
// exponent form otherwise; "nan", "inf", "-inf" for the special values.
std::string real_text(double v);

// The key under which equal identifiers meet: numbers by value whether whole
// or real (123 and 123.0 share one), texts exactly, booleans alike, and
// date-times, times and durations as the text of their text form (which is
// how the prompt shows them). Empty for a missing cell, NaN or infinity,
// which equal nothing. A number never shares a key with a text.
std::string identity_key(const CellValue& v);

// Civil date-time parts <-> DateTime.
DateTime make_date_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int microsecond = 0);
struct CivilDateTime {
  int year, month, day, hour, minute, second, microsecond;
};
CivilDateTime civil(DateTime dt);

}  // namespace mirelund
