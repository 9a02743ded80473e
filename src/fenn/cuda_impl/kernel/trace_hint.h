#pragma once

// One trace hint: a scope marker that a kernel carries as three consecutive 32-bit moves of
// immediates (an opening code, a value, a closing code). Kernel definitions keep them by the
// pc of the marker's first move.

#include <string>

struct pv_kernel_ptx_trace_hint {
  // "SCOPE_START" or "SCOPE_END".
  std::string type;
  // The hint value as the kernel writes it.
  std::string value;

  bool operator==(const pv_kernel_ptx_trace_hint&) const = default;
};
