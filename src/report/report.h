// The report workbook: detail sheet, Summary sheet and topic analysis sheet,
// and the stages that write them.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analysis/records/records.h"

namespace mirelund {

// A text as an .xlsx cell stores it: control characters that XML cannot
// carry become _xHHHH_, and a literal "_xHHHH_" gets its underscore escaped
// (_x005F_), so a reader decodes exactly the original; cut to the 32,767
// UTF-16 units a cell holds, setting `cut` when it was.
std::string xlsx_cell_text(std::string_view text, bool& cut);

// Maps a topic text to one of the fixed topic labels, or to its title-case
// form. Throws what the case mappings throw (std::runtime_error from ICU), as
// does classify_topics.
std::string normalize_topic(const std::string& topic);

// The topic pieces of a record's topics text: split at every "; ", pieces
// kept as they are (untrimmed, empty ones too); none for an empty text.
std::vector<std::string_view> topic_pieces(std::string_view topics);

struct Grouping;
struct Evaluation;

// What a report holds beyond the three sheets every report has.
struct ReportExtras {
  // One value per record: the sheet "Comparación".
  const Grouping* grouping = nullptr;
  // Input columns written after the five fields, in the detail sheet and
  // the CSV (one value per record each).
  std::vector<KeptColumn> kept;
  // The sheet "Temas y ejemplos", after the others.
  bool examples = false;
  // How many comments the model read only the beginning of (a note under
  // the Summary's table when not 0).
  std::size_t cut_comments = 0;
  // The agreement with labels given by hand: the sheet "Evaluación", last.
  const Evaluation* evaluation = nullptr;
};

// Writes the report: one workbook ("Summary", the detail sheet, the topic
// analysis, then the comparison and the topic examples when asked) and the
// CSV, with the lines of the stages on `out` in the order the stages come.
// Both files are written to temporary files first and take their names
// together at the end: a failure leaves the earlier workbook and CSV, if
// any, and throws std::runtime_error naming the file. `access` says who may
// read the two files.
void write_report(const std::vector<ResultRecord>& records, const std::string& xlsx_path,
                  const std::string& csv_path, std::ostream& out, FileAccess access,
                  const ReportExtras& extras);
void write_report(const std::vector<ResultRecord>& records, const std::string& xlsx_path,
                  const std::string& csv_path, std::ostream& out,
                  FileAccess access = FileAccess::kUsual, const Grouping* grouping = nullptr);

// Rewrites the workbook with "Summary" first, then the detail sheet; writes
// "✓ Summary sheet created" to `out`. Throws std::runtime_error naming the
// file when it cannot be written, leaving the file as it was.
void create_visualizations(const std::string& xlsx_path, const std::vector<ResultRecord>& records,
                           std::ostream& out, FileAccess access = FileAccess::kUsual);

// Rewrites the workbook with all three sheets, "Análisis de Temas" last;
// writes its four lines to `out`. Throws as create_visualizations does.
void create_topic_analysis(const std::string& xlsx_path, const std::vector<ResultRecord>& records,
                           std::ostream& out, FileAccess access = FileAccess::kUsual);

// One row of a topic table.
struct TopicStat {
  std::string tema;
  std::size_t menciones = 0;
  double puntuacion_promedio = 0;  // the mean score, rounded to two decimals
};

// The topic tables of the three classes, most mentioned first, ten at most.
struct TopicClasses {
  std::vector<TopicStat> positive;
  std::vector<TopicStat> neutral;
  std::vector<TopicStat> negative;
};

// Counts the normalised topics of the records and classes each label by the
// unrounded mean score of the comments that mention it (scores outside -10
// to +10 left out; a label with none left is neutral, with no mean shown).
TopicClasses classify_topics(const std::vector<ResultRecord>& records);

// One of the patients' own words about a topic: the comment (cut at
// kQuoteChars characters with "…"), its row's identifier and its score.
struct TopicQuote {
  std::string kind;  // "Más negativo", "Más positivo" or "Más cercano a la media"
  std::string text;
  CellValue id;
  double score = 0;
};

// How long a quoted comment may be.
inline constexpr std::size_t kQuoteChars = 300;

// One row of the sheet "Temas y ejemplos".
struct TopicExamples {
  std::string label;  // as normalize_topic labels it
  std::size_t mentions = 0;
  // How many of the mentions came from comments labelled each sentiment
  // (sentiment_label); mentions from other labels are in none.
  std::size_t positive = 0;
  std::size_t neutral = 0;
  std::size_t negative = 0;
  double mean = 0;  // of the scores in -10..+10; NaN for none
  // Up to three comments, distinct rows, in this order: the most negative,
  // the most positive and the one closest to the mean (first seen on ties).
  std::vector<TopicQuote> quotes;
};

// Every normalised topic, the most negative mentions first, then the most
// mentions, then in order of first appearance.
std::vector<TopicExamples> topic_examples(const std::vector<ResultRecord>& records);

// The font of a report cell: the workbook's default font, bold, or bold at a size.
enum class CellFont { kDefault, kBold, kBold12, kBold14 };

// One cell of an analytic sheet, row and column counted from 0.
struct ReportCell {
  int row = 0;
  int col = 0;
  std::variant<std::string, double> value;
  CellFont font = CellFont::kDefault;
  bool operator==(const ReportCell&) const = default;
};

// "0.12 / 10"; "N/A / 10" when no record counts.
std::string average_text(const RunStatistics& stats);

// "28.7%": count ÷ total × 100 with one decimal; "0.0%" when total is 0.
std::string percentage_text(std::size_t count, std::size_t total);

// The cells of the "Summary" sheet, in row order.
std::vector<ReportCell> summary_cells(const RunStatistics& stats);

// The cells of one section of the topic sheet (title, header, one row per
// topic), in the order written; start_col counts from 1 (A is 1).
std::vector<ReportCell> write_sentiment_section(const std::vector<TopicStat>& topics,
                                                const std::string& sentiment_label, int start_col);

}  // namespace mirelund
