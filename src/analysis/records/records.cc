#include "analysis/records/records.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#include "analysis/text/text.h"

namespace mirelund {

std::size_t column_index(const SheetTable& table, const std::string& name) {
  for (std::size_t i = 0; i < table.headers.size(); ++i)
    if (table.headers[i] == name) return i;
  throw std::runtime_error(fmt::format("column {} not found", quote_name(name)));
}

std::vector<CommentItem> gather_comments(const SheetTable& table, const std::string& id_col,
                                         const std::string& text_col) {
  const std::size_t id_index = column_index(table, id_col);
  const std::size_t text_index = column_index(table, text_col);
  std::vector<CommentItem> items;
  for (const auto& row : table.rows) {
    std::string text = trim(text_form(row[text_index]));
    if (text.empty()) continue;
    // Only ASCII letters lower-case to "nan" or "none", so longer texts
    // need no case mapping.
    if (text.size() <= 4) {
      std::string lower = to_lower(text);
      if (lower == "nan" || lower == "none") continue;
    }
    items.push_back(CommentItem{row[id_index], std::move(text)});
  }
  return items;
}

namespace {

// Identifiers are compared through a canonical key, so that equal values
// (123 and 123.0, in either the sheet or the answer) share one key and the
// lookup keeps "the last entry wins" across spellings.
std::string whole_key(std::string digits) { return "i:" + digits; }

std::string real_key(double v) {
  if (std::isnan(v) || std::isinf(v)) return {};
  if (v == std::floor(v)) return whole_key(fmt::format("{:.0f}", v == 0 ? 0.0 : v));
  return "r:" + real_text(v);
}

std::string cell_key(const CellValue& cell) {
  struct Visitor {
    std::string operator()(const Missing&) const { return {}; }
    std::string operator()(std::int64_t i) const { return whole_key(std::to_string(i)); }
    std::string operator()(const BigWhole& b) const { return whole_key(b.digits); }
    std::string operator()(double d) const { return real_key(d); }
    std::string operator()(const std::string& s) const { return "s:" + s; }
    std::string operator()(bool b) const { return b ? "b:1" : "b:0"; }
    // Date-times, times and durations appear in the prompt in their text
    // form, so a model that copies that text back matches them.
    std::string operator()(DateTime v) const { return "s:" + text_form(CellValue::date_time(v)); }
    std::string operator()(TimeOfDay v) const {
      return "s:" + text_form(CellValue::time_of_day(v));
    }
    std::string operator()(Duration v) const { return "s:" + text_form(CellValue::duration(v)); }
  };
  return std::visit(Visitor{}, cell.data());
}

}  // namespace

bool id_matches(const CellValue& cell, const CellValue& id) {
  std::string key = cell_key(cell);
  return !key.empty() && key == cell_key(id);
}

std::vector<ResultRecord> merge_results(const SheetTable& table, const std::string& id_col,
                                        const std::string& text_col,
                                        const std::vector<AnalysisEntry>& entries) {
  const std::size_t id_index = column_index(table, id_col);
  const std::size_t text_index = column_index(table, text_col);

  std::unordered_map<std::string, const AnalysisEntry*> lookup;
  for (const auto& entry : entries) {
    std::string key = cell_key(entry.id);
    if (!key.empty()) lookup[key] = &entry;
  }

  std::vector<ResultRecord> records;
  records.reserve(table.rows.size());
  for (const auto& row : table.rows) {
    ResultRecord record;
    record.response_id = row[id_index];
    record.comment = text_form(row[text_index]);
    std::string key = cell_key(record.response_id);
    auto found = key.empty() ? lookup.end() : lookup.find(key);
    if (found == lookup.end()) {
      record.sentiment = kNoResponse;
    } else {
      const AnalysisEntry& entry = *found->second;
      record.topics = entry.topics;
      record.sentiment = entry.sentiment;
      record.sentiment_score = entry.score;
    }
    records.push_back(std::move(record));
  }
  return records;
}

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
  if (!std::isfinite(mean)) mean = std::copysign(std::numeric_limits<double>::max(), mean);
  return mean;
}

RunStatistics compute_statistics(const std::vector<ResultRecord>& records) {
  RunStatistics stats;
  std::vector<double> scores;
  for (const auto& r : records) {
    if (r.sentiment == kNoResponse) continue;
    ++stats.total_responses;
    scores.push_back(r.sentiment_score.number_value());
    if (r.sentiment == "POSITIVO")
      ++stats.positive;
    else if (r.sentiment == "NEUTRAL")
      ++stats.neutral;
    else if (r.sentiment == "NEGATIVO")
      ++stats.negative;
  }
  stats.avg_score = mean_of(scores);
  return stats;
}

std::string fixed_decimals(double value, int decimals) {
  // printf rounds the exact binary value, halfway cases to even.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string average_score_text(const RunStatistics& stats) {
  return stats.total_responses == 0 ? "N/A" : fixed_decimals(stats.avg_score, 2);
}

void print_run_summary(const std::vector<ResultRecord>& records, std::ostream& out) {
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
      << "  Negativos: " << s.negative << "\n"
      << std::flush;
}

namespace {

void append_csv_field(std::string& out, const std::string& value) {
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

void append_csv_cell(std::string& out, const CellValue& value) {
  if (!value.is_missing()) append_csv_field(out, text_form(value));
}

}  // namespace

std::string csv_text(const std::vector<ResultRecord>& records) {
  std::string out =
      "\xEF\xBB\xBF"
      "response_id,comment,topics,sentiment,sentiment_score\n";
  for (const auto& r : records) {
    append_csv_cell(out, r.response_id);
    out += ',';
    append_csv_field(out, r.comment);
    out += ',';
    append_csv_field(out, r.topics);
    out += ',';
    append_csv_field(out, r.sentiment);
    out += ',';
    append_csv_cell(out, r.sentiment_score);
    out += '\n';
  }
  return out;
}

void write_csv(const std::vector<ResultRecord>& records, const std::string& path,
               FileAccess access) {
  std::string text = csv_text(records);
  write_atomically(
      path,
      [&](const std::string& temporary) {
        std::FILE* f = std::fopen(temporary.c_str(), "wb");
        if (!f) throw std::runtime_error(std::strerror(errno));
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        ok = std::fclose(f) == 0 && ok;
        if (!ok) throw std::runtime_error(std::strerror(errno));
      },
      access);
}

}  // namespace mirelund
