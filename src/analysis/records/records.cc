/*
 * Turns sheet rows and the model's answers into records, then counts, averages and prints them.
 * The row position ties the steps together: gather_comments stores it in each item, merge_results
 * reads it back from the entry, and kept_columns and group_values return one value per row.
 * csv_text then joins records and kept columns by index alone. All these calls therefore need the
 * same table with its rows in the same order.
 */
#include "analysis/records/records.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#include "analysis/entries/codebook.h"
#include "analysis/platform/platform.h"
#include "analysis/text/text.h"

namespace mirelund {

// Scans from left to right, so when two columns share a header the leftmost one is used.
std::size_t column_index(const SheetTable& table, const std::string& name) {
  for (std::size_t i = 0; i < table.headers.size(); ++i)
    if (table.headers[i] == name) return i;
  throw std::runtime_error(fmt::format("column {} not found", quote_name(name)));
}

namespace {

// A comment cell's trimmed text when the row has a comment to analyse: not
// empty and not "nan" or "none" in any case.
std::optional<std::string> comment_to_analyse(const CellValue& cell) {
  // A missing cell has the text form "nan", so it passes the empty test and is turned away by the
  // "nan" comparison further down.
  std::string text = trim(text_form(cell));
  if (text.empty()) return std::nullopt;
  // Only ASCII letters lower-case to "nan" or "none", so longer texts
  // need no case mapping.
  if (text.size() <= 4) {
    std::string lower = to_lower(text);
    if (lower == "nan" || lower == "none") return std::nullopt;
  }
  return text;
}

}  // namespace

std::vector<CommentItem> gather_comments(const SheetTable& table, const std::string& id_col,
                                         const std::string& text_col) {
  const std::size_t id_index = column_index(table, id_col);
  const std::size_t text_index = column_index(table, text_col);
  std::vector<CommentItem> items;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    // The position stored is that of the table row, not of the item: if the middle one of three
    // rows has no comment, the items carry 0 and 2. No width check is made here, so every row must
    // reach both columns.
    if (auto text = comment_to_analyse(row[text_index]))
      items.push_back(CommentItem{row[id_index], std::move(*text), r});
  }
  return items;
}

bool id_matches(const CellValue& cell, const CellValue& id) {
  std::string key = identity_key(cell);
  // Without the empty test two missing cells would match each other, as both have an empty key.
  return !key.empty() && key == identity_key(id);
}

