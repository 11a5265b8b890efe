// What the program's files are on POSIX systems: their modes under any
// umask, the private working folder's mode and owner, a copy's access time,
// and a folder that refuses new files. Windows has no modes (a file takes
// its folder's access).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "analysis/files/files.h"
#include "analysis/files/private_access.h"
#include "analysis/platform/platform.h"
#include "other_user.h"
#include "test_support.h"

namespace mirelund {
namespace {

using testing::TempDir;

// A file being written is the owner's alone, whatever access the finished
// file gets, so that one left by a crash exposes nothing.
TEST(WriteAtomically, TheTemporaryFileIsTheOwnersAloneUntilItIsRenamed) {
  TempDir dir;
  const std::string path = dir.file("out.csv");
  const mode_t saved = ::umask(022);
  for (FileAccess access : {FileAccess::kUsual, FileAccess::kOwnerOnly}) {
    write_atomically(
        path,
        [](const std::string& tmp) {
          struct stat st {};
          ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 0777, 0600u);
          testing::write_file(tmp, "x");
        },
        access);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, access == FileAccess::kUsual ? 0644u : 0600u);
  }
  ::umask(saved);
}

TEST(CopyFileKeepingTimes, CopiesWholeWithTheSourcesTimesAndReplacesTheTarget) {
  TempDir dir;
  const std::string from = dir.file("informe.xlsx"), to = dir.file("copia.xlsx");
  testing::write_file(from, "contenido");
  testing::write_file(to, "un archivo anterior, más largo");
  const timespec times[2] = {{1000000000, 250}, {1200000000, 500}};  // access, modification
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  copy_file_keeping_times(from, to);
  struct stat copy {};
  ASSERT_EQ(::stat(to.c_str(), &copy), 0);  // before reading it moves the access time
  EXPECT_EQ(copy.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(copy.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(copy.st_mtim.tv_nsec, 500);
  EXPECT_EQ(testing::read_file(to), "contenido");
  EXPECT_EQ(testing::read_file(from), "contenido");
}

// The mode a file gets, under a umask that would show any wider one.
struct FileModes : ::testing::Test {
  mode_t saved = ::umask(0);
  ~FileModes() override { ::umask(saved); }
  static std::filesystem::perms mode(const std::string& path) {
    return std::filesystem::status(path).permissions();
  }
};

TEST_F(FileModes, OwnerOnlyFilesAreNeverWiderAndUsualOnesFollowTheUmask) {
  TempDir dir;
  const std::string path = dir.file("informe.csv");
  // Replacing a file that others could read makes it the owner's alone, and
  // the temporary file is the owner's from its creation on.
  testing::write_file(path, "old");
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  write_atomically(
      path,
      [&](const std::string& temporary) {
        EXPECT_EQ(mode(temporary), std::filesystem::perms(0600));
        testing::write_file(temporary, "new");
      },
      FileAccess::kOwnerOnly);
  EXPECT_EQ(mode(path), std::filesystem::perms(0600));
  EXPECT_EQ(testing::read_file(path), "new");

  ::umask(027);
  write_atomically(path, [&](const std::string& t) { testing::write_file(t, "usual"); });
  EXPECT_EQ(mode(path), std::filesystem::perms(0640));
}

TEST_F(FileModes, ACopyOfAPrivateFileHasTheUsualMode) {
  TempDir dir;
  const std::string from = dir.file("informe_temp.xlsx"), to = dir.file("copia.xlsx");
  write_atomically(
      from, [&](const std::string& t) { testing::write_file(t, "datos"); }, FileAccess::kOwnerOnly);
  ::umask(022);
  copy_file_keeping_times(from, to);
  EXPECT_EQ(mode(to), std::filesystem::perms(0644));
  EXPECT_EQ(testing::read_file(to), "datos");
}

// The private working folder is made the user's alone whatever the umask,
// and anything else under its name stops the run, named with what is wrong.
TEST_F(FileModes, APrivateFolderIsMadeOrRefusedWithWhatIsWrong) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string path = private_folder_path(dir.path().string());
  EXPECT_EQ(path, dir.file("mirelund-" + std::to_string(::geteuid())));
  ::umask(077);
  make_private_folder(path);
  EXPECT_EQ(mode(path), fs::perms(0700));
  make_private_folder(path);  // once it is there, only checked
  fs::remove(path);
  ::umask(0);
  make_private_folder(path);
  EXPECT_EQ(mode(path), fs::perms(0700));
  fs::remove(path);

  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string why;
  };
  std::vector<Case> cases = {
      {"link", [&](const std::string& p) { fs::create_directory_symlink(dir.file("real"), p); },
       "it is a symbolic link, not a folder"},
      {"file", [](const std::string& p) { testing::write_file(p, ""); }, "it is not a folder"},
      {"open to others",
       [](const std::string& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0777));
       },
       "its mode is 0777, not 0700"},
      {"closed to its owner",
       [](const std::string& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0500));
       },
       "its mode is 0500, not 0700"},
  };
  if (::geteuid() == 0)
    cases.push_back({"another user's",
                     [](const std::string& p) {
                       fs::create_directory(p);
                       fs::permissions(p, fs::perms(0700));
                       ASSERT_EQ(::chown(p.c_str(), 60001, 60001), 0);
                     },
                     "it belongs to another user (user id 60001)"});
  fs::create_directory(dir.file("real"));
  for (const Case& c : cases) {
    c.plant(path);
    try {
      make_private_folder(path);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot use the private working folder " + path + ": " + c.why)
          << c.name;
    }
    fs::remove(path);
  }
  try {
    make_private_folder(dir.file("no/existe"));
    ADD_FAILURE() << "made in a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot use the private working folder " +
                                         dir.file("no/existe") + ": No such file or directory");
  }
}

