// POSIX systems: names are bytes, which the program holds as UTF-8.
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "analysis/platform/platform.h"

namespace mirelund {

std::string_view path_separators() { return "/"; }

std::string shown_path(std::string path) { return path; }

std::string_view line_end() { return "\n"; }

std::FILE* open_file(const std::string& name, const char* mode) {
  return std::fopen(name.c_str(), mode);
}

int remove_file(const std::string& name) { return std::remove(name.c_str()); }

int create_new_file(const std::string& name) {
  return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int create_new_folder(const std::string& name) { return ::mkdir(name.c_str(), 0700); }

int remove_folder(const std::string& name) { return ::rmdir(name.c_str()); }

namespace {

// The mode of a plainly created file: 0666 less the umask. The umask is
// read from /proc, since umask() can only tell it by changing it, which
// would race with files that other threads create meanwhile.
mode_t usual_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

int give_usual_access(int fd) { return ::fchmod(fd, usual_mode()); }

int flush_to_disk(int fd) { return ::fsync(fd); }

int replace_file(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

bool replaces_open_files() { return true; }

// Some file systems cannot flush a folder; they say so with EINVAL.
int flush_folder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0 && error != EINVAL) {
    errno = error;
    return -1;
  }
  return 0;
}

int open_existing_file(const std::string& name, bool for_writing) {
  return ::open(name.c_str(),
                (for_writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

int regular_file_size(int fd, bool& regular, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  regular = S_ISREG(st.st_mode);
  size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

int truncate_file(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }

int seek_to_end(int fd) { return ::lseek(fd, 0, SEEK_END) < 0 ? -1 : 0; }

long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

int link_file(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str());
}

int read_file_times(const std::string& name, FileTimes& times) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return -1;
  times = {st.st_atim.tv_sec, st.st_atim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return 0;
}

int write_file_times(const std::string& name, const FileTimes& times) {
  timespec both[2] = {};
  both[0].tv_sec = static_cast<time_t>(times.access);
  both[0].tv_nsec = static_cast<long>(times.access_fraction);
  both[1].tv_sec = static_cast<time_t>(times.modification);
  both[1].tv_nsec = static_cast<long>(times.modification_fraction);
  return ::utimensat(AT_FDCWD, name.c_str(), both, 0);
}

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    throw std::runtime_error("could not compute a SHA-256 digest");
  return digest;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void use_utf8_console() {}

namespace {

bool set(const char* value) { return value && *value; }

// The X server's own handshake, authentication included, as Qt's xcb
// platform makes it.
bool x_server_answers(const char* display) {
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  const bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return ok;
}

// A Wayland display is a socket: WAYLAND_DISPLAY's path, or its name in
// XDG_RUNTIME_DIR.
bool wayland_compositor_answers(const char* display) {
  std::string path = display;
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!set(runtime)) return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool desktop_display_available() {
  if (set(std::getenv("QT_QPA_PLATFORM"))) return true;
  const char* x = std::getenv("DISPLAY");
  if (set(x) && x_server_answers(x)) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return set(wayland) && wayland_compositor_answers(wayland);
}

void close_own_console() {}

namespace {

// A write to a closed pipe or terminal (`| head -1`) raises SIGPIPE in the
// writing thread itself, where the watcher's sigwait cannot take it. The
// handler passes it on as a SIGTERM to the process, which the watcher takes;
// the write fails meanwhile and the run ends as an interrupted one.
void pass_on_as_termination(int) { ::kill(::getpid(), SIGTERM); }

}  // namespace

void on_interrupt(void (*handler)()) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A closed terminal or SSH session.
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  struct sigaction pipe_action {};
  pipe_action.sa_handler = pass_on_as_termination;
  sigemptyset(&pipe_action.sa_mask);
  pipe_action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &pipe_action, nullptr);
  std::thread([signals, handler] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    handler();
  }).detach();
}

namespace {

// Counted per thread: the signal goes to the thread whose write met the
// limit. A lock-free atomic may be touched in a signal handler.
thread_local std::atomic<unsigned> limit_hits{0};

void count_file_size_limit_hit(int) { limit_hits.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// A handler rather than SIG_IGN: the write fails with EFBIG either way, and
// the count tells a write that a library did not check.
void fail_writes_past_the_file_size_limit() {
  struct sigaction action {};
  action.sa_handler = count_file_size_limit_hit;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGXFSZ, &action, nullptr);
}

unsigned file_size_limit_hits() { return limit_hits.load(std::memory_order_relaxed); }

void write_to_stderr(std::string_view text) {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void end_process_now(int status) { ::_exit(status); }

}  // namespace mirelund
