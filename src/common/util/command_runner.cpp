#include "common/util/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The runner's descriptors: the command's standard input, output and error, then the report
// pipe; nothing else.
constexpr int kReportFd = 3;
constexpr int kFirstOtherFd = 4;

void write_report(pv_command_end_t end, int value) {
  const pv_command_report_t report{static_cast<int32_t>(end), value};
  while (write(kReportFd, &report, sizeof(report)) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void end_run(pv_command_end_t end, int value) {
  write_report(end, value);
  _exit(0);
}

void close_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  struct rlimit limit {};
  const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20)
                          : rlim_t{1} << 16;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) close(static_cast<int>(fd));
}

// /dev/null as 0, the output pipe as 1 and 2, the report pipe as kReportFd (closed when the
// command starts); every other descriptor of the parent's closed. False when they cannot be set.
bool set_descriptors(const pv_command_launch_t& launch) {
  // Out of the way of the numbers they go to first.
  const int output = fcntl(launch.output_fd, F_DUPFD, 10);
  const int report = fcntl(launch.report_fd, F_DUPFD_CLOEXEC, 10);
  const int null = open("/dev/null", O_RDONLY);
  if (output < 0 || report < 0 || null < 0) return false;
  if (dup2(null, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0 ||
      dup3(report, kReportFd, O_CLOEXEC) < 0) {
    return false;
  }
  close_from(kFirstOtherFd);
  return true;
}

// A descriptor that becomes readable when the process ends (Linux 5.3 on); -1 where there is none,
// and the wait then looks at the command every few milliseconds.
int open_process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The command's side of the fork: its own process group, the default disposition of every
// signal and none blocked, then the first program that starts. When none does, the reason goes
// into error_fd.
[[noreturn]] void start_command(const pv_command_launch_t& launch, int error_fd) {
  setpgid(0, 0);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // As a search of PATH goes on: past files that are not there or may not be run, and the
  // refusal wins over the files not found.
  int error = ENOENT;
  bool denied = false;
  for (size_t k = 0; k < launch.nb_programs; ++k) {
    execve(launch.programs[k], launch.argv, launch.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
      continue;
    }
    if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      denied = false;
      break;
    }
  }
  if (denied) error = EACCES;
  while (write(error_fd, &error, sizeof(error)) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Kills the command and what runs in the process group it was started in. The command itself
// is signalled too: one that left that group (setsid, setpgid) is out of the group's reach, and
// its new group is never signalled, for it may be the runner's own. The command, running or
// ended, is not yet waited for, so its id cannot have gone to another process; the guards keep a
// slip elsewhere from ever signalling every process, the runner or its group.
void end_group(pid_t pid) {
  if (pid <= 1 || pid == getpid() || pid == getppid()) return;
  if (pid != getpgrp()) kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

bool reap(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

int64_t pv_command_clock_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void pv_command_run(const pv_command_launch_t& launch) {
  // Without its report pipe the runner cannot say anything: its parent finds no report.
  if (!set_descriptors(launch)) _exit(127);
  // Its own children are waited for, whatever its parent chose.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  int start_error[2];
  if (sigaction(SIGCHLD, &action, nullptr) != 0 || pipe2(start_error, O_CLOEXEC) != 0) {
    end_run(pv_command_end_t::not_started, errno);
  }
  const pid_t pid = fork();
  if (pid < 0) end_run(pv_command_end_t::not_started, errno);
  if (pid == 0) {
    close(start_error[0]);
    start_command(launch, start_error[1]);
  }
  // Set on both sides, so that the group exists before either relies on it.
  setpgid(pid, pid);
  close(start_error[1]);
  // The output pipe is the command's alone now: it ends when the command and its helpers end.
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  int error = 0;
  ssize_t n = 0;
  while ((n = read(start_error[0], &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  close(start_error[0]);
  int status = 0;
  if (n == static_cast<ssize_t>(sizeof(error))) {
    reap(pid, status);
    end_run(pv_command_end_t::not_started, error);
  }

  // The command is looked at without being waited for: an ended command stays a zombie, so that
  // its id, and with it the id of its process group, goes to no other process until what it
  // left running in that group (a helper, or a helper's helper) is killed as well.
  const int process_fd = open_process_fd(pid);
  constexpr int kLookMs = 10;
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      end_group(pid);
      reap(pid, status);
      end_run(pv_command_end_t::lost, error);
    }
    if (info.si_pid == pid) {
      end_group(pid);
      if (!reap(pid, status)) end_run(pv_command_end_t::lost, errno);
      end_run(pv_command_end_t::exited, status);
    }
    const int64_t left_ns = launch.deadline_ns - pv_command_clock_ns();
    if (left_ns <= 0) {
      end_group(pid);
      reap(pid, status);
      end_run(pv_command_end_t::killed, 0);
    }
    struct pollfd watch = {process_fd, POLLIN, 0};
    const int64_t wait_ms = std::min<int64_t>((left_ns + 999999) / 1000000, process_fd >= 0 ? 1000 : kLookMs);
    poll(&watch, process_fd >= 0 ? 1 : 0, static_cast<int>(wait_ms));
  }
}