std::vector<ResultRecord> merge_results(const SheetTable& table, const std::string& id_col,
                                        const std::string& text_col,
                                        const std::vector<AnalysisEntry>& entries) {
  const std::size_t id_index = column_index(table, id_col);
  const std::size_t text_index = column_index(table, text_col);

  // A comment that was sent takes the entry matched to it in its batch; a
  // row that was never sent (no comment) the last entry with an equal "id".
  std::vector<const AnalysisEntry*> answer_of_row(table.rows.size(), nullptr);
  // Both this map and answer_of_row point into `entries`, so the loop below must iterate by
  // reference; pointers to a copy would dangle.
  std::unordered_map<std::string, const AnalysisEntry*> lookup;
  for (const auto& entry : entries) {
    // A row index past the end of the table is ignored, and a later entry for the same row
    // replaces an earlier one.
    if (entry.row && *entry.row < answer_of_row.size()) answer_of_row[*entry.row] = &entry;
    std::string key = identity_key(entry.id);
    if (!key.empty()) lookup[key] = &entry;
  }

  std::vector<ResultRecord> records;
  records.reserve(table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    ResultRecord record;
    record.response_id = row[id_index];
    // A missing cell is no comment: an empty cell and an empty CSV field,
    // not the text form "nan".
    if (!row[text_index].is_missing()) record.comment = text_form(row[text_index]);
    const AnalysisEntry* entry = nullptr;
    // This must be the same test that gather_comments applies, because it decides whether the row
    // counts as sent. A sent row without a matched entry stays unanswered; it does not fall back
    // to the id, so it cannot pick up the answer of another row with the same id.
    if (comment_to_analyse(row[text_index])) {
      entry = answer_of_row[r];
    } else if (std::string key = identity_key(record.response_id); !key.empty()) {
      auto found = lookup.find(key);
      if (found != lookup.end()) entry = found->second;
    }
    if (entry == nullptr) {
      // Topics stay empty and the score keeps its default 0. That 0 does not pull the average
      // down, since the statistics skip records with this sentiment.
      record.sentiment = kNoResponse;
    } else {
      record.topics = entry->topics;
      record.sentiment = entry->sentiment;
      record.sentiment_score = entry->score;
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Sums first and divides once; if that sum overflows, it divides each value before adding. For
// 1e308, 1e308 and -1e308 the sum is infinite after the second value, while the second pass gives
// about 3.3e307.
double mean_of(const std::vector<double>& values) {
  // A value that is not finite is left out: it has no place in an average.
  std::size_t count = 0;
  double sum = 0;
  for (double v : values)
    if (std::isfinite(v)) {
      sum += v;
      ++count;
    }
  if (count == 0) return std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(count);
  if (std::isfinite(sum)) return sum / n;
  // Only an overflowing sum takes this slower path, so ordinary means keep
  // the exact value of sum ÷ n.
  double mean = 0;
  for (double v : values)
    if (std::isfinite(v)) mean += v / n;
  // Rounding in the divided terms can still push values near the largest double past it, so the
  // result is clamped to that limit with its sign kept.
  if (!std::isfinite(mean)) mean = std::copysign(std::numeric_limits<double>::max(), mean);
  return mean;
}

// Both bounds are included. NaN fails both comparisons and so counts as out of range.
bool score_in_range(double score) {
  const Codebook& c = default_codebook();
  return score >= c.min_score && score <= c.max_score;
}

// An exact codebook label returns early, without trimming or case mapping. An unknown sentiment
// comes back trimmed and in upper case rather than being rejected.
std::string sentiment_label(std::string_view sentiment) {
  const Codebook& c = default_codebook();
  if (sentiment == c.positive || sentiment == c.neutral || sentiment == c.negative)
    return std::string(sentiment);
  return to_upper(trim(sentiment));
}

namespace {

// Counts the records that `visit` hands to its callback, by the rules of
// compute_statistics.
template <typename Visit>
RunStatistics statistics_of(Visit visit) {
  RunStatistics stats;
  std::vector<double> scores;
  visit([&](const ResultRecord& r) {
    // Compared with the stored text as it is, before sentiment_label trims it or changes its case.
    if (r.sentiment == kNoResponse) return;
    ++stats.total_responses;
    const double score = r.sentiment_score.number_value();
    if (score_in_range(score))
      scores.push_back(score);
    else
      ++stats.scores_out_of_range;
    // A label outside the three raises only the total, so positive, neutral and negative may add
    // up to less than total_responses. An out-of-range score does not keep the sentiment from
    // being counted.
    const std::string label = sentiment_label(r.sentiment);
    const Codebook& c = default_codebook();
    if (label == c.positive)
      ++stats.positive;
    else if (label == c.neutral)
      ++stats.neutral;
    else if (label == c.negative)
      ++stats.negative;
  });
  stats.avg_score = mean_of(scores);
  return stats;
}

}  // namespace

RunStatistics compute_statistics(const std::vector<ResultRecord>& records) {
  return statistics_of([&](auto count) {
    for (const auto& r : records) count(r);
  });
}

RunStatistics compute_statistics(const std::vector<ResultRecord>& records,
                                 const std::vector<std::size_t>& positions) {
  return statistics_of([&](auto count) {
    // A position beyond the records throws std::out_of_range, and a repeated position is counted
    // each time.
    for (std::size_t i : positions) count(records.at(i));
  });
}

std::vector<KeptColumn> kept_columns(const SheetTable& table,
                                     const std::vector<std::string>& names) {
  std::vector<KeptColumn> kept;
  for (const std::string& name : names) {
    const std::size_t index = column_index(table, name);
    KeptColumn column{name, {}};
    column.values.reserve(table.rows.size());
    for (const auto& row : table.rows) column.values.push_back(row[index]);
    kept.push_back(std::move(column));
  }
  return kept;
}

// Length is measured in code points, not bytes: 300 two-byte letters take 600 bytes but are not
// counted as cut.
std::size_t comments_cut_for_model(const std::vector<CommentItem>& comments) {
  std::size_t cut = 0;
  for (const CommentItem& item : comments)
    // A byte count at or below the limit cannot hold more code points.
    if (item.text.size() > kCommentCharsSent && code_point_count(item.text) > kCommentCharsSent)
      ++cut;
  return cut;
}

// Missing cells are handled apart because their text form would put them in a group called "nan".
std::vector<std::string> group_values(const SheetTable& table, const std::string& column) {
  const std::size_t index = column_index(table, column);
  std::vector<std::string> values;
  values.reserve(table.rows.size());
  for (const auto& row : table.rows)
    values.push_back(row[index].is_missing() ? std::string() : trim(text_form(row[index])));
  return values;
}

// The largest double has 309 digits before the point, so with sign, point and terminator the
// buffer has room for 88 decimals; snprintf truncates anything longer.
std::string fixed_decimals(double value, int decimals) {
  // printf rounds the exact binary value, halfway cases to even.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string average_score_text(const RunStatistics& stats) {
  return std::isnan(stats.avg_score) ? "N/A" : fixed_decimals(stats.avg_score, 2);
}

std::string cut_comments_line(std::size_t count) {
  return fmt::format("⚠ {} {} longer than {} characters: the model read only {} first {}", count,
                     count == 1 ? "comment was" : "comments were", kCommentCharsSent,
                     count == 1 ? "its" : "their", kCommentCharsSent);
}

void print_run_summary(const std::vector<ResultRecord>& records, std::ostream& out,
                       std::size_t cut_comments) {
  // The total printed is of answered records, not of sheet rows.
  RunStatistics s = compute_statistics(records);
  std::string rule(60, '=');
  const std::string average = average_score_text(s);
  out << "\n"
      << rule << "\n"
      << "RESUMEN DEL ANÁLISIS\n"
      << rule << "\n"
      << "Total de comentarios analizados: " << s.total_responses << "\n"
      << "Puntuación promedio: " << average << " / 10\n"
      << "\n"
      << "Distribución de sentimientos:\n"
      << "  Positivos: " << s.positive << "\n"
      << "  Neutrales: " << s.neutral << "\n"
      << "  Negativos: " << s.negative << "\n";
  // The bounds are written out in this message while score_in_range reads them from the codebook,
  // so the two have to change together.
  if (s.scores_out_of_range > 0)
    out << "⚠ " << s.scores_out_of_range
        << (s.scores_out_of_range == 1 ? " score lies" : " scores lie")
        << " outside -10 to +10 and " << (s.scores_out_of_range == 1 ? "is" : "are")
        << " left out of the average\n";
  if (cut_comments > 0) out << cut_comments_line(cut_comments) << "\n";
  out << std::flush;
}

namespace {

void append_csv_field(std::string& out, const std::string& value) {
  // Only a comma, a quote or a line break forces quoting. Inner quotes are doubled, so 5" tape
  // becomes "5"" tape".
  if (value.find_first_of(",\"\r\n") == std::string::npos) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A missing cell becomes an empty field instead of the text "nan".
void append_csv_cell(std::string& out, const CellValue& value) {
  if (!value.is_missing()) append_csv_field(out, text_form(value));
}

}  // namespace

std::string csv_text(const std::vector<ResultRecord>& records,
                     const std::vector<KeptColumn>& kept) {
  // The byte-order mark lets spreadsheet programs recognise UTF-8. The five names must stay in the
  // order in which the loop below appends the fields.
  std::string out =
      "\xEF\xBB\xBF"
      "response_id,comment,topics,sentiment,sentiment_score";
  for (const KeptColumn& column : kept) {
    out += ',';
    append_csv_field(out, column.name);
  }
  out += line_end();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ResultRecord& r = records[i];
    append_csv_cell(out, r.response_id);
    out += ',';
    append_csv_field(out, r.comment);
    out += ',';
    append_csv_field(out, r.topics);
    out += ',';
    append_csv_field(out, r.sentiment);
    out += ',';
    append_csv_cell(out, r.sentiment_score);
    for (const KeptColumn& column : kept) {
      out += ',';
      // The comma is already written, so a column with too few values leaves an empty field and
      // the line keeps its field count.
      if (i < column.values.size()) append_csv_cell(out, column.values[i]);
    }
    out += line_end();
  }
  return out;
}

void write_csv(const std::vector<ResultRecord>& records, const std::string& path,
               FileAccess access) {
  // The whole text is built in memory before the write begins.
  write_file_atomically(path, csv_text(records), access);
}

}  // namespace mirelund
