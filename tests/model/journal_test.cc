#include "analysis/model/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "test_support.h"

namespace mirelund {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kHeader = "mirelund answer journal 1\n";

// A journal file as a run leaves it: its owner's alone.
void write_journal(const std::string& path, const std::string& text) {
  write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms(0600));
}

TEST(RequestDigest, IsTheSha256InHex) {
  EXPECT_EQ(request_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct ParseCase {
  std::string name;
  std::string text;
  std::map<std::string, std::string> replies;
  std::size_t valid_bytes;
  bool damaged = false;
};

class ParseJournal : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseJournal, KeepsTheWholeRecordsBeforeAnyDamage) {
  const auto contents = parse_journal(GetParam().text);
  ASSERT_TRUE(contents);
  const std::map<std::string, std::string> replies(contents->replies.begin(),
                                                   contents->replies.end());
  EXPECT_EQ(replies, GetParam().replies);
  EXPECT_EQ(contents->valid_bytes, GetParam().valid_bytes);
  EXPECT_EQ(contents->damaged, GetParam().damaged);
}

const std::string kTwo = kHeader + kA + " 4\nuno\n\n" + kB + " 0\n\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJournal,
    ::testing::Values(
        ParseCase{"HeaderOnly", kHeader, {}, kHeader.size()}, ParseCase{"EmptyFile", "", {}, 0},
        ParseCase{"HeaderCutShort", kHeader.substr(0, 10), {}, 0},
        ParseCase{"TwoRecords", kTwo, {{kA, "uno\n"}, {kB, ""}}, kTwo.size()},
        ParseCase{"RepeatedDigestKeepsTheLast",
                  kHeader + kA + " 1\nx\n" + kA + " 1\ny\n",
                  {{kA, "y"}},
                  kHeader.size() + 2 * (64 + 3 + 2)},
        ParseCase{"TornBody", kTwo + kA + " 10\nabc", {{kA, "uno\n"}, {kB, ""}}, kTwo.size()},
        ParseCase{
            "TornLengthLine", kTwo + kA.substr(0, 30), {{kA, "uno\n"}, {kB, ""}}, kTwo.size()},
        ParseCase{
            "MissingFinalLineFeed", kTwo + kA + " 2\nab", {{kA, "uno\n"}, {kB, ""}}, kTwo.size()},
        ParseCase{
            "NotADigest", kHeader + std::string(64, 'G') + " 1\nx\n", {}, kHeader.size(), true},
        ParseCase{"NotALength", kHeader + kA + " -1\nx\n", {}, kHeader.size(), true},
        // A record whose length lies hides none of the records after it.
        ParseCase{"LengthTooLong",
                  kHeader + kA + " 99\nuno\n" + kB + " 3\ndos\n",
                  {{kB, "dos"}},
                  kHeader.size() + 2 * 64 + 15,
                  true},
        ParseCase{"LengthTooShort",
                  kHeader + kA + " 1\nuno\n" + kB + " 3\ndos\n",
                  {{kB, "dos"}},
                  kHeader.size() + 2 * 64 + 14,
                  true},
        ParseCase{"GarbageBetween",
                  kTwo + "basura\n" + kA + " 4\ntres\n",
                  {{kA, "tres"}, {kB, ""}},
                  kTwo.size() + 7 + 64 + 8,
                  true},
        // Stray bytes glued before a record, on its own line, hide it not.
        ParseCase{"GarbageGluedBeforeARecord",
                  kTwo + "basura" + kA + " 4\ntres\n",
                  {{kA, "tres"}, {kB, ""}},
                  kTwo.size() + 6 + 64 + 8,
                  true},
        ParseCase{"HexGarbageGluedBeforeARecord",
                  kHeader + "abc" + kB + " 3\ndos\n",
                  {{kB, "dos"}},
                  kHeader.size() + 3 + 64 + 7,
                  true},
        ParseCase{
            "GarbageAtTheEnd", kTwo + "basura", {{kA, "uno\n"}, {kB, ""}}, kTwo.size(), true}),
    [](const auto& info) { return info.param.name; });

TEST(ParseJournal, AnotherFileOrVersionIsNoJournal) {
  for (const std::string text : {"hola", "mirelund answer journal 2\n", "{\"analisis\": []}"})
    EXPECT_FALSE(parse_journal(text)) << text;
}

