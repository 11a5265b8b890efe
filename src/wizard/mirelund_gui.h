// The desktop wizard: one object that owns the window's state and builds each
// page from scratch on the emptied window.
//
// Everything runs on the GUI thread except a run's worker (run_analysis and
// update_progress), which touches no widget and no field: it posts actions,
// carrying copies of their data, to the GUI thread's event queue. The object
// does not own the window; it must not outlive it, except that a confirmed
// exit (exit_app) schedules the window's destruction and the object is then
// only destroyed. Destroying the object stops a run under way and waits for
// its worker (the program itself never does: it ends without waiting, see
// run_wizard). Message boxes and file dialogs go through the Dialogs given to
// the constructor, which must outlive the object.
#pragma once

#include <QCoreApplication>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "wizard/dialogs.h"
#include "wizard/server_status.h"
#include "wizard/wizard_run.h"
#include "wizard/wizard_state.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTimer;
class QObject;
class QListWidget;
class QProgressBar;
class QPushButton;
class QWidget;

namespace mirelund {

class MirelundGUI {
  // tr(): the texts are translated in the context "MirelundGUI".
  Q_DECLARE_TR_FUNCTIONS(MirelundGUI)

 public:
  // Sets up the window (title, size, theme, background) and shows the start page.
  MirelundGUI(QWidget* root, Dialogs& dialogs);
  ~MirelundGUI();
  MirelundGUI(const MirelundGUI&) = delete;
  MirelundGUI& operator=(const MirelundGUI&) = delete;

  // Destroys every widget of the window, so that a page starts on an empty one.
  void clear_window();
  void show_main_page();
  // The open-file dialog; a picked file leads to the sheet page.
  void browse_file();
  // Lists the workbook's sheets (reading no cell); back to the start page on failure.
  void show_sheet_selection();
  // The sheet page's Next, given the names the page lists.
  void select_sheet(const std::vector<std::string>& sheet_names);
  // Reads the chosen sheet's header row, detects the identifier column and
  // lists the columns.
  void show_column_selection();
  // The column page's Next, given the names the page lists.
  void select_column(const std::vector<std::string>& column_names);
  // The settings page; it also asks the server, in the background, which
  // models it holds, and shows the answer in one line under the model choice.
  void show_batch_size_selection();
  // Builds the progress page and starts the worker that runs the analysis.
  void start_analysis();
  // The progress page, with its Cancel button.
  void show_progress_page();
  // The progress page's Cancel (also Escape): the requests under way are
  // abandoned, no report is written, and the settings page comes back with
  // the line that says how to resume.
  void cancel_analysis();
  // Worker thread: posts one progress update to the GUI thread and returns.
  void update_progress(int current, int total, const std::string& message);
  static std::string format_time(double seconds);
  // The worker's body: the whole run with the settings taken at Start Analysis.
  void run_analysis();
  // Asks the server to unload the model in model_var; waits up to its time-out.
  void unload_ollama_model();
  // The error box after a failed run, then the start page.
  void show_error(const std::string& error_message);
  void show_completion_page();
  // Completion page's Download Results: saves a copy of the report workbook.
  void download_results();
  void show_download_complete();
  // Start page's Exit: question (the unsaved-report question when the
  // latest report was not saved), unload, temporary files and the window's
  // folder deleted, window closed.
  void exit_app();
  // The window's close control. During a run the window closes at once (the
  // answers are in the journal); with a report not saved, the user is asked
  // first; otherwise, or once the user leaves, the temporary files go.
  // Returns whether the window may close.
  bool close_requested();

  // Whether a run's worker is still going.
  bool run_in_progress() const { return running_; }

  // What the wizard knows and works out; the window draws it. Tests set
  // the clock and look at the estimate and the latest run here.
  WizardState& state() { return state_; }
  const WizardState& state() const { return state_; }

 private:
  WizardState state_;

 public:
  QWidget* root;
  // The pages' choices, kept in the state.
  std::optional<std::string>& file_path = state_.settings.file_path;
  std::optional<std::string>& sheet_name = state_.settings.sheet_name;
  std::optional<std::string>& column_name = state_.settings.column_name;
  std::optional<std::string>& id_column_name = state_.settings.id_column_name;
  int& batch_size = state_.settings.batch_size;
  std::string& model_var = state_.settings.model;
  // The column to compare by, chosen on the settings page; none for no comparison.
  std::optional<std::string>& group_column_name = state_.settings.group_column_name;
  std::string& ollama_url = state_.settings.ollama_url;
  // Requests to the server at once, 1 to kMostRequestsAtOnce.
  int& parallel = state_.settings.parallel;
  std::string& temp_folder = state_.settings.temp_folder;
  std::string& window_folder = state_.settings.window_folder;
  std::string bg_color = "#f0f0f0";
  std::string primary_color = "#2196F3";
  std::string success_color = "#4CAF50";

