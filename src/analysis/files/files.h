// Writing files so that a crash, a failure or an interruption never leaves
// half a file: every file the program writes goes through write_atomically.
#pragma once

#include <functional>
#include <string>

namespace mirelund {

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
// With kRenamedOnly nothing is flushed: a failure or a crash of the program
// still leaves a whole file, but a power cut may leave an empty one. Throws
// std::runtime_error naming path.
void write_atomically(const std::string& path, const std::function<void(const std::string&)>& write,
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

// Removes every temporary file that write_atomically is writing at this
// moment. For a process that is being interrupted and is about to end; safe
// to call from any thread, and again right before the end, since a writer
// may have made its file anew by name meanwhile. From then on, a write_atomically call that would
// create a file, or whose file was removed under it, never returns: its
// thread waits for the caller to end the process, so that no error of its
// own can end it first with another status.
void abandon_temporary_files();

}  // namespace mirelund
