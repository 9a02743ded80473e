#pragma once

// The jump tables of a kernel: a BRX goes through a word of the kernel's constant bank 2.
//
// The kernel's attribute section lists where each BRX may go, in one entry of format 4 whose
// payload is a run of records:
//
//   u32 pc of the BRX | u32 word (0 in nvcc's output, kept as found) | u32 count | count x u32 target
//
// every pc and target a byte offset in the kernel's text. The BRX loads a 32-bit word with
// LDC ... c[0x2][...] from ".nv.constant2.<kernel>" and goes to word + its next pc + its
// immediate; nvcc writes the immediate as minus the next pc, so each word is a target itself.
// A BRX's words lie together in its record's order of targets; the tables need not lie in the
// order of the records.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/retval.h"

struct pv_cubin_indirect_branch {
  uint32_t pc = 0;
  uint32_t word = 0;
  std::vector<uint32_t> list_targets;
};

// Appends the records of one attribute payload to out. 9 after a warning naming section_name,
// out unchanged, when a record runs past the payload or the payload is not whole words.
pv_retval_t pv_read_indirect_branches(const uint8_t* payload, size_t size, const std::string& section_name,
                                      std::vector<pv_cubin_indirect_branch>& out);

// One BRX as the instrumentation leaves it: it re-targets the BRX's immediate itself (minus its
// new next pc) and proves which LDC loads its word; the rewrite moves its record and its words.
struct pv_cubin_jump_table_move {
  uint64_t branch_pc = 0;    // old offset of the BRX in the kernel's text
  uint64_t load_pc = 0;      // old offset of the LDC that loads the BRX's word
  uint64_t load_offset = 0;  // that LDC's constant offset, as its instruction word holds it
  // Where each target of the BRX's record now lands, in the record's order.
  std::vector<uint64_t> list_landing;
};

// A move with its places in the new file: the BRX's new offset and the byte offset of its
// words in the table section.
struct pv_cubin_jump_table_place {
  uint64_t new_branch_pc = 0;
  uint64_t table_offset = 0;
  const std::vector<uint64_t>* landing = nullptr;
};

// Moves the records of the attribute section info and the words of the table section table,
// both in place: each record's pc becomes its BRX's new offset, and its targets and its words
// where those targets now land. places is keyed by the BRX's old offset. 9 after a refusal
// report naming kernel when a record has no place or a landing per target, the words at its
// place are not its targets in order, a landing does not fit a word, or two records would write
// different values into one word; info and table may be partly written then.
pv_retval_t pv_move_jump_tables(const std::string& kernel, const std::string& info_name, std::vector<uint8_t>& info,
                                std::vector<uint8_t>& table,
                                const std::map<uint64_t, pv_cubin_jump_table_place>& places);
