// failed_batch.json as a POSIX file: its inode tells whether it was written
// again, and its mode who may read it (Windows files have neither).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "analysis/model/answer.h"
#include "model_fixtures.h"

namespace mirelund {
namespace {

using ::testing::ElementsAre;
using testing::InTempFolder;

class DumpFile : public InTempFolder {};

// With the server down every batch dumps the same empty text: a dump that
// holds those bytes already is not written again. One that others may read
// is replaced by one of the owner's alone.
TEST_F(DumpFile, ADumpThatHoldsTheSameBytesIsNotWrittenAgain) {
  const auto inode = [] {
    struct stat st {};
    return ::stat("failed_batch.json", &st) == 0 ? st.st_ino : 0;
  };
  std::ostringstream out;
  parse_answer("", out);
  const auto first = inode();
  ASSERT_NE(first, 0u);
  parse_answer("", out);
  EXPECT_EQ(inode(), first);
  parse_answer("no es JSON", out);
  const auto second = inode();
  EXPECT_NE(second, first);
  EXPECT_EQ(dump(), "no es JSON");
  ASSERT_EQ(::chmod("failed_batch.json", 0644), 0);
  parse_answer("no es JSON", out);
  EXPECT_NE(inode(), second);
  EXPECT_EQ(std::filesystem::status("failed_batch.json").permissions(),
            std::filesystem::perms(0600));
  EXPECT_EQ(dump(), "no es JSON");
  EXPECT_THAT(folder_names(), ElementsAre("failed_batch.json"));
}

}  // namespace
}  // namespace mirelund
