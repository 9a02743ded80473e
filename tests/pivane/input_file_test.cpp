// pivane's input file: checked and read through one descriptor, so that a name swapped for a
// FIFO after the check is never opened again (a read would wait on it for a writer).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "input_file.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

TEST(PivaneInputFile, TheFileCheckedIsTheFileRead) {
  pv_test::TempDir dir;
  const fs::path name = dir / "module.ptx";
  pv_test::write_file(name, std::string(".version 9.0\n"));
  testing::internal::CaptureStderr();
  pivane::input_file_t input;
  ASSERT_EQ(input.open(name.string()), 0);
  // The name now holds a FIFO without a writer: opening it again would block for good. The
  // alarm ends the test instead of letting it hang.
  fs::remove(name);
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  alarm(30);
  EXPECT_TRUE(pivane::check_text_file(input, "PTX module"));
  alarm(0);

  // What the name holds when it is opened decides: a FIFO is refused, a missing file says why.
  pivane::input_file_t fifo;
  EXPECT_EQ(fifo.open(name.string()), 2);
  pivane::input_file_t missing;
  EXPECT_EQ(missing.open((dir / "missing").string()), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(name.string() + " is not a regular file"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot read " + (dir / "missing").string() + ": No such file or directory"),
            std::string::npos)
      << err;

  // The text check reads the descriptor: a zero byte within the file is found through it.
  pv_test::write_file(dir / "binary", std::string("ab\0cd", 5));
  pivane::input_file_t binary;
  ASSERT_EQ(binary.open((dir / "binary").string()), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pivane::check_text_file(binary, "PTX module"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("a zero byte at offset 2"), std::string::npos);
}

}  // namespace
