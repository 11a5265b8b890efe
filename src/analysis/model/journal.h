// The answer journal: every reply the model server gave during a run, kept
// on disk so that an interrupted or failed run can be resumed without asking
// the server again for what it already answered.
//
// A journal file is a header line and then one record per reply:
//   "mirelund answer journal 1\n"
//   "{64 hex digits of the request's SHA-256} {length of the reply in bytes}\n"
//   "{the reply's bytes}\n"
// Each record is written whole and flushed to the disk before the run goes
// on, so a crash can only tear the last one, which reading ignores.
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
// digest keeps its last reply), and the length of its readable part.
struct JournalContents {
  std::unordered_map<std::string, std::string> replies;
  std::size_t valid_bytes = 0;
};

// Parses a journal's text; nothing when it does not begin with this
// program's header. A torn or malformed record ends the readable part.
std::optional<JournalContents> parse_journal(std::string_view text);

// One run's journal file. Not thread-safe; used by the run's one thread.
class AnswerJournal {
 public:
  // Reads the journal at `path` if there is one. A file there that is not a
  // journal of this program (or of another version) is left alone: one
  // warning line goes to `out`, and this journal neither replays nor writes.
  AnswerJournal(std::string path, std::ostream& out);
  AnswerJournal(const AnswerJournal&) = delete;
  AnswerJournal& operator=(const AnswerJournal&) = delete;
  ~AnswerJournal();

  const std::string& path() const { return path_; }
  // Whether a journal file was there and could be read.
  bool resumed() const { return resumed_; }

  // The reply recorded for a request digest, if any.
  const std::string* find(const std::string& digest) const;

  // Appends one record and flushes it to the disk; creates the file with its
  // header first when needed. A journal that cannot be written is reported
  // once on the run's output and then left alone: the run goes on without it.
  void append(const std::string& digest, std::string_view reply);

  // Deletes the file (once the report it served is complete).
  void remove();

 private:
  std::string path_;
  std::ostream& out_;
  std::unordered_map<std::string, std::string> replies_;
  std::size_t valid_bytes_ = 0;
  bool resumed_ = false;
  bool usable_ = true;
  int fd_ = -1;
};

}  // namespace mirelund
