// Writing files so that a crash, a failure or an interruption never leaves
// half a file: every file the program writes goes through write_atomically.
#pragma once

#include <functional>
#include <string>

namespace mirelund {

// Writes a file through `write(temporary_path)` into a temporary file in the
// target's folder, then renames it over `path`: a failure leaves the previous
// file or none, never a partial one. Throws std::runtime_error naming path.
void write_atomically(const std::string& path,
                      const std::function<void(const std::string&)>& write);

// Copies the file at `from` to `to` through write_atomically, giving the copy
// the source's modification and access times. Throws std::runtime_error with
// the reason when `from` cannot be read, `to` cannot be written, or both name
// the same file (which a copy would otherwise truncate or pointlessly rewrite).
void copy_file_keeping_times(const std::string& from, const std::string& to);

// Removes every temporary file that write_atomically is writing at this
// moment, and makes every later call fail before it creates one. For a
// process that is being interrupted and is about to end; safe to call from
// any thread.
void abandon_temporary_files();

}  // namespace mirelund
