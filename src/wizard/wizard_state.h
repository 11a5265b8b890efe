// What the wizard knows and works out, without the toolkit: the choices the
// pages make, the progress page's texts and its estimate of the time left,
// the latest run's results, the server's answer about its models, and which
// columns the column page detects. The window (MirelundGUI) keeps one
// WizardState and only draws it. Everything here runs on the GUI thread,
// except ServerModelQueries' own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wizard/server_status.h"
#include "wizard/wizard_run.h"

namespace mirelund {

// The choices made on the pages. They outlive page changes and runs.
// Settings that a page adds (such as the number of requests at once) go
// here, and into run_settings() when the run uses them.
struct WizardSettings {
  std::optional<std::string> file_path;
  std::optional<std::string> sheet_name;
  std::optional<std::string> column_name;     // the comment column, trimmed
  std::optional<std::string> id_column_name;  // detected, not chosen
  int batch_size = 5;
  std::string model = "gemma2:9b";
  // The column to compare by; none for no comparison.
  std::optional<std::string> group_column_name;
  std::string ollama_url = std::string(kDefaultOllamaUrl);  // the server's base address
  int parallel = 1;  // requests at once, 1 to kMostRequestsAtOnce
  // Hold the model to the answer's form (remembered); ask the model again
  // for every comment (for this window only).
  bool structured = true;
  bool fresh = false;
  // The folder that holds the user's private folder, and the name of the
  // window's own folder in that (see WizardRunSettings).
  std::string temp_folder;
  std::string window_folder;
};

// The most requests at once the settings page offers.
inline constexpr int kMostRequestsAtOnce = 16;

// What the window remembers from one use of the wizard to the next, as the
// texts it keeps them in (QSettings): the server's address and the requests
// at once. Each is absent when nothing is kept.
struct RememberedSettings {
  std::optional<std::string> ollama_url;
  std::optional<std::string> parallel;
  std::optional<std::string> model;
  std::optional<std::string> structured{};  // "1" or "0"
};

// One model the settings page offers.
struct ModelChoice {
  std::string name;  // the model's tag, as the server lists it
};

// The progress page's texts after one update.
struct ProgressView {
  std::string elapsed;                  // "Elapsed: 30s"
  std::optional<std::string> estimate;  // the estimate's new text; none keeps the old
  int bar = 0;                          // 0 to 100
  // "1,240 of 3,075 comments (40 %)"; before the comments are counted,
  // the batches ended ("Batch 1 of 4").
  std::string batch;
  std::string message;
  bool answers_in = false;  // the last update: nothing is left to cancel
};

using WizardClock = std::function<std::chrono::steady_clock::time_point()>;

struct WizardState {
  WizardSettings settings;

  // The clock of the progress and completion pages and of the pages' Return
  // guard; tests set their own.
  WizardClock clock = std::chrono::steady_clock::now;

  // When the first progress update of the current or latest run was applied.
  std::optional<std::chrono::steady_clock::time_point> start_time;
  // The latest run that wrote a report: its two temporary files.
  std::optional<std::string> results_path;
  std::optional<std::string> results_csv_path;
  // Whether the latest run's report has been saved by Download Results
  // (true while there is none), and the workbook that run analysed, which
  // Download Results never replaces.
  bool report_saved = true;
  std::string analysed_path;
  // How many comments the latest run analysed; unknown before it completes.
  std::optional<std::size_t> analysed;
  // The run's last line when comments got no answer, for the completion page.
  std::string unanswered_notice;

  // The settings page's answer from the server.
  ServerAnswer server_answer;

  // The run's settings as they stand now; a batch size below 1 counts as 1.
  WizardRunSettings run_settings() const;
  // Forgets the previous run's progress, plan and outcome (not its files).
  void start_run();
  // The run has gathered `count` comments; progress counts them from now on.
  void apply_comment_count(std::size_t count);
  // Which batches of the run are sent to the server (the others are answered
  // from the journal of an earlier run); the estimate counts only those.
  void apply_batch_plan(const std::vector<bool>& sent);
  // A batch (counted from 1) has ended at clock(). The estimate of the time
  // left takes the rate at which the batches sent to the server end, so it
  // holds with several requests in flight, whatever order they end in.
  void apply_batch_ended(int batch_num);
  // Applies one progress update at clock(): the first one starts the clock.
  // `current` counts the batches ended.
  ProgressView apply_update(int current, int total, const std::string& message);
  // "Elapsed: 1m 5s", from start_time to clock(); "Elapsed: 0s" before.
  std::string elapsed_text() const;
  // "Total time: 1m 15s", from start_time to clock(); none before a run.
  std::optional<std::string> total_time_text() const;
  // Whether the latest run completed with no comment analysed.
  bool nothing_analysed() const { return analysed && *analysed == 0; }
  // The settings page's line about the server and the selected model.
  ServerStatusLine server_status() const;
  // The models the settings page offers, in order: gemma2:9b and gemma2:2b,
  // then every other model the server lists, then the chosen model when
  // none of those is it (so that a remembered model stays chosen).
  std::vector<ModelChoice> model_choices() const;
  // Whether the settings page's line should give Windows' advice (Ollama
  // is started from the Start menu there).
  bool windows = false;

  // Takes the remembered settings that are usable: an address that is a
  // server address, a whole number of requests from 1 to
  // kMostRequestsAtOnce, and a model name of printable characters. The
  // others keep their values.
  void restore(const RememberedSettings& remembered);
  // What to remember now: the address only when it is a server address.
  RememberedSettings to_remember() const;
  // The server's address, the requests at once and the model as they are at first.
  void reset_remembered();

 private:
  // True for each batch sent to the server; empty until known.
  std::vector<bool> batch_sent_;
  // The run's batch size and comments, and the batches ended (by number).
  std::size_t run_batch_size_ = 1;
  std::optional<std::size_t> comment_count_;
  std::vector<bool> batch_ended_;
  std::size_t comments_ended_ = 0;
  // Of the batches sent, how many have ended, and when the last one did.
  int sent_ended_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_sent_end_;
};

// Asks the server for its models, each time on a thread of its own, so that
// a page never waits for it. `deliver` runs on that thread with the answer,
// unless the object is going away. Destroying the object asks every thread
// still going to stop, and waits for it.
class ServerModelQueries {
 public:
  void ask(const std::string& url, std::function<void(ServerAnswer)> deliver);

 private:
  struct Query {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Query> queries_;
};

// The identifier column among trimmed header names: the first that holds
// "response" and "id", or is "id"; failing that, the first that holds
// "respuesta" and "id". None when no name qualifies.
std::optional<std::string> identifier_column(const std::vector<std::string>& names);

// The comment column to preselect: the first name that holds "comment",
// failing that the first that holds "comentario".
std::optional<std::size_t> comment_column(const std::vector<std::string>& names);

// A name typed without ".xlsx" at its end, in any case, gets it.
std::string with_xlsx_extension(std::string name);

}  // namespace mirelund
