// What keeps one user's files from the others on a shared machine: the
// private working folder, files that only their owner may read and write,
// and the lock that keeps two runs off one file. The platform's own calls
// for these live in private_access.cc alone.
#pragma once

#include <string>
#include <string_view>

namespace mirelund {

// The folder that holds this user's private working folder: one where no
// other account can make a folder first. On POSIX systems
// $XDG_RUNTIME_DIR when it is set to a real folder of this user's that
// nobody else may enter (no access for group or others), else the user's
// cache folder,
// $XDG_CACHE_HOME or ~/.cache (made, 0700, when missing); the system's
// temporary folder only when the user has no home folder at all. On
// Windows the user's own temporary folder (%TEMP%). Empty when there is
// none.
std::string private_folder_root();

// This user's private working folder inside `root` (private_folder_root(),
// or a test's folder): "mirelund-{uid}" on POSIX systems, where a home
// folder may serve more than one account (sudo), "mirelund" on Windows.
// Only the path; nothing is made or checked.
std::string private_folder_path(const std::string& root);

// Makes `path` a folder of this user's alone (mode 0700) when nothing is
// there, and checks it every time: a real folder, not a link, owned by this
// user, with mode 0700. Throws std::runtime_error "Cannot use the private
// working folder {path}: {what is wrong}" otherwise. The parent folder must
// be sticky or this user's, so that nobody else can swap the folder after
// the check.
void make_private_folder(const std::string& path);

// Why the open file `fd` must not hold this user's private data: empty when
// it is this user's and nobody else may read or write it; otherwise "it
// belongs to another user" or "other users may read or write it".
std::string private_file_problem(int fd);

// Gives the open file `fd` read and write access for its owner alone, when
// it has any other mode. False, with errno set, when the file system refuses.
bool make_owner_only(int fd);

enum class LockResult { kLocked, kHeldElsewhere, kFailed };
// Takes an exclusive lock on the open file `fd` without waiting; it lasts
// until every descriptor of that opening is closed (the process ends at the
// latest). kHeldElsewhere when another opening holds it; kFailed, with errno
// set, when the file system cannot lock.
LockResult lock_exclusively(int fd);

// Whether `path` names the open file `fd` itself (a link there does not).
bool names_open_file(const std::string& path, int fd);

// Whether the file or folder at `path` itself (a link is not followed)
// belongs to this user.
bool belongs_to_this_user(const std::string& path);

// Whether the file at `path` is a regular file of this user's alone (no
// link) that holds exactly `content`.
bool private_file_holds(const std::string& path, std::string_view content);

}  // namespace mirelund
