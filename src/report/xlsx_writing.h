// What the report's sheets share when they are written with libxlsxwriter:
// its failures as exceptions, and the cell formats of one workbook.
#pragma once

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <stdexcept>
#include <string_view>

namespace mirelund {

// Throws std::runtime_error "{what}: {reason}" for a libxlsxwriter error.
inline void check(lxw_error error, std::string_view what) {
  if (error != LXW_NO_ERROR)
    throw std::runtime_error(fmt::format("{}: {}", what, lxw_strerror(error)));
}

// Throws when libxlsxwriter could not create an object.
template <typename T>
T* check_created(T* object, std::string_view what) {
  if (object == nullptr)
    throw std::runtime_error(fmt::format("{}: out of memory or bad arguments", what));
  return object;
}

// The cell formats of a report workbook, made once per workbook.
struct Formats {
  lxw_format* bold;
  lxw_format* bold12;
  lxw_format* bold14;
  lxw_format* date_time;
  lxw_format* time_of_day;
  lxw_format* duration;
};
Formats make_formats(lxw_workbook* workbook);

}  // namespace mirelund
