// tools/mock-ollama run as its own process, for end-to-end tests. The test
// target defines MOCK_OLLAMA_PATH, the built stand-in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace mirelund::testing {

// Starts mock-ollama on a free port and stops it (by its own pid) at the end.
// Its log of requests goes to `log` (a file it creates).
class MockOllama {
 public:
  explicit MockOllama(std::vector<std::string> args, const std::string& log = "/dev/null") {
    args.insert(args.begin(), {MOCK_OLLAMA_PATH, "--port", "0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[128] = {};
    if (in && std::fgets(line, sizeof line, in)) first_line_ = line;
    if (in) std::fclose(in);
  }
  ~MockOllama() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& first_line() const { return first_line_; }
  std::string url() const {
    const std::string prefix = "listening on ";
    std::string address = first_line_.substr(prefix.size());
    while (!address.empty() && address.back() == '\n') address.pop_back();
    return "http://" + address;
  }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

}  // namespace mirelund::testing
