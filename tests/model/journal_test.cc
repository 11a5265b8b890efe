/*
 * Checks a file that keeps replies under 64-digit digests so that an interrupted run can be taken
 * up again. The parser is tried first on plain text, then the object that opens, locks, appends to
 * and prunes the file on disk, and last the question whether a file holds an answer. A record is
 * digest, space, body length in bytes, line feed, body, line feed. Inner blocks matter in the disk
 * tests: a journal's destructor frees the lock and may remove the file, so what is left is
 * compared after the block.
 */
#include "analysis/model/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "journal_fixtures.h"
#include "test_support.h"

namespace mirelund {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A journal file as a run leaves it: its owner's alone.
void write_journal(const std::string& path, const std::string& text) {
  write_file(path, text);
  // A file with wider permissions is refused as a journal, so without this step the outcome would
  // hang on the umask.
  std::filesystem::permissions(path, std::filesystem::perms(0600));
}

// "abc" is a standard SHA-256 test input. The result is 64 lowercase hex digits, the form of the
// digests that open the records below.
TEST(RequestDigest, IsTheSha256InHex) {
  EXPECT_EQ(request_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// One row of the parser's table. A row that leaves out `damaged` expects a sound text or one
// merely cut short at its end.
struct ParseCase {
  std::string name;
  std::string text;
  std::map<std::string, std::string> replies;
  // Offset just past the last whole record, counting damaged bytes skipped on the way; the
  // header's length when no record is whole, and 0 when the header itself is not.
  std::size_t valid_bytes;
  // A record cut off at the end is no damage, but bytes that cannot begin a record are, even at
  // the very end: 30 digits of a digest are torn, "basura" is damaged.
  bool damaged = false;
};

class ParseJournal : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseJournal, KeepsTheWholeRecordsBeforeAnyDamage) {
  const auto contents = parse_journal(GetParam().text);
  ASSERT_TRUE(contents);
  // Copied into an ordered map, the type of the expected replies, so that the two compare
  // directly.
  const std::map<std::string, std::string> replies(contents->replies.begin(),
                                                   contents->replies.end());
  EXPECT_EQ(replies, GetParam().replies);
  EXPECT_EQ(contents->valid_bytes, GetParam().valid_bytes);
  EXPECT_EQ(contents->damaged, GetParam().damaged);
}

// Two whole records after the 26-byte header: 64 + 3 + 4 + 1 = 72 bytes, then 64 + 3 + 0 + 1 = 68,
// so 166 in all. The first body ends in a line feed of its own, which its length of 4 counts; the
// empty one still has its closing line feed.
const std::string kTwo = kJournalHeader + kDigestA + " 4\nuno\n\n" + kDigestB + " 0\n\n";

// After damage the parser must find the next whole record. In LengthTooLong 99 bytes would run
// past the end, so the first record is dropped and the second found; valid_bytes is then 26 + 128
// + 15 = 169, the whole text. The glued cases need a search inside a line: of the 67 hex digits
// after "abc" is put before a digest, the last 64 count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJournal,
    ::testing::Values(
        ParseCase{"HeaderOnly", kJournalHeader, {}, kJournalHeader.size()},
        ParseCase{"EmptyFile", "", {}, 0},
        ParseCase{"HeaderCutShort", kJournalHeader.substr(0, 10), {}, 0},
        ParseCase{"TwoRecords", kTwo, {{kDigestA, "uno\n"}, {kDigestB, ""}}, kTwo.size()},
        ParseCase{"RepeatedDigestKeepsTheLast",
                  kJournalHeader + kDigestA + " 1\nx\n" + kDigestA + " 1\ny\n",
                  {{kDigestA, "y"}},
                  kJournalHeader.size() + 2 * (64 + 3 + 2)},
        ParseCase{"TornBody",
                  kTwo + kDigestA + " 10\nabc",
                  {{kDigestA, "uno\n"}, {kDigestB, ""}},
                  kTwo.size()},
        ParseCase{"TornLengthLine",
                  kTwo + kDigestA.substr(0, 30),
                  {{kDigestA, "uno\n"}, {kDigestB, ""}},
                  kTwo.size()},
        ParseCase{"MissingFinalLineFeed",
                  kTwo + kDigestA + " 2\nab",
                  {{kDigestA, "uno\n"}, {kDigestB, ""}},
                  kTwo.size()},
        ParseCase{"NotADigest",
                  kJournalHeader + std::string(64, 'G') + " 1\nx\n",
                  {},
                  kJournalHeader.size(),
                  true},
        ParseCase{
            "NotALength", kJournalHeader + kDigestA + " -1\nx\n", {}, kJournalHeader.size(), true},
        // A record whose length lies hides none of the records after it.
        ParseCase{"LengthTooLong",
                  kJournalHeader + kDigestA + " 99\nuno\n" + kDigestB + " 3\ndos\n",
                  {{kDigestB, "dos"}},
                  kJournalHeader.size() + 2 * 64 + 15,
                  true},
        ParseCase{"LengthTooShort",
                  kJournalHeader + kDigestA + " 1\nuno\n" + kDigestB + " 3\ndos\n",
                  {{kDigestB, "dos"}},
                  kJournalHeader.size() + 2 * 64 + 14,
                  true},
        ParseCase{"GarbageBetween",
                  kTwo + "basura\n" + kDigestA + " 4\ntres\n",
                  {{kDigestA, "tres"}, {kDigestB, ""}},
                  kTwo.size() + 7 + 64 + 8,
                  true},
        // Stray bytes glued before a record, on its own line, hide it not.
        ParseCase{"GarbageGluedBeforeARecord",
                  kTwo + "basura" + kDigestA + " 4\ntres\n",
                  {{kDigestA, "tres"}, {kDigestB, ""}},
                  kTwo.size() + 6 + 64 + 8,
                  true},
        ParseCase{"HexGarbageGluedBeforeARecord",
                  kJournalHeader + "abc" + kDigestB + " 3\ndos\n",
                  {{kDigestB, "dos"}},
                  kJournalHeader.size() + 3 + 64 + 7,
                  true},
        ParseCase{"GarbageAtTheEnd",
                  kTwo + "basura",
                  {{kDigestA, "uno\n"}, {kDigestB, ""}},
                  kTwo.size(),
                  true}),
    [](const auto& info) { return info.param.name; });

// Text that is not a beginning of the header gives no result at all, while a header cut short
// gives an empty one with valid_bytes 0. The difference decides whether a file is left alone or
// written anew.
TEST(ParseJournal, AnotherFileOrVersionIsNoJournal) {
  for (const std::string text : {"hola", "mirelund answer journal 2\n", "{\"analisis\": []}"})
    EXPECT_FALSE(parse_journal(text)) << text;
}

TEST(AnswerJournal, AppendsAfterTheLastWholeRecordAndReadsBack) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  // The second record promises 9 bytes and has 4, as a write cut off midway would leave it.
  write_journal(path, kJournalHeader + kDigestA + " 3\nuno\n" + kDigestB + " 9\ntorn");
  std::ostringstream out;
  {
    AnswerJournal journal(path, out);
    EXPECT_TRUE(journal.resumed());
    ASSERT_NE(journal.find(kDigestA), nullptr);
    EXPECT_EQ(*journal.find(kDigestA), "uno");
    EXPECT_EQ(journal.find(kDigestB), nullptr);
    // The new record must replace the torn one, not follow it, or the old length of 9 would
    // swallow its start. Lengths count bytes: í takes two in UTF-8, so 3 + 1 + 7 = 11.
    journal.append(kDigestB, "dos\nlíneas");
    EXPECT_EQ(journal.find(kDigestB), nullptr);  // on the disk, not in memory
  }
  EXPECT_EQ(read_file(path),
            kJournalHeader + kDigestA + " 3\nuno\n" + kDigestB + " 11\ndos\nlíneas\n");
  // A torn tail is dropped without a message, unlike damage, which is announced.
  EXPECT_EQ(out.str(), "");
  AnswerJournal again(path, out);
  EXPECT_EQ(*again.find(kDigestB), "dos\nlíneas");
}

