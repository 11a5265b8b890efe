#include "analysis/files/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "test_support.h"

namespace mirelund {
namespace {

using testing::TempDir;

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
    write_atomically(path, [](const std::string&) { throw WriteError("sheet1.xml", "too long"); });
    FAIL() << "the writer's error was lost";
  } catch (const WriteError& e) {
    EXPECT_STREQ(e.what(), "Could not write sheet1.xml: too long");
  }
  EXPECT_EQ(testing::read_file(path), "new");
}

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
  testing::write_file(to, "un archivo anterior, más largo");
  const auto then = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  std::filesystem::last_write_time(from, then);
  copy_file_keeping_times(from, to);
  EXPECT_EQ(std::filesystem::last_write_time(to), std::filesystem::last_write_time(from));
  EXPECT_EQ(testing::read_file(to), "contenido");
}

TEST(CopyFileKeepingTimes, OntoItselfFailsAndLeavesTheFileIntact) {
  TempDir dir;
  const std::string from = dir.file("informe.xlsx");
  testing::write_file(from, "contenido");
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

TEST(CopyFileKeepingTimes, AMissingSourceFailsWithoutCreatingTheTarget) {
  TempDir dir;
  EXPECT_THROW(copy_file_keeping_times(dir.file("no.xlsx"), dir.file("copia.xlsx")),
               std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CheckFolderTakesFiles, NamesTheFolderAndTheReasonAndLeavesNothing) {
  TempDir dir;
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