// The private folder goes where no other account can make a folder first:
// the runtime folder the system made for this user alone, else the user's
// cache folder, made when missing.
TEST_F(FileModes, ThePrivateFolderGoesInTheRuntimeFolderOrElseTheCacheFolder) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string own = dir.file("run-own"), open = dir.file("run-open"),
                    link = dir.file("run-link"), others = dir.file("run-others");
  fs::create_directory(own);
  fs::permissions(own, fs::perms(0700));
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0755));
  fs::create_directory_symlink(own, link);
  fs::create_directory(others);
  fs::permissions(others, fs::perms(0700));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(others.c_str(), 60001, 60001), 0);
  }
  const std::string cache = dir.file("cache/mirelund"), home = dir.file("home");
  fs::create_directory(home);
  struct Case {
    const char* what;
    std::optional<std::string> runtime, cache_home;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"the user's runtime folder", own, cache, own},
      {"a runtime folder others may enter", open, cache, cache},
      {"a link as the runtime folder", link, cache, cache},
      {"a relative runtime folder", "run-own", cache, cache},
      {"a missing runtime folder", dir.file("gone"), cache, cache},
      {"no runtime folder", std::nullopt, cache, cache},
      {"no cache folder named", std::nullopt, std::nullopt, home + "/.cache"},
      {"a relative cache folder", std::nullopt, "cache", home + "/.cache"},
  };
  if (root) cases.push_back({"another user's runtime folder", others, cache, cache});
  for (const Case& c : cases) {
    testing::ScopedEnvironment environment;
    environment.set("HOME", home);
    for (const auto& [name, value] :
         {std::pair{"XDG_RUNTIME_DIR", c.runtime}, std::pair{"XDG_CACHE_HOME", c.cache_home}})
      value ? environment.set(name, *value) : environment.unset(name);
    EXPECT_EQ(private_folder_root(), c.expected) << c.what;
    if (c.expected != own) {
      EXPECT_EQ(mode(c.expected), fs::perms(0700)) << c.what;
    }
    fs::remove_all(dir.path() / "cache");
    fs::remove_all(dir.path() / "home/.cache");
  }
}

