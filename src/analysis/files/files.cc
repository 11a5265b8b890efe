#include "analysis/files/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace mirelund {

namespace {

// The temporary files being written, for abandon_temporary_files.
struct Temporaries {
  std::mutex mutex;
  std::set<std::string> paths;
  bool abandoned = false;
};
Temporaries& temporaries() {
  static Temporaries* t = new Temporaries;  // never destroyed: used until the process ends
  return *t;
}

// Owns a registered temporary file: unregisters it when done, removing it
// unless it was renamed into place.
class Registered {
 public:
  explicit Registered(std::string path) : path_(std::move(path)) {}
  ~Registered() {
    std::lock_guard lock(temporaries().mutex);
    temporaries().paths.erase(path_);
    if (!renamed) std::remove(path_.c_str());
  }
  bool renamed = false;

 private:
  std::string path_;
};

}  // namespace

namespace {

bool abandoned() {
  std::lock_guard lock(temporaries().mutex);
  return temporaries().abandoned;
}

// Once the program is ending (abandon_temporary_files), a write refused or
// broken for that reason is no failure of its own: the thread that ends the
// process gives the exit status and the last line. Were the writing thread
// to report an error instead, it could end the process first, with the
// wrong status. It waits for the end.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void abandon_temporary_files() {
  Temporaries& t = temporaries();
  std::lock_guard lock(t.mutex);
  t.abandoned = true;
  // The paths stay listed: a writer may still make its file anew by name
  // (a library opening the path it was given), so a second call, just
  // before the process ends, removes it again.
  for (const std::string& path : t.paths) std::remove(path.c_str());
}

namespace {

// A new file of a random name in `folder`, made with O_EXCL and registered
// for abandon_temporary_files; the descriptor is open for writing.
struct Temporary {
  std::string path;
  int fd = -1;
  int error = 0;  // why it could not be made (fd < 0)
};
Temporary create_temporary(const std::filesystem::path& folder, const std::string& name) {
  namespace fs = std::filesystem;
  // Owner-only while it is written, whatever the access asked for: a
  // half-written report is nobody else's business, and a file that an
  // interruption leaves behind exposes nothing. write_atomically gives it
  // the usual mode just before it takes the target's name.
  const mode_t mode = 0600;
  std::random_device random;
  Temporary t;
  // Created under the registry's lock, so that an interruption either
  // finds the file registered or stops this write before it exists.
  std::unique_lock lock(temporaries().mutex);
  if (temporaries().abandoned) {
    lock.unlock();
    wait_for_the_end();
  }
  for (int attempt = 0; t.fd < 0 && attempt < 100; ++attempt) {
    t.path =
        ((folder.empty() ? fs::path(".") : folder) / fmt::format(".{}.{:08x}.tmp", name, random()))
            .string();
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (t.fd < 0 && errno != EEXIST) break;
  }
  if (t.fd < 0) {
    t.error = errno;
    return t;
  }
  temporaries().paths.insert(t.path);
  return t;
}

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

// Flushes a folder's entries (a rename or removal in it) to the disk. Some
// file systems cannot flush a folder; they say so with EINVAL.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0 && error != EINVAL) throw std::runtime_error(std::strerror(error));
}

}  // namespace

void write_atomically(const std::string& path, const std::function<void(const std::string&)>& write,
                      FileAccess access, Durability durability) {
  const bool durable = durability == Durability::kDurable;
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path folder = target.parent_path();
  // The temporary file sits in the target's folder so that the final rename
  // never crosses file systems and replaces the target in one step.
  Temporary temporary = create_temporary(folder, target.filename().string());
  if (temporary.fd < 0)
    throw std::runtime_error(
        fmt::format("Could not write {}: {}", path, std::strerror(temporary.error)));
  Registered registered(temporary.path);
  try {
    write(temporary.path);
    if (access == FileAccess::kUsual && ::fchmod(temporary.fd, usual_mode()) != 0)
      throw std::runtime_error(std::strerror(errno));
    // The data reach the disk before the name does: after a power cut the
    // target is the old file or the whole new one, never an empty one.
    const int rc = durable ? ::fsync(temporary.fd) : 0;
    const int error = errno;
    ::close(temporary.fd);
    temporary.fd = -1;
    if (rc != 0) throw std::runtime_error(std::strerror(error));
    {
      std::lock_guard lock(temporaries().mutex);
      if (temporaries().abandoned) throw std::runtime_error("the program is ending");
      if (std::rename(temporary.path.c_str(), path.c_str()) != 0)
        throw std::runtime_error(std::strerror(errno));
      registered.renamed = true;
    }
    if (durable) sync_folder(folder);
  } catch (const std::exception& e) {
    if (temporary.fd >= 0) ::close(temporary.fd);
    if (abandoned()) {
      // The writer may have made its file anew by name after the removal.
      std::remove(temporary.path.c_str());
      wait_for_the_end();
    }
    std::string what = e.what();
    if (what.rfind("Could not write ", 0) == 0) throw;
    throw std::runtime_error(fmt::format("Could not write {}: {}", path, what));
  }
}

void check_folder_takes_files(const std::string& folder) {
  namespace fs = std::filesystem;
  auto refuse = [&](const std::string& reason) {
    std::error_code ec;
    const fs::path shown = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), ec);
    return std::runtime_error(fmt::format("Cannot write in the folder {}: {}",
                                          (ec ? fs::path(folder) : shown).string(), reason));
  };
  Temporary probe = create_temporary(folder, "write-check");
  if (probe.fd < 0) throw refuse(std::strerror(probe.error));
  Registered registered(probe.path);  // removes the probe
  // A full disk often still takes an empty file, but not its first block.
  const std::string block(4096, '\n');
  const bool written =
      ::write(probe.fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) &&
      ::fsync(probe.fd) == 0;
  const int error = errno;
  ::close(probe.fd);
  if (!written) throw refuse(error == 0 ? "the disk is full" : std::strerror(error));
}

void copy_file_keeping_times(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::equivalent(from, to, ec))
    throw std::runtime_error(fmt::format("'{}' and '{}' are the same file",
                                         fs::path(from).filename().string(),
                                         fs::path(to).filename().string()));
  struct stat source {};
  if (::stat(from.c_str(), &source) != 0)
    throw std::runtime_error(fmt::format("{}: {}", from, std::strerror(errno)));
  write_atomically(to, [&](const std::string& temporary) {
    // Copied into the temporary file as it was made, so the copy has the
    // usual access of a new file (std::filesystem::copy_file would give it
    // the source's, which may be the owner's alone).
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error(fmt::format("{}: {}", from, std::strerror(errno)));
    const int out = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
      const int error = errno;
      ::close(in);
      throw std::runtime_error(std::strerror(error));
    }
    char buffer[1 << 16];
    bool ok = true;
    int error = 0;
    while (ok) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        error = errno;
        break;
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          error = errno;
          break;
        }
        done += w;
      }
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (!ok) throw std::runtime_error(std::strerror(error));
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (::utimensat(AT_FDCWD, temporary.c_str(), times, 0) != 0)
      throw std::runtime_error(std::strerror(errno));
  });
}

}  // namespace mirelund
