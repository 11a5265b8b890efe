// Stopping a command-line run cleanly on Ctrl-C (SIGINT), SIGTERM, a closed
// terminal (SIGHUP) or a reader that stopped reading its output (SIGPIPE);
// on Windows on Ctrl-C, Ctrl-Break or a closed console window.
#pragma once

#include <stop_token>
#include <string>

namespace mirelund {

// From here on, an interrupt (see on_interrupt) ends the process at once,
// from a thread of its own: the temporary file being written (if any) is
// removed, complete files and the answer journal stay (a journal that holds
// no answer yet goes), one line on standard error says that the run was
// interrupted, and the status is 130. Call once, from the main thread,
// before any other thread starts (on POSIX systems the signals are blocked
// in every thread and taken by the watcher alone).
void stop_cleanly_on_interrupt();

// The answer journal that an interrupted run leaves for the next one; named
// in the interruption line when it exists then.
void set_interrupt_note(const std::string& journal_path);

// Requested as an interrupt arrives, before the process ends: the run's
// stop, so that its requests in flight are abandoned at once.
std::stop_token interrupt_token();

// The run is complete (its report written): an interrupt from here on ends
// the process with status 0 and no interruption line, since nothing is left
// to resume.
void run_completed();

}  // namespace mirelund
