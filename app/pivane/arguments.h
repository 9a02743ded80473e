#pragma once

// Reading a command's arguments: options with their values, files, and the usage on errors.

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace pivane {

// Reads a command's arguments in order: options, and the files (every argument that does not
// begin with '-', and every one after "--").
class argument_reader_t {
 public:
  explicit argument_reader_t(const std::vector<std::string>& args) : _args(args) {}
  // The next argument and whether it names a file; false at the end.
  bool next(std::string& arg, bool& is_file);
  // The value that follows an option; false when there is none.
  bool value(std::string& out);

 private:
  const std::vector<std::string>& _args;
  size_t _at = 0;
  bool _files_only = false;
};

// "usage: pivane NAME ..." on standard error, after the argument that was not understood when
// one is given.
void print_usage(const char* name, const std::string& not_understood = "");

// Reads the arguments of command name: the files, exactly nb_files of them, and the options,
// each handed to option, which takes its value from the reader and returns false for an option
// it does not know or a bad value. False after the usage (naming the argument not understood).
bool read_arguments(const std::vector<std::string>& args, const char* name, size_t nb_files,
                    const std::function<bool(const std::string&, argument_reader_t&)>& option,
                    std::vector<std::string>& files);

// "sm_90a,80" -> {"90a", "80"} added to archs; false on an empty item.
bool read_archs(const std::string& text, std::set<std::string>& archs);

}  // namespace pivane
