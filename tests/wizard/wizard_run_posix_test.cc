// The wizard's background run on POSIX systems: links where its files go,
// the modes of its files and folders, and two users of one machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "other_user.h"
#include "stub_server.h"
#include "test_support.h"
#include "wizard_run_fixture.h"
#include "workbook_writer.h"

namespace mirelund {
namespace {

using testing::read_file;
using testing::write_workbook;
namespace fs = std::filesystem;

TEST_F(WizardRunTest, ALinkWhereATemporaryFileGoesIsReplacedNotFollowed) {
  write_workbook(dir.file("e.xlsx"), {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}}}});
  const WizardRunSettings s = settings("e.xlsx");
  const std::string victim = dir.file("victim.txt");
  testing::write_file(victim, "no tocar");
  fs::create_symlink(victim, window_folder(s) + "/e_topic_analysis_temp.xlsx");
  fs::create_symlink(victim, window_folder(s) + "/e_topic_analysis_temp.csv");
  testing::answer_everything(server);
  run(s);
  ASSERT_EQ(recorder.events.back(), "completed");
  EXPECT_EQ(read_file(victim), "no tocar");
  EXPECT_FALSE(fs::is_symlink(recorder.paths->xlsx));
  EXPECT_FALSE(fs::is_symlink(recorder.paths->csv));
}

TEST_F(WizardRunTest, TheTemporaryFilesAreTheOwnersAlone) {
  write_workbook(
      dir.file("e.xlsx"),
      {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}, {"#2", "b"}, {"#3", "c"}}}});
  const WizardRunSettings s = settings("e.xlsx");
  server.answer(testing::generated(R"({"analisis": [{"id": 1, "puntuacion": 1}]})"));
  server.answer({503, R"({"error": "busy"})"});  // batch 2: the journal stays
  server.answer({200, "{}"});                    // the unload
  const mode_t saved = ::umask(0);               // any mode wider than the owner's would show
  run(s);
  ::umask(saved);
  ASSERT_EQ(recorder.events.back(), "completed");
  const WizardFolders folders = wizard_folders(s.temp_folder, s.window_folder);
  for (const std::string& path :
       {recorder.paths->xlsx, recorder.paths->csv, folders.user + "/e_topic_analysis_temp.journal"})
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600)) << path;
  for (const std::string& path : {folders.user, folders.window})
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0700)) << path;
}

// Two accounts on one machine, each with a window that analyses a workbook
// named encuesta.xlsx: each user's files stay in a folder only that user may
// enter, so the second run neither fails on the first user's files nor can
// read them; and a folder planted under a user's name stops that user's run
// before any request.
TEST_F(WizardRunTest, TwoUsersNeitherBlockNorReadEachOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
  write_workbook(dir.file("encuesta.xlsx"),
                 {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}, {"#2", "b"}}}});
  testing::answer_everything(server);
  WizardRunSettings s = settings("encuesta.xlsx");
  s.batch_size = 5;
  // The system's temporary folder: everyone may write, only owners delete.
  fs::permissions(s.temp_folder, fs::perms(01777));
  const auto as_user = [&](unsigned user, const std::string& expect) {
    return testing::run_as_user(user, [&] {
      Recorder r;
      std::ostringstream o;
      run_wizard_analysis(s, r.callbacks(), o);
      const bool as_expected = r.events.back().starts_with(expect);
      if (!as_expected) std::fprintf(stderr, "%s\n", r.events.back().c_str());
      return as_expected ? 0 : 1;
    });
  };
  const int first = as_user(testing::kUserA, "completed");
  if (first == testing::kCannotSwitchUser)
    GTEST_SKIP() << "this system lets no process switch users";
  ASSERT_EQ(first, 0);
  // The first window was closed without Exit: its files stay.
  const std::string a_user = s.temp_folder + "/mirelund-" + std::to_string(testing::kUserA);
  ASSERT_TRUE(fs::exists(a_user + "/" + s.window_folder + "/encuesta_topic_analysis_temp.xlsx"));
  EXPECT_EQ(as_user(testing::kUserB, "completed"), 0);
  const std::string b_user = s.temp_folder + "/mirelund-" + std::to_string(testing::kUserB);
  EXPECT_TRUE(fs::exists(b_user + "/" + s.window_folder + "/encuesta_topic_analysis_temp.xlsx"));
  // User B cannot even see which workbooks user A analysed.
  EXPECT_EQ(testing::run_as_user(testing::kUserB,
                                 [&] {
                                   std::error_code ec;
                                   fs::directory_iterator listing(a_user, ec);
                                   return ec == std::errc::permission_denied ? 0 : 1;
                                 }),
            0);
  const std::size_t requests = server.requests().size();

  // User B makes the folder that user A's runs would use, open to all.
  fs::remove_all(a_user);
  ASSERT_EQ(testing::run_as_user(testing::kUserB, [&] { return ::mkdir(a_user.c_str(), 0777); }),
            0);
  EXPECT_EQ(as_user(testing::kUserA, "failed: Cannot use the private working folder " + a_user +
                                         ": it belongs to another user (user id " +
                                         std::to_string(testing::kUserB) + ")"),
            0);
  EXPECT_EQ(server.requests().size(), requests);
}

}  // namespace
}  // namespace mirelund
