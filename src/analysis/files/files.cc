#include "analysis/files/files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "analysis/files/private_access.h"
#include "analysis/platform/platform.h"

namespace mirelund {

WriteError::WriteError(std::string path, std::string reason, bool open_elsewhere)
    : Error(ErrorKind::kFile, fmt::format("Could not write {}: {}", path, reason)),
      path_(std::move(path)),
      reason_(std::move(reason)),
      open_elsewhere_(open_elsewhere) {}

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
  // The targets ("{folder}/{name}") whose folder was cleared of the
  // leftovers of earlier runs: once per target and process is enough.
  std::set<std::string> swept;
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
    remove_file(entry.file);
    if (remove_folder(entry.folder) == 0 || errno == ENOENT) return;
    if (errno != ENOTEMPTY && errno != EEXIST) return;
  }
}

// In a writer that met the hold: its own temporary file removed once more,
// then the caller's `when_held`, then the error. The hold may have found the
// file still open in the writer, which on Windows keeps it from being
// removed; by now the writer has closed it.
[[noreturn]] void refuse_held(std::unique_lock<std::mutex>& lock, const std::string& path,
                              const Entry* own = nullptr) {
  if (own) remove_entry(*own);
  const std::function<void()> when_held = temporaries().when_held;
  lock.unlock();
  if (when_held) when_held();
  throw WriteError(path, "the program is ending");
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
      remove_folder(entry_.folder);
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

// How long a leftover temporary folder stays untouched before a run takes it
// for one that an earlier run left: a write under way keeps its file fresh.
constexpr auto kLeftoverAge = std::chrono::minutes(1);

// Whether `entry` is named as create_temporary names the folder of a
// temporary file for `name`: ".{name}.{8 hex}.tmp".
bool names_temporary_folder(std::string_view entry, std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  if (entry.size() != 1 + name.size() + 1 + 8 + kEnd.size() || entry[0] != '.' ||
      entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.' ||
      !entry.ends_with(kEnd))
    return false;
  const std::string_view hex = entry.substr(name.size() + 2, 8);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary folders for `name` that earlier runs of this user
// left in `folder` (a run killed, or ended on Windows while a writer held
// its file): each older than kLeftoverAge, a real folder of this user's,
// holding nothing or only the temporary file, a regular file of this
// user's as old. Anything else is left as it is; a failure only leaves it.
void remove_leftovers(const std::filesystem::path& folder, const std::string& name) {
  namespace fs = std::filesystem;
  const auto now = fs::file_time_type::clock::now();
  const auto old = [&](const fs::path& path) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(path, ec);
    return !ec && now - written > kLeftoverAge;
  };
  const fs::path file_name = filesystem_path(name);
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path leftover = it->path();
    if (!names_temporary_folder(utf8_name(leftover.filename()), name)) continue;
    std::error_code status_ec;
    if (!fs::is_directory(fs::symlink_status(leftover, status_ec)) ||
        !belongs_to_this_user(utf8_name(leftover)) || !old(leftover))
      continue;
    std::vector<fs::path> inside;
    std::error_code list_ec;
    for (fs::directory_iterator in(leftover, list_ec), last; !list_ec && in != last;
         in.increment(list_ec))
      inside.push_back(in->path());
    if (list_ec || inside.size() > 1) continue;
    if (inside.size() == 1) {
      const fs::path& file = inside.front();
      if (file.filename() != file_name ||
          !fs::is_regular_file(fs::symlink_status(file, status_ec)) ||
          !belongs_to_this_user(utf8_name(file)) || !old(file))
        continue;
      {
        // Never a file that this process is writing.
        std::lock_guard lock(temporaries().mutex);
        if (temporaries().by_file.count(utf8_name(file)) > 0) continue;
      }
      if (remove_file(utf8_name(file)) != 0) continue;
    }
    remove_folder(utf8_name(leftover));
  }
}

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
  bool sweep = false;
  {
    std::lock_guard lock(temporaries().mutex);
    sweep = temporaries().swept.insert(utf8_name(folder / filesystem_path(name))).second;
  }
  if (sweep) remove_leftovers(folder, name);
  std::random_device random;
  Temporary t;
  // Made under the registry's lock, so that a hold either finds the file
  // registered or refuses this write before it exists.
  std::unique_lock lock(temporaries().mutex);
  if (temporaries().held) refuse_held(lock, path);
  bool made_folder = false;
  for (int attempt = 0; !made_folder && attempt < 100; ++attempt) {
    t.entry.folder = utf8_name((folder.empty() ? fs::path(".") : folder) /
                               filesystem_path(fmt::format(".{}.{:08x}.tmp", name, random())));
    made_folder = create_new_folder(t.entry.folder) == 0;
    if (!made_folder && errno != EEXIST) break;
  }
  if (!made_folder) {
    t.error = errno;
    return t;
  }
  t.entry.file = utf8_name(filesystem_path(t.entry.folder) / filesystem_path(name));
  // Owner-only while it is written, whatever the access asked for: a
  // half-written report is nobody else's business, and a file that an
  // interruption leaves behind exposes nothing. write_atomically gives it
  // the usual mode just before it takes the target's name.
  t.fd = create_new_file(t.entry.file);
  if (t.fd < 0) {
    t.error = errno;
    remove_folder(t.entry.folder);
    return t;
  }
  temporaries().by_file[t.entry.file] = t.entry;
  return t;
}

// Flushes a folder's entries (a rename or removal in it) to the disk.
void sync_folder(const std::filesystem::path& folder) {
  if (flush_folder(utf8_name(folder)) != 0) throw std::runtime_error(std::strerror(errno));
}

}  // namespace

