// The wizard's background run, without the toolkit: what the worker thread
// does between Start Analysis and the completion page, and how it reports
// progress and failure. The window turns the callbacks into posts to the GUI
// thread; tests call this directly.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "run/run.h"

namespace mirelund {

// The run's settings as they stood when Start Analysis was pressed.
struct WizardRunSettings {
  std::string file_path;
  std::string sheet_name;
  std::string column_name;                    // the comment column, trimmed
  std::optional<std::string> id_column_name;  // the detected identifier column
  std::size_t batch_size = 5;
  std::string model;
  std::string ollama_url;
  // The folder that holds this user's private working folder
  // (private_folder_root(): no other account can make a folder there). The
  // report files go in a folder of the window's own, `window_folder`, inside
  // the private folder; the journal goes in the private folder itself.
  std::string temp_folder;
  std::string window_folder = "window";
  // The column to compare by (the report's "Comparación" sheet), trimmed, or none.
  std::optional<std::string> group_column_name;
  int parallel = 1;  // requests to the server at once
  // Ask the model again for every comment instead of taking kept answers.
  bool fresh = false;
  // The API the server answered in, and whether the answer's schema goes
  // with every request.
  Api api = Api::kOllama;
  bool structured = false;
};

// Where a window's runs keep their files: this user's private working
// folder in `temp_folder`, and the window's own folder in it.
struct WizardFolders {
  std::string user;
  std::string window;
};
WizardFolders wizard_folders(const std::string& temp_folder, const std::string& window_folder);

// A random name for a window's own folder: 64 random bits, so that no two
// windows meet.
std::string new_window_folder_name();

// Called on the worker thread, in this order: the batch plan (optional),
// progress updates (one before the first batch, one as each batch but the
// last ends, each after that batch's batch_ended, and one after the merge),
// the report paths once both files are written, the number of comments
// analysed and the unanswered notice (both optional; the notice only when
// some comment got no answer), then exactly one of completed, cancelled or
// failed. A progress update's `current` counts the batches ended.
struct WizardRunCallbacks {
  std::function<void(int current, int total, const std::string& message)> update_progress;
  std::function<void(const ReportPaths& paths)> report_written;
  std::function<void()> completed;
  // The text for the error box: the failure's own message.
  std::function<void(const std::string& message)> failed;
  // Optional. Before the first update: for each batch, whether it is sent to
  // the server rather than answered from the journal of an earlier run.
  std::function<void(const std::vector<bool>& sent)> batch_plan;
  // Optional. As each batch ends (counted from 1), in the order they end:
  // with several requests at once, not always in batch order.
  std::function<void(int batch_num)> batch_ended;
  // Optional. Before completed: how many comments got an answer.
  std::function<void(std::size_t analysed)> analysed;
  // Optional. Before completed, when some comments got no answer: the
  // completion page's line that says how many and what a rerun does (the
  // console's last line, in the user's language and without the journal's
  // path).
  std::function<void(const std::string& notice)> unanswered;
  // Optional. The run stopped because `cancel` was requested; no report was
  // written, and the journal keeps every answer received.
  std::function<void()> cancelled;
  // Optional. Once the comments are gathered, before the first request:
  // how many the run analyses.
  std::function<void(std::size_t count)> comments;
};

// The temporary report files of an input workbook:
// {stem}_topic_analysis_temp.xlsx and .csv in `temp_folder`.
ReportPaths temporary_report_paths(const std::string& input_path, const std::string& temp_folder);

// Reads the sheet, numbers its rows when it has no identifier column, runs
// the analysis, writes the report into the window's folder, prints the run
// summary and asks the server to unload the model, with every line on `out`.
// Before any request it makes or checks both working folders (see
// make_private_folder) and locks the workbook's journal, which lets two
// windows never share a file and one workbook be analysed by one run at a
// time; a folder that is not private, or a journal in use, fails the run.
// Never throws: a failure prints "ERROR: {details}" and calls `failed`. A
// stop request ends the run quietly, with no callback, abandoning the
// requests under way. A cancel request abandons the requests under way too
// (their batches are asked again when the run is resumed; every answer that
// arrived is in the journal), writes no report, then calls `cancelled`. An
// answer that cannot be parsed is kept in failed_batch.json in the
// process's working folder (the wizard makes that its private folder, see
// enter_private_working_folder), not beside the report.
void run_wizard_analysis(const WizardRunSettings& settings, const WizardRunCallbacks& callbacks,
                         std::ostream& out, std::stop_token stop = {}, std::stop_token cancel = {});

// Makes the user's private working folder in `temp_folder` (creating it as
// make_private_folder does) the process's working folder, so that what a
// run keeps there (failed_batch.json) never lands in the folder a menu
// started the program in (on Windows, the installation folder). Returns
// false, leaving the working folder as it was, when that fails.
bool enter_private_working_folder(const std::string& temp_folder);

// A duration as the progress and completion pages show it: "59s", "2m 5s",
// "1h 2m".
std::string format_time(double seconds);

}  // namespace mirelund
