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

#include "analysis/errors/error.h"
#include "analysis/files/files.h"
#include "analysis/model/backend.h"
#include "analysis/model/batches.h"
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

// One run's configuration: what the command line, the wizard and the
// benchmarks fill, and the run reads. A new option of a run is one field
// here, set by each front end that offers it.
struct RunConfig {
  // Trimmed header names of the table.
  std::string id_col = "Response ID";
  std::string text_col = "Comments";
  // A sheet without `id_col` stops the run (MissingColumns), or, with this
  // set, gets its rows numbered in a new first column "Response ID"
  // (add_row_numbers), which the run then uses.
  bool number_rows_without_id = false;
  // A column to compare by (the report's "Comparación" sheet), or none.
  std::optional<std::string> group_col;
  // Columns of labels given by hand to compare the answers with (the
  // report's "Evaluación" sheet and a console block), or none.
  std::optional<std::string> gold_sentiment_col;
  std::optional<std::string> gold_topics_col;
  // Columns carried into the detail sheet and the CSV after the five fields.
  std::vector<std::string> keep_cols;
  // Whether the report has the sheet "Temas y ejemplos".
  bool examples = false;
  // Where and how the answers are asked for.
  ServerConfig server;
  BatchOptions batches;
  ReportPaths report;
  // The answer journal of the run (journal_path_for), or empty for none.
  std::string journal_path;
  // Who may read the report files; the journal is always the owner's alone.
  FileAccess report_access = FileAccess::kUsual;
};

// The chosen columns that a sheet lacks (in the order identifier, text,
// group, kept, hand sentiment, hand topics), and the columns it has: each
// front end words this its own way.
// what() names the first missing column.
struct MissingColumns : Error {
  MissingColumns(std::vector<std::string> missing, std::vector<std::string> available);
  std::vector<std::string> missing;
  std::vector<std::string> available;
};

// The configuration of a run on `table`, whose headers are trimmed: checks
// that it holds the chosen columns, numbering its rows where the
// configuration says so (the result then names "Response ID"). The one
// place where the command line, the wizard and the benchmarks hold their
// choices against a sheet. Throws MissingColumns.
RunConfig settings_for_run(SheetTable& table, const RunConfig& choice);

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
  // The batches' hooks (see run_batches).
  BatchHooks batches;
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
// be written, JournalInUse when another run holds the journal, and
// Cancelled once `stop` is requested: no further request is sent, the
// requests in flight are abandoned and every reply that arrived is in the
// journal (see run_batches). `runner` replaces the threaded request runner
// (tests script one).
RunOutcome run_pipeline(const SheetTable& table, const RunConfig& config, const RunHooks& hooks,
                        std::ostream& out, std::stop_token stop = {},
                        RequestRunner* runner = nullptr);

// The run's last line when comments got no answer: what to check when the
// server answered nothing at all, or else how many comments are left and that
// the same run again asks only for those. Empty when every batch got a reply.
std::string unanswered_notice(const RunOutcome& outcome, const RunConfig& config);
// Prints that line, if any.
void print_unanswered_notice(const RunOutcome& outcome, const RunConfig& config, std::ostream& out);

// The run's last line when some answers came from the journal: how many,
// where they are kept, and how to ask again. Empty when none did.
std::string kept_answers_notice(const RunOutcome& outcome, const RunConfig& config);
void print_kept_answers_notice(const RunOutcome& outcome, const RunConfig& config,
                               std::ostream& out);

// Puts a first column "Response ID" before the others, holding each data
// row's position (0, 1, 2, ...), for a sheet that identifies its rows no
// other way.
void add_row_numbers(SheetTable& table);

}  // namespace mirelund
