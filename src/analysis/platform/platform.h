// What differs between Windows and POSIX systems, one function per concern,
// so that the rest of the program holds no system-specific code. File names
// are UTF-8 throughout; on Windows they reach the system's wide-character
// calls. A failing call returns -1 and sets errno, as a POSIX call does, so
// that its caller words every failure alike on both systems.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirelund {

// ---- Text for the user

// The characters that separate a path's steps: "/" on POSIX, "/\" on Windows.
std::string_view path_separators();

// `path` as console lines and messages show it: with backslashes for
// separators on Windows, as it is elsewhere.
std::string shown_path(std::string path);

// The line end of the text files that people open (the CSV,
// failed_batch.json): CR LF on Windows, LF elsewhere.
std::string_view line_end();

// `text` with each line feed replaced by line_end().
std::string with_line_ends(std::string_view text);

// ---- File names

// The file-system path for a UTF-8 file name, and the UTF-8 name of a path.
// std::filesystem takes a std::string in the system's narrow encoding,
// which on Windows is no UTF-8.
std::filesystem::path filesystem_path(std::string_view name);
std::string utf8_name(const std::filesystem::path& path);

// std::fopen and std::remove for a UTF-8 file name.
std::FILE* open_file(const std::string& name, const char* mode);
int remove_file(const std::string& name);

// ---- Durable writes. The descriptors work with ::write and ::close.

// Creates the file `name`, open for reading and writing, failing with EEXIST
// when the name is taken, readable and writable by its owner alone (mode 0600) from the
// moment it exists. On Windows every new file takes the access of its
// folder: the user's own temporary folder, where the wizard's files go, is
// private already.
int create_new_file(const std::string& name);

// Creates the folder `name`, failing with EEXIST when the name is taken,
// open to its owner alone (mode 0700) on POSIX systems; on Windows it takes
// the access of the folder it is in, as a new file does.
int create_new_folder(const std::string& name);

// Removes the empty folder `name` (ENOTEMPTY when it is not empty).
int remove_folder(const std::string& name);

// Gives an open file the access of a plainly created file: mode 0666 less
// the umask on POSIX systems; on Windows it has it already.
int give_usual_access(int fd);

// Flushes a file's data to the disk.
int flush_to_disk(int fd);

// Renames `from` to `to`, replacing a file named `to` in one step. On
// Windows, errno is EBUSY when another program holds `to` open so that it
// cannot be replaced (Excel or LibreOffice showing it).
int replace_file(const std::string& from, const std::string& to);

// Whether replace_file can replace a file that is open. POSIX systems can;
// Windows refuses while any handle to the target is open (the file being
// renamed may be open).
bool replaces_open_files();

// Flushes a folder's entries (a rename into it) to the disk ("" is the
// working folder). On Windows replace_file has written the rename through.
int flush_folder(const std::string& folder);

// Opens an existing file for reading, and writing when asked, never
// through a symbolic link (ELOOP) and without waiting on a pipe or device.
int open_existing_file(const std::string& name, bool for_writing);

// Whether an open file is a regular file, and its size in bytes.
int regular_file_size(int fd, bool& regular, std::uint64_t& size);

// Cuts a file to `size` bytes, and moves to its end.
int truncate_file(int fd, std::uint64_t size);
int seek_to_end(int fd);

// Reads up to `size` bytes at `offset` without moving the file's position;
// the number read, 0 at the end, -1 on failure.
long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);

// Gives the file `from` the second name `to` (a hard link), failing with
// EEXIST when `to` is taken.
int link_file(const std::string& from, const std::string& to);

// A file's access and modification times, in the system's own units.
struct FileTimes {
  std::int64_t access = 0;
  std::int64_t access_fraction = 0;
  std::int64_t modification = 0;
  std::int64_t modification_fraction = 0;
};
int read_file_times(const std::string& name, FileTimes& times);
int write_file_times(const std::string& name, const FileTimes& times);

// ---- Hashing

// The SHA-256 digest of `data`.
std::array<unsigned char, 32> sha256(std::string_view data);

// ---- Start, interruption and end

// The program's arguments in UTF-8 (on Windows read again from the wide
// command line, which holds every character of a file name).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Lets the console show UTF-8 output (the "✓" lines, accented names): on
// Windows it sets the console's output code page; elsewhere nothing.
void use_utf8_console();

// Whether there is a desktop to open a window on: on POSIX systems
// QT_QPA_PLATFORM (a platform chosen for Qt) is set, or the X server that
// DISPLAY names accepts a connection, or the Wayland compositor that
// WAYLAND_DISPLAY names does (a variable set with nothing behind it, as
// in an SSH session whose forwarding has ended, counts for none); Windows
// always has one.
bool desktop_display_available();

// Closes the console window that Windows opened for this program alone
// (started from the Start menu or the file manager): the wizard needs none.
// A console shared with the shell that started the program stays; on other
// systems nothing happens.
void close_own_console();

// From here on, the user's interrupt calls `handler` on a thread of its own:
// SIGINT, SIGTERM, SIGHUP, and SIGPIPE passed on as SIGTERM, on POSIX
// systems (blocked in every thread, taken by a watcher thread alone: call
// from the main thread before any other thread starts); Ctrl-C, Ctrl-Break
// and closing the console window on Windows. The handler ends the process
// or makes it end (on Windows a closed console window ends it as soon as
// the handler returns).
void on_interrupt(void (*handler)());

// From here on a write past the file size limit (`ulimit -f`) fails with
// EFBIG ("File too large"), as a write to a full disk fails, instead of
// ending the process at once with SIGXFSZ, and is counted for
// file_size_limit_hits(). On Windows, which has no such limit, nothing
// happens. Call from the main thread before any other thread starts.
void fail_writes_past_the_file_size_limit();

// How many writes of the calling thread have met the file size limit since
// fail_writes_past_the_file_size_limit(): a library that does not check
// its writes (libxlsxwriter's temporary files) leaves a file cut short,
// which only this count tells. Always 0 on Windows.
unsigned file_size_limit_hits();

// Writes `text` to the standard error stream's descriptor directly, past
// the C++ stream and its lock.
void write_to_stderr(std::string_view text);

// Ends the process at once with `status`: no destructors, no flushing.
[[noreturn]] void end_process_now(int status);

// Blocks the calling thread until another thread ends the process: for a
// thread that must not report an error of its own while the process ends.
[[noreturn]] void wait_for_the_end_of_the_process();

}  // namespace mirelund
