#include "analysis/files/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

namespace mirelund {

WriteError::WriteError(std::string path, std::string reason)
    : std::runtime_error(fmt::format("Could not write {}: {}", path, reason)),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

namespace {

// A temporary file and the folder of its own that it lies in.
struct Entry {
  std::string folder;
  std::string file;
};

// The temporary files being written, for hold_temporary_files.
struct Temporaries {
  std::mutex mutex;
  std::map<std::string, Entry> by_file;
  bool held = false;
  std::function<void()> when_held;
};
Temporaries& temporaries() {
  static Temporaries* t = new Temporaries;  // never destroyed: used until the process ends
  return *t;
}

// Removes a temporary file and its folder. A writer may make its file anew
// by name between the two removals, which the folder's removal then finds:
// it is removed again, until the folder goes.
void remove_entry(const Entry& entry) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    ::unlink(entry.file.c_str());
    if (::rmdir(entry.folder.c_str()) == 0 || errno == ENOENT) return;
    if (errno != ENOTEMPTY && errno != EEXIST) return;
  }
}

// In a writer that met the hold: the caller's `when_held`, then the error.
[[noreturn]] void refuse_held(std::unique_lock<std::mutex>& lock, const std::string& path) {
  const std::function<void()> when_held = temporaries().when_held;
  lock.unlock();
  if (when_held) when_held();
  throw WriteError(path, "the program is ending");
}

bool held() {
  std::lock_guard lock(temporaries().mutex);
  return temporaries().held;
}

// Owns a registered temporary file: unregisters it when done, removing it
// unless it was renamed into place, and its folder.
class Registered {
 public:
  explicit Registered(Entry entry) : entry_(std::move(entry)) {}
  ~Registered() {
    std::lock_guard lock(temporaries().mutex);
    // Gone already when the files were held meanwhile.
    if (temporaries().by_file.erase(entry_.file) == 0) return;
    if (renamed)
      ::rmdir(entry_.folder.c_str());
    else
      remove_entry(entry_);
  }
  bool renamed = false;

 private:
  Entry entry_;
};

}  // namespace

std::vector<std::string> open_temporary_files() {
  std::lock_guard lock(temporaries().mutex);
  std::vector<std::string> files;
  for (const auto& [file, entry] : temporaries().by_file) files.push_back(file);
  return files;
}

void hold_temporary_files(std::function<void()> when_held) {
  Temporaries& t = temporaries();
  std::lock_guard lock(t.mutex);
  t.held = true;
  t.when_held = std::move(when_held);
  for (const auto& [file, entry] : t.by_file) remove_entry(entry);
  t.by_file.clear();
}

void release_temporary_files() {
  Temporaries& t = temporaries();
  std::lock_guard lock(t.mutex);
  t.held = false;
  t.when_held = {};
}

namespace {

// A new file in a new folder of a random name in `folder`, both made
// exclusively and registered for hold_temporary_files; the descriptor is
// open for writing.
struct Temporary {
  Entry entry;
  int fd = -1;
  int error = 0;  // why it could not be made (fd < 0)
};
Temporary create_temporary(const std::filesystem::path& folder, const std::string& name,
                           const std::string& path) {
  namespace fs = std::filesystem;
  std::random_device random;
  Temporary t;
  // Made under the registry's lock, so that a hold either finds the file
  // registered or refuses this write before it exists.
  std::unique_lock lock(temporaries().mutex);
  if (temporaries().held) refuse_held(lock, path);
  bool made_folder = false;
  for (int attempt = 0; !made_folder && attempt < 100; ++attempt) {
    t.entry.folder =
        ((folder.empty() ? fs::path(".") : folder) / fmt::format(".{}.{:08x}.tmp", name, random()))
            .string();
    made_folder = ::mkdir(t.entry.folder.c_str(), 0700) == 0;
    if (!made_folder && errno != EEXIST) break;
  }
  if (!made_folder) {
    t.error = errno;
    return t;
  }
  t.entry.file = (fs::path(t.entry.folder) / name).string();
  // Owner-only while it is written, whatever the access asked for: a
  // half-written report is nobody else's business, and a file that an
  // interruption leaves behind exposes nothing. write_atomically gives it
  // the usual mode just before it takes the target's name.
  t.fd = ::open(t.entry.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (t.fd < 0) {
    t.error = errno;
    ::rmdir(t.entry.folder.c_str());
    return t;
  }
  temporaries().by_file[t.entry.file] = t.entry;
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
  // The temporary file sits beside the target so that the final rename
  // never crosses file systems and replaces the target in one step.
  Temporary temporary = create_temporary(folder, target.filename().string(), path);
  if (temporary.fd < 0) throw WriteError(path, std::strerror(temporary.error));
  Registered registered(temporary.entry);
  const std::string& file = temporary.entry.file;
  try {
    write(file);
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
      std::unique_lock lock(temporaries().mutex);
      if (temporaries().held) refuse_held(lock, path);
      if (std::rename(file.c_str(), path.c_str()) != 0)
        throw std::runtime_error(std::strerror(errno));
      registered.renamed = true;
    }
    // The folder's flush takes the rename and the removal of the temporary
    // file's folder to the disk together.
    ::rmdir(temporary.entry.folder.c_str());
    if (durable) sync_folder(folder);
  } catch (const WriteError&) {
    if (temporary.fd >= 0) ::close(temporary.fd);
    throw;
  } catch (const std::exception& e) {
    if (temporary.fd >= 0) ::close(temporary.fd);
    // A write broken by a hold (its file or folder removed under it) is no
    // failure of its own.
    if (held()) {
      std::unique_lock lock(temporaries().mutex);
      refuse_held(lock, path);
    }
    throw WriteError(path, e.what());
  }
}

void write_file_atomically(const std::string& path, std::string_view bytes, FileAccess access,
                           Durability durability) {
  write_atomically(
      path,
      [&](const std::string& temporary) {
        std::FILE* f = std::fopen(temporary.c_str(), "wb");
        if (!f) throw std::runtime_error(std::strerror(errno));
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        const int write_error = errno;
        if (std::fclose(f) != 0 || !written)
          throw std::runtime_error(std::strerror(written ? errno : write_error));
      },
      access, durability);
}

void check_folder_takes_files(const std::string& folder) {
  namespace fs = std::filesystem;
  auto refuse = [&](const std::string& reason) {
    std::error_code ec;
    const fs::path shown = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), ec);
    return std::runtime_error(fmt::format("Cannot write in the folder {}: {}",
                                          (ec ? fs::path(folder) : shown).string(), reason));
  };
  Temporary probe = create_temporary(folder, "write-check", folder);
  if (probe.fd < 0) throw refuse(std::strerror(probe.error));
  Registered registered(probe.entry);  // removes the probe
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
