// Acting as another user of the machine, for tests of what one account may
// do to another's files. Only root can switch users; tests skip otherwise.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace mirelund::testing {

// Two user ids that no account on a test machine has.
inline constexpr unsigned kUserA = 60001;
inline constexpr unsigned kUserB = 60002;

// The status of a child that could not become another user.
inline constexpr int kCannotSwitchUser = 77;

// Runs `body` in a child process as the user and group `id` (no account
// needs to exist for it), the way setpriv does, and returns the status that
// `body` returns; kCannotSwitchUser when the child could not become that
// user. `body` runs in a copy of this process: it reports through its status
// and files, not through test assertions.
inline int run_as_user(unsigned id, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
        ::setresuid(id, id, id) != 0)
      ::_exit(kCannotSwitchUser);
    const int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace mirelund::testing
