// Files written where a caller names them: put in place only over a regular file, also when
// something else is planted while the file is written; every failure with its reason; the
// temporaries of killed writers removed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/util/file_writer.h"
#include "common/util/temporary_file.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What holds the name when the written file is put in place; planted after the file was
// begun, as a racing writer would.
TEST(FileWriter, TheNewFileTakesOnlyAFreeNameOrARegularFilesPlace) {
  struct row_t {
    const char* what;
    std::function<void(const fs::path&)> plant;  // nothing for a free name
    pv_install_t outcome;
    fs::file_type left;  // what the name holds afterwards
  };
  const row_t rows[] = {
      {"nothing", nullptr, pv_install_t::installed, fs::file_type::regular},
      {"a regular file", [](const fs::path& at) { pv_test::write_file(at, std::string("old")); },
       pv_install_t::installed, fs::file_type::regular},
      {"a link", [](const fs::path& at) { fs::create_symlink("victim", at); }, pv_install_t::refused,
       fs::file_type::symlink},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, pv_install_t::refused,
       fs::file_type::fifo},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, pv_install_t::refused,
       fs::file_type::directory},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    pv_test::TempDir dir;
    pv_test::write_file(dir / "victim", std::string("precious"));
    const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    std::string temporary;
    const int fd = pv_create_temporary(dir_fd, ".t_", "", temporary);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    if (row.plant) row.plant(dir / "out");
    EXPECT_EQ(pv_install_file(dir_fd, temporary, "out"), row.outcome);
    close(dir_fd);
    EXPECT_EQ(fs::symlink_status(dir / "out").type(), row.left);
    if (row.outcome == pv_install_t::installed) {
      EXPECT_EQ(pv_test::read_text(dir / "out"), "new");
    }
    EXPECT_EQ(pv_test::read_text(dir / "victim"), "precious");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out", "victim"}));
  }
}

// A file written a piece at a time: pieces of any size land in order, a restart drops what came
// before it, and a writer that ends without its commit leaves the name as it was and nothing else.
TEST(FileWriter, PiecesLandInOrderAndAnUncommittedFileLeavesNothing) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "out", std::string("old"));
  const std::string large(200 * 1024, 'x');
  {
    pv_file_writer_t file;
    ASSERT_EQ(file.open((dir / "out").string()), PV_SUCCESS);
    file.write("dropped");
    file.write(large);
    file.restart();
    file.write("a");
    file.write(large);
    file.write("b");
  }
  EXPECT_EQ(pv_test::read_text(dir / "out"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
  pv_file_writer_t file;
  ASSERT_EQ(file.open((dir / "out").string()), PV_SUCCESS);
  file.write(large);
  file.restart();
  file.write("a");
  file.write(large);
  file.write("b");
  ASSERT_EQ(file.commit(), PV_SUCCESS);
  EXPECT_EQ(pv_test::read_text(dir / "out"), "a" + large + "b");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
}

// Whatever fails, the report says why, and nothing is left in the folder.
TEST(FileWriter, EveryFailureSaysWhyAndLeavesNothing) {
  pv_test::TempDir dir;
  // The temporary name is short: a name of the longest length a folder takes still has one.
  const std::string longest(255, 'n');
  testing::internal::CaptureStderr();
  EXPECT_EQ(pv_write_file((dir / longest).string(), "abc", 3), PV_SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pv_test::read_text(dir / longest), "abc");
  fs::remove(dir / longest);

  struct row_t {
    const char* what;
    std::string path;
    pv_retval_t retval;
    std::string reason;
  };
  const row_t rows[] = {
      {"a name too long", (dir / (longest + "n")).string(), PV_FAILED_NOT_EXIST, "File name too long"},
      {"a missing folder", (dir / "missing" / "out").string(), PV_FAILED_NOT_EXIST, "No such file or directory"},
      {"a file for a folder", "/dev/null/out", PV_FAILED_NOT_EXIST, "Not a directory"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pv_write_file(row.path, "abc", 3), row.retval);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error"), std::string::npos) << err;
    EXPECT_NE(err.find("cannot write " + row.path), std::string::npos) << err;
    EXPECT_NE(err.find(row.reason), std::string::npos) << err;
  }

  // A folder that takes no more bytes (a full disk, a file size limit).
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
  // The limit holds for the captured report too: it is far below the limit, the file far above.
  struct rlimit limited = saved;
  limited.rlim_cur = 1 << 16;
  const std::string large(1 << 17, 'x');
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  testing::internal::CaptureStderr();
  const pv_retval_t retval = pv_write_file((dir / "out").string(), large.data(), large.size());
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, handler);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(retval, PV_FAILED);
  EXPECT_NE(err.find("cannot write " + (dir / "out").string() + ": the write failed: File too large"),
            std::string::npos)
      << err;

  // A folder that may not be written in (not for the superuser, who may write anywhere).
  if (geteuid() != 0) {
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pv_write_file((dir / "locked" / "out").string(), "abc", 3), PV_FAILED_NOT_EXIST);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Permission denied"), std::string::npos);
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(dir / "locked"));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Only regular files of this user whose writer has ended, under names of exactly the form the
// writer makes, are taken for leftovers: a user's file that merely shares the prefix stays.
TEST(TemporaryFile, OnlyTheLeftoversOfEndedWritersAreRemoved) {
  const std::string ended = std::to_string(pv_test::ended_process_id());
  const std::string running = std::to_string(getppid());
  const std::string prefix = "t" + std::to_string(getpid()) + "_";
  // Both folders stay while the test runs: a folder is looked through once per process, by its
  // inode, which a removed folder would hand on to the next.
  pv_test::TempDir dirs[2];
  const std::string suffixes[2] = {"", ".ptx"};
  for (int round = 0; round < 2; ++round) {
    const pv_test::TempDir& dir = dirs[round];
    const std::string& suffix = suffixes[round];
    SCOPED_TRACE("suffix \"" + suffix + "\"");
    const std::string removed = prefix + ended + "_aZ09cd" + suffix;
    const std::vector<std::string> kept = {
        prefix + running + "_abcdef" + suffix,            // its writer runs
        prefix + ended + "_abc" + suffix,                 // too short to be one
        prefix + ended + "_abcdefg" + suffix,             // too long
        prefix + ended + "_important-notes.txt",          // a name of the user's
        prefix + ended + "_abcdef.bak",                   // another suffix
        prefix + ended + "_abcdef" + suffix + "~",        // more after the suffix
        prefix + ended + "_abc-ef" + suffix,              // a character no temporary holds
        prefix + "0" + ended + "_abcdef" + suffix,        // a process id no writer writes
        prefix + "x" + ended + "_abcdef" + suffix,        // no process id
        prefix + "_abcdef" + suffix,                      // no process id at all
        "other" + ended + "_abcdef" + suffix,             // another prefix
    };
    pv_test::write_file(dir / removed, std::string("x"));
    for (const std::string& name : kept) pv_test::write_file(dir / name, std::string("x"));
    const std::string linked = prefix + ended + "_linked" + suffix;
    const std::string folder = prefix + ended + "_folder" + suffix;
    fs::create_symlink("victim", dir / linked);
    fs::create_directory(dir / folder);
    const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    pv_remove_leftover_temporaries(dir_fd, prefix, suffix);
    close(dir_fd);
    std::vector<std::string> expected = kept;
    expected.push_back(linked);
    expected.push_back(folder);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
  }
}

}  // namespace