TEST(AnswerJournal, AppendsAfterTheLastWholeRecordAndReadsBack) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  write_journal(path, kHeader + kA + " 3\nuno\n" + kB + " 9\ntorn");
  std::ostringstream out;
  {
    AnswerJournal journal(path, out);
    EXPECT_TRUE(journal.resumed());
    ASSERT_NE(journal.find(kA), nullptr);
    EXPECT_EQ(*journal.find(kA), "uno");
    EXPECT_EQ(journal.find(kB), nullptr);
    journal.append(kB, "dos\nlíneas");
    EXPECT_EQ(journal.find(kB), nullptr);  // on the disk, not in memory
  }
  EXPECT_EQ(read_file(path), kHeader + kA + " 3\nuno\n" + kB + " 11\ndos\nlíneas\n");
  EXPECT_EQ(out.str(), "");
  AnswerJournal again(path, out);
  EXPECT_EQ(*again.find(kB), "dos\nlíneas");
}

TEST(AnswerJournal, AFileOfAnotherKindIsLeftAloneWithOneWarning) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  write_journal(path, "mis notas");
  std::ostringstream out;
  {
    AnswerJournal journal(path, out);
    EXPECT_FALSE(journal.resumed());
    journal.append(kA, "x");
    journal.forget(kA);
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
  write_journal(path, kHeader.substr(0, 7));
  std::ostringstream out;
  AnswerJournal journal(path, out);
  journal.append(kA, "x");
  EXPECT_EQ(read_file(path), kHeader + kA + " 1\nx\n");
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
    journal.append(kA, "{}");
  }
  EXPECT_EQ(read_file(path), kHeader + kA + " 2\n{}\n");
  write_journal(path, kHeader);
  { AnswerJournal journal(path, out); }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(out.str(), "");
}

// Two runs of one workbook at the same time: the second stops before it
// reads or writes anything; once the first has ended, the file is free.
TEST(AnswerJournal, ASecondRunOfTheSameJournalIsRefusedWhileTheFirstHoldsIt) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  write_journal(path, kHeader + kA + " 3\nuno\n");
  std::ostringstream out;
  {
    AnswerJournal first(path, out);
    try {
      AnswerJournal second(path, out);
      ADD_FAILURE() << "a second run shares the journal";
    } catch (const JournalInUse& e) {
      EXPECT_EQ(std::string(e.what()),
                "Another run is using the answer journal " + path +
                    " (the same workbook is being analysed); wait until it has ended, then start "
                    "this run again");
    }
    first.append(kB, "dos");
  }
  AnswerJournal again(path, out);
  EXPECT_TRUE(again.resumed());
  EXPECT_EQ(*again.find(kB), "dos");
  EXPECT_EQ(out.str(), "");
}

// A completed run takes out the records it used, replayed or new, and keeps
// those of other runs (another model); the file goes with the last record.
TEST(AnswerJournal, ACompletedRunRemovesOnlyTheRecordsItUsed) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  const std::string kC(64, 'c');
  write_journal(path, kHeader + kA + " 4\notro\n" + kB + " 3\nuno\n");
  std::ostringstream out;
  {
    AnswerJournal journal(path, out);
    ASSERT_NE(journal.find(kB), nullptr);
    journal.forget(kB);
    journal.append(kC, "dos");
    journal.remove_used();
  }
  EXPECT_EQ(read_file(path), kHeader + kA + " 4\notro\n");
  {
    AnswerJournal journal(path, out);
    journal.forget(kA);
    journal.remove_used();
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
  const std::string damaged = kHeader + kA + " 99\nuno\n" + kB + " 3\ndos\n";
  write_journal(path, damaged);
  std::ostringstream out;
  {
    AnswerJournal journal(path, out);
    ASSERT_NE(journal.find(kB), nullptr);
    journal.forget(kB);
    journal.append(kA, "nuevo");
  }
  EXPECT_EQ(read_file(path + ".damaged"), damaged);
  EXPECT_EQ(read_file(path), kHeader + kB + " 3\ndos\n" + kA + " 5\nnuevo\n");
  EXPECT_EQ(out.str(), "⚠ " + path + " was damaged; it is kept as " + path +
                           ".damaged and a new journal holds the answers that could be read\n");
}

TEST(JournalHoldsAnswers, OnlyWhenAWholeFirstRecordIsThere) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  const std::pair<std::string, bool> cases[] = {
      {kHeader, false},
      {kHeader + kA + " 3\nuno", false},
      {kHeader + kA + " 3\nuno\n", true},
      {"mirelund answer journal 2\n" + kA + " 3\nuno\n", false},
  };
  for (const auto& [text, holds] : cases) {
    write_file(path, text);
    EXPECT_EQ(journal_holds_answers(path), holds) << text;
  }
  EXPECT_FALSE(journal_holds_answers(dir.file("none.journal")));
}

}  // namespace
}  // namespace mirelund
