#pragma once

// A piece of work run as a host under a resource limit would run it: in a forked child that
// alone takes the limit, with SIGXFSZ at its default (so that a write past a file-size limit ends
// it, as it would end such a host), reporting through a pipe, which no limit holds to.

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>

namespace pv_test {

struct child_outcome_t {
  bool exited = false;  // false: a signal ended the child
  int status = -1;      // the exit status, or the signal that ended it
  std::string report;   // what the child wrote to standard error
};

// Runs work in a child under the soft limit `limit` of `resource` (RLIMIT_FSIZE, RLIMIT_AS);
// the child exits with work's result (100 when the limit cannot be set).
child_outcome_t run_limited(int resource, rlim_t limit, const std::function<int()>& work);

// The bytes of address space the process holds now: what RLIMIT_AS counts.
uint64_t address_space_size();

}  // namespace pv_test
