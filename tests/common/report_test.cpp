/*
 * Checks the exact text that the report macros, the exception type, the return-code names and
 * demangle produce. Most tests capture standard error and compare the whole output with a literal.
 * Captured output carries plain tags, so the coloured form is read through a pseudo-terminal by
 * on_terminal. Calls that end the process run as death tests in a child, whose exit code and
 * output are matched. The maximum report level outlasts the call that sets it, so the test that
 * lowers it also raises it again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "common/base/exception.h"
#include "common/base/report.h"
#include "common/base/retval.h"

namespace {

// The plain tags: captured standard error is a file, not a terminal.
const std::string kWarnTag = "PIVANE Warn  ";

// The virtual destructor makes the type polymorphic, so a report made in warn() can name the class
// of the whole object. Without it, typeid on the object would give ReportingBase even for a
// derived one.
struct ReportingBase {
  virtual ~ReportingBase() = default;
  void warn() const { PV_WARN_M("value(%d)", 7); }
  static void warn_static() { PV_WARN("value(%d)", 7); }
};
struct ReportingDerived : ReportingBase {};

TEST(RetvalTest, TextsOfEveryCode) {
  // The position in this table is the numeric code, so entries must keep the order of the codes.
  const char* expected[] = {"no error",           "unknown reason",        "hardware failure",
                            "underlying sdk failure", "resource not ready", "resource not exist",
                            "not match",          "resource already exist", "not implemented",
                            "invalid input"};
  for (uint32_t code = 0; code < 10; ++code) {
    EXPECT_STREQ(pv_retval_str(static_cast<pv_retval_t>(code)), expected[code]) << code;
  }
}

TEST(RetvalDeathTest, UnknownCodeEndsTheProcessWithTheDetailBlock) {
  // The expected text is a regular expression, hence the escaped star and parentheses. It holds
  // the function's full signature and source path, so changing either breaks the match.
  EXPECT_EXIT(pv_retval_str(static_cast<pv_retval_t>(10)), testing::ExitedWithCode(1),
              "PIVANE Error .*shouldn't be here\n.*file:.*src/common/base/retval.cpp;\n"
              ".*function:.*const char\\* pv_retval_str\\(pv_retval_t\\);\n.*line:.*;\n");
}

TEST(ExceptionTest, FormattedMessageIsCutAt8191Characters) {
  PVException cut("%s", std::string(10000, 'x').c_str());
  EXPECT_EQ(std::string(cut.what()).size(), 8191u);
  // A lone std::string is kept whole, while the same length passed through "%s" above is cut.
  PVException whole(std::string(10000, 'y'));
  EXPECT_EQ(whole.message.size(), 10000u);
  PVException plain("unimplemented method");
  EXPECT_STREQ(plain.what(), "unimplemented method");
}

TEST(ReportTest, MemberTagNamesTheMostDerivedClass) {
  ReportingDerived object;
  char address[32];
  // The report prints the address of the ReportingBase part. It equals the object's own address
  // because that is the sole base.
  snprintf(address, sizeof(address), "%p", static_cast<const void*>(&object));
  testing::internal::CaptureStderr();
  object.warn();
  ReportingBase::warn_static();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, kWarnTag + "[(anonymous namespace)::ReportingDerived @ " + address + "]  value(7)\n" +
                     kWarnTag + "value(7)\n");
}

TEST(ReportTest, TagsOfEveryLevelInBothForms) {
  struct Row {
    void (*report)(const ReportingDerived&);
    std::string tag;
    bool member;
  };
  struct Emit : ReportingDerived {
    void error() const { PV_ERROR_M("v(%s)", "x"); }
    void log() const { PV_LOG_M("v(%s)", "x"); }
  };
  const Row rows[] = {
      {[](const ReportingDerived&) { PV_ERROR("v(%s)", "x"); }, "PIVANE Error  ", false},
      {[](const ReportingDerived&) { PV_LOG("v(%s)", "x"); }, "PIVANE Log  ", false},
      {[](const ReportingDerived& o) { static_cast<const Emit&>(o).error(); },
       "PIVANE Error  ", true},
      {[](const ReportingDerived& o) { static_cast<const Emit&>(o).log(); }, "PIVANE Log  ", true},
  };
  // The member rows cast their argument down to Emit, which is valid only because the object
  // passed is one.
  Emit object;
  char address[32];
  snprintf(address, sizeof(address), "%p", static_cast<const void*>(&object));
  for (const auto& row : rows) {
    testing::internal::CaptureStderr();
    row.report(object);
    // The readable name of a local class includes its enclosing function, here the class gtest
    // generates from the suite and test names. Renaming the test changes this text.
    std::string member = row.member ? std::string("[(anonymous namespace)::") +
                                          "ReportTest_TagsOfEveryLevelInBothForms_Test::TestBody()::Emit @ " +
                                          address + "]  "
                                    : "";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.tag + member + "v(x)\n");
  }
}

// What a terminal on standard error receives while report runs.
std::string on_terminal(const std::function<void()>& report) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return "";
  }
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios mode;
  tcgetattr(terminal, &mode);
  cfmakeraw(&mode);  // newlines arrive as written
  tcsetattr(terminal, TCSANOW, &mode);
  // Text buffered earlier must leave before the descriptor is swapped, or it would turn up in the
  // terminal's output.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(terminal, STDERR_FILENO);
  report();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  // The last descriptor on the terminal side has to be closed before the loop below. With one
  // still open, read would wait for more instead of ending with zero or an error. Nothing reads
  // while report runs, so its output must fit in the terminal's buffer.
  close(terminal);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) received.append(buffer, static_cast<size_t>(n));
  close(master);
  return received;
}

TEST(ReportTest, ColoursReachOnlyATerminal) {
  auto report = [] {
    PV_WARN("w");
    pv_report_detail("a.cpp", "f", 3);
  };
  // Colour codes end before the padding, so values line up in both forms: "file:" with 7 blanks
  // and "function:" with 3 both take 12 characters.
  EXPECT_EQ(on_terminal(report),
            "\033[103m\033[97m PIVANE Warn \033[0m w\n"
            "\033[33mfile:\033[0m       a.cpp;\n\033[33mfunction:\033[0m   f;\n\033[33mline:\033[0m       3;\n");
  testing::internal::CaptureStderr();
  report();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PIVANE Warn  w\nfile:       a.cpp;\nfunction:   f;\nline:       3;\n");
}

TEST(ReportTest, AMaximumLevelDropsTheReportsAboveIt) {
  pv_report_set_max_level(PV_REPORT_ERROR);
  testing::internal::CaptureStderr();
  PV_LOG("l");
  PV_WARN("w");
  ReportingDerived().warn();
  PV_ERROR("e");
  std::string errors_only = testing::internal::GetCapturedStderr();
  // Restored before the checks, so the log line below and later tests are reported again.
  pv_report_set_max_level(PV_REPORT_LOG);
  EXPECT_EQ(errors_only, "PIVANE Error  e\n");
  testing::internal::CaptureStderr();
  PV_LOG("l");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PIVANE Log  l\n");
}

TEST(ReportDeathTest, MemberFatalReportsFlushesAndExits) {
  struct Fatal : ReportingBase {
    void stop() const { PV_FATAL_DETAIL_M("state(%d)", 3); }
  };
  Fatal object;
  EXPECT_EXIT(object.stop(), testing::ExitedWithCode(1),
              "PIVANE Error .*\\[.*Fatal @ 0x[0-9a-f]+\\]  state\\(3\\)\n.*file:.*report_test.cpp;\n"
              ".*function:.*stop.*;\n.*line:.*[0-9]+;\n");
}

TEST(ReportTest, FailedCheckedCallWritesThePlainLineFirst) {
  pv_retval_t retval = PV_SUCCESS;
  testing::internal::CaptureStderr();
  // The warning quotes the argument as written in the source, cast included. Code 5 is "resource
  // not exist" in the table of texts above.
  bool failed = PV_CALL_FAILED(retval, static_cast<pv_retval_t>(PV_FAILED_NOT_EXIST));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
  EXPECT_EQ(retval, PV_FAILED_NOT_EXIST);
  EXPECT_EQ(out, kWarnTag +
                     "failed to call static_cast<pv_retval_t>(PV_FAILED_NOT_EXIST): retval(5)\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(PV_CALL_FAILED(retval, PV_SUCCESS));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Every conversion the library's reports use is written as printf writes it; text arguments
// (a kernel name from a binary, a tool's output) are written as terminal text: no control
// character but a line break or a tab reaches the terminal, and bytes that are not UTF-8 read as
// U+FFFD.
TEST(ReportTest, ArgumentsAreWrittenAsPrintfDoesAndTextAsTerminalText) {
  struct row_t {
    std::function<void()> report;
    std::string expected;
  };
  // In these rows 2.25 prints as 2.2 because an exact tie rounds to the even digit, and %hhd
  // prints 65 as a number. The bytes c2 9b are valid UTF-8 for a control character and so are
  // escaped, while a lone ff is replaced by U+FFFD.
  const row_t rows[] = {
      {[] { PV_WARN("%d|%5u|%-4x|%#zx|%zu|%ld|%#lx|%08x|%lu", -3, 7u, 0xabu, size_t{255}, size_t{9}, -5L, 0x10UL,
                    0x1fu, 12UL); },
       "-3|    7|ab  |0xff|9|-5|0x10|0000001f|12"},
      {[] { PV_WARN("%.*s|%.2s|%6s|%-3s|%c|%%|%p", 3, "abcdef", "xyz", "ab", "a", 'q', static_cast<void*>(nullptr)); },
       "abc|xy|    ab|a  |q|%|(nil)"},
      {[] { PV_WARN("%.1f|%g|%lld|%llu|%hhd", 2.25, 0.5, -7LL, 8ULL, 65); }, "2.2|0.5|-7|8|65"},
      {[] { PV_WARN("kernel(%s)", "a\x1b[2J\r\x7f\x01"); }, "kernel(a\\x1b[2J\\r\\x7f\\x01)"},
      {[] { PV_WARN("kernel(%s) %c", "t\tab \xc2\x9b \xff \xc3\xa9", '\x1b'); },
       "kernel(t\tab \\u009b \xEF\xBF\xBD \xc3\xa9) \\x1b"},
      // Line breaks stay: a report may pass a message of several lines as its text.
      {[] { PV_WARN("lines:\n\t%s", "x\ny"); }, "lines:\n\tx\ny"},
  };
  for (const row_t& row : rows) {
    testing::internal::CaptureStderr();
    row.report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnTag + row.expected + "\n");
  }
}

TEST(ReportTest, DemangleKeepsNamesItCannotRead) {
  EXPECT_EQ(demangle("not a mangled name"), "not a mangled name");
  // The raw type name is an encoded form such as 11PVException, with the length in front.
  EXPECT_EQ(demangle(typeid(PVException).name()), "PVException");
}

}  // namespace