  // Widgets of the page on show; valid only while that page is shown.
  QLabel* file_display = nullptr;
  QListWidget* sheet_listbox = nullptr;
  QListWidget* column_listbox = nullptr;
  QLabel* progress_label = nullptr;
  QProgressBar* progress_bar = nullptr;
  QLabel* batch_label = nullptr;
  QLabel* elapsed_time_label = nullptr;
  QLabel* estimated_time_label = nullptr;
  QLabel* status_label = nullptr;
  QLabel* server_status_label = nullptr;
  QPushButton* cancel_button = nullptr;
  QComboBox* group_combobox = nullptr;
  QLineEdit* server_address_field = nullptr;
  QSpinBox* parallel_spinbox = nullptr;
  QFrame* model_radios_ = nullptr;

 private:
  // Drops the keys and clicks that arrived while the page was being built:
  // they were meant for the page before it.
  void drop_pending_input();
  // Called once a page is built: Return and Enter reach it only from now on
  // plus kReturnGuard (see ReturnGuard in the .cc).
  void page_shown();
  // Whether a Return or Enter pressed now may act on the page.
  bool takes_return() const;
  // GUI thread: applies one progress update to the progress page and redraws.
  void _update_progress_ui(int current, int total, const std::string& message);
  // GUI thread: the run's batch plan (see WizardState::apply_batch_plan).
  void _apply_batch_plan(const std::vector<bool>& sent) { state_.apply_batch_plan(sent); }
  // Asks the server for its models on a thread of its own; the answer is
  // shown only if the page that asked is still the one on show.
  void query_server_models();
  // The settings page's line about the server and the selected model.
  void show_server_status();
  // The address typed in the settings page's "Ollama server" field: the
  // line says at once whether it is a server address, and asks the server
  // once the typing has stopped for kServerRecheckDelay.
  void server_address_typed(const QString& text);
  // Keeps the server's address, the requests at once and the model where Qt
  // keeps the application's settings, for the next use of the wizard; the
  // file and the folder Mirelund makes for it are the user's alone.
  void remember_settings() const;
  // The model radio buttons of the settings page, from model_choices().
  void show_model_choices();
  // "The report has not been saved": Save, Leave without saving or Cancel.
  // Returns whether the user may leave (saved, or left without saving).
  bool may_leave_unsaved_report();
  // Removes the latest report's temporary files and the window's folder,
  // when nothing else is in it.
  void remove_temporary_files();
  // The folder the file dialogs start in: where the user last opened a
  // survey, else the user's Documents.
  std::string dialog_folder() const;

  // Runs `action` on the GUI thread when the event loop reaches it, after
  // everything posted before; callable from any thread.
  void post(std::function<void()> action);

  // The latest run's fields, in the state; only this object touches them.
  std::optional<std::chrono::steady_clock::time_point>& start_time = state_.start_time;
  std::optional<std::string>& results_path = state_.results_path;
  std::optional<std::string>& results_csv_path = state_.results_csv_path;

  Dialogs& dialogs_;
  // The receiver of posted actions; lives on the GUI thread as long as the object.
  std::unique_ptr<QObject> post_target_;
  // Cleared by Qt when the window is destroyed: actions posted after that
  // (the close control during a run) find nothing to act on and do nothing.
  QPointer<QWidget> window_alive_;
  WizardRunSettings run_settings_;  // written before the worker starts, then only read
  std::atomic<bool> running_ = false;
  std::stop_source stop_;    // requested only when the object goes
  std::stop_source cancel_;  // the current run's Cancel; a new one for each run
  std::thread worker_;

  // Counts the pages built, so that a late answer knows its page is gone.
  unsigned page_serial_ = 0;
  // Restarted at each change of the server's address; asks the server when
  // it fires. Lives on the settings page.
  QTimer* server_recheck_ = nullptr;
  ServerModelQueries model_queries_;

  // The settings page built after a cancelled run says how to resume.
  bool show_resume_line_ = false;
  // Filters Return and Enter for the window's pages; see page_shown.
  std::unique_ptr<QObject> return_guard_;
  std::chrono::steady_clock::time_point return_from_{};
  // Where Download Results saved the latest copy.
  std::string saved_path_;
  // Ticks every second while the progress page is shown.
  QTimer* elapsed_ticker_ = nullptr;
  // Watches the window's close control.
  std::unique_ptr<QObject> close_guard_;
  // The chosen sheet's column names, as the column page listed them.
  std::vector<std::string> sheet_columns_;
};

}  // namespace mirelund