// Any account may make a folder in the system's temporary folder under this
// user's name, as the private folder was once named there; none can make
// one in this user's cache folder, where it goes now, so such a folder
// blocks nobody.
TEST(PrivateFolder, AFolderPlantedByAnotherAccountBlocksNobody) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
  TempDir dir;
  const fs::path temp = dir.path() / "tmp", home = dir.path() / "home";
  fs::create_directory(temp);
  fs::permissions(temp, fs::perms(01777));
  fs::create_directory(home);
  fs::permissions(home, fs::perms(0755));
  ASSERT_EQ(::chown(home.c_str(), testing::kUserA, testing::kUserA), 0);
  const std::string name = "mirelund-" + std::to_string(testing::kUserA);
  const int planted = testing::run_as_user(testing::kUserB, [&] {
    const bool in_temp = ::mkdir((temp / name).c_str(), 0777) == 0;
    const bool in_home = ::mkdir((home / ".cache").c_str(), 0777) == 0;
    return in_temp && !in_home ? 0 : 1;
  });
  if (planted == testing::kCannotSwitchUser)
    GTEST_SKIP() << "this system lets no process switch users";
  ASSERT_EQ(planted, 0);

  testing::ScopedEnvironment environment;
  environment.set("TMPDIR", temp.string());
  environment.set("HOME", home.string());
  environment.unset("XDG_RUNTIME_DIR");
  environment.unset("XDG_CACHE_HOME");
  const std::string expected = (home / ".cache" / name).string();
  EXPECT_EQ(testing::run_as_user(testing::kUserA,
                                 [&] {
                                   try {
                                     const std::string path =
                                         private_folder_path(private_folder_root());
                                     make_private_folder(path);
                                     return path == expected ? 0 : 2;
                                   } catch (const std::exception& e) {
                                     std::fprintf(stderr, "%s\n", e.what());
                                     return 1;
                                   }
                                 }),
            0);
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kUserA);
}

// An ending process holds the temporary files: nothing is left of a write
// under way, even when its writer opens its file again by name afterwards,
// and no new write starts until they are released. POSIX alone: Windows
// cannot remove a file that is open (the writer's own descriptor holds it),
// and the ending process leaves its folder behind there.
TEST(HoldTemporaryFiles, LeavesNothingOfAWriteUnderWayAndRefusesNewOnes) {
  namespace fs = std::filesystem;
  TempDir dir;
  testing::write_file(dir.file("informe.csv"), "anterior");
  std::promise<std::string> writing;
  std::promise<void> held;
  std::shared_future<void> held_now = held.get_future().share();
  std::vector<std::thread::id> refused_in;
  std::string reason;
  std::thread writer([&] {
    try {
      write_atomically(dir.file("informe.csv"), [&](const std::string& temporary) {
        testing::write_file(temporary, "la mitad");
        writing.set_value(temporary);
        held_now.wait();
        // What a library given the path does: it opens it again.
        std::ofstream again(temporary, std::ios::binary);
        again << "otra vez";
        EXPECT_FALSE(again.good()) << "made anew: " << temporary;
      });
    } catch (const WriteError& e) {
      reason = e.reason();
    }
  });
  const std::string temporary = writing.get_future().get();
  EXPECT_EQ(fs::path(temporary).filename(), "informe.csv");
  EXPECT_EQ(open_temporary_files(), std::vector<std::string>{temporary});
  hold_temporary_files([&] { refused_in.push_back(std::this_thread::get_id()); });
  EXPECT_TRUE(open_temporary_files().empty());
  const std::thread::id writer_id = writer.get_id();
  held.set_value();
  writer.join();
  EXPECT_EQ(reason, "the program is ending");
  EXPECT_EQ(refused_in, std::vector<std::thread::id>{writer_id});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"informe.csv"});
  EXPECT_EQ(testing::read_file(dir.file("informe.csv")), "anterior");

  EXPECT_THROW(write_file_atomically(dir.file("otro.csv"), "x"), WriteError);
  EXPECT_EQ(refused_in.size(), 2u);
  EXPECT_FALSE(fs::exists(dir.file("otro.csv")));

  release_temporary_files();
  write_file_atomically(dir.file("otro.csv"), "x");
  EXPECT_EQ(testing::read_file(dir.file("otro.csv")), "x");
  EXPECT_EQ(refused_in.size(), 2u);
}

