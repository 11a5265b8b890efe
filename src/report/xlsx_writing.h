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
#include "report/report.h"

namespace mirelund {

// Whether a number cell can hold `v`: Excel refuses a workbook with an
// infinite or NaN number, and libxlsxwriter writes 16 significant digits, so
// a number within rounding of the largest double would read back as
// infinite. Such a value is left out: an empty cell.
inline bool storable_number(double v) {
  return std::isfinite(v) && std::fabs(v) <= 1.797693134862315e308;
}

// The height in points a row needs to show `text` wrapped in a column of
// `width` characters: spreadsheet applications keep a written row's default
// height, so a wrapped text would be cut. At most the 409 points a row can
// have.
double wrapped_height(std::string_view text, double width);

// Gives `row` the height its wrapped texts need, when more than one line.
// Called before the row's cells are written: the workbook is written a row
// at a time.
void fit_row_height(lxw_worksheet* sheet, lxw_row_t row, double height);

// Throws std::runtime_error "{what}: {reason}" for a libxlsxwriter error.
inline void check(lxw_error error, std::string_view what) {
  if (error != LXW_NO_ERROR)
    throw std::runtime_error(fmt::format("{}: {}", what, lxw_strerror(error)));
}

// Writes a text cell, cut to what an .xlsx cell holds; throws
// std::runtime_error "{what}: {reason}" when libxlsxwriter fails.
void write_text_cell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, std::string_view text,
                     lxw_format* format, std::string_view what);
// Writes a number cell; a number that has no value (a share of no comment,
// a mean of no score) or that no cell can hold is an empty cell.
void write_number_cell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, double value,
                       lxw_format* format, std::string_view what);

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
  lxw_format* header;   // bold, for the header row of a table
  lxw_format* wrapped;  // text that wraps within its column, from the top
  lxw_format* note;     // a note under a table: wraps, in grey
};
Formats make_formats(lxw_workbook* workbook);

// Adds the sheet "Resultados Detallados" with the records, and the kept
// columns after the five fields, to a workbook being written: a filter on
// the header row, which stays in view, and widths that fit, the comment
// column wrapped. Texts beyond an .xlsx cell's 32,767 characters are cut;
// when `warnings` is given, one warning line there names each such row.
// Throws std::runtime_error when libxlsxwriter fails.
void add_detail_sheet(lxw_workbook* workbook, const std::vector<ResultRecord>& records,
                      std::ostream* warnings);
// The same with the formats of a workbook that the report makes once.
void add_detail_sheet(lxw_workbook* workbook, const Formats& formats,
                      const std::vector<ResultRecord>& records, std::ostream* warnings,
                      const std::vector<KeptColumn>& kept = {});

// Places a chart by its top-left cell at a size in centimetres; it moves
// with the cell but keeps its size.
void insert_chart(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, lxw_chart* chart,
                  double width_cm, double height_cm);

// The three sentiments in the order every table and chart of the report
// shows them, each always in its own colour: a green, a grey and a red that
// differ in lightness too (in greyscale print and for colour-blind readers).
enum class Sentiment { kPositive, kNeutral, kNegative };
inline constexpr lxw_color_t kSentimentColours[] = {0x1B7837, 0xBDBDBD, 0xD6604D};

// Fills a series of a stacked chart with its sentiment's colour.
void set_series_colour(lxw_chart_series* series, Sentiment sentiment);
// Fills the three points of a column or pie series (Positivo, Neutral,
// Negativo) with their colours.
void set_point_colours(lxw_chart_series* series);

// Prints the sheet landscape on A4, one page wide, repeating the rows from
// `first_repeated` to `last_repeated` (counted from 0) on every page.
void set_print_layout(lxw_worksheet* sheet, lxw_row_t first_repeated, lxw_row_t last_repeated);

// Adds the sheet "Temas y ejemplos".
void add_examples_sheet(lxw_workbook* workbook, const Formats& formats,
                        const std::vector<TopicExamples>& topics);

// Adds the sheet "Comparación" of a comparison by group.
void add_comparison_sheet(lxw_workbook* workbook, const Formats& formats,
                          const Comparison& comparison);

}  // namespace mirelund
