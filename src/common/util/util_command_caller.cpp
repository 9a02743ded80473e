#include "common/util/util_command_caller.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/report.h"
#include "common/util/command_runner.h"

extern char** environ;

namespace {

struct fd_guard_t {
  int fd = -1;
  ~fd_guard_t() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Waits for the runner, retrying interrupted waits. Where the caller's process ignores SIGCHLD,
// or a handler of its own reaped the runner, it is gone already: nothing is left to wait for.
void reap_runner(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Keeps what fits under the bound of kept output; the rest is read and dropped.
void keep_output(std::string& output, const char* bytes, size_t size) {
  const size_t room = PVUtilCommandCaller::k_max_output - std::min(output.size(), PVUtilCommandCaller::k_max_output);
  output.append(bytes, std::min(size, room));
}

// The files that starting name tries, in order: name itself when it holds a '/', else name in
// each folder of PATH (the system's default folders when PATH is not set; an empty entry is the
// current folder).
std::vector<std::string> programs_of(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = getenv("PATH");
  const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> programs;
  for (size_t start = 0;;) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    programs.push_back(folder.empty() ? name : folder + "/" + name);
    if (end == folders.size()) return programs;
    start = end + 1;
  }
}

// Reads the command's output while it runs, so that a chatty command never blocks on a full
// pipe, until the runner has reported and ended: end of file on the output is not awaited, for a
// helper the command started outside its group may hold the pipe open long after it. The runner
// ends the command at the deadline; should it itself not end soon after, it is killed (and gives
// no report). What is then already in the output pipe is read for at most kDrainAfterExit and
// the rest left. False when no whole report came.
bool read_run(pid_t runner, int output_fd, int report_fd, int64_t deadline_ns, std::string& output,
              pv_command_report_t& report) {
  constexpr int64_t kRunnerGraceNs = int64_t{5} * 1000 * 1000 * 1000;
  constexpr auto kDrainAfterExit = std::chrono::milliseconds(200);
  char buffer[8192];
  char report_bytes[sizeof(pv_command_report_t)];
  size_t nb_report_bytes = 0;
  bool output_open = true;
  bool runner_killed = false;
  for (;;) {
    const int64_t left_ns = deadline_ns + kRunnerGraceNs - pv_command_clock_ns();
    if (left_ns <= 0 && !runner_killed) {
      // Its report pipe is still open, so it has not ended: its id is its own.
      kill(runner, SIGKILL);
      runner_killed = true;
    }
    struct pollfd watch[2] = {{report_fd, POLLIN, 0}, {output_open ? output_fd : -1, POLLIN, 0}};
    const int wait_ms = runner_killed ? 1000 : static_cast<int>(std::min<int64_t>((left_ns + 999999) / 1000000, 1000));
    if (poll(watch, 2, wait_ms) <= 0) continue;
    if ((watch[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(output_fd, buffer, sizeof(buffer));
      if (n > 0) {
        keep_output(output, buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        output_open = false;
      }
    }
    if ((watch[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = read(report_fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file: the runner has ended.
    if (n <= 0) break;
    const size_t taken = std::min(static_cast<size_t>(n), sizeof(report_bytes) - nb_report_bytes);
    std::memcpy(report_bytes + nb_report_bytes, buffer, taken);
    nb_report_bytes += taken;
  }
  if (output_open) {
    // Whatever still writes into the pipe (a helper of the command's) does not hold up the end.
    (void)fcntl(output_fd, F_SETFL, fcntl(output_fd, F_GETFL) | O_NONBLOCK);
    const auto until = std::chrono::steady_clock::now() + kDrainAfterExit;
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = read(output_fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      keep_output(output, buffer, static_cast<size_t>(n));
    }
  }
  reap_runner(runner);
  if (runner_killed || nb_report_bytes != sizeof(report_bytes)) return false;
  std::memcpy(&report, report_bytes, sizeof(report));
  return true;
}

bool is_plain_argument(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("-_./=:,+@%", c) != nullptr;
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string PVUtilCommandCaller::quote_for_display(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    if (is_plain_argument(argument)) {
      line += argument;
      continue;
    }
    line += '\'';
    for (char c : argument) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

pv_retval_t PVUtilCommandCaller::exec_sync(const std::vector<std::string>& argv, std::string& output,
                                           uint32_t timeout_ms) {
  output.clear();
  if (argv.empty() || argv[0].empty()) {
    PV_WARN("failed to execute command: no program given");
    return PV_FAILED_INVALID_INPUT;
  }
  for (const std::string& argument : argv) {
    if (argument.find('\0') != std::string::npos) {
      PV_WARN("failed to execute command: an argument holds a NUL byte");
      return PV_FAILED_INVALID_INPUT;
    }
  }
  const std::string shown = quote_for_display(argv);

  int output_ends[2];
  int report_ends[2];
  if (pipe2(output_ends, O_CLOEXEC) != 0) {
    int error = errno;
    PV_WARN("failed to open pipe for executing command %s: error(%s)", shown.c_str(), strerror(error));
    return PV_FAILED;
  }
  fd_guard_t output_read{output_ends[0]};
  fd_guard_t output_write{output_ends[1]};
  if (pipe2(report_ends, O_CLOEXEC) != 0) {
    int error = errno;
    PV_WARN("failed to open pipe for executing command %s: error(%s)", shown.c_str(), strerror(error));
    return PV_FAILED;
  }
  fd_guard_t report_read{report_ends[0]};
  fd_guard_t report_write{report_ends[1]};

  // Everything the runner needs, made before the fork: it allocates nothing.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> programs = programs_of(argv[0]);
  std::vector<const char*> program_texts;
  for (const std::string& program : programs) program_texts.push_back(program.c_str());
  pv_command_launch_t launch;
  launch.argv = args.data();
  launch.envp = environ;
  launch.programs = program_texts.data();
  launch.nb_programs = program_texts.size();
  launch.deadline_ns = pv_command_clock_ns() + int64_t{timeout_ms} * 1000000;
  launch.output_fd = output_write.fd;
  launch.report_fd = report_write.fd;

  // The runner starts with every signal blocked, so that no handler of this process runs in it;
  // this thread's mask is back as it was right after the fork.
  sigset_t all_signals;
  sigset_t kept;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &kept);
  const pid_t runner = fork();
  if (runner == 0) pv_command_run(launch);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  if (runner < 0) {
    PV_WARN("failed to start command %s: error(%s)", shown.c_str(), strerror(fork_error));
    return PV_FAILED;
  }
  output_write.reset();
  report_write.reset();

  pv_command_report_t report;
  const bool reported = read_run(runner, output_read.fd, report_read.fd, launch.deadline_ns, output, report);
  output_read.reset();
  report_read.reset();

  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();

  const auto end = static_cast<pv_command_end_t>(report.end);
  if (!reported) {
    PV_WARN("failed to wait for command %s: its runner process ended without a report", shown.c_str());
    return PV_FAILED;
  }
  if (end == pv_command_end_t::not_started) {
    PV_WARN("failed to start command %s: error(%s)", shown.c_str(), strerror(report.value));
    return PV_FAILED;
  }
  if (end == pv_command_end_t::killed) {
    PV_WARN("command killed after %u ms: %s", timeout_ms, shown.c_str());
    return PV_FAILED;
  }
  if (end != pv_command_end_t::exited) {
    PV_WARN("failed to wait for command %s: error(%s)", shown.c_str(), strerror(report.value));
    return PV_FAILED;
  }
  const int status = report.value;
  if (WIFSIGNALED(status)) {
    PV_WARN("failed execution of command %s: signal(%d)", shown.c_str(), WTERMSIG(status));
    return PV_FAILED;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    PV_WARN("failed execution of command %s: exit_code(%d)", shown.c_str(),
            WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return PV_FAILED;
  }
  return PV_SUCCESS;
}
