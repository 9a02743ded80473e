#pragma once

// The subcommands of pivane. Each takes its own arguments (after the subcommand name) and
// returns the process exit status: 0 success, 1 the input did not read in full, 2 bad usage.

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pivane {

struct command_t {
  const char* name;
  const char* usage;  // arguments after the name
  const char* summary;
  int (*run)(const std::vector<std::string>& args);
};

// Reads the arguments "[--json] FILE" shared by the decoding commands; on bad usage writes
// "usage: pivane NAME ..." and returns false, and so it does after a message when FILE
// exists but is no regular file (a directory, FIFO or device).
bool read_file_arguments(const std::vector<std::string>& args, const char* name, bool& json_output,
                         std::string& path);

// "sm_90a,80" -> {"90a", "80"} added to archs; false on an empty item.
bool read_archs(const std::string& text, std::set<std::string>& archs);

// The text with every byte that is not part of well-formed UTF-8 written as "\xNN": names
// taken from a damaged input still print.
std::string escape_invalid_utf8(const std::string& text);
// value as indented JSON text, its strings and keys escaped as above.
std::string json_text(nlohmann::json value);

// Writes one JSON array to standard output an element at a time, so that a listing of any
// length is never held whole; the text equals json_text of the whole array.
class json_array_printer_t {
 public:
  json_array_printer_t() = default;
  json_array_printer_t(const json_array_printer_t&) = delete;
  json_array_printer_t& operator=(const json_array_printer_t&) = delete;
  void add(nlohmann::json element);
  // An element object whose member `key` is an array written an item at a time: begin with the
  // object's other members, add the array's items, then end; the text is that of add() with the
  // whole object. Members sort by key, as in every object of the library's JSON.
  void begin_element(const nlohmann::json& members, const std::string& key);
  void add_item(nlohmann::json item);
  void end_element();
  // Closes the array (an empty one included).
  void finish();

 private:
  // Writes text with `indent` spaces before each of its lines.
  static void print_indented(const std::string& text, size_t indent);
  // Writes the members of the open element from the one after `_next_member` up to (not
  // including) `last`, each after the separator the members before it need.
  void print_members_before(const std::string* last);

  bool started_ = false;
  nlohmann::json _members;
  std::string _key;
  bool _has_items = false;
  bool _member_printed = false;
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
