#include "run/run.h"

#include "report/report.h"

namespace mirelund {

std::string file_stem(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

ReportPaths report_paths(const std::string& in_path) {
  const std::size_t slash = in_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : in_path.substr(0, slash + 1);
  const std::string stem =
      file_stem(slash == std::string::npos ? in_path : in_path.substr(slash + 1));
  return {folder + stem + "_topic_analysis.xlsx", folder + stem + "_topic_analysis.csv"};
}

std::vector<ResultRecord> run_pipeline(const SheetTable& table, const RunSettings& settings,
                                       const RunHooks& hooks, std::ostream& out,
                                       std::stop_token stop) {
  const std::vector<CommentItem> comments =
      gather_comments(table, settings.id_col, settings.text_col);
  if (hooks.on_comments) hooks.on_comments(comments.size());

  const std::vector<AnalysisEntry> entries =
      run_batches(comments, settings.batch_size, settings.model, settings.ollama_url,
                  hooks.on_batch_start, hooks.on_batch_done, out, stop);
  std::vector<ResultRecord> records =
      merge_results(table, settings.id_col, settings.text_col, entries);
  if (hooks.on_merged) hooks.on_merged(batch_count(comments.size(), settings.batch_size));

  if (stop.stop_requested()) throw Cancelled();
  write_report(records, settings.report.xlsx, settings.report.csv, out);
  if (hooks.on_report_written) hooks.on_report_written(settings.report);
  print_run_summary(records, out);
  return records;
}

void add_row_numbers(SheetTable& table) {
  table.headers.insert(table.headers.begin(), "Response ID");
  SheetRows numbered;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    std::vector<CellValue> row = table.rows[i];
    row.insert(row.begin(), CellValue::whole(static_cast<std::int64_t>(i)));
    numbered.push_back(row);
  }
  table.rows = std::move(numbered);
}

}  // namespace mirelund
