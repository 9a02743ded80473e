#pragma once

// The cubins of an input file, whatever holds them: the file itself, a fat binary, or the fat
// binaries of a program, library or object (its fat-binary sections). Large libraries are
// mapped, not copied, and only the entries asked for are decompressed and parsed.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "cubin_input.h"
#include "input_file.h"
#include "library.h"

namespace pivane {

// Where a cubin came from: fatbin < 0 for a file that is the cubin, else the position of its
// fat binary in the file and of its entry in that fat binary.
struct cubin_source_t {
  int64_t fatbin = -1;
  uint32_t entry = 0;
  std::string arch;
  // False for an entry of an architecture without an instruction set: listed, not parsed.
  bool decoded = true;
};

struct cubin_walk_options_t {
  // Architecture texts of the entries to parse ("90", "90a"); a cubin file is parsed whatever
  // its architecture.
  std::set<std::string> archs;
  // Shows on standard error how far the walk through the fat binaries is.
  bool progress = false;
  // Kernels keep going past words that no class decodes (cubin_input_t).
  bool keep_undecodable_words = false;
  // The command prints no source lines (cubin_input_t).
  bool skip_line_tables = false;
  // When set, the walk parses no further cubin once it points to true (a visit found what it
  // looked for).
  const bool* done = nullptr;
};

// Calls visit for every cubin of the file that the options select, in file order, after it
// parsed (visit sees the names of its kernels and decodes those it wants). Returns 0, or 1
// after a message on standard error when the file, a fat binary, an entry or a kernel that a
// visit decoded is damaged, or the file is no input of these kinds; a damaged part does not stop
// the walk through the others.
int for_each_cubin(const library_t& library, const input_file_t& input, const cubin_walk_options_t& options,
                   const std::function<void(const cubin_source_t&, cubin_input_t&)>& visit);

// False after "PATH holds no GPU code (...)" on standard error when the file is an ELF file for
// another processor without fat binaries (a host program or library); for_each_cubin says the
// same of such a file.
bool check_gpu_code(const library_t& library, const input_file_t& input);

}  // namespace pivane
