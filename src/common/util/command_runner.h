#pragma once

// The process between the library and a command it runs (util_command_caller.h).
//
// The library's process may ignore SIGCHLD (SIG_IGN, SA_NOCLDWAIT) or reap every child in a
// handler of its own, as daemons do: a child of it may then vanish before it can be waited for,
// and with it the id that names the process group it was started in. So the command is not the
// library's child but the runner's: a process forked for the one run, which sets its own SIGCHLD
// to the default, starts the command in a process group of its own, waits for it within the
// time limit, ends that group on every path (so nothing the command left in it outlives the
// run), and reports through a pipe how the command ended. The library's thread reads the
// command's output and the report; it changes no disposition of its process, and waits by id for
// no process but the runner. The runner holds no descriptor of its parent's but the two pipes,
// and keeps every signal blocked, so no handler of its parent's runs in it.
//
// Between the fork and its end the runner calls only what is safe in the child of a threaded
// process; everything it needs is prepared before the fork.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// How a run ended, as the runner reports it.
enum class pv_command_end_t : int32_t {
  exited = 1,   // value: the command's wait status (a normal exit or a signal)
  killed,       // the deadline passed and the command was killed with its group
  not_started,  // value: the errno of the step that failed before the command ran
  lost,         // value: the errno of a wait for the command that failed
};

// The runner's report, written at once into the report pipe (so it arrives whole or not at all).
struct pv_command_report_t {
  int32_t end = 0;  // a pv_command_end_t
  int32_t value = 0;
};

// What the runner needs, prepared before the fork.
struct pv_command_launch_t {
  char* const* argv = nullptr;  // the command's argument vector, null-terminated
  char* const* envp = nullptr;  // its environment
  // The files to start in turn (argv[0], or argv[0] in each folder of PATH): the first that can
  // be started is, as a search of PATH goes.
  const char* const* programs = nullptr;
  size_t nb_programs = 0;
  int64_t deadline_ns = 0;  // on CLOCK_MONOTONIC
  int output_fd = -1;       // the write end of the pipe the command's output goes into
  int report_fd = -1;       // the write end of the report pipe
};

// The runner's whole life, in the child of a fork made with every signal blocked; it never
// returns.
[[noreturn]] void pv_command_run(const pv_command_launch_t& launch);

// The current time on CLOCK_MONOTONIC, in nanoseconds.
int64_t pv_command_clock_ns();
