// Decoding single cell values from their text in the sheet: Excel's text
// escapes, number formats, numbers, date serials and ISO dates. Pure
// functions, independent of the package and of the XML parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/text/cell_value.h"

namespace mirelund::xlsx {

// Decodes the "_xHHHH_" escapes Excel writes for characters XML cannot carry
// ("_x000D_" for a carriage return, "_x005F_" for a literal underscore).
// Escaped UTF-16 surrogate pairs are joined; a lone surrogate becomes U+FFFD.
void decode_escapes(std::string& s);

// What a number with a given format shows.
enum class NumberKind : std::uint8_t { plain, date_time, time_of_day, duration };

// The kind of a custom number format code.
NumberKind classify_format_code(std::string_view code);

// The kind of a built-in number format, by Excel's number for it.
NumberKind builtin_kind(long id);

// Reads a number cell's text into `out` (whole, big whole or real) and its
// value as a double into `value`; false when the text is no number.
bool read_number(std::string_view s, CellValue& out, double& value);

// A serial day number as a date-time, rounded to the millisecond, or false
// when it lies outside the years 1 to 9999.
bool serial_to_date_time(double serial, bool date1904, DateTime& out);

// An ISO 8601 date, date-time or time as Excel writes it in t="d" cells;
// false when the text is not one, or names a date or time that does not exist.
bool read_iso_date(std::string_view s, CellValue& out);

// Gives a number read from a cell the kind its format shows: a date-time, a
// time of day or a duration; a number out of range for that kind stays as read.
void apply_number_kind(NumberKind kind, double serial, bool date1904, CellValue& out);

}  // namespace mirelund::xlsx
