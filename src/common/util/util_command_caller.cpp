#include "common/util/util_command_caller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/base/report.h"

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

struct spawn_actions_t {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~spawn_actions_t() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Waits for the child, retrying interrupted waits; false when it cannot be waited for.
bool wait_child(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Keeps what fits under the bound of kept output; the rest is read and dropped.
void keep_output(std::string& output, const char* bytes, size_t size) {
  const size_t room = PVUtilCommandCaller::k_max_output - std::min(output.size(), PVUtilCommandCaller::k_max_output);
  output.append(bytes, std::min(size, room));
}

// A descriptor that becomes readable when the process ends (Linux 5.3 on); -1 where there is none,
// and the wait then looks at the child every few milliseconds.
int open_process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Kills the child and what runs in the process group it was started in. The child itself is
// signalled too: one that left that group (setsid, setpgid) is out of the group's reach, and its
// new group is never signalled, for it may be this process's own. The child, running or ended,
// is not yet waited for, so its id cannot have gone to another process; the guards keep a slip
// elsewhere from ever signalling every process, this process or its group.
void kill_child(pid_t pid) {
  if (pid <= 1 || pid == getpid() || pid == getppid()) return;
  if (pid != getpgrp()) kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

// Whether the child has ended, without waiting for it: an ended child stays a zombie, so that its
// id, and with it the id of the process group it was started in, goes to no other process until
// it is waited for. false with errno set when it cannot be looked at.
bool child_ended(pid_t pid, bool& ended) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  ended = info.si_pid == pid;
  return true;
}

// How the wait for a child ended.
enum class child_end_t { exited, killed, lost };

// Reads the pipe while the child runs, so that a chatty child never blocks on a full pipe, until
// the child itself ends: end of file is not awaited, for a helper the child started may hold the
// pipe open long after it. A child still running at the deadline is killed with its process
// group, and the wait ends then. A child that ends by itself is not waited for until what it left
// running in its group (a helper, or a helper's helper) is killed as well: until then the group's
// id is the zombie child's own and can name no other group. What is then already in the pipe is
// read for at most kDrainAfterExit and the rest left.
child_end_t run_child(pid_t pid, int pipe_fd, std::string& output, std::chrono::steady_clock::time_point deadline,
                      int& status) {
  constexpr auto kDrainAfterExit = std::chrono::milliseconds(200);
  constexpr int kLookMs = 10;
  fd_guard_t process{open_process_fd(pid)};
  char buffer[8192];
  bool pipe_open = true;
  for (;;) {
    bool ended = false;
    if (!child_ended(pid, ended)) return child_end_t::lost;
    if (ended) {
      kill_child(pid);
      if (!wait_child(pid, status)) return child_end_t::lost;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill_child(pid);
      return wait_child(pid, status) ? child_end_t::killed : child_end_t::lost;
    }
    struct pollfd watch[2] = {{pipe_open ? pipe_fd : -1, POLLIN, 0}, {process.fd, POLLIN, 0}};
    const int wait_ms = static_cast<int>(std::min<int64_t>(left, process.fd >= 0 ? 1000 : kLookMs));
    if (poll(watch, 2, wait_ms) <= 0 || (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = read(pipe_fd, buffer, sizeof(buffer));
    if (n > 0) {
      keep_output(output, buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      pipe_open = false;
    }
  }
  if (!pipe_open) return child_end_t::exited;
  // Whatever still writes into the pipe (a helper of the child's) does not hold up the end.
  (void)fcntl(pipe_fd, F_SETFL, fcntl(pipe_fd, F_GETFL) | O_NONBLOCK);
  const auto until = std::chrono::steady_clock::now() + kDrainAfterExit;
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = read(pipe_fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    keep_output(output, buffer, static_cast<size_t>(n));
  }
  return child_end_t::exited;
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

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    int error = errno;
    PV_WARN("failed to open pipe for executing command %s: error(%s)", shown.c_str(), strerror(error));
    return PV_FAILED;
  }
  fd_guard_t read_end{ends[0]};
  fd_guard_t write_end{ends[1]};

  spawn_actions_t spawn;
  spawn.actions_ok = posix_spawn_file_actions_init(&spawn.actions) == 0;
  spawn.attr_ok = posix_spawnattr_init(&spawn.attr) == 0;
  // The child's own process group lets a run that hangs be killed together with its children;
  // a default signal mask and dispositions keep the host's choices from leaking into it.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  bool ready = spawn.actions_ok && spawn.attr_ok &&
               posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&spawn.actions, write_end.fd, STDOUT_FILENO) == 0 &&
               posix_spawn_file_actions_adddup2(&spawn.actions, write_end.fd, STDERR_FILENO) == 0 &&
               posix_spawnattr_setpgroup(&spawn.attr, 0) == 0 &&
               posix_spawnattr_setsigmask(&spawn.attr, &no_signals) == 0 &&
               posix_spawnattr_setsigdefault(&spawn.attr, &all_signals) == 0 &&
               posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF) == 0;
  if (!ready) {
    PV_WARN("failed to prepare executing command %s", shown.c_str());
    return PV_FAILED;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int spawned = argv[0].find('/') == std::string::npos
                    ? posix_spawnp(&pid, args[0], &spawn.actions, &spawn.attr, args.data(), environ)
                    : posix_spawn(&pid, args[0], &spawn.actions, &spawn.attr, args.data(), environ);
  if (spawned != 0) {
    PV_WARN("failed to start command %s: error(%s)", shown.c_str(), strerror(spawned));
    return PV_FAILED;
  }
  write_end.reset();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  const child_end_t end = run_child(pid, read_end.fd, output, deadline, status);
  const int wait_error = errno;
  read_end.reset();

  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();

  if (end == child_end_t::killed) {
    PV_WARN("command killed after %u ms: %s", timeout_ms, shown.c_str());
    return PV_FAILED;
  }
  if (end == child_end_t::lost) {
    PV_WARN("failed to wait for command %s: error(%s)", shown.c_str(), strerror(wait_error));
    return PV_FAILED;
  }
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
