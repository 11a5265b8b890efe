#include "analysis/files/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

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

void abandon_temporary_files() {
  Temporaries& t = temporaries();
  std::lock_guard lock(t.mutex);
  t.abandoned = true;
  for (const std::string& path : t.paths) std::remove(path.c_str());
  t.paths.clear();
}

void write_atomically(const std::string& path,
                      const std::function<void(const std::string&)>& write) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path folder = target.parent_path();
  // The temporary file sits in the target's folder so that the final rename
  // never crosses file systems and replaces the target in one step.
  // O_EXCL with a random suffix instead of mkstemp, so the file gets the
  // mode (umask applied) that a plainly created file would have.
  std::random_device random;
  std::string temporary;
  int fd = -1;
  {
    // Created under the registry's lock, so that an interruption either
    // finds the file registered or stops this write before it exists.
    std::lock_guard lock(temporaries().mutex);
    if (temporaries().abandoned)
      throw std::runtime_error(fmt::format("Could not write {}: the program is ending", path));
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      temporary = ((folder.empty() ? fs::path(".") : folder) /
                   fmt::format(".{}.{:08x}.tmp", target.filename().string(), random()))
                      .string();
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
      throw std::runtime_error(fmt::format("Could not write {}: {}", path, std::strerror(errno)));
    temporaries().paths.insert(temporary);
  }
  ::close(fd);
  Registered registered(temporary);
  try {
    write(temporary);
    std::lock_guard lock(temporaries().mutex);
    if (temporaries().abandoned) throw std::runtime_error("the program is ending");
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
      throw std::runtime_error(std::strerror(errno));
    registered.renamed = true;
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (what.rfind("Could not write ", 0) == 0) throw;
    throw std::runtime_error(fmt::format("Could not write {}: {}", path, what));
  }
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
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (::utimensat(AT_FDCWD, temporary.c_str(), times, 0) != 0)
      throw std::runtime_error(std::strerror(errno));
  });
}

}  // namespace mirelund
