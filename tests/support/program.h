// Runs a program of the build as a user does, on every system: in a working
// folder, with its two output streams going to files there, and the user's
// interrupt (Ctrl-C) while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mirelund::testing {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when the program did not exit by itself
  std::string out;
  std::string err;
};

class Program {
 public:
  // Starts `program` with `arguments` (UTF-8) in `folder`. Its standard
  // error goes to `error_file` when one is named (appended to, and left
  // there), otherwise to a file in `folder` that finish() reads back.
  Program(const std::string& program, const std::vector<std::string>& arguments,
          const std::filesystem::path& folder, const std::filesystem::path& error_file = {});
  ~Program();  // ends the program if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return process_ != -1; }

  // What Ctrl-C at the console does: SIGINT on POSIX systems; a Ctrl-C
  // event on the program's own console on Windows.
  void interrupt();

  // Whether the program ends within `limit`.
  bool ends_within(std::chrono::milliseconds limit);

  // Waits for the program to end; its status and what it wrote (on Windows
  // with the C runtime's CR LF line ends read back as LF).
  ProgramRun finish();

 private:
  std::intptr_t process_ = -1;  // a process id, or a Windows process handle
  unsigned long id_ = 0;        // the process id (Windows)
  bool ended_ = false;          // collected already (POSIX), with its status_
  int status_ = -1;
  std::filesystem::path out_, err_;
  bool keep_err_ = false;  // err_ is the caller's error_file
};

// Runs a program to its end.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                              const std::filesystem::path& folder) {
  return Program(program, arguments, folder).finish();
}

}  // namespace mirelund::testing
