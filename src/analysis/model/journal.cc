#include "analysis/model/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

std::optional<JournalContents> parse_journal(std::string_view text) {
  // A header cut short (a crash right after the file was created) is a
  // journal with nothing in it yet.
  if (text.size() < kHeader.size() && kHeader.starts_with(text)) return JournalContents{};
  if (!text.starts_with(kHeader)) return std::nullopt;
  JournalContents contents;
  std::size_t pos = kHeader.size();
  contents.valid_bytes = pos;
  while (pos < text.size()) {
    const std::size_t line_end = text.find('\n', pos);
    if (line_end == std::string_view::npos) break;
    const std::string_view line = text.substr(pos, line_end - pos);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || !is_digest(line.substr(0, space))) break;
    const std::string_view length_text = line.substr(space + 1);
    std::size_t length = 0;
    const auto [end, ec] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (ec != std::errc() || end != length_text.data() + length_text.size() || length_text.empty())
      break;
    const std::size_t body = line_end + 1;
    if (length > text.size() - body || text.size() - body - length < 1 ||
        text[body + length] != '\n')
      break;
    contents.replies[std::string(line.substr(0, space))] = std::string(text.substr(body, length));
    pos = body + length + 1;
    contents.valid_bytes = pos;
  }
  return contents;
}

AnswerJournal::AnswerJournal(std::string path, std::ostream& out)
    : path_(std::move(path)), out_(out) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;  // no journal yet
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<JournalContents> contents = parse_journal(text.str());
  if (!contents) {
    usable_ = false;
    out_ << "⚠ " << path_
         << " is not an answer journal of this version of Mirelund; it is left alone and not used"
         << std::endl;
    return;
  }
  replies_ = std::move(contents->replies);
  valid_bytes_ = contents->valid_bytes;
  resumed_ = true;
}

AnswerJournal::~AnswerJournal() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string* AnswerJournal::find(const std::string& digest) const {
  auto it = replies_.find(digest);
  return it == replies_.end() ? nullptr : &it->second;
}

void AnswerJournal::append(const std::string& digest, std::string_view reply) {
  if (!usable_) return;
  auto fail = [&](const char* what) {
    out_ << "⚠ Could not " << what << " the answer journal " << path_ << ": "
         << std::strerror(errno) << "; the run goes on without it" << std::endl;
    usable_ = false;
  };
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail("open");
    // A torn last record from an interrupted run is cut off, so that the
    // records appended now follow the last whole one.
    if (::ftruncate(fd_, static_cast<off_t>(valid_bytes_)) != 0 || ::lseek(fd_, 0, SEEK_END) < 0)
      return fail("write");
    if (valid_bytes_ == 0 && !write_all(fd_, kHeader)) return fail("write");
  }
  const std::string record = fmt::format("{} {}\n{}\n", digest, reply.size(), reply);
  if (!write_all(fd_, record) || ::fsync(fd_) != 0) return fail("write");
  valid_bytes_ += record.size();
  replies_[digest] = std::string(reply);
}

void AnswerJournal::remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (usable_) ::unlink(path_.c_str());
  usable_ = false;
}

}  // namespace mirelund