void write_atomically(const std::string& path, const std::function<void(const std::string&)>& write,
                      FileAccess access, Durability durability) {
  const bool durable = durability == Durability::kDurable;
  namespace fs = std::filesystem;
  fs::path target = filesystem_path(path);
  fs::path folder = target.parent_path();
  // The temporary file sits beside the target so that the final rename
  // never crosses file systems and replaces the target in one step.
  Temporary temporary = create_temporary(folder, utf8_name(target.filename()), path);
  if (temporary.fd < 0) throw WriteError(path, std::strerror(temporary.error));
  Registered registered(temporary.entry);
  const std::string& file = temporary.entry.file;
  // A write that met the file size limit failed, whether its writer saw it
  // or not: libxlsxwriter leaves a sheet's data cut short without a word.
  const unsigned limit_hits = file_size_limit_hits();
  const auto met_limit = [&] { return file_size_limit_hits() != limit_hits; };
  try {
    write(file);
    if (met_limit()) throw std::runtime_error(std::strerror(EFBIG));
    if (access == FileAccess::kUsual && give_usual_access(temporary.fd) != 0)
      throw std::runtime_error(std::strerror(errno));
    // The data reach the disk before the name does: after a power cut the
    // target is the old file or the whole new one, never an empty one.
    const int rc = durable ? flush_to_disk(temporary.fd) : 0;
    const int error = errno;
    ::close(temporary.fd);
    temporary.fd = -1;
    if (rc != 0) throw std::runtime_error(std::strerror(error));
    {
      std::unique_lock lock(temporaries().mutex);
      if (temporaries().held) refuse_held(lock, path, &temporary.entry);
      if (replace_file(file, path) != 0) {
        if (errno == EBUSY && !replaces_open_files())
          throw WriteError(path, std::string(kOpenElsewhere), true);
        throw std::runtime_error(std::strerror(errno));
      }
      registered.renamed = true;
    }
    // The folder's flush takes the rename and the removal of the temporary
    // file's folder to the disk together.
    remove_folder(temporary.entry.folder);
    if (durable) sync_folder(folder);
  } catch (const WriteError& e) {
    if (temporary.fd >= 0) ::close(temporary.fd);
    // Said by its cause, not by what a library made of it ("Zip generic
    // error").
    if (met_limit()) throw WriteError(e.path(), std::strerror(EFBIG));
    throw;
  } catch (const std::exception& e) {
    if (temporary.fd >= 0) ::close(temporary.fd);
    // A write broken by a hold (its file or folder removed under it) is no
    // failure of its own.
    {
      std::unique_lock lock(temporaries().mutex);
      if (temporaries().held) refuse_held(lock, path, &temporary.entry);
    }
    throw WriteError(path, met_limit() ? std::strerror(EFBIG) : e.what());
  }
}

void write_file_atomically(const std::string& path, std::string_view bytes, FileAccess access,
                           Durability durability) {
  write_atomically(
      path,
      [&](const std::string& temporary) {
        std::FILE* f = open_file(temporary, "wb");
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
    const fs::path shown =
        fs::absolute(folder.empty() ? fs::path(".") : filesystem_path(folder), ec);
    return std::runtime_error(
        fmt::format("Cannot write in the folder {}: {}", ec ? folder : utf8_name(shown), reason));
  };
  Temporary probe = create_temporary(filesystem_path(folder), "write-check", folder);
  if (probe.fd < 0) throw refuse(std::strerror(probe.error));
  Registered registered(probe.entry);  // removes the probe
  // A full disk often still takes an empty file, but not its first block.
  const std::string block(4096, '\n');
  const bool written =
      ::write(probe.fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) &&
      flush_to_disk(probe.fd) == 0;
  const int error = errno;
  ::close(probe.fd);
  if (!written) throw refuse(error == 0 ? "the disk is full" : std::strerror(error));
}

void copy_file_keeping_times(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::equivalent(filesystem_path(from), filesystem_path(to), ec))
    throw std::runtime_error(fmt::format("'{}' and '{}' are the same file",
                                         utf8_name(filesystem_path(from).filename()),
                                         utf8_name(filesystem_path(to).filename())));
  FileTimes times;
  if (read_file_times(from, times) != 0)
    throw std::runtime_error(fmt::format("{}: {}", from, std::strerror(errno)));
  write_atomically(to, [&](const std::string& temporary) {
    // Copied into the temporary file as it was made, so the copy has the
    // usual access of a new file (std::filesystem::copy_file would give it
    // the source's, which may be the owner's alone).
    std::FILE* in = open_file(from, "rb");
    if (!in) throw std::runtime_error(fmt::format("{}: {}", from, std::strerror(errno)));
    std::FILE* out = open_file(temporary, "wb");
    if (!out) {
      const int error = errno;
      std::fclose(in);
      throw std::runtime_error(std::strerror(error));
    }
    char buffer[1 << 16];
    bool ok = true;
    int error = 0;
    for (;;) {
      const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
      if (n > 0 && std::fwrite(buffer, 1, n, out) != n) {
        ok = false;
        error = errno;
        break;
      }
      if (n < sizeof buffer) {
        if (std::ferror(in)) {
          ok = false;
          error = errno;
        }
        break;
      }
    }
    std::fclose(in);
    if (std::fclose(out) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (!ok) throw std::runtime_error(std::strerror(error));
    if (write_file_times(temporary, times) != 0) throw std::runtime_error(std::strerror(errno));
  });
}

}  // namespace mirelund
