#pragma once

// The subcommands of pivane. Each takes its own arguments (after the subcommand name) and
// returns the process exit status: 0 success, 1 the input did not read in full, 2 bad usage.

#include <string>
#include <vector>

namespace pivane {

struct command_t {
  const char* name;
  const char* usage;  // arguments after the name
  const char* summary;
  int (*run)(const std::vector<std::string>& args);
};

int run_ptx(const std::vector<std::string>& args);
int run_disasm(const std::vector<std::string>& args);
int run_cfg(const std::vector<std::string>& args);
int run_export(const std::vector<std::string>& args);
int run_instrument(const std::vector<std::string>& args);

// Every subcommand, in the order the help lists them.
inline const std::vector<command_t>& commands() {
  static const std::vector<command_t> list = {
      {"ptx", "[--json] FILE.ptx | FILE.ptx --jit ARCH -o OUT.cubin",
       "decode every kernel of a PTX module, or assemble it into a cubin", run_ptx},
      {"disasm", "[--json] [--arch ARCH,...] [--progress] FILE",
       "decode every sm_90 kernel of a cubin, fat binary, program or library", run_disasm},
      {"cfg", "[--json] [--kernel NAME] FILE.cubin",
       "basic blocks, edges, dominators and live registers of a cubin's kernels", run_cfg},
      {"export", "[--kernel NAME] [--content KIND,...] FILE.cubin DIR",
       "write the parse-result exports of a cubin's kernels into DIR", run_export},
      {"instrument", "FILE --kernel NAME --task TASK [--arch ARCH,...] (-o OUT.cubin | --dry-run)",
       "instrument one kernel of a cubin, fat binary, program or library and write its rewritten cubin",
       run_instrument},
  };
  return list;
}

}  // namespace pivane
