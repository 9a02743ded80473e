#pragma once

// Why a kernel is refused for instrumentation. Every refusal report reads
// "kernel NAME refused [KEY]: ..." (or "... refused [KEY]: ..." where no kernel is named yet):
// the key stays when the wording changes, and tools count refusals by it. The rest of the
// report names what caused it (the call, the transfer, the register) and where.

namespace pv_refusal {

// A call inside the span a task measures: inserted code never holds a register across a call.
inline constexpr const char* kSpanCall = "span_call";
// Another transfer inside the measured span, or one whose target lies inside it.
inline constexpr const char* kSpanTransfer = "span_transfer";
// The measured span needs more instructions than the kernel has.
inline constexpr const char* kSpanLength = "span_length";
// The entry snippet must follow a first instruction that falls through.
inline constexpr const char* kEntryTransfer = "entry_transfer";
// A transfer through a register or relocation whose targets nothing here can move (JMX, JMP,
// RET.ABS, a uniform BRX, an indirect-branch target list that no jump table accounts for).
inline constexpr const char* kIndirectTransfer = "indirect_transfer";
// A BRX whose table cannot be told with certainty: no record of its targets, no LDC of constant
// bank 2 that loads its word, words that are not its record's targets, an immediate other than
// minus its next pc.
inline constexpr const char* kJumpTable = "jump_table";
// A call whose return address or callee cannot be proven to land after the rewrite.
inline constexpr const char* kCallTarget = "call_target";
// No register is free where a snippet must stand.
inline constexpr const char* kNoFreeRegister = "no_free_register";
// Inserted code would take a register that is not the kernel's to lend, or the stack pointer.
inline constexpr const char* kRegisterNotOwned = "register_not_owned";
// The rewritten kernel would need more than 255 registers.
inline constexpr const char* kRegisterCount = "register_count";
// The launch has no thread, or more than a trace buffer records.
inline constexpr const char* kLaunchSize = "launch_size";

}  // namespace pv_refusal
