/*
 * Carries a sheet table through one analysis, from the choice of columns to the closing lines on
 * the console. settings_for_run comes first, because it may add an identifier column to the table
 * and returns the configuration that names it; run_pipeline then reads both without changing them.
 * The group column, the hand labels, the report's folder and the journal are dealt with before the
 * model is asked, so that a bad choice costs no waiting. The tally that run_pipeline returns is
 * what the notice functions word afterwards.
 */
#include "run/run.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "analysis/evaluation/evaluation.h"
#include "analysis/files/files.h"
#include "analysis/model/journal.h"
#include "analysis/platform/platform.h"
#include "report/comparison.h"
#include "report/report.h"

namespace mirelund {

std::string file_stem(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // "may.v2.xlsx" gives "may.v2", while "may", ".xlsx" and "may." come back whole, so a non-empty
  // name never yields an empty stem.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

ReportPaths report_paths(const std::string& in_path) {
  // The folder is split off before the extension is looked for, or the dot in "v1.2/may" would cut
  // the path short. The separator stays with the folder: "data/may.xlsx" becomes "data/" and
  // "may", and then "data/may_topic_analysis.xlsx". A bare name has an empty folder and gives
  // relative paths.
  const std::size_t slash = in_path.find_last_of(path_separators());
  const std::string folder = slash == std::string::npos ? "" : in_path.substr(0, slash + 1);
  const std::string stem =
      file_stem(slash == std::string::npos ? in_path : in_path.substr(slash + 1));
  return {folder + stem + "_topic_analysis.xlsx", folder + stem + "_topic_analysis.csv"};
}

// The base class is initialised before the members, so the message reads the first name before the
// list is moved away. An empty list gives an empty name rather than a call of front() on nothing.
MissingColumns::MissingColumns(std::vector<std::string> missing_columns,
                               std::vector<std::string> available_columns)
    : Error(ErrorKind::kInput, "Column '" +
                                   (missing_columns.empty() ? "" : missing_columns.front()) +
                                   "' not found in sheet"),
      missing(std::move(missing_columns)),
      available(std::move(available_columns)) {}

RunConfig settings_for_run(SheetTable& table, const RunConfig& choice) {
  // Compares whole names exactly, case included. It looks at the table by reference, so the later
  // checks also see a column that add_row_numbers has put in.
  const auto has = [&](const std::string& name) {
    return std::find(table.headers.begin(), table.headers.end(), name) != table.headers.end();
  };
  RunConfig config = choice;
  // Gathers every absent column before throwing, so that a front end can report them all at once.
  // A name chosen for two purposes is listed once for each.
  std::vector<std::string> missing;
  if (!has(config.id_col)) {
    if (config.number_rows_without_id) {
      add_row_numbers(table);
      config.id_col = "Response ID";
    } else {
      missing.push_back(config.id_col);
    }
  }
  if (!has(config.text_col)) missing.push_back(config.text_col);
  if (config.group_col && !has(*config.group_col)) missing.push_back(*config.group_col);
  for (const std::string& kept : config.keep_cols)
    if (!has(kept)) missing.push_back(kept);
  // Loops over pointers to the two optional settings: the first dereference tells whether a column
  // was chosen, the second gives its name.
  for (const auto* gold : {&config.gold_sentiment_col, &config.gold_topics_col})
    if (*gold && !has(**gold)) missing.push_back(**gold);
  if (!missing.empty()) throw MissingColumns(std::move(missing), table.headers);
  return config;
}

std::string journal_path_for(const ReportPaths& report) {
  const std::size_t slash = report.xlsx.find_last_of(path_separators());
  // Only the part from here on goes to file_stem, which would otherwise take a dot in a folder's
  // name for the extension. "out/may_topic_analysis.xlsx" gives "out/may_topic_analysis.journal".
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  return report.xlsx.substr(0, name) + file_stem(report.xlsx.substr(name)) + ".journal";
}

RunOutcome run_pipeline(const SheetTable& table, const RunConfig& settings, const RunHooks& hooks,
                        std::ostream& out, std::stop_token stop, RequestRunner* runner) {
  const std::vector<CommentItem> comments =
      gather_comments(table, settings.id_col, settings.text_col);
  // Taken before any request, so that a missing group column stops the run
  // before the server is asked anything.
  std::optional<Grouping> grouping;
  if (settings.group_col) {
    grouping = Grouping{*settings.group_col, group_values(table, *settings.group_col)};
    check_group_count(*grouping);
  }
  // So are the hand labels: an unknown label stops the run, naming its row.
  std::optional<HandLabels> hand;
  if (settings.gold_sentiment_col || settings.gold_topics_col)
    hand = read_hand_labels(table, settings.gold_sentiment_col.value_or(""),
                            settings.gold_topics_col.value_or(""));
  if (hooks.on_comments) hooks.on_comments(comments.size());

  check_folder_takes_files(utf8_name(filesystem_path(settings.report.xlsx).parent_path()));
  // Locked from here to the end of the run: a second run of the same
  // workbook stops here, before any request.
  std::optional<AnswerJournal> journal;
  if (!settings.journal_path.empty()) journal.emplace(settings.journal_path, out);
  RunOutcome outcome;
  const auto backend = make_backend(settings.server);
  // Without a journal path the batches get a null journal. The call returns once the batches have
  // ended, also after a stop, which is why `stop` is looked at again further down.
  BatchRun batches = run_batches(comments, settings.batches, *backend, hooks.batches, out, stop,
                                 journal ? &*journal : nullptr, runner);
  outcome.tally = batches.tally;
  outcome.records = merge_results(table, settings.id_col, settings.text_col, batches.entries);
  if (hooks.on_merged) hooks.on_merged(batch_count(comments.size(), settings.batches.batch_size));

  // Stands after the merge and its hook, so that a stop requested as late as on_merged still
  // prevents the report. From here on `stop` is not consulted, and a later request does not
  // interrupt the writing.
  if (stop.stop_requested()) throw Cancelled();
  // The grouping and the evaluation go in as plain pointers to locals of this function, null when
  // not asked for. Both locals must therefore outlive the call of write_report.
  ReportExtras extras;
  extras.grouping = grouping ? &*grouping : nullptr;
  extras.kept = kept_columns(table, settings.keep_cols);
  extras.examples = settings.examples;
  extras.cut_comments = comments_cut_for_model(comments);
  std::optional<Evaluation> evaluation;
  // Has to come before write_report, which takes the result through `extras`; the same result is
  // printed at the end.
  if (hand) evaluation = evaluate(outcome.records, *hand, normalize_topic);
  extras.evaluation = evaluation ? &*evaluation : nullptr;
  try {
    write_report(outcome.records, settings.report.xlsx, settings.report.csv, out,
                 settings.report_access, extras);
  } catch (const WriteError& e) {
    // The journal stays: the next run takes every answer from it.
    if (!e.open_elsewhere() || !journal) throw;
    // Only a report file open in another program, in a run with a journal, gets the longer
    // message; there, closing the file and running again is enough. Other errors pass on
    // unchanged.
    throw WriteError(e.path(),
                     e.reason() + "; the answers received are kept in " + settings.journal_path +
                         ", so running again does not ask the server for them again",
                     true);
  }
  if (hooks.on_report_written) hooks.on_report_written(settings.report);
  print_run_summary(outcome.records, out, extras.cut_comments);
  if (evaluation) print_evaluation(*evaluation, out);
  return outcome;
}

// The cases are tested in order, and each ending relies on the earlier ones being ruled out.
// Reordering them can make the notice promise something untrue.
std::string unanswered_notice(const RunOutcome& outcome, const RunConfig& settings) {
  const BatchTally& t = outcome.tally;
  if (t.unanswered_comments == 0) return {};
  if (t.replied == 0) {
    // The advice differs by the kind of server: the `ollama` commands would be of no use with an
    // OpenAI-style API, where a key may be what is lacking.
    if (settings.server.api == Api::kOpenAi)
      return "⚠ No comment was analysed: the model server at " + settings.server.url +
             " gave no answer for the model " + settings.server.model +
             ". Check that the server is running, that it serves that model, and that its API "
             "key (if it asks for one) is given.";
    return "⚠ No comment was analysed: the model server at " + settings.server.url +
           " gave no answer for the model " + settings.server.model +
           ". Check that the server is running (ollama serve) and that the model is pulled "
           "(ollama pull " +
           settings.server.model + ").";
  }
  const auto comments = [](std::size_t n) {
    return std::to_string(n) + (n == 1 ? " comment" : " comments");
  };
  const std::string head =
      "⚠ " + comments(t.unanswered_comments) + " got" + " no answer from the model server; ";
  // Comments that an answered batch's reply left out are not asked for
  // again: the same request would bring the same reply back from the journal.
  if (t.comments_to_ask_again == 0)
    return head + "the model's replies left " + (t.unanswered_comments == 1 ? "it" : "them") +
           " out, so running the same analysis again does not ask for " +
           (t.unanswered_comments == 1 ? "it." : "them.");
  // Must precede the two endings below, which both promise that kept answers spare the server.
  if (!t.replies_kept)
    return head +
           "the answers received could not all be kept in an answer journal, so running the "
           "same analysis again may ask the server again for comments it answered.";
  // With 30 comments unanswered and 10 to ask again, the other 20 were left out by replies that
  // did arrive. The notice gives both numbers, so that nobody expects all 30 to be asked for.
  if (t.comments_to_ask_again < t.unanswered_comments)
    return head + "the answers received are kept in " + settings.journal_path +
           ", and running the same analysis again asks the server only for the " +
           comments(t.comments_to_ask_again) + " of the batches that got no answer.";
  // Here the two counts are equal, so "that one" or "those" can stand for all the comments named
  // at the start.
  return head + "the answers received are kept in " + settings.journal_path +
         ", and running the same analysis again asks the server only " +
         (t.unanswered_comments == 1 ? "for that one." : "for those.");
}

void print_unanswered_notice(const RunOutcome& outcome, const RunConfig& settings,
                             std::ostream& out) {
  const std::string notice = unanswered_notice(outcome, settings);
  if (!notice.empty()) out << notice << std::endl;
}

std::string kept_answers_notice(const RunOutcome& outcome, const RunConfig& config) {
  const int replayed = outcome.tally.replayed;
  if (replayed == 0) return {};
  // The plural follows the total, not the replayed count: "1 of 5 batches' answers", but "1 of 1
  // batch's answers".
  return "✓ " + std::to_string(replayed) + " of " + std::to_string(outcome.tally.batches) +
         (outcome.tally.batches == 1 ? " batch's" : " batches'") +
         " answers came from earlier runs, kept in " + config.journal_path +
         "; --fresh asks the model again for every comment.";
}

void print_kept_answers_notice(const RunOutcome& outcome, const RunConfig& config,
                               std::ostream& out) {
  const std::string notice = kept_answers_notice(outcome, config);
  if (!notice.empty()) out << notice << std::endl;
}

void add_row_numbers(SheetTable& table) {
  table.headers.insert(table.headers.begin(), "Response ID");
  SheetRows numbered;
  // Each row grows at the front just as the headers did, which keeps cells and headers aligned:
  // the third row {"Ana", "Bien"} becomes {2, "Ana", "Bien"}.
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    std::vector<CellValue> row = table.rows[i];
    row.insert(row.begin(), CellValue::whole(static_cast<std::int64_t>(i)));
    numbered.push_back(row);
  }
  table.rows = std::move(numbered);
}

}  // namespace mirelund
