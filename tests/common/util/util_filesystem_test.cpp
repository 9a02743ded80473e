/*
 * Checks how files and descriptors are read into buffers, and how the process name is read. The
 * path-based reader must refuse what is not a regular file and keep the caller's buffer, while the
 * descriptor-based one reads an exact count from the current position. A pipe and a second thread
 * show that signals do not cut a read short.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/util/util_filesystem.h"
#include "common/util/util_system.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kWarnTag = "PIVANE Warn  ";

TEST(UtilFileSystemTest, ReadFileToBuffer) {
  pv_test::TempDir dir;
  // The explicit length keeps the bytes after the NUL, where a plain C string would end. The
  // literal is split because the E after \x7f would otherwise be taken as another hex digit.
  std::string content("\x7f" "ELF\0\x01 tail", 10);
  pv_test::write_file(dir / "a.bin", content);
  pv_test::write_file(dir / "empty.bin", std::string());

  // Both buffers start with content, to show that a read replaces it rather than appending.
  std::vector<char> chars{'s'};
  ASSERT_EQ(PVUtilFileSystem::read_file_to_buffer(dir / "a.bin", chars), PV_SUCCESS);
  EXPECT_EQ(std::string(chars.begin(), chars.end()), content);
  Bytes bytes{1, 2};
  ASSERT_EQ(PVUtilFileSystem::read_file_to_buffer(dir / "empty.bin", bytes), PV_SUCCESS);
  EXPECT_TRUE(bytes.empty());

  // A FIFO without a writer must not block the read, nor a device be read without end.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {(dir / "missing").string(), dir.path().string(), (dir / "fifo").string(),
                                  std::string("/dev/zero")}) {
    // chars still holds a.bin from the first read, and each refusal must leave it that way.
    testing::internal::CaptureStderr();
    EXPECT_EQ(PVUtilFileSystem::read_file_to_buffer(path, chars), PV_FAILED_NOT_EXIST);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnTag + "failed to open file to read: path(" + path + ")\n");
    EXPECT_EQ(std::string(chars.begin(), chars.end()), content);
  }
}

TEST(UtilFileSystemTest, ReadAllFromFdReadsFromTheCurrentPosition) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "ten.bin", std::string("0123456789"));
  int fd = open((dir / "ten.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  Bytes bytes{9};
  // Five bytes from position 2 are "23456"; the remaining ones stay unread. A count of zero
  // succeeds and empties the buffer.
  ASSERT_EQ(PVUtilFileSystem::read_all_from_fd(fd, bytes, 5), PV_SUCCESS);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "23456");
  ASSERT_EQ(PVUtilFileSystem::read_all_from_fd(fd, bytes, 0), PV_SUCCESS);
  EXPECT_TRUE(bytes.empty());

  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  testing::internal::CaptureStderr();
  // The file has ten bytes, so asking for twelve fails, yet the ten that were read stay at the
  // front of the buffer.
  EXPECT_EQ(PVUtilFileSystem::read_all_from_fd(fd, bytes, 12), PV_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnTag + "unexpected EOF after 10 bytes (expected 12)\n");
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 10), "0123456789");
  close(fd);

  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilFileSystem::read_all_from_fd(-1, bytes, 4), PV_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            kWarnTag + "read() failed at pos=0 errno=9 (Bad file descriptor)\n");
}

// The empty handler has a purpose: a signal that is ignored outright would not interrupt a blocked
// read.
void ignore_signal(int) {}

// A read interrupted by a signal handler installed without SA_RESTART fails with EINTR; the
// reader must go on reading instead of reporting a failure.
TEST(UtilFileSystemTest, ReadAllFromFdRetriesInterruptedReads) {
  struct sigaction action = {}, previous = {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  // The pipe stays empty until the write below, so the reader blocks and the signals arrive during
  // its read.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> done{false};
  // The reader thread writes retval and bytes, so they may be looked at only after join; done is
  // atomic because the loop polls it meanwhile.
  pv_retval_t retval = PV_FAILED;
  Bytes bytes;
  std::thread reader([&] {
    retval = PVUtilFileSystem::read_all_from_fd(fds[0], bytes, 4);
    done = true;
  });
  // Several signals are sent because the first could arrive before the reader blocks. The loop
  // stops early if the reader has already returned, as it would when giving up on EINTR.
  for (int i = 0; i < 5 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  ASSERT_EQ(write(fds[1], "abcd", 4), 4);
  reader.join();
  close(fds[0]);
  close(fds[1]);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(retval, PV_SUCCESS);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
}

TEST(UtilSystemTest, ProcessNameIsTheFirstLineOfComm) {
  // The kernel keeps at most 15 characters of the program name.
  std::string expected = std::string(program_invocation_short_name).substr(0, 15);
  // The kernel ends the comm text with a newline, so equality also shows that it was removed.
  EXPECT_EQ(PVUtilSystem::get_process_name_from_proc_comm(), expected);
}

}  // namespace
