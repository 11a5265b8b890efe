// The command line: options, the choice of sheet, and the command-line run.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/errors/error.h"
#include "analysis/workbook/workbook.h"
#include "run/run.h"

namespace mirelund {

// The most requests --parallel lets a run keep in flight.
inline constexpr int kMaxParallel = 64;

// The longest --reply-timeout.
inline constexpr int kMaxReplyTimeout = 24 * 3600;

// The command line's own choices, and the run's configuration with the
// command line's defaults (model gemma2:2b, batches of 15).
struct Options {
  std::optional<std::string> input;
  std::optional<std::string> sheet;
  bool gui = false;
  // The file that holds the API key (--api-key-file); else MIRELUND_API_KEY.
  std::optional<std::string> api_key_file;
  RunConfig run = command_line_defaults();

  static RunConfig command_line_defaults() {
    RunConfig config;
    config.server.model = "gemma2:2b";
    config.batches.batch_size = 15;
    return config;
  }
};

// What parse_args decided: run with the options, or end at once with a
// status after printing `output` (help on stdout, usage and error on stderr).
struct ParseResult {
  std::optional<Options> options;
  int exit_status = 0;
  std::string output;
  bool to_stderr = false;
};

ParseResult parse_args(int argc, char** argv);

// A message that ends the command-line run with status 1, printed alone.
struct StopError : Error {
  explicit StopError(const std::string& what) : Error(ErrorKind::kInput, what) {}
};

// The path as the console shows it: repeated separators and "." steps
// removed, ".." steps kept.
std::string normalize_path(const std::string& path);

struct LoadedSheet {
  SheetTable table;
  std::string name;
  std::vector<std::string> all_sheets;
};

// Reads the workbook and picks the sheet: none given -> the first; a whole
// number -> a 0-based index; otherwise a name (exact, then lower case).
// Throws StopError "The workbook is empty or could not be read." for a
// workbook without worksheets, "Sheet index {i} out of range. Available
// sheets: [...]" and "Sheet '{name}' not found. Available sheets: [...]";
// std::runtime_error (naming the file) for a file it cannot read. Prints
// nothing.
// With `columns`, only the cells of the columns with those trimmed header
// names are kept (all headers are read).
LoadedSheet load_single_sheet_excel(
    const std::string& path, const std::optional<std::string>& sheet,
    const std::optional<std::vector<std::string>>& columns = std::nullopt);

// The API key of a run: the first line of `key_file` (trimmed), or else the
// environment variable MIRELUND_API_KEY, or none. Throws StopError for a
// file that cannot be read or holds no key.
std::string read_api_key(const std::optional<std::string>& key_file);

// The command-line run, printing its progress and summary on standard
// output and writing the report beside the input. Throws StopError for its
// stop messages (all before any request or file), std::runtime_error for any
// other failure.
void main_cli(const Options& options);

// The whole program: options, then the wizard (`run_wizard`, given by the
// entry point so that this library needs no GUI toolkit) or the command-line run.
// Before the command-line run (not for the wizard, help or an option error)
// it blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// and child process started from it later, and leaves them blocked: a
// detached watcher thread takes them and ends the process with status 130
// (see stop_cleanly_on_interrupt). Call it from the main thread, before any
// other thread starts.
using WizardEntry = int (*)(int argc, char** argv);
int run_main(int argc, char** argv, WizardEntry run_wizard);

}  // namespace mirelund
