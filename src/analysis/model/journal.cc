#include "analysis/model/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(request_body.data(), request_body.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1)
    throw std::runtime_error("could not compute a SHA-256 digest");
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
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

// Reads an open file whole; false when it cannot be read.
bool read_all(int fd, std::size_t expected, std::string& text) {
  text.clear();
  text.reserve(expected);
  char buffer[1 << 16];
  while (text.size() <= kMaxJournalBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  errno = EFBIG;
  return false;
}

std::string open_error_text(int error) {
  if (error == ELOOP) return "it is a symbolic link";
  return std::strerror(error);
}

}  // namespace

bool journal_holds_answers(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  char head[256];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, head, sizeof head, 0);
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
  return static_cast<std::uint64_t>(st.st_size) >= line_end + 1 + length + 1;
}

AnswerJournal::AnswerJournal(std::string path, std::ostream& out)
    : path_(std::move(path)), out_(out) {
  auto leave_alone = [&](const std::string& why) {
    usable_ = false;
    foreign_ = true;
    out_ << "⚠ " << path_ << " cannot serve as the answer journal (" << why
         << "); it is left alone and not used" << std::endl;
  };
  // Never through a link, and without waiting on a pipe: only a regular
  // file of bounded size is read.
  const int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) leave_alone(open_error_text(errno));
    return;  // no journal yet: it is created with the first reply
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0) {
    leave_alone(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    leave_alone("it is not a regular file");
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes ||
             !read_all(fd, static_cast<std::size_t>(st.st_size), text)) {
    leave_alone(errno == EFBIG || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes
                    ? fmt::format("it is larger than {} bytes", kMaxJournalBytes)
                    : std::string(std::strerror(errno)));
  }
  if (foreign_) {
    ::close(fd);
    return;
  }
  std::optional<JournalContents> contents = parse_journal(text);
  if (!contents) {
    ::close(fd);
    usable_ = false;
    foreign_ = true;
    out_ << "⚠ " << path_
         << " is not an answer journal of this version of Mirelund; it is left alone and not used"
         << std::endl;
    return;
  }
  fd_ = fd;
  // A journal written by an earlier version may be readable by others.
  (void)::fchmod(fd_, S_IRUSR | S_IWUSR);
  replies_ = std::move(contents->replies);
  valid_bytes_ = contents->valid_bytes;
  damaged_ = contents->damaged;
  resumed_ = true;
}

AnswerJournal::~AnswerJournal() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string* AnswerJournal::find(const std::string& digest) const {
  auto it = replies_.find(digest);
  return it == replies_.end() ? nullptr : &it->second;
}

void AnswerJournal::forget(const std::string& digest) { replies_.erase(digest); }

void AnswerJournal::append(const std::string& digest, std::string_view reply) {
  if (!usable_) return;
  auto fail = [&](const char* what) {
    out_ << "⚠ Could not " << what << " the answer journal " << path_ << ": "
         << std::strerror(errno) << "; the run goes on without it" << std::endl;
    usable_ = false;
  };
  auto create = [&]() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 S_IRUSR | S_IWUSR);
    if (fd_ < 0) return false;
    valid_bytes_ = 0;
    return true;
  };
  if (!prepared_) {
    prepared_ = true;
    if (fd_ < 0) {
      if (!create()) return fail("create");
    } else if (damaged_) {
      // What could not be read is kept aside for a look, never cut off; the
      // new journal starts with the records that could be read.
      std::string aside;
      for (int n = 0; n < 100; ++n) {
        const std::string candidate =
            path_ + ".damaged" + (n == 0 ? std::string() : "." + std::to_string(n));
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) ==
            0) {
          aside = candidate;
          break;
        }
        if (errno != EEXIST) break;
      }
      if (aside.empty()) return fail("move aside");
      out_ << "⚠ " << path_ << " was damaged; it is kept as " << aside
           << " and a new journal holds the answers that could be read" << std::endl;
      ::close(fd_);
      fd_ = -1;
      if (!create()) return fail("create");
      std::string records(kHeader);
      for (const auto& [d, r] : replies_) records += fmt::format("{} {}\n{}\n", d, r.size(), r);
      if (!write_all(fd_, records)) return fail("write");
      valid_bytes_ = records.size();
    } else {
      // A torn last record from an interrupted run is cut off, so that the
      // records appended now follow the last whole one.
      if (::ftruncate(fd_, static_cast<off_t>(valid_bytes_)) != 0) return fail("write");
    }
    if (::lseek(fd_, 0, SEEK_END) < 0) return fail("write");
    if (valid_bytes_ == 0) {
      if (::ftruncate(fd_, 0) != 0 || !write_all(fd_, kHeader)) return fail("write");
      valid_bytes_ = kHeader.size();
    }
  }
  const std::string record = fmt::format("{} {}\n{}\n", digest, reply.size(), reply);
  if (!write_all(fd_, record) || ::fsync(fd_) != 0) return fail("write");
  valid_bytes_ += record.size();
}

void AnswerJournal::remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    if (!foreign_) ::unlink(path_.c_str());
  }
  usable_ = false;
}

}  // namespace mirelund
