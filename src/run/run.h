// One analysis run from a sheet table to the report files, shared by the
// command line and the wizard. The front ends read and check the sheet their
// own way, then hand the table here with what differs between them: where
// the files go, and the hooks through which they show progress.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "analysis/model/ollama.h"
#include "analysis/records/records.h"
#include "analysis/workbook/workbook.h"

namespace mirelund {

// The two report files of a run.
struct ReportPaths {
  std::string xlsx;
  std::string csv;
};

// A file name without its extension: the extension runs from the last dot,
// and a dot that is the name's first or last character starts none.
std::string file_stem(const std::string& name);

// The report paths beside the input: stem + "_topic_analysis.xlsx" / ".csv".
ReportPaths report_paths(const std::string& in_path);

struct RunSettings {
  std::string id_col;    // a trimmed header name of the table
  std::string text_col;  // a trimmed header name of the table
  // A trimmed header name of the table to compare by (the report's
  // "Comparación" sheet), or none.
  std::optional<std::string> group_col;
  std::size_t batch_size = 1;
  // Requests in flight at once (run_batches); 1 sends one batch at a time.
  int parallel = 1;
  std::string model;
  std::string ollama_url;
  ReportPaths report;
  // The answer journal of the run (journal_path_for), or empty for none.
  std::string journal_path;
  // Who may read the report files; the journal is always the owner's alone.
  FileAccess report_access = FileAccess::kUsual;
};

// What a front end chose for a run, before it is held against the sheet.
struct RunChoice {
  std::string id_col;    // a trimmed header name
  std::string text_col;  // a trimmed header name
  // A sheet without `id_col` stops the run (MissingColumns), or, with this
  // set, gets its rows numbered in a new first column "Response ID"
  // (add_row_numbers), which the run then uses.
  bool number_rows_without_id = false;
  std::optional<std::string> group_col;  // a trimmed header name, or none
  std::size_t batch_size = 1;
  int parallel = 1;  // requests at once
  std::string model;
  std::string ollama_url;
  ReportPaths report;
  std::string journal_path;  // empty for none
  FileAccess report_access = FileAccess::kUsual;
};

// The chosen columns that a sheet lacks (in the order identifier, text,
// group), and the columns it has: each front end words this its own way.
// what() names the first missing column.
struct MissingColumns : std::runtime_error {
  MissingColumns(std::vector<std::string> missing, std::vector<std::string> available);
  std::vector<std::string> missing;
  std::vector<std::string> available;
};

// The settings of a run on `table`, whose headers are trimmed: checks that
// it holds the chosen columns, numbering its rows where the choice says so.
// The one place where the command line, the wizard and the benchmarks turn
// their choices into a run. Throws MissingColumns.
RunSettings settings_for_run(SheetTable& table, const RunChoice& choice);

// The answer journal that goes with a report: its workbook's path with
// ".journal" in place of the extension.
std::string journal_path_for(const ReportPaths& report);

// What a run produced: the records written and how its batches went.
struct RunOutcome {
  std::vector<ResultRecord> records;
  BatchTally tally;
};

// The front ends' part of a run. Every hook is optional, runs on the run's
// thread, and may throw to end the run.
struct RunHooks {
  // After the comments are gathered, before any request.
  std::function<void(std::size_t comment_count)> on_comments;
  BatchPlanHook on_plan;
  BatchStartHook on_batch_start;
  BatchDoneHook on_batch_done;
  // As each batch ends, in the order they end (see run_batches).
  BatchStartHook on_batch_ended;
  // After the answers are merged into records, before the report is written.
  std::function<void(int total_batches)> on_merged;
  // Once both report files are complete, before the run summary.
  std::function<void(const ReportPaths&)> on_report_written;
};

// Gathers the comments, analyses them batch after batch, merges the answers,
// writes the report (workbook and CSV, each replaced whole) and prints the
// run summary, with every line on `out`. Blocks for as long as the model
// server takes (up to 180 s of silence per batch). With a journal path, every
// reply is kept there as it arrives and replies kept by an earlier run are
// reused; once the report is complete and every batch got its reply, the
// records this run used leave the journal (the file goes when none remain:
// other models' answers stay), and otherwise it stays whole (also when the
// run fails or stops). Before the first request it checks that the report's
// folder takes a new file, so that no answer is asked for that could be
// neither kept nor written, and locks the journal for the whole run. An
// answer that cannot be parsed is kept in failed_batch.json in the working
// folder, not beside the report. Throws what the steps throw:
// std::runtime_error for a column the table lacks and for files that cannot
// be written, JournalInUse when another run holds the journal, Cancelled once
// `stop` is requested, and once `wind_down` is: no further request is sent,
// and the run ends (Cancelled) when the requests in flight have been
// answered and journaled (see run_batches).
RunOutcome run_pipeline(const SheetTable& table, const RunSettings& settings, const RunHooks& hooks,
                        std::ostream& out, std::stop_token stop = {},
                        std::stop_token wind_down = {});

// The run's last line when comments got no answer: what to check when the
// server answered nothing at all, or else how many comments are left and that
// the same run again asks only for those. Empty when every batch got a reply.
std::string unanswered_notice(const RunOutcome& outcome, const RunSettings& settings);
// Prints that line, if any.
void print_unanswered_notice(const RunOutcome& outcome, const RunSettings& settings,
                             std::ostream& out);

// Puts a first column "Response ID" before the others, holding each data
// row's position (0, 1, 2, ...), for a sheet that identifies its rows no
// other way.
void add_row_numbers(SheetTable& table);

}  // namespace mirelund
