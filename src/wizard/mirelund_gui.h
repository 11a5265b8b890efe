// The desktop wizard: one object that owns the window's state and builds each
// page from scratch on the emptied window.
//
// Everything runs on the GUI thread. The object does not own the window; it
// must not outlive it, except that a confirmed exit (exit_app) schedules the
// window's destruction and the object is then only destroyed. Message boxes
// and file dialogs go through the Dialogs given to the constructor, which
// must outlive the object.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wizard/dialogs.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QWidget;

namespace mirelund {

class MirelundGUI {
 public:
  // Sets up the window (title, size, theme, background) and shows the start page.
  MirelundGUI(QWidget* root, Dialogs& dialogs);
  MirelundGUI(const MirelundGUI&) = delete;
  MirelundGUI& operator=(const MirelundGUI&) = delete;

  // Destroys every widget of the window, so that a page starts on an empty one.
  void clear_window();
  void show_main_page();
  // The open-file dialog; a picked file leads to the sheet page.
  void browse_file();
  // Reads the whole workbook and lists its sheets; back to the start page on failure.
  void show_sheet_selection();
  // The sheet page's Next, given the names the page lists.
  void select_sheet(const std::vector<std::string>& sheet_names);
  // Reads the chosen sheet, detects the identifier column and lists the columns.
  void show_column_selection();
  // The column page's Next, given the names the page lists.
  void select_column(const std::vector<std::string>& column_names);
  void show_batch_size_selection();
  // Builds the progress page; the background run is not started yet.
  void start_analysis();
  void show_progress_page();
  // Asks the server to unload the model in model_var; waits up to its time-out.
  void unload_ollama_model();
  // The error box after a failed run, then the start page.
  void show_error(const std::string& error_message);
  // Start page's Exit: question, unload, temporary files deleted, window closed.
  void exit_app();

  QWidget* root;
  std::optional<std::string> file_path;
  std::optional<std::string> sheet_name;
  std::optional<std::string> column_name;
  std::optional<std::string> id_column_name;
  int batch_size = 5;
  std::string model_var = "gemma2:9b";
  std::string ollama_url;
  std::optional<std::string> results_path;
  std::optional<std::string> results_csv_path;
  // When the first progress update of the current or latest run was applied.
  std::optional<std::chrono::steady_clock::time_point> start_time;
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

 private:
  Dialogs& dialogs_;
};

}  // namespace mirelund
