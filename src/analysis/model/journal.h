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
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "analysis/errors/error.h"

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

// A second run asked for a journal that a run under way holds.
struct JournalInUse : Error {
  explicit JournalInUse(const std::string& what) : Error(ErrorKind::kFile, what) {}
};

// One run's journal file, held locked from construction to destruction, so
// that two runs of the same workbook at the same time never share it. Not
// thread-safe: one thread of the run uses it (abandon_empty_journals aside),
// also when several requests are in flight, so records are written one at a
// time.
class AnswerJournal {
 public:
  // Opens the journal at `path`, or creates it empty (0600), and locks it.
  // Throws JournalInUse, before anything is read or written, when another
  // run holds it. A file there that is not a journal of this program (or of
  // another version), or cannot be read and written, or is no regular file
  // (a link, a folder, a device, a pipe), or is larger than
  // kMaxJournalBytes, or belongs to another user, or that other users may
  // read or write, is left alone: one warning line goes to `out`, and this
  // journal neither replays nor writes. A journal that cannot be created or
  // made the owner's alone is reported once, as a full disk is.
  AnswerJournal(std::string path, std::ostream& out);
  AnswerJournal(const AnswerJournal&) = delete;
  AnswerJournal& operator=(const AnswerJournal&) = delete;
  // Deletes the file when it holds no record (a run that got no answer
  // leaves no empty journal behind), then unlocks it.
  ~AnswerJournal();

  const std::string& path() const { return path_; }
  // Whether a journal file with at least one readable record was there.
  bool resumed() const { return resumed_; }

  // The reply an earlier run recorded for a request digest, if any.
  const std::string* find(const std::string& digest) const;
  // Drops a recorded reply from memory once the run has used it; the record
  // stays in the file (remove_used takes it out).
  void forget(const std::string& digest);

  // Appends one record and flushes it to the disk; writes the header first
  // when needed. The reply is not kept in memory. A journal that cannot be
  // written is reported once on the run's output and then left alone: the
  // run goes on without it. A damaged journal is first kept aside as
  // `{path}.damaged` (one line says so), and a new one holding every
  // record that could be read in it, forgotten or not, takes its place.
  // Those lines go to `report` when given (the lines of the batch whose
  // reply this is), else to the journal's output.
  void append(const std::string& digest, std::string_view reply, std::ostream* report = nullptr);

  // Whether every reply appended so far is on the disk: false once the
  // journal failed, and for a file left alone.
  bool keeps_replies() const { return usable_; }

  // Once the report it served is complete: takes out of the file the records
  // that this run used (appended, or replayed and forgotten), keeping those
  // of other runs (another model, batch size or version of the sheet), and
  // deletes the file when none remain. A file left alone is not touched.
  void remove_used();

 private:
  // A new text of the file: its readable records less those dropped.
  struct Rewrite {
    std::string records;  // the header, then the records kept
    std::size_t kept = 0, dropped = 0;
    bool damaged = false;  // the file holds bytes that are no record
  };
  // Reads the file anew for a rewrite without the records in `drop`.
  bool collect(const std::unordered_set<std::string>& drop, Rewrite& into);
  // Puts the rewrite in place of the file, under the lock; a damaged file is
  // kept aside first. False, after the failure line, when it could not.
  bool replace(const Rewrite& with);
  // Says what failed, once per journal, and leaves the journal alone.
  void fail(const std::string& what, const std::string& why);

  std::string path_;
  std::ostream* out_;  // where its lines go
  std::unordered_map<std::string, std::string> replies_;
  std::unordered_set<std::string> used_;  // digests of the records this run used
  std::size_t valid_bytes_ = 0;
  std::size_t records_ = 0;  // whole records in the file, if not zero at least one
  bool resumed_ = false;
  bool damaged_ = false;
  bool usable_ = true;
  bool foreign_ = false;   // a file of that name that this journal leaves alone
  bool prepared_ = false;  // the file is ready for the next record
  int fd_ = -1;            // open for reading and writing, and locked, while the file is ours
};

// For a process that is being interrupted and is about to end: deletes the
// journals it holds that have no record yet, so that none is left empty, and
// from then on appends nothing to any journal. Safe to call from any thread.
void abandon_empty_journals();

}  // namespace mirelund
