#include "app/interrupt.h"

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "analysis/files/files.h"
#include "analysis/model/journal.h"
#include "analysis/platform/platform.h"

namespace mirelund {

namespace {

// What the watcher thread reads as it ends the process. Never destroyed:
// the watcher may run while the main thread returns from main and the
// static objects are destroyed.
struct InterruptState {
  std::mutex mutex;
  std::string journal_note;
  bool completed = false;
  std::stop_source stop;
};
InterruptState& state() {
  static InterruptState* const shared = new InterruptState;
  return *shared;
}

// Writes out the progress output still buffered, so that the interruption
// line follows it. The flush needs standard output's lock, which the main
// thread holds while it writes, and a reader that stopped taking the output
// (a paused pager, a full pipe) would block it there for good: it runs on a
// thread of its own and is given a short while, after which the exit goes on
// without it.
void flush_stdout_briefly() {
  auto flushed = std::make_shared<std::promise<void>>();
  std::future<void> done = flushed->get_future();
  std::thread([flushed] {
    std::cout.flush();
    flushed->set_value();
  }).detach();
  done.wait_for(std::chrono::milliseconds(250));
}

[[noreturn]] void end_interrupted() {
  InterruptState& shared = state();
  shared.stop.request_stop();
  bool completed = false;
  {
    std::lock_guard lock(shared.mutex);
    completed = shared.completed;
  }
  if (completed) {
    flush_stdout_briefly();
    end_process_now(0);
  }
  // First, since a journal being rewritten holds its lock while it writes a
  // temporary file, which holding those would keep from ever returning.
  abandon_empty_journals();
  // From here on nothing is left of a write under way, and no new one
  // starts: its writer waits for the end rather than report the error it
  // met, which could end the process first, with another status and
  // without the interruption line.
  hold_temporary_files(wait_for_the_end_of_the_process);
  std::string journal;
  {
    std::lock_guard lock(shared.mutex);
    journal = shared.journal_note;
  }
  flush_stdout_briefly();
  std::string line = "\nInterrupted.";
  if (!journal.empty() && journal_holds_answers(journal))
    line += " The answers received so far are kept in " + journal +
            "; run the same command again to resume.";
  else
    line += " Run the same command again to start over.";
  line += "\n";
  // Straight to the descriptor: the main thread may hold the stream's lock.
  write_to_stderr(line);
  end_process_now(130);
}

}  // namespace

void stop_cleanly_on_interrupt() { on_interrupt(end_interrupted); }

void set_interrupt_note(const std::string& journal_path) {
  std::lock_guard lock(state().mutex);
  state().journal_note = journal_path;
}

std::stop_token interrupt_token() { return state().stop.get_token(); }

void run_completed() {
  std::lock_guard lock(state().mutex);
  state().completed = true;
}

}  // namespace mirelund
