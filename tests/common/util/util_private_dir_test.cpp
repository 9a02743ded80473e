#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/util/util_private_dir.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class PrivateDirTest : public testing::Test {
 protected:
  void SetUp() override { PVUtilPrivateDir::set_override(folder.string()); }
  void TearDown() override { PVUtilPrivateDir::set_override(""); }

  pv_test::TempDir scratch;
  fs::path folder = scratch / "pivane";
};

TEST_F(PrivateDirTest, DefaultIsThePivaneFolderOfTheTemporaryDirectory) {
  PVUtilPrivateDir::set_override("");
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", scratch.path().c_str(), 1);
  EXPECT_EQ(PVUtilPrivateDir::path(), (scratch / "pivane").string());
  std::string dir;
  EXPECT_EQ(PVUtilPrivateDir::ensure(dir), PV_SUCCESS);
  EXPECT_EQ(dir, (scratch / "pivane").string());
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

TEST_F(PrivateDirTest, FolderIsCreatedPrivateAndAnOpenOneIsClosed) {
  std::string dir;
  ASSERT_EQ(PVUtilPrivateDir::ensure(dir), PV_SUCCESS);
  EXPECT_EQ(dir, folder.string());
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(PVUtilPrivateDir::ensure(dir), PV_SUCCESS);
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(PrivateDirTest, LinksFilesAndForeignFoldersAreRefused) {
  fs::create_directory(scratch / "elsewhere");
  fs::create_directory_symlink(scratch / "elsewhere", folder);
  std::string dir;
  int fd = -1;
  std::string file;
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::ensure(dir), PV_FAILED);
  EXPECT_EQ(PVUtilPrivateDir::create_file("a.ptx", fd, file), PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("refused private folder"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(scratch / "elsewhere"));

  fs::remove(folder);
  pv_test::write_file(folder, std::string("x"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::ensure(dir), PV_FAILED);
  testing::internal::GetCapturedStderr();

  fs::remove(folder);
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  fs::create_directory(folder);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::ensure(dir), PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("owned by another user"), std::string::npos);
}

TEST_F(PrivateDirTest, NamedFilesAreNewPrivateAndNeverFollowLinks) {
  std::string path;
  ASSERT_EQ(PVUtilPrivateDir::write_new_file("k.cubin", "abc", 3, path), PV_SUCCESS);
  EXPECT_EQ(path, (folder / "k.cubin").string());
  EXPECT_EQ(mode_of(path), 0600u);
  auto bytes = pv_test::read_file(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");

  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::write_new_file("k.cubin", "x", 1, path), PV_FAILED_ALREADY_EXIST);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(PVUtilPrivateDir::write_new_file("k.cubin", "de", 2, path, true), PV_SUCCESS);
  bytes = pv_test::read_file(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "de");

  // A name planted as a link is neither followed nor replaced by a plain create.
  pv_test::write_file(scratch / "victim", std::string("keep"));
  fs::create_symlink(scratch / "victim", folder / "planted");
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::write_new_file("planted", "x", 1, path), PV_FAILED_ALREADY_EXIST);
  testing::internal::GetCapturedStderr();
  bytes = pv_test::read_file(scratch / "victim");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");

  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
    int fd = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(PVUtilPrivateDir::create_file(name, fd, path), PV_FAILED_INVALID_INPUT) << name;
    testing::internal::GetCapturedStderr();
  }
  EXPECT_FALSE(fs::exists(scratch / "escape"));
}

TEST_F(PrivateDirTest, UniqueFilesGetDistinctNames) {
  std::string first, second;
  ASSERT_EQ(PVUtilPrivateDir::write_unique_file("jit_", ".ptx", "a", 1, first), PV_SUCCESS);
  ASSERT_EQ(PVUtilPrivateDir::write_unique_file("jit_", ".ptx", "b", 1, second), PV_SUCCESS);
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    fs::path file(path);
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_EQ(file.filename().string().substr(0, 4), "jit_");
    EXPECT_EQ(file.extension(), ".ptx");
    EXPECT_EQ(mode_of(file), 0600u);
  }
  int fd = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::create_unique_file("a/", ".ptx", fd, first), PV_FAILED_INVALID_INPUT);
  testing::internal::GetCapturedStderr();
}

TEST_F(PrivateDirTest, FailedWritesReportAndLeaveNothing) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::write_all(full, "abc", 3), PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to write file"), std::string::npos);
  close(full);

  int fd = -1;
  std::string path;
  ASSERT_EQ(PVUtilPrivateDir::create_file("t.ptx", fd, path), PV_SUCCESS);
  {
    PVUtilScopedFile temporary(path);
    close(fd);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  PVUtilScopedFile kept(path);
  pv_test::write_file(path, std::string("x"));
  EXPECT_EQ(kept.release(), path);
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
