/*
 * Spawns the program with its output streams sent to files and tracks it by process id. A child
 * can be collected just once: ends_within() or finish() does it and keeps the decoded status,
 * while the destructor kills and collects one still uncollected. finish() then reads the output
 * back and forgets the process.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program.h"
#include "test_support.h"

extern char** environ;

namespace mirelund::testing {

namespace {

std::string take(const std::filesystem::path& file) { return read_whole_file_once(file); }

}  // namespace

Program::Program(const std::string& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& folder, const std::filesystem::path& error_file)
    : out_(folder / ".stdout"),
      err_(error_file.empty() ? folder / ".stderr" : error_file),
      keep_err_(!error_file.empty()) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                   O_WRONLY | O_CREAT | (keep_err_ ? O_APPEND : O_TRUNC), 0644);
  // argv borrows the strings' buffers, which outlive the spawn call; the list must end in a null
  // pointer.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // On failure process_ stays -1, which started() reports.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
    process_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  // A collected id may already belong to another process, so it must not be signalled.
  if (process_ == -1 || ended_) return;
  kill(static_cast<pid_t>(process_), SIGKILL);
  waitpid(static_cast<pid_t>(process_), nullptr, 0);
}

void Program::interrupt() {
  if (process_ != -1) kill(static_cast<pid_t>(process_), SIGINT);
}

bool Program::ends_within(std::chrono::milliseconds limit) {
  if (process_ == -1 || ended_) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(process_), &status, WNOHANG) == static_cast<pid_t>(process_)) {
      // An exit with 3 gives 3; death by SIGINT gives -1.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ended_ = true;
      return true;
    }
    // Checked after the poll, so a limit of 0 still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
}

ProgramRun Program::finish() {
  ProgramRun run;
  if (process_ == -1) return run;
  if (!ended_) {
    int status = 0;
    waitpid(static_cast<pid_t>(process_), &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Makes the destructor and a second finish() do nothing.
  process_ = -1;
  run.status = status_;
  run.out = take(out_);
  if (!keep_err_) run.err = take(err_);
  return run;
}

}  // namespace mirelund::testing
