// The stand-in's command line run as POSIX programs run it: under a name of
// the caller's choosing (argv[0], as an installed copy is started), with its
// two output streams through one pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mock_ollama_process.h"

extern char** environ;

namespace mirelund {
namespace {

using testing::MockOllama;

struct Finished {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs the stand-in to its end under the name `name` (its argv[0]), as an
// installed copy is run.
Finished run_stand_in(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), name);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, MOCK_OLLAMA_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  Finished done;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    done.output.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    done.status = WEXITSTATUS(status);
  return done;
}

// Installed, the stand-in is mirelund-mock-ollama: its messages say so.
TEST(MockOllamaCommandLine, NamesItselfAsStartedAndAnswersVersionAndHelp) {
  const std::string name = "mirelund-mock-ollama";
  const Finished version = run_stand_in("/usr/bin/" + name, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, name + " " + MIRELUND_VERSION + "\n");
  for (const char* help : {"-h", "--help"}) {
    const Finished shown = run_stand_in(name, {help});
    EXPECT_EQ(shown.status, 0) << help;
    EXPECT_THAT(shown.output, ::testing::StartsWith("Usage: " + name + " [options]\n")) << help;
    EXPECT_THAT(shown.output, ::testing::Not(::testing::HasSubstr(" mock-ollama"))) << help;
  }
  const Finished wrong = run_stand_in(name, {"--bogus"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.output, name + ": unknown option --bogus\nTry '" + name + " --help'.\n");
}

// A second copy on a port the first one listens on refuses to start,
// rather than share the port and half of its requests.
TEST(MockOllamaCommandLine, RefusesAPortAlreadyHeld) {
  MockOllama first({});
  const std::string port = first.url().substr(first.url().rfind(':') + 1);
  const Finished second = run_stand_in("mock-ollama", {"--port", port});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.output, "mock-ollama: cannot listen on 127.0.0.1:" + port +
                               ": Address already in use (is another server using it?)\n");
}

}  // namespace
}  // namespace mirelund
