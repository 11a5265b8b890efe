// The journal's refusals that rest on POSIX files: links, pipes, modes and
// owners (on Windows a file has no mode; its owner is checked alone).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "analysis/model/journal.h"
#include "journal_fixtures.h"
#include "test_support.h"

namespace mirelund {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(AnswerJournal, ALinkAPipeOrAFolderIsLeftAloneWithOneWarning) {
  TempDir dir;
  const std::string link = dir.file("link.journal"), fifo = dir.file("fifo.journal"),
                    folder = dir.file("folder.journal");
  std::filesystem::create_symlink("/dev/zero", link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  const std::pair<std::string, std::string> cases[] = {
      {link, "it is a symbolic link"},
      {fifo, "it is not a regular file"},
      {folder, "Is a directory"},
  };
  for (const auto& [path, why] : cases) {
    std::ostringstream out;
    AnswerJournal journal(path, out);  // neither reads /dev/zero nor waits on the pipe
    EXPECT_FALSE(journal.resumed());
    journal.append(kDigestA, "x");
    journal.remove_used();
    EXPECT_FALSE(journal.keeps_replies());
    EXPECT_EQ(out.str(), "⚠ " + path + " cannot serve as the answer journal (" + why +
                             "); it is left alone and not used\n");
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(AnswerJournal, IsReadableAndWritableByItsOwnerAlone) {
  TempDir dir;
  const mode_t saved = ::umask(0);
  const std::string path = dir.file("new.journal");
  std::ostringstream out;
  {
    AnswerJournal journal(path, out);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
    journal.append(kDigestA, "x");
  }
  ::umask(saved);
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(out.str(), "");
}

// Someone else's file, or one that others may read or write (planted under
// the journal's name, or left by an older version), would let them read the
// answers or feed the run: it is neither replayed nor written.
TEST(AnswerJournal, AFileOthersMayReadOrWriteOrOwnIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  const std::string text = kJournalHeader + kDigestA + " 3\nuno\n";
  struct Case {
    int mode;
    bool other_owner;
    std::string why;
  };
  std::vector<Case> cases = {{0644, false, "other users may read or write it"},
                             {0620, false, "other users may read or write it"},
                             {0602, false, "other users may read or write it"}};
  if (::geteuid() == 0) cases.push_back({0600, true, "it belongs to another user"});
  for (const Case& c : cases) {
    write_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(path.c_str(), 60001, 60001), 0);
    }
    std::ostringstream out;
    {
      AnswerJournal journal(path, out);
      EXPECT_FALSE(journal.resumed()) << c.mode;
      EXPECT_EQ(journal.find(kDigestA), nullptr) << c.mode;
      journal.append(kDigestB, "dos");
      journal.forget(kDigestA);
      journal.remove_used();
    }
    EXPECT_EQ(read_file(path), text) << c.mode;
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(c.mode));
    EXPECT_EQ(out.str(), "⚠ " + path + " cannot serve as the answer journal (" + c.why +
                             "); it is left alone and not used\n");
    std::filesystem::remove(path);
  }
}

TEST(JournalHoldsAnswers, NeverThroughALink) {
  TempDir dir;
  const std::string path = dir.file("r.journal");
  write_file(path, kJournalHeader + kDigestA + " 3\nuno\n");
  ASSERT_TRUE(journal_holds_answers(path));
  std::filesystem::create_symlink(path, dir.file("link.journal"));
  EXPECT_FALSE(journal_holds_answers(dir.file("link.journal")));
}

}  // namespace
}  // namespace mirelund
