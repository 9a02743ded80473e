#pragma once

// The library as the host loads it: dlopen, which runs its load-time entry (so the shipped
// instruction sets are registered), then the one table of entry points that the library
// declares as its interface (host_interface.h); everything else is reached through virtual
// calls on the objects those entry points hand out.

#include <string>

#include "fenn/cuda_impl/lib/host_interface.h"

namespace pivane {

using library_t = pv_host_interface_t;

// Loads the library (the path in PIVANE_LIBRARY, else the one this program was built with)
// and reads its interface table; false after a message on standard error.
bool load_library(library_t& library);

// Copies the interface table the library returned into library; false after a message when
// the table lacks entries pivane calls (a library older than pivane's header).
bool take_interface_table(const pv_host_interface_t* table, library_t& library);

// When the library has no instruction set for the architecture text `arch` because its file
// failed to load, says so on standard error (after "pivane: " and `label`) and returns true.
bool report_instruction_set_failure(const library_t& library, const std::string& label, const std::string& arch);

// From the next load on, the library reports errors only (what its load-time entry reports
// while dlopen runs it is shown in full).
void set_errors_only();

// Why a library operation failed, for pivane's message about it. While the library's warnings
// are shown, the reasons stand above the message: " (see the report above)". Under -q they are
// dropped, so the first warning or error the library reported while this object lived is kept
// and given as ": REASON".
// Where the library's report of a failure is: " (see the report above)", or under -q, which
// drops it, where it would be shown. For messages that cannot carry one report of their own
// (several kernels that one parse dropped).
std::string where_reported();

class failure_reason_t {
 public:
  explicit failure_reason_t(const library_t& library);
  ~failure_reason_t();
  failure_reason_t(const failure_reason_t&) = delete;
  failure_reason_t& operator=(const failure_reason_t&) = delete;

  std::string text() const;

 private:
  const library_t& _library;
  bool _kept = false;
  std::string _first;
};

}  // namespace pivane
