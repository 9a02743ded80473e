/*
 * Sorts a command's arguments into files and options: read_arguments pulls them one at a time from
 * a reader and hands each option to a callback, which pulls the option's value from that same
 * reader.
 */
#include "arguments.h"

#include <cstdio>
#include <functional>

#include "commands.h"

namespace pivane {

bool argument_reader_t::next(std::string& arg, bool& is_file) {
  // Only the first -- is dropped; a later one is read as a file.
  if (_at < _args.size() && !_files_only && _args[_at] == "--") {
    _files_only = true;
    ++_at;
  }
  if (_at >= _args.size()) return false;
  arg = _args[_at++];
  is_file = _files_only || arg.empty() || arg[0] != '-';
  return true;
}

// Takes the argument as it stands, so a value may begin with '-' or be -- itself.
bool argument_reader_t::value(std::string& out) {
  if (_at >= _args.size()) return false;
  out = _args[_at++];
  return true;
}

void print_usage(const char* name, const std::string& not_understood) {
  for (const command_t& command : commands()) {
    if (std::string(command.name) != name) continue;
    if (!not_understood.empty()) {
      fprintf(stderr, "pivane %s: argument not understood: %s (a file whose name begins with '-' goes after --)\n",
              name, not_understood.c_str());
    }
    fprintf(stderr, "usage: pivane %s %s\n", command.name, command.usage);
  }
}

bool read_arguments(const std::vector<std::string>& args, const char* name, size_t nb_files,
                    const std::function<bool(const std::string&, argument_reader_t&)>& option,
                    std::vector<std::string>& files) {
  files.clear();
  argument_reader_t reader(args);
  std::string arg;
  bool is_file = false;
  while (reader.next(arg, is_file)) {
    if (is_file) {
      files.push_back(arg);
    } else if (!option(arg, reader)) {
      print_usage(name, arg);
      return false;
    }
  }
  if (files.size() != nb_files) {
    // With too few files there is no argument to name, and only the usage line is printed.
    print_usage(name, files.size() > nb_files ? files[nb_files] : "");
    return false;
  }
  return true;
}

bool read_archs(const std::string& text, std::set<std::string>& archs) {
  size_t begin = 0;
  // With <= an empty last item is still seen: "80," brings begin to 3, its size, and fails there,
  // while "80" brings it to 3, past its size of 2, and ends.
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    std::string arch = text.substr(begin, end - begin);
    if (arch.rfind("sm_", 0) == 0) arch = arch.substr(3);
    if (arch.empty()) return false;
    archs.insert(arch);
    begin = end + 1;
  }
  return true;
}

}  // namespace pivane
