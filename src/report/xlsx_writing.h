// What the report's sheets share when they are written with libxlsxwriter:
// its failures as exceptions, the cell formats of one workbook, and the
// detail sheet. Internal to src/report (and its tests): report.h keeps
// libxlsxwriter's types out of the module's interface.
#pragma once

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "analysis/records/records.h"
#include "report/comparison.h"

namespace mirelund {

// Whether a number cell can hold `v`: Excel refuses a workbook with an
// infinite or NaN number, and libxlsxwriter writes 16 significant digits, so
// a number within rounding of the largest double would read back as
// infinite. Such a value is left out: an empty cell.
inline bool storable_number(double v) {
  return std::isfinite(v) && std::fabs(v) <= 1.797693134862315e308;
}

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

// Adds the sheet "Resultados Detallados" with the records to a workbook
// being written. Texts beyond an .xlsx cell's 32,767 characters are cut;
// when `warnings` is given, one warning line there names each such row (the
// later report stages rewrite the same sheet and pass none, so each warning
// shows once). Throws std::runtime_error when libxlsxwriter fails.
void add_detail_sheet(lxw_workbook* workbook, const std::vector<ResultRecord>& records,
                      std::ostream* warnings);
// The same with the formats of a workbook that the report's stages make once.
void add_detail_sheet(lxw_workbook* workbook, const Formats& formats,
                      const std::vector<ResultRecord>& records, std::ostream* warnings);

// Places a chart by its top-left cell at a size in centimetres; it moves
// with the cell but keeps its size.
void insert_chart(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, lxw_chart* chart,
                  double width_cm, double height_cm);

// Adds the sheet "Comparación" of a comparison by group.
void add_comparison_sheet(lxw_workbook* workbook, const Formats& formats,
                          const Comparison& comparison);

}  // namespace mirelund