// What an earlier run may have left is removed only when it is wholly this
// user's: a leftover folder or file of another account's, or a link, stays.
TEST(WriteAtomically, LeavesLeftoversThatAreNotWhollyThisUsers) {
  namespace fs = std::filesystem;
  TempDir dir;
  const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  const auto leftover = [&](const std::string& folder, const std::string& file) {
    fs::create_directory(dir.path() / folder);
    if (!file.empty()) {
      testing::write_file(dir.file(folder + "/" + file), "la mitad");
      fs::last_write_time(dir.path() / folder / file, before);
    }
    fs::last_write_time(dir.path() / folder, before);
  };
  struct Case {
    const char* what;
    std::string folder;
  };
  std::vector<Case> cases;
  leftover("real", "informe.xlsx");
  fs::create_directory_symlink("real", dir.path() / ".informe.xlsx.0000000a.tmp");
  cases.push_back({"a link to a leftover", ".informe.xlsx.0000000a.tmp"});
  leftover(".informe.xlsx.0000000b.tmp", "");
  fs::create_symlink("../real/informe.xlsx",
                     dir.path() / ".informe.xlsx.0000000b.tmp/informe.xlsx");
  fs::last_write_time(dir.path() / ".informe.xlsx.0000000b.tmp", before);
  cases.push_back({"one holding a link", ".informe.xlsx.0000000b.tmp"});
  if (::geteuid() == 0) {
    leftover(".informe.xlsx.0000000c.tmp", "informe.xlsx");
    ASSERT_EQ(::lchown(dir.file(".informe.xlsx.0000000c.tmp").c_str(), 60001, 60001), 0);
    cases.push_back({"another user's", ".informe.xlsx.0000000c.tmp"});
    leftover(".informe.xlsx.0000000d.tmp", "informe.xlsx");
    ASSERT_EQ(::lchown(dir.file(".informe.xlsx.0000000d.tmp/informe.xlsx").c_str(), 60001, 60001),
              0);
    fs::last_write_time(dir.path() / ".informe.xlsx.0000000d.tmp", before);
    cases.push_back({"one holding another user's file", ".informe.xlsx.0000000d.tmp"});
  }
  write_file_atomically(dir.file("informe.xlsx"), "nuevo");
  for (const Case& c : cases)
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / c.folder))) << c.what;
  EXPECT_TRUE(fs::exists(dir.file("real/informe.xlsx")));
}

// A write past the file size limit fails with that reason and leaves
// nothing, also when its writer did not check what it wrote.
TEST(WriteAtomically, AWritePastTheFileSizeLimitFailsEvenUnnoticed) {
  TempDir dir;
  testing::FileSizeLimit limit(1000);
  ASSERT_TRUE(limit.active());
  // After the limit's own SIG_IGN, which would hide the count; the limit
  // puts the default back when it goes.
  fail_writes_past_the_file_size_limit();
  std::string reason;
  try {
    write_atomically(dir.file("informe.xlsx"), [](const std::string& temporary) {
      std::FILE* f = std::fopen(temporary.c_str(), "wb");
      for (int i = 0; i < 100; ++i) std::fputs("una línea que nadie comprueba\n", f);
      std::fclose(f);
    });
  } catch (const WriteError& e) {
    reason = e.reason();
  }
  EXPECT_EQ(reason, "File too large");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WriteAtomically, ReadOnlyFolderFailsCleanly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  std::string path = dir.file("out.csv");
  testing::write_file(path, "old");
  ::chmod(dir.path().c_str(), 0555);
  EXPECT_THROW(write_atomically(path, [](const std::string&) {}), std::runtime_error);
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(testing::read_file(path), "old");
}

}  // namespace
}  // namespace mirelund
