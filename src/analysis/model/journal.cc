#include "analysis/model/journal.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

#include "analysis/files/files.h"
#include "analysis/files/private_access.h"
#include "analysis/platform/platform.h"

namespace mirelund {

namespace {

constexpr std::string_view kHeader = "mirelund answer journal 1\n";
constexpr std::size_t kDigestChars = 64;

bool is_digest(std::string_view s) {
  if (s.size() != kDigestChars) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string request_digest(std::string_view request_body) {
  const std::array<unsigned char, 32> digest = sha256(request_body);
  std::string hex;
  hex.reserve(2 * digest.size());
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

namespace {

// The record at `pos` when a whole one starts there: its digest and reply,
// and where it ends (past its final line feed); npos otherwise.
std::size_t read_record(std::string_view text, std::size_t pos, std::string_view* digest,
                        std::string_view* reply) {
  const std::size_t line_end = text.find('\n', pos);
  if (line_end == std::string_view::npos) return std::string_view::npos;
  const std::string_view line = text.substr(pos, line_end - pos);
  if (line.size() <= kDigestChars + 1 || line[kDigestChars] != ' ' ||
      !is_digest(line.substr(0, kDigestChars)))
    return std::string_view::npos;
  const std::string_view length_text = line.substr(kDigestChars + 1);
  std::size_t length = 0;
  const auto [end, ec] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (ec != std::errc() || end != length_text.data() + length_text.size())
    return std::string_view::npos;
  const std::size_t body = line_end + 1;
  if (length >= text.size() - body || text[body + length] != '\n') return std::string_view::npos;
  if (digest) *digest = line.substr(0, kDigestChars);
  if (reply) *reply = text.substr(body, length);
  return body + length + 1;
}

// Whether `tail` is the beginning of a record that a crash cut short.
bool is_torn_record(std::string_view tail) {
  const std::size_t line_end = tail.find('\n');
  const std::string_view line = tail.substr(0, line_end);
  const std::string_view digest = line.substr(0, kDigestChars);
  if (digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  if (line.size() <= kDigestChars) return line_end == std::string_view::npos;
  if (line[kDigestChars] != ' ') return false;
  const std::string_view length_text = line.substr(kDigestChars + 1);
  if (length_text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (line_end == std::string_view::npos) return true;
  std::size_t length = 0;
  const auto [end, ec] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (length_text.empty() || ec != std::errc()) return false;
  return tail.size() - line_end - 1 <= length;  // the body and its line feed are not all there
}

}  // namespace

namespace {

// Where a record would begin whose first line ends at `lf`: that line ends
// in "{digest} {length}", and stray bytes may stand before the digest on the
// same line. npos when the line cannot end so, or the record would begin
// before `from`; read_record tells whether it is one.
std::size_t record_start_before(std::string_view text, std::size_t from, std::size_t lf) {
  std::size_t i = lf;
  while (i > from && text[i - 1] >= '0' && text[i - 1] <= '9') --i;
  if (i == lf || i == from || text[i - 1] != ' ') return std::string_view::npos;
  const std::size_t space = i - 1;
  if (space - from < kDigestChars) return std::string_view::npos;
  return space - kDigestChars;
}

}  // namespace

std::optional<JournalContents> parse_journal(std::string_view text) {
  // A header cut short (a crash right after the file was created) is a
  // journal with nothing in it yet.
  if (text.size() < kHeader.size() && kHeader.starts_with(text)) return JournalContents{};
  if (!text.starts_with(kHeader)) return std::nullopt;
  JournalContents contents;
  std::size_t pos = kHeader.size();
  contents.valid_bytes = pos;
  while (pos < text.size()) {
    std::string_view digest, reply;
    const std::size_t end = read_record(text, pos, &digest, &reply);
    if (end != std::string_view::npos) {
      contents.replies[std::string(digest)] = std::string(reply);
      pos = contents.valid_bytes = end;
      continue;
    }
    // No record here: the next whole record after it, if any, is kept, also
    // one that stray bytes are glued to.
    std::size_t next = std::string_view::npos;
    for (std::size_t lf = text.find('\n', pos); lf != std::string_view::npos;
         lf = text.find('\n', lf + 1)) {
      const std::size_t start = record_start_before(text, pos, lf);
      if (start != std::string_view::npos &&
          read_record(text, start, nullptr, nullptr) != std::string_view::npos) {
        next = start;
        break;
      }
    }
    if (next == std::string_view::npos) {
      if (!is_torn_record(text.substr(pos))) contents.damaged = true;
      break;
    }
    contents.damaged = true;
    pos = next;
  }
  return contents;
}

namespace {

// Reads an open file whole, from its start; the reason when it cannot,
// empty when it could.
std::string read_whole(int fd, std::string& text) {
  text.clear();
  bool regular = false;
  std::uint64_t size = 0;
  if (regular_file_size(fd, regular, size) != 0) return std::strerror(errno);
  const auto too_large = [] { return fmt::format("it is larger than {} bytes", kMaxJournalBytes); };
  if (size > kMaxJournalBytes) return too_large();
  text.reserve(static_cast<std::size_t>(size));
  char buffer[1 << 16];
  while (text.size() <= kMaxJournalBytes) {
    const long long n = read_at(fd, buffer, sizeof buffer, text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return too_large();
}

std::string open_error_text(int error) {
  if (error == ELOOP) return "it is a symbolic link";
  return std::strerror(error);
}

}  // namespace

bool journal_holds_answers(const std::string& path) {
  const int fd = open_existing_file(path, false);
  if (fd < 0) return false;
  bool regular = false;
  std::uint64_t size = 0;
  char head[256];
  long long n = -1;
  if (regular_file_size(fd, regular, size) == 0 && regular) n = read_at(fd, head, sizeof head, 0);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view text(head, static_cast<std::size_t>(n));
  if (!text.starts_with(kHeader)) return false;
  // The first record's line tells how long the record is.
  const std::size_t line_end = text.find('\n', kHeader.size());
  if (line_end == std::string_view::npos || line_end - kHeader.size() <= kDigestChars + 1)
    return false;
  std::size_t length = 0;
  const std::string_view length_text =
      text.substr(kHeader.size() + kDigestChars + 1, line_end - kHeader.size() - kDigestChars - 1);
  const auto [end, ec] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (ec != std::errc() || end != length_text.data() + length_text.size()) return false;
  return size >= line_end + 1 + length + 1;
}

namespace {

// The journals this process holds that have no record yet, and whether the
// process is ending (abandon_empty_journals).
struct HeldJournals {
  std::mutex mutex;
  std::set<std::string> empty;
  bool ending = false;
};
HeldJournals& held_journals() {
  static HeldJournals* held = new HeldJournals;  // never destroyed: used until the process ends
  return *held;
}

// How many times a name that keeps leading to another file is opened anew.
constexpr int kOpenAttempts = 10;

std::string record_text(std::string_view digest, std::string_view reply) {
  return fmt::format("{} {}\n{}\n", digest, reply.size(), reply);
}

}  // namespace

void abandon_empty_journals() {
  HeldJournals& held = held_journals();
  std::lock_guard lock(held.mutex);
  held.ending = true;
  for (const std::string& path : held.empty) remove_file(path);
  held.empty.clear();
}

AnswerJournal::AnswerJournal(std::string path, std::ostream& out)
    : path_(std::move(path)), out_(&out) {
  auto leave_alone = [&](const std::string& why) {
    usable_ = false;
    foreign_ = true;
    *out_ << "⚠ " << path_ << " cannot serve as the answer journal (" << why
          << "); it is left alone and not used" << std::endl;
  };
  // Never through a link, and without waiting on a pipe. The lock is taken
  // before anything is read; a name that leads to another file once it is
  // locked (a run that ended meanwhile deleted it) is opened anew.
  bool created = false;
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    created = false;
    fd = open_existing_file(path_, true);
    if (fd < 0 && errno == ENOENT) {
      fd = create_new_file(path_);
      if (fd < 0 && errno == EEXIST && attempt < kOpenAttempts) continue;
      if (fd < 0) {
        fail("create", std::strerror(errno));
        return;
      }
      created = true;
    }
    if (fd < 0) {
      leave_alone(open_error_text(errno));
      return;
    }
    bool regular = false;
    std::uint64_t size = 0;
    std::string problem;
    if (regular_file_size(fd, regular, size) != 0)
      problem = std::strerror(errno);
    else if (!regular)
      problem = "it is not a regular file";
    else
      problem = private_file_problem(fd);
    if (!problem.empty()) {
      ::close(fd);
      leave_alone(problem);
      return;
    }
    const LockResult lock = lock_exclusively(fd);
    if (lock == LockResult::kHeldElsewhere) {
      ::close(fd);
      throw JournalInUse(fmt::format(
          "Another run is using the answer journal {} (the same workbook is being analysed); "
          "wait until it has ended, then start this run again",
          path_));
    }
    if (lock == LockResult::kFailed) {
      const int error = errno;
      if (created) remove_file(path_);
      ::close(fd);
      leave_alone(fmt::format("it cannot be locked: {}", std::strerror(error)));
      return;
    }
    if (names_open_file(path_, fd)) break;
    ::close(fd);
    if (attempt == kOpenAttempts) {
      leave_alone("another program keeps replacing it");
      return;
    }
  }
  fd_ = fd;
  if (!created) {
    std::string text;
    if (const std::string problem = read_whole(fd_, text); !problem.empty()) {
      ::close(fd_);
      fd_ = -1;
      leave_alone(problem);
      return;
    }
    std::optional<JournalContents> contents = parse_journal(text);
    if (!contents) {
      ::close(fd_);
      fd_ = -1;
      usable_ = false;
      foreign_ = true;
      *out_
          << "⚠ " << path_
          << " is not an answer journal of this version of Mirelund; it is left alone and not used"
          << std::endl;
      return;
    }
    replies_ = std::move(contents->replies);
    records_ = replies_.size();
    valid_bytes_ = contents->valid_bytes;
    damaged_ = contents->damaged;
    resumed_ = records_ > 0;
  }
  if (records_ == 0 && !damaged_) {
    std::lock_guard lock(held_journals().mutex);
    held_journals().empty.insert(path_);
  }
  // A new file gets the owner's access alone whatever the umask took away;
  // a file system that cannot give it cannot keep answers private.
  if (!make_owner_only(fd_)) fail("restrict the access to", std::strerror(errno));
}

AnswerJournal::~AnswerJournal() {
  if (fd_ < 0) return;
  {
    std::lock_guard lock(held_journals().mutex);
    if (held_journals().empty.erase(path_) && records_ == 0) remove_file(path_);
  }
  ::close(fd_);
}

void AnswerJournal::fail(const std::string& what, const std::string& why) {
  // Said once: after the first failure the journal is left alone.
  if (usable_)
    *out_ << "⚠ Could not " << what << " the answer journal " << path_ << ": " << why
          << "; the run goes on without it" << std::endl;
  usable_ = false;
}

const std::string* AnswerJournal::find(const std::string& digest) const {
  auto it = replies_.find(digest);
  return it == replies_.end() ? nullptr : &it->second;
}

void AnswerJournal::forget(const std::string& digest) {
  replies_.erase(digest);
  used_.insert(digest);
}

bool AnswerJournal::collect(const std::unordered_set<std::string>& drop, Rewrite& into) {
  // Read anew from the file, not from memory: the replies already replayed
  // and forgotten are kept too.
  std::string text;
  if (const std::string problem = read_whole(fd_, text); !problem.empty()) {
    fail("rewrite", problem);
    return false;
  }
  const std::optional<JournalContents> contents = parse_journal(text);
  if (!contents) {
    fail("rewrite", "it is no longer an answer journal");
    return false;
  }
  into.records = kHeader;
  into.kept = 0;
  into.dropped = 0;
  into.damaged = contents->damaged;
  for (const auto& [digest, reply] : contents->replies) {
    if (drop.count(digest)) {
      ++into.dropped;
      continue;
    }
    into.records += record_text(digest, reply);
    ++into.kept;
  }
  return true;
}

bool AnswerJournal::replace(const Rewrite& with) {
  // The new file is locked before it takes the name, and the old one stays
  // locked until then, so that no other run finds either unlocked. What
  // could not be read is kept for a look under another name, never cut off.
  std::string aside;
  int fd = -1;
  try {
    write_atomically(
        path_,
        [&](const std::string& temporary) {
          fd = open_existing_file(temporary, true);
          if (fd < 0 || lock_exclusively(fd) != LockResult::kLocked || !make_owner_only(fd) ||
              !write_all(fd, with.records))
            throw std::runtime_error(std::strerror(errno));
          // Where an open file cannot be replaced, the old one is closed
          // first. A run that takes its lock in between makes the rename
          // fail: this run then goes on without a journal, and the other
          // has the old one, every answer in it.
          if (!replaces_open_files()) {
            ::close(fd_);
            fd_ = -1;
          }
          if (!with.damaged) return;
          for (int n = 0; n < 100 && aside.empty(); ++n) {
            const std::string candidate =
                path_ + ".damaged" + (n == 0 ? std::string() : "." + std::to_string(n));
            if (link_file(path_, candidate) == 0)
              aside = candidate;
            else if (errno != EEXIST)
              break;
          }
          if (aside.empty())
            throw std::runtime_error(
                fmt::format("it is damaged and could not be kept aside: {}", std::strerror(errno)));
        },
        FileAccess::kOwnerOnly);
  } catch (const WriteError& e) {
    if (fd >= 0) ::close(fd);
    fail("rewrite", e.reason());
    return false;
  }
  if (!aside.empty())
    *out_ << "⚠ " << path_ << " was damaged; it is kept as " << aside
          << " and a new journal holds the answers that could be read" << std::endl;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  valid_bytes_ = with.records.size();
  records_ = with.kept;
  damaged_ = false;
  return true;
}

void AnswerJournal::append(const std::string& digest, std::string_view reply,
                           std::ostream* report) {
  if (!usable_) return;
  HeldJournals& held = held_journals();
  std::lock_guard lock(held.mutex);
  std::ostream* const run_output = out_;
  if (report) out_ = report;
  struct Restore {
    std::ostream*& out;
    std::ostream* was;
    ~Restore() { out = was; }
  } restore{out_, run_output};
  if (held.ending) {
    usable_ = false;
    return;
  }
  if (!prepared_) {
    prepared_ = true;
    if (damaged_) {
      Rewrite readable;
      if (!collect({}, readable) || !replace(readable)) return;
    } else if (truncate_file(fd_, valid_bytes_) != 0) {
      // A torn last record from an interrupted run is cut off, so that the
      // records appended now follow the last whole one.
      return fail("write", std::strerror(errno));
    }
    if (seek_to_end(fd_) != 0) return fail("write", std::strerror(errno));
    if (valid_bytes_ == 0) {
      if (truncate_file(fd_, 0) != 0 || !write_all(fd_, kHeader))
        return fail("write", std::strerror(errno));
      valid_bytes_ = kHeader.size();
    }
  }
  const std::string record = record_text(digest, reply);
  if (!write_all(fd_, record) || flush_to_disk(fd_) != 0)
    return fail("write", std::strerror(errno));
  valid_bytes_ += record.size();
  ++records_;
  used_.insert(digest);
  held.empty.erase(path_);
}

void AnswerJournal::remove_used() {
  if (fd_ < 0 || foreign_ || used_.empty()) return;
  std::lock_guard lock(held_journals().mutex);
  Rewrite rest;
  if (!collect(used_, rest)) return;
  if (rest.dropped == 0 && !rest.damaged) return;
  if (rest.kept > 0 || rest.damaged) {
    if (!replace(rest) || records_ > 0) return;
  }
  remove_file(path_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace mirelund
