#include "analysis/files/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "test_support.h"

namespace mirelund {
namespace {

using testing::TempDir;

// The writer receives the path of a temporary file, and the target is replaced only once the
// writer has returned. A writer that throws halfway therefore leaves "old" in place.
TEST(WriteAtomically, ReplacesWholeOrLeavesThePreviousFile) {
  TempDir dir;
  std::string path = dir.file("out.csv");
  testing::write_file(path, "old");
  EXPECT_THROW(write_atomically(path,
                                [](const std::string& tmp) {
                                  testing::write_file(tmp, "partial");
                                  throw std::runtime_error("disk full");
                                }),
               std::runtime_error);
  EXPECT_EQ(testing::read_file(path), "old");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  write_atomically(path, [](const std::string& tmp) { testing::write_file(tmp, "new"); });
  EXPECT_EQ(testing::read_file(path), "new");

  // The error must name the target the caller asked for, not the temporary file. FAIL records the
  // failure and returns without throwing, so the catch below cannot swallow it.
  try {
    write_atomically(dir.file("missing/out.csv"), [](const std::string&) {});
    FAIL() << "writing into a missing folder must fail";
  } catch (const WriteError& e) {
    EXPECT_EQ(e.path(), dir.file("missing/out.csv"));
    EXPECT_EQ(e.reason(), "No such file or directory");
    EXPECT_EQ(std::string(e.what()), "Could not write " + e.path() + ": " + e.reason());
  }
  // A writer's own WriteError, about another file, passes as it is.
  try {
    // Rewrapping this error would blame out.csv for a problem in sheet1.xml.
    write_atomically(path, [](const std::string&) { throw WriteError("sheet1.xml", "too long"); });
    FAIL() << "the writer's error was lost";
  } catch (const WriteError& e) {
    EXPECT_STREQ(e.what(), "Could not write sheet1.xml: too long");
  }
  EXPECT_EQ(testing::read_file(path), "new");
}

// Here the writer succeeds and the last step fails, because a folder stands where the file should
// go. The one entry left is that folder.
TEST(WriteAtomically, TargetThatCannotBeReplacedLeavesNoTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("out.csv"));
  EXPECT_THROW(write_atomically(dir.file("out.csv"),
                                [](const std::string& tmp) { testing::write_file(tmp, "x"); }),
               std::runtime_error);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(CopyFileKeepingTimes, CopiesWholeWithTheSourcesModificationTime) {
  TempDir dir;
  const std::string from = dir.file("informe.xlsx"), to = dir.file("copia.xlsx");
  testing::write_file(from, "contenido");
  // The old target is longer than the new contents, so a copy that overwrote it without cutting it
  // short would leave a visible tail.
  testing::write_file(to, "un archivo anterior, más largo");
  // 400 days back, so a copy that simply got the current time cannot pass.
  const auto then = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  std::filesystem::last_write_time(from, then);
  copy_file_keeping_times(from, to);
  // Compared with the time read back from the source rather than with `then`, which the file
  // system may have rounded when storing it.
  EXPECT_EQ(std::filesystem::last_write_time(to), std::filesystem::last_write_time(from));
  EXPECT_EQ(testing::read_file(to), "contenido");
}

TEST(CopyFileKeepingTimes, OntoItselfFailsAndLeavesTheFileIntact) {
  TempDir dir;
  const std::string from = dir.file("informe.xlsx");
  testing::write_file(from, "contenido");
  // The second spelling differs as text but names the same file, so comparing the two strings
  // would not be enough. Opening the target for writing would then destroy the source.
  for (const std::string& to : {from, dir.file("./informe.xlsx")}) {
    try {
      copy_file_keeping_times(from, to);
      ADD_FAILURE() << "copied " << from << " onto " << to;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "'informe.xlsx' and 'informe.xlsx' are the same file");
    }
  }
  EXPECT_EQ(testing::read_file(from), "contenido");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The folder must stay empty: neither a target nor a temporary file may appear.
TEST(CopyFileKeepingTimes, AMissingSourceFailsWithoutCreatingTheTarget) {
  TempDir dir;
  EXPECT_THROW(copy_file_keeping_times(dir.file("no.xlsx"), dir.file("copia.xlsx")),
               std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// An ending process holds the temporary files while a writer, as a library
// does, keeps its file open by name: a file that Windows will not remove
// while it is open. Once the writer has closed it and met the hold, nothing
// of the write is left, on any system; the previous file stays.
TEST(HoldTemporaryFiles, AWriterThatHeldItsFileOpenLeavesNothingOnceItMeetsTheHold) {
  namespace fs = std::filesystem;
  TempDir dir;
  testing::write_file(dir.file("informe.xlsx"), "anterior");
  // The two promises fix the order: `writing` tells the test that the file is open, and `held`
  // tells the writer that the hold is in place. The hold thus always falls in the middle of the
  // write.
  std::promise<void> writing, held;
  std::shared_future<void> held_now = held.get_future().share();
  int refused = 0;
  std::string reason;
  std::thread writer([&] {
    // The error has to be caught inside the thread, since one that escaped it would end the whole
    // test program.
    try {
      write_atomically(dir.file("informe.xlsx"), [&](const std::string& temporary) {
        std::FILE* f = std::fopen(temporary.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("la mitad", f);
        writing.set_value();
        held_now.wait();
        // Closed before the writer returns, so that the file can be removed on Windows too.
        std::fclose(f);
      });
    } catch (const WriteError& e) {
      reason = e.reason();
    }
  });
  writing.get_future().wait();
  // The callback runs when a write meets the hold, here in the writer's thread. The plain counter
  // and `reason` are read only after the join, which makes that sound.
  hold_temporary_files([&] { ++refused; });
  held.set_value();
  writer.join();
  // Released before the checks, so that the hold does not outlast this test whatever they find.
  release_temporary_files();
  EXPECT_EQ(reason, "the program is ending");
  EXPECT_EQ(refused, 1);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // The temporary file is gone and only the earlier report remains.
  EXPECT_EQ(names, std::vector<std::string>{"informe.xlsx"});
  EXPECT_EQ(testing::read_file(dir.file("informe.xlsx")), "anterior");
}

// A folder beside the target, aged or not, holding these files.
struct Planted {
  const char* what;
  std::string folder;
  std::vector<std::string> files;
  bool recent = false;  // written to just now, as by a write under way
  bool removed = false;
};

void plant(const TempDir& dir, const Planted& p) {
  namespace fs = std::filesystem;
  const fs::path folder = dir.path() / p.folder;
  fs::create_directory(folder);
  for (const std::string& file : p.files) testing::write_file((folder / file).string(), "la mitad");
  if (p.recent) return;
  // The files first: making them touched the folder.
  for (const std::string& file : p.files)
    ASSERT_TRUE(testing::set_modified_ago((folder / file).string(), std::chrono::minutes(2)));
  ASSERT_TRUE(testing::set_modified_ago(folder.string(), std::chrono::minutes(2)));
}

// The first write of a target, and the first check of a folder, remove the
// hidden temporary folders that earlier runs left there (killed, or ended
// while a writer held its file): old, holding only the temporary file or
// nothing. One that may be a write under way, or holds anything else, or
// is not named as a temporary folder of that target, stays.
TEST(WriteAtomically, RemovesWhatEarlierRunsLeftAndNothingElse) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::vector<Planted> cases = {
      {"a leftover", ".informe.xlsx.0123abcd.tmp", {"informe.xlsx"}, false, true},
      {"an empty leftover", ".informe.xlsx.89efcdab.tmp", {}, false, true},
      {"the folder check's leftover", ".write-check.00c0ffee.tmp", {"write-check"}, false, true},
      {"one written to just now", ".informe.xlsx.00000001.tmp", {"informe.xlsx"}, true, false},
      {"one holding another file too", ".informe.xlsx.00000002.tmp", {"informe.xlsx", "notas.txt"}},
      {"one holding a file of another name", ".informe.xlsx.00000003.tmp", {"otro.xlsx"}},
      {"another target's", ".otro.xlsx.00000004.tmp", {"otro.xlsx"}},
      {"a name with capitals", ".informe.xlsx.FEDCBA98.tmp", {"informe.xlsx"}},
      {"a name with six digits", ".informe.xlsx.012345.tmp", {"informe.xlsx"}},
      {"a name without the dot", "informe.xlsx.01234567.tmp", {"informe.xlsx"}},
  };
  for (const Planted& p : cases) plant(dir, p);
  // A folder inside, where the temporary file would be.
  const Planted nested{"one holding a folder", ".informe.xlsx.00000005.tmp", {}};
  plant(dir, nested);
  fs::create_directory(dir.path() / nested.folder / "informe.xlsx");
  ASSERT_TRUE(testing::set_modified_ago(dir.file(nested.folder), std::chrono::minutes(2)));

  write_file_atomically(dir.file("informe.xlsx"), "nuevo");
  check_folder_takes_files(dir.path().string());
  EXPECT_EQ(testing::read_file(dir.file("informe.xlsx")), "nuevo");
  for (const Planted& p : cases) EXPECT_EQ(fs::exists(dir.path() / p.folder), !p.removed) << p.what;
  EXPECT_TRUE(fs::exists(dir.path() / nested.folder / "informe.xlsx")) << nested.what;
}

TEST(CheckFolderTakesFiles, NamesTheFolderAndTheReasonAndLeavesNothing) {
  TempDir dir;
  // A folder that passes the check must be as empty afterwards as before.
  EXPECT_NO_THROW(check_folder_takes_files(dir.path().string()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  const std::string missing = dir.file("no/existe");
  try {
    check_folder_takes_files(missing);
    ADD_FAILURE() << "a missing folder took a file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write in the folder " + missing + ": No such file or directory");
  }
}

}  // namespace
}  // namespace mirelund
