/*
 * Forks a child that takes the limit and does the work, while the parent collects its standard
 * error through a pipe and then its exit status or signal.
 */
#include "support/limited_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace pv_test {

child_outcome_t run_limited(int resource, rlim_t limit, const std::function<int()>& work) {
  child_outcome_t outcome;
  int report[2];
  if (pipe(report) != 0) return outcome;
  // Output still buffered here would be copied into the child, which could write it a second time.
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return outcome;
  }
  if (child == 0) {
    dup2(report[1], STDERR_FILENO);
    close(report[0]);
    close(report[1]);
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit limits {};
    getrlimit(resource, &limits);
    limits.rlim_cur = limit;
    if (setrlimit(resource, &limits) != 0) _exit(100);
    _exit(work());
  }
  // While the parent holds a write end, read() would not see the end of the pipe. Reading comes
  // before waitpid() because a child with a long report blocks on a full pipe.
  close(report[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) outcome.report.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return outcome;
  outcome.exited = WIFEXITED(status);
  outcome.status = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return outcome;
}

uint64_t address_space_size() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace pv_test
