#include "report/report.h"

#include <fmt/format.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "analysis/platform/platform.h"
#include "analysis/text/text.h"
#include "report/comparison.h"
#include "report/evaluation_sheet.h"
#include "report/xlsx_writing.h"

namespace mirelund {
namespace {

constexpr const char* kSummarySheet = "Summary";
constexpr const char* kTopicSheet = "Análisis de Temas";
constexpr std::string_view kTopicSeparator = "; ";
constexpr std::size_t kTopicsPerClass = 10;
// The Summary's charts, 12 cm high, stand at E3 and E26: a default row is
// 20 pixels (0.53 cm), so the column chart ends within row 25.
constexpr lxw_row_t kColumnChartRow = 2;
constexpr lxw_row_t kPieChartRow = 25;

// libxlsxwriter sizes a chart as its default pixel size times a scale, and a
// pixel is 9,525 EMU; a centimetre is 360,000 EMU.
constexpr double kChartDefaultWidthPx = 480;
constexpr double kChartDefaultHeightPx = 288;
constexpr double kEmuPerPixel = 9525;
constexpr double kEmuPerCm = 360000;

// Rounds by way of the decimal text, so the number in the cell is the one its two-decimal text
// spells: 3.14159 becomes "3.14", then 3.14.
double round_to_hundredths(double value) {
  const std::string text = fixed_decimals(value, 2);
  double rounded = 0;
  std::from_chars(text.data(), text.data() + text.size(), rounded);
  return rounded;
}

// A size of 0 keeps the workbook's default font size. The workbook owns the returned format.
lxw_format* bold_format(lxw_workbook* workbook, double size) {
  lxw_format* format = check_created(workbook_add_format(workbook), "Adding a cell format");
  format_set_bold(format);
  if (size > 0) format_set_font_size(format, size);
  return format;
}

lxw_format* number_format(lxw_workbook* workbook, const char* pattern) {
  lxw_format* format = check_created(workbook_add_format(workbook), "Adding a cell format");
  format_set_num_format(format, pattern);
  return format;
}

lxw_format* format_for(const Formats& formats, CellFont font) {
  switch (font) {
    case CellFont::kBold:
      return formats.bold;
    case CellFont::kBold12:
      return formats.bold12;
    case CellFont::kBold14:
      return formats.bold14;
    case CellFont::kDefault:
      break;
  }
  // The library takes a null format as the default one.
  return nullptr;
}

// The workbook is written in constant-memory mode, where a row is flushed as
// soon as a later row is written: the cells go out sorted by row and column.
void write_cells(lxw_worksheet* sheet, std::vector<ReportCell> cells, const Formats& formats) {
  // Callers may append blocks that lie side by side, so the list can jump back to row 0. Unsorted,
  // those cells would come after their row had been flushed.
  std::stable_sort(cells.begin(), cells.end(), [](const ReportCell& a, const ReportCell& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  for (const ReportCell& cell : cells) {
    lxw_format* format = format_for(formats, cell.font);
    lxw_error error;
    if (const auto* text = std::get_if<std::string>(&cell.value)) {
      // Always a string cell: a text from a record never becomes a formula.
      bool cut = false;
      error = worksheet_write_string(sheet, cell.row, cell.col, xlsx_cell_text(*text, cut).c_str(),
                                     format);
    } else if (const double number = std::get<double>(cell.value); storable_number(number)) {
      error = worksheet_write_number(sheet, cell.row, cell.col, number, format);
    } else {
      // A number that cannot be stored leaves its cell blank; skipping also keeps `error`, not yet
      // set, from being read.
      continue;
    }
    // The message names the cell as a spreadsheet does: row 2, column 4 gives E3. One letter is
    // enough up to column 25; the tables written here end at K.
    check(error, fmt::format("Writing cell {}{}", static_cast<char>('A' + cell.col), cell.row + 1));
  }
}

void set_widths(lxw_worksheet* sheet, const std::vector<double>& widths) {
  for (std::size_t col = 0; col < widths.size(); ++col) {
    check(worksheet_set_column(sheet, col, col, widths[col], nullptr), "Setting a column width");
  }
}

// Rows and columns count from 0 and both ends are included. `first_row` must be at least 1, since
// the title is read from the row above. The series refers to cells by position, so the ranges must
// match where the table was written.
lxw_chart_series* add_series(lxw_chart* chart, const char* sheet, lxw_row_t first_row,
                             lxw_row_t last_row, lxw_col_t category_col, lxw_col_t value_col) {
  lxw_chart_series* series =
      check_created(chart_add_series(chart, nullptr, nullptr), "Adding a chart series");
  // The cell above the values holds the series title.
  chart_series_set_name_range(series, sheet, first_row - 1, value_col);
  chart_series_set_values(series, sheet, first_row, value_col, last_row, value_col);
  chart_series_set_categories(series, sheet, first_row, category_col, last_row, category_col);
  return series;
}

void add_summary_sheet(lxw_workbook* workbook, const Formats& formats, const RunStatistics& stats,
                       std::size_t cut_comments) {
  lxw_worksheet* sheet =
      check_created(workbook_add_worksheet(workbook, kSummarySheet), "Adding the Summary sheet");
  set_widths(sheet, {25, 18, 15});
  write_cells(sheet, summary_cells(stats), formats);
  if (cut_comments > 0) {
    // Under the table, within its three columns: the charts stand beside.
    bool cut = false;
    check(worksheet_merge_range(sheet, 15, 0, 17, 2,
                                xlsx_cell_text(cut_comments_line(cut_comments), cut).c_str(),
                                formats.note),
          "Writing the note under the table");
  }

  // Rows 12 to 14 hold the three categories, B11 the series title. Each
  // sentiment in its own colour, and the counts from zero, so that the
  // heights compare.
  lxw_chart* columns =
      check_created(workbook_add_chart(workbook, LXW_CHART_COLUMN), "Adding a chart");
  chart_title_set_name(columns, "Distribución de Sentimientos");
  chart_axis_set_name(columns->y_axis, "Número de comentarios");
  chart_axis_set_min(columns->y_axis, 0);
  chart_legend_set_position(columns, LXW_CHART_LEGEND_NONE);
  lxw_chart_series* counts = add_series(columns, kSummarySheet, 11, 13, 0, 1);
  chart_series_set_labels(counts);
  set_point_colours(counts);
  insert_chart(sheet, kColumnChartRow, 4, columns, 20, 12);

  lxw_chart* pie = check_created(workbook_add_chart(workbook, LXW_CHART_PIE), "Adding a chart");
  chart_title_set_name(pie, "Distribución Porcentual");
  lxw_chart_series* slices = add_series(pie, kSummarySheet, 11, 13, 0, 1);
  // Outside the slices: black on the dark green would be hard to read.
  chart_series_set_labels_position(slices, LXW_CHART_LABEL_POSITION_OUTSIDE_END);
  chart_series_set_labels_leader_line(slices);
  chart_series_set_labels_options(slices, LXW_FALSE, LXW_TRUE, LXW_FALSE);
  chart_series_set_labels_percentage(slices);
  set_point_colours(slices);
  insert_chart(sheet, kPieChartRow, 4, pie, 20, 12);

  // The table and both charts on one page.
  set_print_layout(sheet, 0, 0);
  worksheet_fit_to_pages(sheet, 1, 1);
}

struct Section {
  const std::vector<TopicStat>* topics;
  const char* label;
  const char* chart_title;
  int start_col;
  Sentiment colour;
};

void add_topic_sheet(lxw_workbook* workbook, const Formats& formats, const TopicClasses& classes) {
  lxw_worksheet* sheet =
      check_created(workbook_add_worksheet(workbook, kTopicSheet), "Adding the topic sheet");
  set_widths(sheet, {30, 12, 20, 5, 30, 12, 20, 5, 30, 12, 20});
  const Section sections[] = {
      {&classes.positive, "POSITIVOS", "Temas Positivos (Top 10)", 1, Sentiment::kPositive},
      {&classes.neutral, "NEUTRALES", "Temas Neutrales (Top 10)", 5, Sentiment::kNeutral},
      {&classes.negative, "NEGATIVOS", "Temas Negativos (Top 10)", 9, Sentiment::kNegative},
  };
  std::vector<ReportCell> cells;
  std::size_t longest = 0;
  for (const Section& section : sections) {
    std::vector<ReportCell> part =
        write_sentiment_section(*section.topics, section.label, section.start_col);
    cells.insert(cells.end(), part.begin(), part.end());
    longest = std::max(longest, section.topics->size());
  }
  write_cells(sheet, std::move(cells), formats);

  // The first chart's row is longest + 5 counted from 1; each section keeps
  // its own place, even when an earlier section has no chart.
  const lxw_row_t first_chart_row = static_cast<lxw_row_t>(longest + 4);
  for (int i = 0; i < 3; ++i) {
    const Section& section = sections[i];
    const std::size_t n = section.topics->size();
    if (n == 0) continue;
    const lxw_col_t col = static_cast<lxw_col_t>(section.start_col - 1);
    lxw_chart* bars = check_created(workbook_add_chart(workbook, LXW_CHART_BAR), "Adding a chart");
    chart_title_set_name(bars, section.chart_title);
    // In a bar chart the x axis is the horizontal value axis and the y axis
    // holds the categories; reversed, the most mentioned topic is on top, and
    // crossing at the last category keeps the value axis at the bottom.
    chart_axis_set_name(bars->x_axis, "Número de Menciones");
    chart_axis_set_min(bars->x_axis, 0);
    chart_axis_set_reverse(bars->y_axis);
    chart_axis_set_crossing_max(bars->y_axis);
    chart_legend_set_position(bars, LXW_CHART_LEGEND_NONE);
    lxw_chart_series* series =
        add_series(bars, kTopicSheet, 2, static_cast<lxw_row_t>(1 + n), col, col + 1);
    chart_series_set_labels(series);
    set_series_colour(series, section.colour);
    chart_set_series_gap(bars, 50);
    insert_chart(sheet, first_chart_row + 20 * i, 0, bars, 22, std::max(10.0, 0.8 * n));
  }
  set_print_layout(sheet, 0, 1);
  // A page for the tables and the first chart, one for the other two, so
  // that no chart is cut between pages.
  lxw_row_t breaks[] = {first_chart_row + 20, 0};
  check(worksheet_set_h_pagebreaks(sheet, breaks), "Setting a page break");
}

struct WorkbookDeleter {
  // Runs when an exception leaves write_report_file before the workbook is closed: it frees the
  // memory without writing the file.
  void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};

// What one workbook of the report holds besides the detail sheet.
struct Contents {
  bool summary = false;
  std::size_t cut_comments = 0;
  const std::vector<KeptColumn>* kept = nullptr;
  const TopicClasses* topics = nullptr;
  const Comparison* comparison = nullptr;
  const std::vector<TopicExamples>* examples = nullptr;
  const Evaluation* evaluation = nullptr;
  std::ostream* warnings = nullptr;  // where the detail sheet reports cut texts
};

// Writes a whole report workbook into `file`, a file that write_atomically
// made for `path`, in the order of its sheets: "Summary" when asked, the
// detail sheet, then the topic, comparison, examples and evaluation sheets
// when given.
// libxlsxwriter writes a workbook in one go and cannot reopen one.
void write_report_file(const std::string& file, const std::string& path,
                       const std::vector<ResultRecord>& records, const Contents& contents) {
  std::filesystem::path folder = filesystem_path(path).parent_path();
  std::string tmpdir = folder.empty() ? std::string(".") : utf8_name(folder);
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = tmpdir.data();
  std::unique_ptr<lxw_workbook, WorkbookDeleter> workbook(workbook_new_opt(file.c_str(), &options));
  if (!workbook) throw std::runtime_error(fmt::format("Could not create {}", path));
  try {
    const Formats formats = make_formats(workbook.get());
    if (contents.summary)
      add_summary_sheet(workbook.get(), formats, compute_statistics(records),
                        contents.cut_comments);
    static const std::vector<KeptColumn> kNone;
    add_detail_sheet(workbook.get(), formats, records, contents.warnings,
                     contents.kept ? *contents.kept : kNone);
    if (contents.topics) add_topic_sheet(workbook.get(), formats, *contents.topics);
    if (contents.comparison) add_comparison_sheet(workbook.get(), formats, *contents.comparison);
    if (contents.examples) add_examples_sheet(workbook.get(), formats, *contents.examples);
    if (contents.evaluation) add_evaluation_sheet(workbook.get(), formats, *contents.evaluation);
  } catch (const std::exception& e) {
    throw WriteError(path, e.what());
  }
  // workbook_close frees the workbook whatever it returns.
  const lxw_error error = workbook_close(workbook.release());
  if (error != LXW_NO_ERROR) throw WriteError(path, lxw_strerror(error));
}

// One stage on its own: the file at `path` is replaced only once the new
// one is complete.
void write_report_workbook(const std::string& path, const std::vector<ResultRecord>& records,
                           const Contents& contents, FileAccess access) {
  write_atomically(
      path,
      [&](const std::string& temporary) { write_report_file(temporary, path, records, contents); },
      access);
}

// Takes a finished file's data to the disk, so that write_atomically's own
// flush, between the two renames of the report, finds little left to do.
// Only a help: write_atomically flushes the file again and reports a failure.
void flush_written_file(const std::string& file) {
  const int fd = open_existing_file(file, true);
  if (fd < 0) return;
  flush_to_disk(fd);
  ::close(fd);
}

}  // namespace

// `row` and `col` count from 0 and give the cell under the chart's top left corner.
void insert_chart(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, lxw_chart* chart,
                  double width_cm, double height_cm) {
  lxw_chart_options options{};
  // For 20 cm: 20 * 360,000 / 9,525 is about 755.9 pixels, and divided by 480 that gives a scale
  // of about 1.575.
  options.x_scale = width_cm * kEmuPerCm / kEmuPerPixel / kChartDefaultWidthPx;
  options.y_scale = height_cm * kEmuPerCm / kEmuPerPixel / kChartDefaultHeightPx;
  // The chart moves with its cells but keeps its size when rows or columns are resized.
  options.object_position = LXW_OBJECT_MOVE_DONT_SIZE;
  check(worksheet_insert_chart_opt(sheet, row, col, chart, &options), "Placing a chart");
}

Formats make_formats(lxw_workbook* workbook) {
  Formats formats{bold_format(workbook, 0),
                  bold_format(workbook, 12),
                  bold_format(workbook, 14),
                  number_format(workbook, "yyyy-mm-dd hh:mm:ss"),
                  number_format(workbook, "hh:mm:ss"),
                  number_format(workbook, "[h]:mm:ss"),
                  bold_format(workbook, 0),
                  check_created(workbook_add_format(workbook), "Adding a cell format"),
                  check_created(workbook_add_format(workbook), "Adding a cell format")};
  format_set_bottom(formats.header, LXW_BORDER_THIN);
  format_set_text_wrap(formats.wrapped);
  format_set_text_wrap(formats.note);
  format_set_align(formats.note, LXW_ALIGN_VERTICAL_TOP);
  return formats;
}

void write_text_cell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, std::string_view text,
                     lxw_format* format, std::string_view what) {
  bool cut = false;
  check(worksheet_write_string(sheet, row, col, xlsx_cell_text(text, cut).c_str(), format), what);
}

void write_number_cell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, double value,
                       lxw_format* format, std::string_view what) {
  if (!storable_number(value)) return;
  check(worksheet_write_number(sheet, row, col, value, format), what);
}

double wrapped_height(std::string_view text, double width) {
  constexpr double kLinePoints = 15;
  // A column's width counts digits; a line of ordinary text holds about a
  // tenth more characters, less the words that go whole to the next line.
  const double per_line = std::max(1.0, width * 1.1);
  double lines = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    lines += std::max(1.0, std::ceil(static_cast<double>(code_point_count(line)) / per_line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::min(409.0, lines * kLinePoints);
}

void fit_row_height(lxw_worksheet* sheet, lxw_row_t row, double height) {
  if (height > 15) check(worksheet_set_row(sheet, row, height, nullptr), "Setting a row height");
}

void set_series_colour(lxw_chart_series* series, Sentiment sentiment) {
  lxw_chart_fill fill{};
  fill.color = kSentimentColours[static_cast<int>(sentiment)];
  chart_series_set_fill(series, &fill);
}

void set_point_colours(lxw_chart_series* series) {
  lxw_chart_fill fills[3]{};
  lxw_chart_point points[3]{};
  lxw_chart_point* list[4]{};
  for (int i = 0; i < 3; ++i) {
    fills[i].color = kSentimentColours[i];
    points[i].fill = &fills[i];
    list[i] = &points[i];
  }
  check(chart_series_set_points(series, list), "Colouring a chart's points");
}

void set_print_layout(lxw_worksheet* sheet, lxw_row_t first_repeated, lxw_row_t last_repeated) {
  worksheet_set_landscape(sheet);
  worksheet_set_paper(sheet, 9);  // A4
  worksheet_fit_to_pages(sheet, 1, 0);
  // Narrow margins (in inches) leave more of the page to the sheet; the
  // footer numbers the pages of a printed report.
  worksheet_set_margins(sheet, 0.4, 0.4, 0.5, 0.6);
  check(worksheet_set_footer(sheet, "&C&A, página &P de &N"), "Setting the page footer");
  check(worksheet_repeat_rows(sheet, first_repeated, last_repeated),
        "Setting the printed header rows");
}

// The pieces are views into `topics`, so the caller's text must outlive them. Pieces are neither
// trimmed nor dropped when empty: "a; " gives "a" and "".
std::vector<std::string_view> topic_pieces(std::string_view topics) {
  std::vector<std::string_view> pieces;
  if (topics.empty()) return pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = topics.find(kTopicSeparator, start);
    // On the last piece `end` is npos; the length is then larger than what remains, and substr
    // stops at the end of the text.
    pieces.push_back(topics.substr(start, end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + kTopicSeparator.size();
  }
}

// Tallies mentions and scores per normalised label, sorts each label into a class by its mean
// score, then keeps the most mentioned of each class. A label that occurs twice in one comment
// counts as two mentions.
TopicClasses classify_topics(const std::vector<ResultRecord>& records) {
  struct Tally {
    std::string label;
    std::size_t mentions = 0;
    std::vector<double> scores;
  };
  std::vector<Tally> tallies;  // in order of first appearance
  // Maps a label to its position in `tallies`. Positions stay valid when the vector grows, which
  // pointers would not.
  std::unordered_map<std::string, std::size_t> index;
  for (const ResultRecord& record : records) {
    if (record.topics.empty()) continue;
    const double score = record.sentiment_score.number_value();
    for (std::string_view piece : topic_pieces(record.topics)) {
      std::string label = normalize_topic(std::string(piece));
      // The key is copied here, so `label` can still be moved into the new tally below. The size
      // taken before the push is the position the new tally will have.
      auto [it, added] = index.try_emplace(label, tallies.size());
      if (added) tallies.push_back({std::move(label), 0, {}});
      Tally& tally = tallies[it->second];
      ++tally.mentions;
      // A score out of range still counts as a mention but stays out of the mean.
      if (score_in_range(score)) tally.scores.push_back(score);
    }
  }

  TopicClasses classes;
  for (const Tally& tally : tallies) {
    // Both bounds belong to the outer classes: 3 is positive and -3 negative. A NaN mean would
    // fail both comparisons and go to neutral.
    const double mean = mean_of(tally.scores);
    // The class follows the unrounded mean: 2.995 is neutral though it shows 3.
    std::vector<TopicStat>& target =
        mean >= 3 ? classes.positive : (mean <= -3 ? classes.negative : classes.neutral);
    target.push_back({tally.label, tally.mentions, round_to_hundredths(mean)});
  }
  for (std::vector<TopicStat>* list : {&classes.positive, &classes.neutral, &classes.negative}) {
    // The sort is stable, so equally mentioned topics keep their order of first appearance and the
    // same records give the same table.
    std::stable_sort(list->begin(), list->end(), [](const TopicStat& a, const TopicStat& b) {
      return a.menciones > b.menciones;
    });
    // Cut only after sorting, so the least mentioned topics are the ones dropped.
    if (list->size() > kTopicsPerClass) list->resize(kTopicsPerClass);
  }
  return classes;
}

std::string average_text(const RunStatistics& stats) { return average_score_text(stats) + " / 10"; }

// Returns text, so the cell holds a string and not a number. Each share is rounded on its own, so
// shares need not add up to 100: three equal thirds show as 33.3% each, 99.9% together.
std::string percentage_text(std::size_t count, std::size_t total) {
  if (total == 0) return "0.0%";
  // Divided first, then scaled: 23 / 80 * 100 lies just below 28.75.
  double share = static_cast<double>(count) / static_cast<double>(total);
  share *= 100;
  return fixed_decimals(share, 1) + "%";
}

// Positions count from 0. The charts of the Summary sheet read their title from row 10 and their
// data from rows 11 to 13, in columns 0 and 1, so these rows cannot move alone.
std::vector<ReportCell> summary_cells(const RunStatistics& stats) {
  auto number = [](std::size_t n) { return static_cast<double>(n); };
  using F = CellFont;
  const std::size_t total = stats.total_responses;
  return {
      {0, 0, "Análisis de Temas y Sentimientos", F::kBold14},
      {2, 0, "Estadísticas Generales:", F::kBold},
      {3, 0, "Total de comentarios analizados:", F::kDefault},
      {3, 1, number(total), F::kDefault},
      {4, 0, "Puntuación promedio:", F::kDefault},
      {4, 1, average_text(stats), F::kDefault},
      {9, 0, "Distribución de Sentimientos", F::kBold},
      {10, 0, "Categoría", F::kBold},
      {10, 1, "Cantidad", F::kBold},
      {10, 2, "Porcentaje", F::kBold},
      {11, 0, "Positivo", F::kDefault},
      {11, 1, number(stats.positive), F::kDefault},
      {11, 2, percentage_text(stats.positive, total), F::kDefault},
      {12, 0, "Neutral", F::kDefault},
      {12, 1, number(stats.neutral), F::kDefault},
      {12, 2, percentage_text(stats.neutral, total), F::kDefault},
      {13, 0, "Negativo", F::kDefault},
      {13, 1, number(stats.negative), F::kDefault},
      {13, 2, percentage_text(stats.negative, total), F::kDefault},
  };
}

// `start_col` counts from 1, the returned cells from 0: 5 puts the table in columns 4 to 6. An
// empty list still gives the title and the headings.
std::vector<ReportCell> write_sentiment_section(const std::vector<TopicStat>& topics,
                                                const std::string& sentiment_label, int start_col) {
  const int c = start_col - 1;
  std::vector<ReportCell> cells{
      {0, c, "TEMAS " + to_upper(sentiment_label), CellFont::kBold12},
      {1, c, "Tema", CellFont::kBold},
      {1, c + 1, "Menciones", CellFont::kBold},
      {1, c + 2, "Puntuación", CellFont::kBold},
  };
  int row = 2;
  for (const TopicStat& topic : topics) {
    cells.push_back({row, c, topic.tema});
    cells.push_back({row, c + 1, static_cast<double>(topic.menciones)});
    cells.push_back({row, c + 2, topic.puntuacion_promedio});
    ++row;
  }
  return cells;
}

void create_visualizations(const std::string& xlsx_path, const std::vector<ResultRecord>& records,
                           std::ostream& out, FileAccess access) {
  Contents contents;
  contents.summary = true;
  write_report_workbook(xlsx_path, records, contents, access);
  out << "✓ Summary sheet created\n" << std::flush;
}

namespace {

// The counts are those of the sheet, taken after the limit per class: 14 positive topics are
// reported as 10.
void print_topic_lines(const TopicClasses& classes, std::ostream& out) {
  out << "✓ Topic analysis sheet created:\n"
      << "  - " << classes.positive.size() << " positive topics\n"
      << "  - " << classes.neutral.size() << " neutral topics\n"
      << "  - " << classes.negative.size() << " negative topics\n"
      << std::flush;
}

}  // namespace

void create_topic_analysis(const std::string& xlsx_path, const std::vector<ResultRecord>& records,
                           std::ostream& out, FileAccess access) {
  const TopicClasses classes = classify_topics(records);
  Contents contents;
  contents.summary = true;
  contents.topics = &classes;
  write_report_workbook(xlsx_path, records, contents, access);
  print_topic_lines(classes, out);
}

// Everything is computed first and the workbook written once; the CSV's
// temporary file is written and renamed at the very end, inside the
// workbook's write, just before the workbook takes its name: a run that
// fails or stops before then leaves both earlier files. The lines come in
// the order of the stages they name.
void write_report(const std::vector<ResultRecord>& records, const std::string& xlsx_path,
                  const std::string& csv_path, std::ostream& out, FileAccess access,
                  const ReportExtras& extras) {
  const TopicClasses classes = classify_topics(records);
  std::optional<Comparison> comparison;
  if (extras.grouping != nullptr) comparison = compare_groups(records, *extras.grouping);
  std::optional<std::vector<TopicExamples>> examples;
  if (extras.examples) examples = topic_examples(records);
  const std::string csv = csv_text(records, extras.kept);
  std::ostringstream warnings;
  Contents contents;
  contents.summary = true;
  contents.cut_comments = extras.cut_comments;
  contents.kept = &extras.kept;
  contents.topics = &classes;
  contents.comparison = comparison ? &*comparison : nullptr;
  contents.examples = examples ? &*examples : nullptr;
  contents.evaluation = extras.evaluation;
  contents.warnings = &warnings;
  write_atomically(
      xlsx_path,
      [&](const std::string& temporary) {
        write_report_file(temporary, xlsx_path, records, contents);
        flush_written_file(temporary);
        write_file_atomically(csv_path, csv, access);
        out << warnings.str() << "Creating visualizations...\n"
            << "✓ Summary sheet created\n"
            << std::flush;
      },
      access);
  print_topic_lines(classes, out);
  if (comparison) print_comparison_lines(*comparison, out);
  if (examples)
    out << "✓ Topic examples sheet created: " << examples->size() << " topics\n" << std::flush;
  if (extras.evaluation) out << "✓ Evaluation sheet created\n" << std::flush;
}

void write_report(const std::vector<ResultRecord>& records, const std::string& xlsx_path,
                  const std::string& csv_path, std::ostream& out, FileAccess access,
                  const Grouping* grouping) {
  ReportExtras extras;
  extras.grouping = grouping;
  write_report(records, xlsx_path, csv_path, out, access, extras);
}

}  // namespace mirelund
