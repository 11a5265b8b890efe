#include "wizard/wizard_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "analysis/files/private_access.h"
#include "analysis/model/ollama.h"
#include "analysis/platform/platform.h"
#include "analysis/text/text.h"
#include "analysis/workbook/workbook.h"
#include "wizard/texts.h"

namespace mirelund {

namespace {

// A failure the run itself decides on; its message is shown as it stands.
struct RunError : Error {
  explicit RunError(const std::string& what) : Error(ErrorKind::kInput, what) {}
};

// The user cancelled: the run ends before its next request, or before the
// report.
struct UserCancelled {};

// The progress page's line for the batch under way.
std::string batch_message(int batch_num, int total) {
  return wizard_format(QT_TRANSLATE_NOOP("MirelundGUI", "Analyzing batch {} of {}..."),
                       wizard_number(batch_num), wizard_number(total));
}

// The completion page's line when comments got no answer, in the user's
// language: what the console's line says, for the staff who read the page
// (the journal's path stays on the console).
std::string page_notice(const BatchTally& t, const WizardRunSettings& settings) {
  if (t.unanswered_comments == 0) return {};
  if (t.replied == 0)
    return wizard_format(
        QT_TRANSLATE_NOOP("MirelundGUI",
                          "⚠ No comment was analysed: the model server at {} gave no answer for "
                          "the model {}. Check that the server is running and that the model is "
                          "on it (ollama pull {})."),
        settings.ollama_url, settings.model, settings.model);
  const std::string count = wizard_number(static_cast<long long>(t.unanswered_comments));
  if (t.comments_to_ask_again == 0)
    return wizard_format(
        QT_TRANSLATE_NOOP("MirelundGUI",
                          "⚠ Comments without an answer: {}. The model's replies left them out, "
                          "so running the same analysis again does not ask for them."),
        count);
  if (!t.replies_kept)
    return wizard_format(
        QT_TRANSLATE_NOOP("MirelundGUI",
                          "⚠ Comments without an answer: {}. The answers received could not all "
                          "be kept, so running the same analysis again may ask the server again "
                          "for comments it answered."),
        count);
  if (t.comments_to_ask_again < t.unanswered_comments)
    return wizard_format(
        QT_TRANSLATE_NOOP("MirelundGUI",
                          "⚠ Comments without an answer: {}. The answers received are kept: "
                          "running the same analysis again asks the server only for the {} "
                          "comments of the batches that got no answer."),
        count, wizard_number(static_cast<long long>(t.comments_to_ask_again)));
  return wizard_format(QT_TRANSLATE_NOOP("MirelundGUI",
                                         "⚠ Comments without an answer: {}. The answers received "
                                         "are kept: running the same analysis again asks the "
                                         "server only for those."),
                       count);
}

}  // namespace

WizardFolders wizard_folders(const std::string& temp_folder, const std::string& window_folder) {
  const std::string user = private_folder_path(temp_folder);
  return {user, utf8_name(filesystem_path(user) / filesystem_path(window_folder))};
}

std::string new_window_folder_name() {
  std::random_device random;
  return fmt::format("window-{:08x}{:08x}", random(), random());
}

ReportPaths temporary_report_paths(const std::string& input_path, const std::string& temp_folder) {
  namespace fs = std::filesystem;
  const std::string stem = file_stem(utf8_name(filesystem_path(input_path).filename()));
  return {
      utf8_name(filesystem_path(temp_folder) / filesystem_path(stem + "_topic_analysis_temp.xlsx")),
      utf8_name(filesystem_path(temp_folder) / filesystem_path(stem + "_topic_analysis_temp.csv"))};
}

bool enter_private_working_folder(const std::string& temp_folder) {
  try {
    const std::string user = private_folder_path(temp_folder);
    make_private_folder(user);
    std::error_code ec;
    std::filesystem::current_path(filesystem_path(user), ec);
    return !ec;
  } catch (const std::exception&) {
    return false;
  }
}

std::string format_time(double seconds) {
  if (!(seconds >= 0)) seconds = 0;  // a clock set back, or no time at all
  if (seconds < 60) return fmt::format("{}s", static_cast<long long>(seconds));
  if (seconds < 3600)
    return fmt::format("{}m {}s", static_cast<long long>(seconds / 60),
                       static_cast<long long>(std::fmod(seconds, 60)));
  return fmt::format("{}h {}m", static_cast<long long>(seconds / 3600),
                     static_cast<long long>(std::fmod(seconds, 3600) / 60));
}

void run_wizard_analysis(const WizardRunSettings& settings, const WizardRunCallbacks& callbacks,
                         std::ostream& out, std::stop_token stop, std::stop_token cancel) {
  const auto check_cancel = [&] {
    if (cancel.stop_requested()) throw UserCancelled();
  };
  const auto say_cancelled = [&] {
    out << "Analysis cancelled: no report was written; the answers received so far are kept, "
           "and Start Analysis resumes from them."
        << std::endl;
    if (callbacks.cancelled) callbacks.cancelled();
  };
  // What the run was doing, for the diagnostic of a failure.
  std::string step = "reading the sheet";
  try {
    // Only the columns the run uses are kept; a wide export's other
    // columns are parsed and dropped.
    const std::string id_col = settings.id_column_name.value_or("Response ID");
    std::vector<std::string> columns{id_col, settings.column_name};
    if (settings.group_column_name) columns.push_back(*settings.group_column_name);
    SheetTable table = read_sheet_columns(settings.file_path, settings.sheet_name, columns);
    trim_headers(table);

    step = "preparing the comments";
    // The temporary folder is shared by every account on the machine: each
    // user's files go in a folder of their own, each window's in its own.
    const WizardFolders folders = wizard_folders(settings.temp_folder, settings.window_folder);
    RunConfig choice;
    choice.id_col = id_col;
    choice.text_col = settings.column_name;
    choice.number_rows_without_id = true;
    choice.group_col = settings.group_column_name;
    // The column compared by stays beside each result, to filter by; the
    // topic examples are always written.
    if (settings.group_column_name) choice.keep_cols.push_back(*settings.group_column_name);
    choice.examples = true;
    choice.batches.batch_size = settings.batch_size;
    choice.batches.parallel = settings.parallel;
    choice.batches.fresh = settings.fresh;
    choice.server.api = settings.api;
    choice.server.structured = settings.structured;
    choice.server.model = settings.model;
    choice.server.url = settings.ollama_url;
    // A key is never typed into the wizard: the environment gives it.
    if (const char* key = std::getenv("MIRELUND_API_KEY")) choice.server.api_key = trim(key);
    choice.report = temporary_report_paths(settings.file_path, folders.window);
    // Keyed by the workbook's name, not the window: the same analysis again,
    // from any window, resumes.
    choice.journal_path =
        journal_path_for(temporary_report_paths(settings.file_path, folders.user));
    choice.report_access = FileAccess::kOwnerOnly;
    RunConfig run;
    try {
      run = settings_for_run(table, choice);
    } catch (const MissingColumns& e) {
      // The comment column first, then the group column, as the page chose them.
      throw RunError(wizard_format(
          QT_TRANSLATE_NOOP("MirelundGUI", "Column '{}' not found in sheet"), e.missing.front()));
    }

    step = "preparing the working folder";
    make_private_folder(folders.user);
    make_private_folder(folders.window);

    RunHooks hooks;
    int ended = 0;
    hooks.batches.on_plan = [&](const std::vector<bool>& sent) {
      if (callbacks.batch_plan) callbacks.batch_plan(sent);
      const int total = static_cast<int>(sent.size());
      if (total > 0) callbacks.update_progress(0, total, batch_message(1, total));
    };
    hooks.on_comments = [&](std::size_t count) {
      if (count == 0)
        throw RunError(wizard_text(
            QT_TRANSLATE_NOOP("MirelundGUI", "No valid comments found in the selected column")));
      check_cancel();
      if (callbacks.comments) callbacks.comments(count);
      out << "Found " << count << " comments to analyze\n"
          << "Using model: " << settings.model << std::endl;
    };
    hooks.batches.on_batch_start = [&](int batch_num, int total_batches) {
      check_cancel();
      step = fmt::format("analysing batch {} of {}", batch_num, total_batches);
    };
    // The page counts the batches ended, which with several requests at once
    // end in any order.
    hooks.batches.on_batch_ended = [&](int batch_num, int total_batches) {
      ++ended;
      if (callbacks.batch_ended) callbacks.batch_ended(batch_num);
      if (ended < total_batches)
        callbacks.update_progress(ended, total_batches, batch_message(ended + 1, total_batches));
    };
    hooks.batches.on_batch_done = [&](int batch_num, int total_batches,
                                      const BatchOutcome& outcome) {
      out << outcome_lines(outcome) << (outcome.failed() ? "⚠" : "✓") << " Batch " << batch_num
          << "/" << total_batches << " (" << outcome.matched << " analyzed)" << std::endl;
      step = "merging the answers";
    };
    hooks.batches.on_notice = [&](const std::string& line) { out << line << std::endl; };
    hooks.on_merged = [&](int total_batches) {
      check_cancel();
      callbacks.update_progress(
          total_batches, total_batches,
          wizard_text(QT_TRANSLATE_NOOP("MirelundGUI", "Writing the report...")));
      step = "writing the report";
    };
    hooks.on_report_written = [&](const ReportPaths& paths) {
      callbacks.report_written(paths);
      step = "printing the run summary";
    };
    // A Cancel and the window's end both stop the run at once: the requests
    // in flight are abandoned, every reply that arrived is journaled.
    std::stop_source ending;
    const std::stop_callback on_stop(stop, [&] { ending.request_stop(); });
    const std::stop_callback on_cancel(cancel, [&] { ending.request_stop(); });
    const RunOutcome outcome = run_pipeline(table, run, hooks, out, ending.get_token());

    out << "\n✓ Resultados guardados temporalmente" << std::endl;
    // The OpenAI-compatible API has no request that unloads a model: then
    // nothing is said about it.
    step = "unloading the model";
    if (settings.api == Api::kOllama) unload_ollama_model(settings.ollama_url, settings.model, out);
    if (callbacks.analysed) callbacks.analysed(compute_statistics(outcome.records).total_responses);
    const std::string notice = unanswered_notice(outcome, run);
    if (!notice.empty()) {
      out << notice << std::endl;
      if (callbacks.unanswered) callbacks.unanswered(page_notice(outcome.tally, settings));
    }
    callbacks.completed();
  } catch (const Cancelled&) {
    // Once the window is gone nobody is left to tell.
    if (!stop.stop_requested() && cancel.stop_requested()) say_cancelled();
  } catch (const UserCancelled&) {
    say_cancelled();
  } catch (const std::exception& e) {
    // The console keeps the diagnostic; the box shows the message alone.
    const std::string details = fmt::format("The analysis stopped while {}.\n{} error: {}", step,
                                            error_kind_name(error_kind(e)), e.what());
    out << "ERROR: " << details << std::endl;
    callbacks.failed(e.what());
  } catch (...) {
    const std::string details =
        fmt::format("The analysis stopped while {}.\nunknown error: no description", step);
    out << "ERROR: " << details << std::endl;
    callbacks.failed(
        wizard_text(QT_TRANSLATE_NOOP("MirelundGUI", "An unknown error stopped the analysis.")));
  }
}

}  // namespace mirelund