TEST(AnswerJournal, AFileOfAnotherKindIsLeftAloneWithOneWarning) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  write_journal(path, "mis notas");
  std::ostringstream out;
  {
    AnswerJournal journal(path, out);
    EXPECT_FALSE(journal.resumed());
    // Once the file is refused, these calls must neither change it nor print a second warning.
    journal.append(kDigestA, "x");
    journal.forget(kDigestA);
    journal.remove_used();
  }
  EXPECT_EQ(read_file(path), "mis notas");
  EXPECT_EQ(out.str(), "⚠ " + path +
                           " is not an answer journal of this version of Mirelund; it is left "
                           "alone and not used\n");
}

TEST(AnswerJournal, AJournalCutOffInItsHeaderIsWrittenAnew) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  write_journal(path, kJournalHeader.substr(0, 7));
  std::ostringstream out;
  AnswerJournal journal(path, out);
  journal.append(kDigestA, "x");
  // Read while the journal is still open: the record must have reached the file when append
  // returns, not when the destructor runs.
  EXPECT_EQ(read_file(path), kJournalHeader + kDigestA + " 1\nx\n");
  EXPECT_EQ(out.str(), "");
}

// The file is there, empty, from the start, to hold the lock; a run that
// got no answer leaves none behind.
TEST(AnswerJournal, NewJournalStartsWithItsHeaderAndAnEmptyOneGoes) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  std::ostringstream out;
  {
    AnswerJournal journal(path, out);
    EXPECT_FALSE(journal.resumed());
    EXPECT_EQ(read_file(path), "");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    AnswerJournal journal(path, out);
    journal.append(kDigestA, "{}");
  }
  EXPECT_EQ(read_file(path), kJournalHeader + kDigestA + " 2\n{}\n");
  // A header without records counts as empty too, so opening and closing such a file is enough to
  // remove it.
  write_journal(path, kJournalHeader);
  { AnswerJournal journal(path, out); }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(out.str(), "");
}

