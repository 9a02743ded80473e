#pragma once

// A test-side hazard checker over an instruction list in layout order, the way the hardware
// meets it on a straight-line path: variable-latency results (a destination scoreboard) must be
// waited on before anything reads or overwrites them; the sources of a store must not be
// overwritten before its read scoreboard is waited on; nothing waits on a scoreboard that nothing
// set (a wait on all six, the drain that opens every snippet, excepted). For the inserted
// instructions further: no write to a register that the kernel holds live there, no predicate
// written, no reuse flag, no variable-latency write without a scoreboard, and nothing of theirs
// left pending when the kernel's next instruction runs. A kernel load that sets no scoreboard
// (nvcc's LDC of the stack pointer) is in flight for good: inserted code must not write its
// destination.

#include <set>
#include <string>
#include <vector>

#include "support/sass_view.h"

class PVInstruction;

namespace pv_test {

struct hazard_item_t {
  PVInstruction* instruction = nullptr;
  bool inserted = false;
  // Registers the kernel holds live where an inserted instruction stands.
  std::set<sass_reg_t> live;
};

// One line per hazard: "<index> <class>: <what>". Empty when the list is clean.
std::vector<std::string> check_hazards(const std::vector<hazard_item_t>& items);

// A snippet on its own: every instruction inserted, nothing live.
std::vector<std::string> check_snippet(const std::vector<PVInstruction*>& snippet);

}  // namespace pv_test
