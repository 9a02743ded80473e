#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/util/util_command_caller.h"
#include "support/test_env.h"

namespace {

struct run_case_t {
  const char* what;
  std::vector<std::string> argv;
  uint32_t timeout_ms;
  pv_retval_t retval;
  std::string output;
  std::string report;  // a piece of the warning, empty when none is expected
};

TEST(CommandCallerTest, RunsWithoutAShellAndJudgesTheEnd) {
  const uint32_t kLong = PVUtilCommandCaller::k_default_timeout_ms;
  const std::vector<run_case_t> cases = {
      {"output and error joined, trailing line ends stripped",
       {"sh", "-c", "echo out; echo err >&2; printf '\\r\\n\\n'"}, kLong, PV_SUCCESS, "out\nerr", ""},
      {"a non-zero exit fails", {"sh", "-c", "echo bad; exit 3"}, kLong, PV_FAILED, "bad", "exit_code(3)"},
      {"a child killed by a signal fails", {"sh", "-c", "kill -9 $$"}, kLong, PV_FAILED, "", "signal(9)"},
      {"a missing program fails", {"/nonexistent/program"}, kLong, PV_FAILED, "", "failed to start command"},
      {"standard input is empty", {"cat"}, kLong, PV_SUCCESS, "", ""},
      {"a run past its limit is killed", {"sleep", "30"}, 300, PV_FAILED, "", "killed after 300 ms"},
      {"a child that closed its output is still timed", {"sh", "-c", "exec >&- 2>&-; sleep 30"}, 300, PV_FAILED,
       "", "killed after 300 ms"},
      // It joins the caller's own group, which must not be signalled: only the child itself is.
      {"a child that left its process group and ignores SIGTERM is still killed at the limit",
       {"perl", "-e", "$SIG{TERM} = 'IGNORE'; setpgrp(0, getpgrp(getppid())) or die; sleep 30"}, 300, PV_FAILED, "",
       "killed after 300 ms"},
      // The helper holds the pipe for 30 s: the run ends with the child, what it wrote read.
      {"a helper that keeps the pipe open holds nothing up", {"sh", "-c", "sleep 30 & echo done"}, kLong,
       PV_SUCCESS, "done", ""},
      {"a chatty child is read while it runs", {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x; echo"}, kLong,
       PV_SUCCESS, std::string(200000, 'x'), ""},
      {"no program", {}, kLong, PV_FAILED_INVALID_INPUT, "", "no program given"},
      {"a NUL in an argument", {"echo", std::string("a\0b", 3)}, kLong, PV_FAILED_INVALID_INPUT, "", "NUL"},
  };
  for (const run_case_t& c : cases) {
    std::string output = "stale";
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(PVUtilCommandCaller::exec_sync(c.argv, output, c.timeout_ms), c.retval) << c.what;
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
    EXPECT_EQ(output, c.output) << c.what;
    if (c.report.empty()) {
      EXPECT_EQ(report, "") << c.what;
    } else {
      EXPECT_NE(report.find(c.report), std::string::npos) << c.what << ": " << report;
    }
  }
}

// A run past its limit is killed with what it started: the helper never gets to write.
TEST(CommandCallerTest, ARunPastItsLimitIsKilledWithItsHelpers) {
  pv_test::TempDir dir;
  const std::string canary = (dir / "canary").string();
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilCommandCaller::exec_sync({"sh", "-c", "(sleep 1; touch " + canary + ") & sleep 30"}, output, 300),
            PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("killed after 300 ms"), std::string::npos);
  usleep(1500 * 1000);
  EXPECT_FALSE(std::filesystem::exists(canary));
}

// A child that ends by itself takes what it left in its process group along: a helper, or a
// helper's helper that another process adopted. A helper that made a session of its own is in
// another group, which is never signalled.
TEST(CommandCallerTest, WhatAChildLeavesInItsGroupEndsWithIt) {
  pv_test::TempDir dir;
  const std::string pid_file = (dir / "helper").string();
  struct row_t {
    const char* what;
    std::string script;
    bool ends;
  };
  const row_t rows[] = {
      {"a helper", "sleep 30 & echo $! >" + pid_file, true},
      {"a double-forked helper", "(sleep 30 & echo $! >" + pid_file + ")", true},
      // The child waits until the helper is in its session, which it says by writing its id.
      {"a helper in a session of its own",
       "setsid sh -c 'echo $$ >" + pid_file + "; exec sleep 30' & while [ ! -s " + pid_file + " ]; do sleep 0.05; done",
       false},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(pid_file);
    std::string output;
    ASSERT_EQ(PVUtilCommandCaller::exec_sync({"sh", "-c", row.script}, output), PV_SUCCESS) << output;
    const int helper = std::stoi(pv_test::read_text(pid_file));
    if (row.ends) {
      EXPECT_TRUE(pv_test::process_ends(helper, "sleep 30"));
    } else {
      usleep(200 * 1000);
      const bool runs = pv_test::process_runs(helper, "sleep 30");
      EXPECT_TRUE(runs);
      if (runs) kill(helper, SIGKILL);
    }
  }
}

// A caller's own SIGCHLD handler: it reaps every child that has ended, as daemons do.
void reap_every_child(int) {
  const int kept = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = kept;
}

void ignore_signal(int) {}

// Whatever the caller does with SIGCHLD, a run is judged by how the child ended, what the child
// left in its group ends with it, a run past its limit is killed, and the caller's disposition is
// left as it was. A caller that ignores it (or asks for no zombies) has its children reaped by
// the system at once, one with a reaping handler by that handler.
TEST(CommandCallerTest, RunsRightWhateverTheCallersSigchldDisposition) {
  pv_test::TempDir dir;
  const std::string pid_file = (dir / "helper").string();
  struct disposition_t {
    const char* what;
    void (*handler)(int);
    int flags;
  };
  const disposition_t dispositions[] = {
      {"default", SIG_DFL, 0},
      {"ignored", SIG_IGN, 0},
      {"no zombies asked for", SIG_DFL, SA_NOCLDWAIT},
      {"a handler that reaps every child", reap_every_child, SA_RESTART},
      {"a handler that does nothing", ignore_signal, 0},
  };
  for (const disposition_t& disposition : dispositions) {
    SCOPED_TRACE(disposition.what);
    struct sigaction set {};
    struct sigaction kept {};
    set.sa_handler = disposition.handler;
    set.sa_flags = disposition.flags;
    sigemptyset(&set.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &set, &kept), 0);

    std::filesystem::remove(pid_file);
    std::string output;
    EXPECT_EQ(PVUtilCommandCaller::exec_sync({"sh", "-c", "sleep 30 & echo $! >" + pid_file + "; echo done"}, output),
              PV_SUCCESS);
    EXPECT_EQ(output, "done");
    if (std::filesystem::exists(pid_file)) {
      EXPECT_TRUE(pv_test::process_ends(std::stoi(pv_test::read_text(pid_file)), "sleep 30"));
    } else {
      ADD_FAILURE() << "the helper did not start";
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(PVUtilCommandCaller::exec_sync({"sh", "-c", "exit 3"}, output), PV_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("exit_code(3)"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(PVUtilCommandCaller::exec_sync({"sleep", "30"}, output, 300), PV_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("killed after 300 ms"), std::string::npos);

    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGCHLD, &kept, &after), 0);
    EXPECT_EQ(after.sa_handler, disposition.handler);
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, disposition.flags & SA_NOCLDWAIT);
  }
}

TEST(CommandCallerTest, ShellTextInArgumentsExecutesNothing) {
  pv_test::TempDir dir;
  const std::string canary = (dir / "canary").string();
  const std::vector<std::string> hostile = {"; touch " + canary, "$(touch " + canary + ")", "`touch " + canary + "`",
                                            "| touch " + canary, "&& touch " + canary + " #"};
  std::vector<std::string> argv = {"printf", "[%s]"};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  std::string output;
  ASSERT_EQ(PVUtilCommandCaller::exec_sync(argv, output), PV_SUCCESS);
  std::string expected;
  for (const std::string& text : hostile) expected += "[" + text + "]";
  EXPECT_EQ(output, expected);
  EXPECT_FALSE(std::filesystem::exists(canary));

  // A program name with shell text is a file name and nothing else.
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilCommandCaller::exec_sync({"true; touch " + canary}, output), PV_FAILED);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST(CommandCallerTest, DisplayQuotingReadsBackAsTheArguments) {
  EXPECT_EQ(PVUtilCommandCaller::quote_for_display({"ptxas", "-arch=sm_90a", "-o", "a b.cubin", "it's", ""}),
            "ptxas -arch=sm_90a -o 'a b.cubin' 'it'\\''s' ''");
}

}  // namespace
