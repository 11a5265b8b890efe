/*
 * Checks the file operations that must hold on every system: writing through a temporary file,
 * copying with the modification time, holding temporary files while the process ends, and testing
 * whether a folder takes files. Each test works in a temporary folder of its own and usually looks
 * at two things afterwards, the contents of the target and the list of what is left beside it. The
 * hold is switched on and off by free functions, with no object to undo it, so a test that sets it
 * must also release it or later writes would be refused.
 */
#include "analysis/files/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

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
