// From a sheet and the model's answers to result records, their statistics,
// the console summary and the CSV (the detail sheet is in src/report).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/entries/entries.h"
#include "analysis/files/files.h"
#include "analysis/text/cell_value.h"
#include "analysis/workbook/workbook.h"

namespace mirelund {

// One output row; the field order is the column order of the detail sheet
// and of the CSV. The score is a whole or real number as the answer wrote it.
struct ResultRecord {
  CellValue response_id;
  std::string comment;
  std::string topics;
  std::string sentiment;
  CellValue sentiment_score = CellValue::whole(0);
};

inline const std::string kNoResponse = default_codebook().no_response;

// An input column carried into the detail sheet and the CSV after the five
// fields: its header name and each data row's cell as read, so that value i
// belongs to merge_results' record i.
struct KeptColumn {
  std::string name;
  std::vector<CellValue> values;
};

// The kept columns of `table`, in the order named. Throws as column_index
// does.
std::vector<KeptColumn> kept_columns(const SheetTable& table,
                                     const std::vector<std::string>& names);

// How many characters of a comment the prompt carries; the rest is cut
// before the model reads it.
inline constexpr std::size_t kCommentCharsSent = 500;

// How many of the comments are longer than kCommentCharsSent.
std::size_t comments_cut_for_model(const std::vector<CommentItem>& comments);

// Statistics over the records whose sentiment is not "NO_RESPONSE". The
// sentiments are counted by sentiment_label; the average leaves out scores
// outside -10 to +10, which it counts instead.
struct RunStatistics {
  std::size_t total_responses = 0;
  double avg_score = 0;  // NaN when no score counts
  std::size_t positive = 0;
  std::size_t neutral = 0;
  std::size_t negative = 0;
  std::size_t scores_out_of_range = 0;
};

// Whether a score lies in the scale the prompt asks for, -10 to +10; only
// those are averaged.
bool score_in_range(double score);

// A sentiment as counted: trimmed and in upper case, so that "Positivo " and
// "positivo" count as "POSITIVO". The record keeps the model's own text.
std::string sentiment_label(std::string_view sentiment);

// Index of the column with exactly this (trimmed) header name. Throws
// std::runtime_error "column "{name}" not found" when absent, as do
// gather_comments and merge_results for either column they are given.
std::size_t column_index(const SheetTable& table, const std::string& name);

// The comments to analyse, in sheet order: trimmed comment texts that are not
// empty and not "nan" or "none" in any case, each with its row's index.
std::vector<CommentItem> gather_comments(const SheetTable& table, const std::string& id_col,
                                         const std::string& text_col);

// Whether a row's identifier cell equals an answer's "id": numbers by value
// whether whole or real (123 equals 123.0), texts exactly, booleans alike;
// a date-time, time or duration cell equals the text of its text form. A
// number never equals a text, and a missing cell, NaN or infinity nothing.
bool id_matches(const CellValue& cell, const CellValue& id);

// One record per data row; a missing comment cell gives an empty comment. A
// row whose comment was gathered takes the entry
// matched to it in its batch (AnalysisEntry::row); any other row, never
// sent, the last entry with an equal "id" (id_matches). No entry:
// "NO_RESPONSE".
std::vector<ResultRecord> merge_results(const SheetTable& table, const std::string& id_col,
                                        const std::string& text_col,
                                        const std::vector<AnalysisEntry>& entries);

RunStatistics compute_statistics(const std::vector<ResultRecord>& records);
// The same over the records at `positions` only (one group of a comparison).
RunStatistics compute_statistics(const std::vector<ResultRecord>& records,
                                 const std::vector<std::size_t>& positions);

// What each data row is grouped by in a comparison: the trimmed text form
// of its cell in `column`, empty for an empty or missing cell; one per data
// row, so position i belongs to merge_results' record i. Throws as
// column_index does.
std::vector<std::string> group_values(const SheetTable& table, const std::string& column);

// The arithmetic mean of the finite values in double precision (NaN for
// none); values that are not finite are left out. It stays finite where the
// plain sum overflows (1e308 and 1e308 average 1e308), so that no report
// shows an infinite average.
double mean_of(const std::vector<double>& values);

// "0.12", "-2.50": two decimals, halfway cases to even on the exact binary value.
std::string fixed_decimals(double value, int decimals);

// The average score as the console summary and the Summary sheet show it:
// two decimals, or "N/A" when no score counts.
std::string average_score_text(const RunStatistics& stats);

// Writes the "RESUMEN DEL ANÁLISIS" block to `out`, and after it one line
// when scores outside -10 to +10 were left out of the average, and one when
// `cut_comments` comments were longer than the model was sent.
void print_run_summary(const std::vector<ResultRecord>& records, std::ostream& out,
                       std::size_t cut_comments = 0);

// "⚠ 3 comments were longer than 500 characters: the model read only their
// first 500" (the console's line, and the Summary sheet's note).
std::string cut_comments_line(std::size_t count);

// The CSV text of the records (byte-order mark, header line, minimal
// quoting), with the kept columns after the five fields.
std::string csv_text(const std::vector<ResultRecord>& records,
                     const std::vector<KeptColumn>& kept = {});
// Writes csv_text to path through a temporary file renamed over it. Throws
// std::runtime_error naming the path when the file cannot be written; the
// file at path is then left as it was.
void write_csv(const std::vector<ResultRecord>& records, const std::string& path,
               FileAccess access = FileAccess::kUsual);

}  // namespace mirelund
