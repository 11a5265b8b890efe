// Writing files so that a crash, a failure or an interruption never leaves
// half a file: every file the program writes goes through write_atomically.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/errors/error.h"

namespace mirelund {

// A file that could not be written. what() is "Could not write {path}:
// {reason}"; callers that say the path their own way take the reason alone.
class WriteError : public Error {
 public:
  WriteError(std::string path, std::string reason, bool open_elsewhere = false);
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  // Whether another program holds the file open so that it cannot be
  // replaced (on Windows: a report shown in Excel or LibreOffice).
  bool open_elsewhere() const { return open_elsewhere_; }

 private:
  std::string path_;
  std::string reason_;
  bool open_elsewhere_;
};

// The reason of a WriteError whose file another program holds open.
inline constexpr std::string_view kOpenElsewhere =
    "it is open in another program (Excel or LibreOffice, say), which keeps it from being "
    "replaced: close it there first, then run again";

// Who may read and write a file that the program writes.
enum class FileAccess {
  kUsual,      // as any new file: read and write for all, less the user's umask
  kOwnerOnly,  // the owner alone (0600)
};

// Whether a written file must survive a power cut.
enum class Durability {
  kDurable,     // flushed to the disk, and its folder after the rename
  kRenamedOnly  // a diagnostic: whole or absent after a crash, maybe old after a power cut
};

// Writes a file through `write(temporary_path)` into a temporary file in the
// target's folder, flushes it to the disk, renames it over `path` and
// flushes the folder: a failure, a crash or a power cut leaves the previous
// file or the new one, never a partial or empty one. `write` must write into
// the file at temporary_path (it exists, readable by the owner alone), not
// replace it; the file gets the access asked for just before the rename.
// The temporary file lies alone in a hidden folder of its own beside the
// target, ".{name}.{8 hex}.tmp", which goes with it.
// With kRenamedOnly nothing is flushed: a failure or a crash of the program
// still leaves a whole file, but a power cut may leave an empty one. Throws
// WriteError naming path; a WriteError that `write` throws passes as it is.
void write_atomically(const std::string& path, const std::function<void(const std::string&)>& write,
                      FileAccess access = FileAccess::kUsual,
                      Durability durability = Durability::kDurable);

// write_atomically with a writer of these bytes.
void write_file_atomically(const std::string& path, std::string_view bytes,
                           FileAccess access = FileAccess::kUsual,
                           Durability durability = Durability::kDurable);

// Checks that `folder` ("" for the working folder) takes a new file, by
// writing and removing a small temporary one. Throws std::runtime_error
// "Cannot write in the folder {absolute folder}: {reason}" when it does not
// (read-only, no permission, disk full, missing).
void check_folder_takes_files(const std::string& folder);

// Copies the file at `from` to `to` through write_atomically, giving the copy
// the source's modification and access times, and the usual access of a new
// file whatever the source's. Throws std::runtime_error with
// the reason when `from` cannot be read, `to` cannot be written, or both name
// the same file (which a copy would otherwise truncate or pointlessly rewrite).
void copy_file_keeping_times(const std::string& from, const std::string& to);

// The temporary files that write_atomically calls are writing at this
// moment, in every thread.
std::vector<std::string> open_temporary_files();

// Removes every temporary file being written at this moment, with its
// folder, and makes no new one until release_temporary_files(): for a
// process that is about to end. On POSIX systems, once this returns nothing
// is left of any write under way, not even when its writer opens its file
// again by name (a library given the path): the folder it lay in is gone.
// Windows removes no file that a writer holds open without sharing its
// deletion (as std::fopen opens it): such a write keeps its folder, with
// the partial file, until its writer has closed the file and meets the
// hold, when it removes both itself; a process that ends before then leaves
// that folder, ".{name}.{8 hex}.tmp", beside the target. The files already
// renamed into place stay. A writer that meets the hold (its temporary file
// refused, gone, or not renamed) calls `when_held` in its own thread, then
// throws WriteError; the caller that ends the process may block there, so
// that no writer's error can end it first with another status. Safe to call
// from any thread.
void hold_temporary_files(std::function<void()> when_held = {});

// Lets write_atomically make temporary files again after
// hold_temporary_files.
void release_temporary_files();

}  // namespace mirelund