// Two runs of one workbook at the same time: the second stops before it
// reads or writes anything; once the first has ended, the file is free.
TEST(AnswerJournal, ASecondRunOfTheSameJournalIsRefusedWhileTheFirstHoldsIt) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  write_journal(path, kJournalHeader + kDigestA + " 3\nuno\n");
  std::ostringstream out;
  {
    AnswerJournal first(path, out);
    try {
      // Both journals live in one process here, so the lock must conflict within a process too;
      // POSIX fcntl record locks would not.
      AnswerJournal second(path, out);
      ADD_FAILURE() << "a second run shares the journal";
    } catch (const JournalInUse& e) {
      EXPECT_EQ(std::string(e.what()),
                "Another run is using the answer journal " + path +
                    " (the same workbook is being analysed); wait until it has ended, then start "
                    "this run again");
    }
    // The refused attempt must leave the first run's lock and file as they were, so this append
    // still succeeds.
    first.append(kDigestB, "dos");
  }
  AnswerJournal again(path, out);
  EXPECT_TRUE(again.resumed());
  EXPECT_EQ(*again.find(kDigestB), "dos");
  EXPECT_EQ(out.str(), "");
}

// A completed run takes out the records it used, replayed or new, and keeps
// those of other runs (another model); the file goes with the last record.
TEST(AnswerJournal, ACompletedRunRemovesOnlyTheRecordsItUsed) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  const std::string kC(64, 'c');
  write_journal(path, kJournalHeader + kDigestA + " 4\notro\n" + kDigestB + " 3\nuno\n");
  std::ostringstream out;
  {
    AnswerJournal journal(path, out);
    ASSERT_NE(journal.find(kDigestB), nullptr);
    // Forgetting marks the record as used but leaves it in the file; remove_used is what takes it
    // out.
    journal.forget(kDigestB);
    journal.append(kC, "dos");
    journal.remove_used();
  }
  EXPECT_EQ(read_file(path), kJournalHeader + kDigestA + " 4\notro\n");
  {
    AnswerJournal journal(path, out);
    // Forgetting is enough to count as used, without a find before it.
    journal.forget(kDigestA);
    journal.remove_used();
    // The emptied file goes during remove_used, with the journal still open; the check after the
    // block shows that the destructor does not bring it back.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(out.str(), "");
}

// Also the records that the run replayed and forgot before the first new
// reply came: a rebuilt journal is read from the file, not from memory.
TEST(AnswerJournal, ADamagedJournalIsMovedAsideAndItsReadableRecordsKept) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  const std::string damaged = kJournalHeader + kDigestA + " 99\nuno\n" + kDigestB + " 3\ndos\n";
  write_journal(path, damaged);
  std::ostringstream out;
  {
    AnswerJournal journal(path, out);
    ASSERT_NE(journal.find(kDigestB), nullptr);
    journal.forget(kDigestB);
    journal.append(kDigestA, "nuevo");
  }
  EXPECT_EQ(read_file(path + ".damaged"), damaged);
  // B was forgotten before the append and is still carried over, since remove_used was not called.
  // The new reply follows it, and the unreadable record stays in the damaged copy alone.
  EXPECT_EQ(read_file(path), kJournalHeader + kDigestB + " 3\ndos\n" + kDigestA + " 5\nnuevo\n");
  EXPECT_EQ(out.str(), "⚠ " + path + " was damaged; it is kept as " + path +
                           ".damaged and a new journal holds the answers that could be read\n");
}

// A body without its closing line feed is not yet an answer, and a header of another version rules
// out the records after it. A missing file gives false, not an error.
TEST(JournalHoldsAnswers, OnlyWhenAWholeFirstRecordIsThere) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  const std::pair<std::string, bool> cases[] = {
      {kJournalHeader, false},
      {kJournalHeader + kDigestA + " 3\nuno", false},
      {kJournalHeader + kDigestA + " 3\nuno\n", true},
      {"mirelund answer journal 2\n" + kDigestA + " 3\nuno\n", false},
  };
  for (const auto& [text, holds] : cases) {
    write_file(path, text);
    EXPECT_EQ(journal_holds_answers(path), holds) << text;
  }
  EXPECT_FALSE(journal_holds_answers(dir.file("none.journal")));
}

}  // namespace
}  // namespace mirelund
