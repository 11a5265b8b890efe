#include "app/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "analysis/files/files.h"
#include "analysis/model/journal.h"

namespace mirelund {

namespace {

std::mutex note_mutex;
std::string journal_note;

[[noreturn]] void end_interrupted() {
  abandon_temporary_files();
  std::string journal;
  {
    std::lock_guard lock(note_mutex);
    journal = journal_note;
  }
  std::cout.flush();
  std::string line = "\nInterrupted.";
  if (!journal.empty() && journal_holds_answers(journal))
    line += " The answers received so far are kept in " + journal +
            "; run the same command again to resume.";
  else
    line += " Run the same command again to start over.";
  line += "\n";
  // Straight to the descriptor: the main thread may hold the stream's lock.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(130);
}

}  // namespace

void stop_cleanly_on_interrupt() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    end_interrupted();
  }).detach();
}

void set_interrupt_note(const std::string& journal_path) {
  std::lock_guard lock(note_mutex);
  journal_note = journal_path;
}

}  // namespace mirelund
