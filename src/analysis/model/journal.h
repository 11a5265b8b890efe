// The answer journal: every reply the model server gave during a run, kept
// on disk so that an interrupted or failed run can be resumed without asking
// the server again for what it already answered.
//
// A journal file is a header line and then one record per reply:
//   "mirelund answer journal 1\n"
//   "{64 hex digits of the request's SHA-256} {length of the reply in bytes}\n"
//   "{the reply's bytes}\n"
// Each record is written whole and flushed to the disk before the run goes
// on, so a crash can only tear the last one, which reading ignores. The file
// is readable and writable by its owner alone: it holds patients' comments.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mirelund {

// The SHA-256 of a request body, in lower-case hexadecimal.
std::string request_digest(std::string_view request_body);

// What a journal file holds: the replies by request digest (a repeated
// digest keeps its last reply), and where its last whole record ends.
// `damaged` tells that some bytes before that end, or after it, are not a
// record nor the torn beginning of one: appending must then not cut them off.
struct JournalContents {
  std::unordered_map<std::string, std::string> replies;
  std::size_t valid_bytes = 0;
  bool damaged = false;
};

// Parses a journal's text; nothing when it does not begin with this
// program's header. A record that cannot be read (a length that lies, bytes
// that are no record) is skipped up to the next whole record, so one bad
// record hides none of those after it, not even one that stray bytes are
// glued to; a torn last record is ignored.
std::optional<JournalContents> parse_journal(std::string_view text);

// The most a journal file may hold to be read. Replies are bounded (see
// RequestLimits), so only a file that is no journal of a real run is larger.
inline constexpr std::size_t kMaxJournalBytes = std::size_t{1} << 30;

// Whether the file at `path` is a journal that holds at least one record:
// for a line that tells the user that answers are kept there. Follows no link.
bool journal_holds_answers(const std::string& path);

// One run's journal file. Not thread-safe; used by the run's one thread.
class AnswerJournal {
 public:
  // Reads the journal at `path` if there is one. A file there that is not a
  // journal of this program (or of another version), or cannot be read and
  // written, or is no regular file (a link, a folder, a device, a pipe), or is
  // larger than kMaxJournalBytes, is left alone: one warning line goes to
  // `out`, and this journal neither replays nor writes.
  AnswerJournal(std::string path, std::ostream& out);
  AnswerJournal(const AnswerJournal&) = delete;
  AnswerJournal& operator=(const AnswerJournal&) = delete;
  ~AnswerJournal();

  const std::string& path() const { return path_; }
  // Whether a journal file was there and could be read.
  bool resumed() const { return resumed_; }

  // The reply an earlier run recorded for a request digest, if any.
  const std::string* find(const std::string& digest) const;
  // Drops a recorded reply from memory once the run has used it.
  void forget(const std::string& digest);

  // Appends one record and flushes it to the disk; creates the file with its
  // header first when needed. The reply is not kept in memory. A journal that
  // cannot be written is reported once on the run's output and then left
  // alone: the run goes on without it. A damaged journal is first moved
  // aside to `{path}.damaged` (one line says so), and a new one holding its
  // readable records takes its place.
  void append(const std::string& digest, std::string_view reply);

  // Whether every reply appended so far is on the disk: false once the
  // journal failed, and for a file left alone.
  bool keeps_replies() const { return usable_; }

  // Deletes the file (once the report it served is complete), unless it is a
  // file that was left alone.
  void remove();

 private:
  std::string path_;
  std::ostream& out_;
  std::unordered_map<std::string, std::string> replies_;
  std::size_t valid_bytes_ = 0;
  bool resumed_ = false;
  bool damaged_ = false;
  bool usable_ = true;
  bool foreign_ = false;   // a file of that name that this journal leaves alone
  bool prepared_ = false;  // the file is ready for the next record
  int fd_ = -1;            // open for reading and writing when the file exists
};

}  // namespace mirelund
