#pragma once

// The trace buffer of the trace_dmem_cycle and count_control_flow tasks: one 32-byte record per
// thread of the launch, record i at byte 32 * i for the thread of linear global index i, in a
// zeroed device buffer that the kernel receives as one added 8-byte parameter. After the launch
// the records become the trace file "trace_" + hash of the kernel's mangled name + ".json" in
// the library's private folder:
//   {"device_name", "kernel", "results": [{"begin_ts", "end_ts", "smid", "thread_id"}...],
//    "sm_clock_rate"}
// dumped with an indentation of four, keys sorted, no newline after the closing brace.

#include <cstdint>
#include <string>

#include "common/base/retval.h"

class PVInstrumentCxt;
class PVKernel;
class PVKernelDef;

// Little-endian, as the snippets store it.
struct pv_thread_trace_record {
  uint32_t smid;
  uint32_t reserved_0;
  uint64_t begin_ts;
  uint64_t end_ts;
  uint64_t reserved_1;
};
static_assert(sizeof(pv_thread_trace_record) == 32);

// The snippets turn a thread's index into its record's offset by this left shift, in a 32-bit
// register.
inline constexpr uint32_t kPvTraceRecordShift = 5;

// The number of threads of the launch (the product of its six dimensions, in 64 bits). 9 after
// a warning for a launch without threads, or one whose last record offset does not fit 32 bits.
pv_retval_t pv_trace_thread_count(const PVKernel* kernel, uint64_t& nb_threads);

// The constant-bank address the added buffer parameter will have: after the kernel's own
// parameters, at 8-byte alignment; for a kernel without parameters, the start of its
// parameters. 9 after a warning when the kernel's parameter layout is damaged.
pv_retval_t pv_trace_buffer_param_address(const PVKernelDef* def, uint64_t& address);

// Allocates and zeroes the records of nb_threads threads into cxt.extra_dmem and appends the
// pointer as an 8-byte parameter. 3 after a warning when the device refuses; the context then
// holds no buffer.
pv_retval_t pv_trace_buffer_open(PVInstrumentCxt& cxt, uint64_t nb_threads);

// Frees the buffer when the context holds one (a failed adopt()), and drops its parameter.
void pv_trace_buffer_discard(PVInstrumentCxt& cxt);

// Copies the records back, writes the trace file and frees the buffer (extra_dmem is then
// null). The file is written a piece at a time under a temporary name, which it trades for its
// own when whole. 4 without a buffer; 3 when a CUDA call fails and 1 when the file cannot be
// written (the file-size limit too) or memory runs out ("out of memory while collecting the
// trace results"), each keeping the buffer; 3 when the free fails after the file is written.
pv_retval_t pv_trace_buffer_collect(PVInstrumentCxt& cxt);

// The trace file's name for a kernel's mangled name.
std::string pv_trace_file_name(const std::string& mangled_prototype);
