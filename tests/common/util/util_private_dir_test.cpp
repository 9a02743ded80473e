/*
 * Checks the per-user folder helper PVUtilPrivateDir through its static calls, against a real
 * directory tree. The fixture points the helper at a path inside a scratch directory through a
 * process-wide override, and each test then lets ensure, or a call that creates a file, make the
 * folder. The tests look at both the return code and what is left on disk, since a refusal must
 * also leave nothing behind. Reports the helper writes to stderr are captured around the calls
 * expected to fail. The last test runs its writes twice, first in a limited child process and then
 * directly in this one.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/util/file_writer.h"
#include "common/util/util_private_dir.h"
#include "support/limited_child.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask 07777
// drops the file type and keeps the permission, setuid, setgid and sticky bits, so a stray special
// bit also fails a comparison with 0700.
mode_t mode_of(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Each test gets its own scratch directory, and the folder inside it does not exist until a test
// or the helper creates it. The override outlives a test, so TearDown clears it before the next
// one runs.
class PrivateDirTest : public testing::Test {
 protected:
  void SetUp() override { PVUtilPrivateDir::set_override(folder.string()); }
  void TearDown() override { PVUtilPrivateDir::set_override(""); }

  pv_test::TempDir scratch;
  // Built from scratch, so it has to be declared after it: members are initialised in declaration
  // order.
  fs::path folder = scratch / "pivane";
};

TEST_F(PrivateDirTest, DefaultIsThePivaneFolderOfTheTemporaryDirectory) {
  // The override from SetUp would hide the default, so it is cleared before TMPDIR is tried.
  PVUtilPrivateDir::set_override("");
  const char* old = getenv("TMPDIR");
  // A copy is needed because the setenv below may invalidate the text getenv returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", scratch.path().c_str(), 1);
  EXPECT_EQ(PVUtilPrivateDir::path(), (scratch / "pivane").string());
  std::string dir;
  EXPECT_EQ(PVUtilPrivateDir::ensure(dir), PV_SUCCESS);
  EXPECT_EQ(dir, (scratch / "pivane").string());
  // An unset TMPDIR and an empty one are different states, so the variable is removed if it was
  // not there before.
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

TEST_F(PrivateDirTest, FolderIsCreatedPrivateAndAnOpenOneIsClosed) {
  std::string dir;
  ASSERT_EQ(PVUtilPrivateDir::ensure(dir), PV_SUCCESS);
  EXPECT_EQ(dir, folder.string());
  EXPECT_EQ(mode_of(folder), 0700u);
  // Opens an existing folder to everybody. The next ensure has to succeed and bring the mode back
  // to 0700, not merely accept the folder or refuse it.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(PVUtilPrivateDir::ensure(dir), PV_SUCCESS);
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(PrivateDirTest, LinksFilesAndForeignFoldersAreRefused) {
  fs::create_directory(scratch / "elsewhere");
  // The link leads to a real directory of the same user, so the link itself is the only ground for
  // refusing it.
  fs::create_directory_symlink(scratch / "elsewhere", folder);
  std::string dir;
  int fd = -1;
  std::string file;
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::ensure(dir), PV_FAILED);
  EXPECT_EQ(PVUtilPrivateDir::create_file("a.ptx", fd, file), PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("refused private folder"), std::string::npos);
  // A file created through the link would have ended up here.
  EXPECT_TRUE(fs::is_empty(scratch / "elsewhere"));

  // Removes the link and not the directory it names, which frees the path for a plain file.
  fs::remove(folder);
  pv_test::write_file(folder, std::string("x"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::ensure(dir), PV_FAILED);
  testing::internal::GetCapturedStderr();

  fs::remove(folder);
  // Only this last case needs root; the link and plain-file checks above have already run when the
  // test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  fs::create_directory(folder);
  // The process is uid 0 at this point, so an owner of 65534 makes the folder someone else's.
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::ensure(dir), PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("owned by another user"), std::string::npos);
}

TEST_F(PrivateDirTest, NamedFilesAreNewPrivateAndNeverFollowLinks) {
  std::string path;
  // Nothing has created the folder yet, so this call has to make it as well as the file.
  ASSERT_EQ(PVUtilPrivateDir::write_new_file("k.cubin", "abc", 3, path), PV_SUCCESS);
  EXPECT_EQ(path, (folder / "k.cubin").string());
  EXPECT_EQ(mode_of(path), 0600u);
  auto bytes = pv_test::read_file(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");

  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilPrivateDir::write_new_file("k.cubin", "x", 1, path), PV_FAILED_ALREADY_EXIST);
  testing::internal::GetCapturedStderr();
  // The last argument permits replacing. The new text is shorter than the old, so writing over it
  // without truncation would show as "dec" instead of "de".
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

  // The names that are empty, dots or contain a slash could lead out of the folder or name no file
  // in it. The explicit length 3 keeps the NUL inside the last one; built from the bare literal it
  // would be just "a", a valid name.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
    int fd = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(PVUtilPrivateDir::create_file(name, fd, path), PV_FAILED_INVALID_INPUT) << name;
    testing::internal::GetCapturedStderr();
  }
  // Taken relative to the folder, "../escape" would have landed here.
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
  // The prefix becomes part of the file name, so a slash in it is refused just as in a full name.
  EXPECT_EQ(PVUtilPrivateDir::create_unique_file("a/", ".ptx", fd, first), PV_FAILED_INVALID_INPUT);
  testing::internal::GetCapturedStderr();
}

TEST_F(PrivateDirTest, FailedWritesReportAndLeaveNothing) {
  // Linux lets this device be opened for writing but fails each write with ENOSPC, which gives a
  // write error without filling a disk.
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
    // The guard gets only the path, so the descriptor is closed separately; leaving the block
    // removes the file.
    PVUtilScopedFile temporary(path);
    close(fd);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  PVUtilScopedFile kept(path);
  pv_test::write_file(path, std::string("x"));
  // Hands the path back and ends the guard's duty to remove the file.
  EXPECT_EQ(kept.release(), path);
  EXPECT_TRUE(fs::exists(path));
}

// Each way a file goes into the folder, past a file-size limit, as a host with SIGXFSZ at its
// default runs it: refused with 1 and the limit named, before a byte passes the limit; no file
// under the name, no temporary, and a file the write was to replace left whole.
TEST_F(PrivateDirTest, AFileSizeLimitIsARefusalNeverASignal) {
  // 1024 is 0x400, the figure the report is expected to print below. The data is four times as
  // long, 4096 bytes, so it cannot fit.
  constexpr rlim_t kLimit = 1024;
  const std::string bytes(4 * kLimit, 'x');
  std::string path;
  struct row_t {
    const char* what;
    std::function<pv_retval_t()> write;
    std::string name;  // the file's name, empty for a unique one
  };
  const row_t rows[] = {
      {"a named file", [&] { return PVUtilPrivateDir::write_new_file("k.cubin", bytes.data(), bytes.size(), path); },
       "k.cubin"},
      {"a named file that replaces one",
       [&] { return PVUtilPrivateDir::write_new_file("old.ptx", bytes.data(), bytes.size(), path, true); }, "old.ptx"},
      {"a unique file",
       [&] { return PVUtilPrivateDir::write_unique_file("jit_", ".ptx", bytes.data(), bytes.size(), path); }, ""},
      {"a file written in pieces",
       [&] {
         pv_file_writer_t writer;
         // Returns a code other than PV_FAILED, so a writer that could not be opened is not
         // mistaken for the expected refusal.
         if (PVUtilPrivateDir::open_file_writer("trace.json", writer, path) != PV_SUCCESS) return PV_FAILED_NOT_EXIST;
         // 4096 bytes make 40 pieces of 100 and a last one of 96, which substr cuts to size. The
         // limit falls inside the eleventh piece, so the refusal has to work in mid-stream; its
         // result is read from commit.
         for (size_t at = 0; at < bytes.size(); at += 100) writer.write(std::string_view(bytes).substr(at, 100));
         return writer.commit();
       },
       "trace.json"},
  };
  std::string dir;
  ASSERT_EQ(PVUtilPrivateDir::ensure(dir), PV_SUCCESS);
  pv_test::write_file(folder / "old.ptx", std::string("old"));
  // Lists the whole folder, so a leftover temporary shows up under whatever name it has. Sorting
  // is needed because directory iteration has no fixed order.
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    // The limit applies to a child process, so a SIGXFSZ would end the child and not the test run,
    // and the write below is free of it.
    const pv_test::child_outcome_t child = pv_test::run_limited(RLIMIT_FSIZE, kLimit, row.write);
    ASSERT_TRUE(child.exited) << "ended by signal " << child.status << "\n" << child.report;
    EXPECT_EQ(child.status, PV_FAILED) << child.report;
    EXPECT_NE(child.report.find("more than the file-size limit (RLIMIT_FSIZE) of 0x400 bytes"), std::string::npos)
        << child.report;
    EXPECT_EQ(names(), std::vector<std::string>{"old.ptx"});
    EXPECT_EQ(pv_test::read_text(folder / "old.ptx"), "old");
    // Without the limit the same write goes through.
    ASSERT_EQ(row.write(), PV_SUCCESS);
    // The path is read only after the direct call, which sets it in this process.
    EXPECT_EQ(pv_test::read_file(path).size(), bytes.size());
    if (!row.name.empty()) {
      EXPECT_EQ(path, (folder / row.name).string());
    }
    // Puts the folder back to holding just "old.ptx" with its old text, which the listing check of
    // the next row relies on. The replacing row skips the removal because the rewrite below
    // restores its file.
    if (row.name != "old.ptx") fs::remove(path);
    pv_test::write_file(folder / "old.ptx", std::string("old"));
  }
}

}  // namespace
