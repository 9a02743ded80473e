#pragma once

// Runs a program as a child process and collects what it prints.
//
// No shell is involved: the program gets exactly the argument vector given, so no text in it
// (a path, an architecture name) can start another command, redirect or expand. Standard
// output and standard error are read together through one pipe; standard input is empty.
// The child runs in its own process group, so a run that outlives its time limit is killed
// with everything it started that stayed in that group; the child itself is killed also when it
// left the group, and the run ends at its limit. A child that ends by itself has what it left
// running in that group (a helper, double-forked or not) killed before the run ends; no other
// group is ever signalled. A run ends when the child ends, not when the pipe does: what the
// child left there is read for a moment and the pipe closed, so a helper it started outside the
// group that keeps the pipe open holds nothing up.
// All of this holds whatever the caller's process does with SIGCHLD (ignores it, reaps in a
// handler of its own), and no disposition of that process changes: the child is started and
// waited for by a runner process of the run's own (command_runner.h).

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"

class PV_EXPORT PVUtilCommandCaller {
 public:
  // How long a run may take before it is killed.
  static constexpr uint32_t k_default_timeout_ms = 10 * 60 * 1000;
  // Output beyond this is read and dropped, so a chatty child cannot exhaust memory.
  static constexpr size_t k_max_output = 16 * 1024 * 1024;

  // Runs argv[0] (searched on PATH when it holds no '/') with argv. output receives the
  // child's standard output and error, trailing carriage returns and line feeds stripped.
  // 0 only for a normal exit with status 0. 9 for an empty argv or an argument holding a NUL;
  // 1 after a report when the program cannot be started, exits with another status, is ended
  // by a signal, or runs past timeout_ms and is killed.
  static pv_retval_t exec_sync(const std::vector<std::string>& argv, std::string& output,
                               uint32_t timeout_ms = k_default_timeout_ms);

  // The argument vector as one line for messages: each argument that holds anything but
  // letters, digits and "-_./=:,+@%" is single-quoted, so the line reads back unambiguously.
  static std::string quote_for_display(const std::vector<std::string>& argv);
};
