// pivane disasm [--json] [--arch ARCH,...] [--progress] FILE
//
// Opens a cubin, a fat binary, or a program or library with fat binaries through the library's
// images, as the host would, and prints every kernel of the selected cubins with its decoded
// instructions and their pcs, or with --json one JSON array of kernels whose instructions carry
// their "pc", written an instruction at a time. No kernel is held whole, and each distinct word
// is decoded once: what is printed of it is kept and printed again where it repeats. Cubins
// inside fat binaries are named by fat binary and entry ("fatbin", "entry" in JSON); --arch
// chooses their architectures (by default those with a shipped instruction set, 90 and 90a). A
// word that no class decodes does not stop its kernel: it is printed as raw data with its opcode
// key ("raw" and "opcode_key" in JSON), the kernel goes on, and the kernel is named on standard
// error after its listing. A damaged entry is named there too; the rest is still listed, and in
// both cases the exit status is 1.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "arguments.h"
#include "binary_input.h"
#include "commands.h"
#include "common/model/instruction.h"
#include "cubin_input.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass_ext.h"
#include "input_file.h"
#include "json_text.h"
#include "library.h"
#include "word_memo.h"

namespace pivane {

namespace {

// The memo's bounds: the distinct words of cuBLASLt's largest fat binary (about 400k) fit in
// one generation of the text form's. The largest libraries (cuDNN's) hold more, but repeat them
// less: a memo twice that size took the same time there and 130 MiB more at the peak. The JSON
// text of a word is some forty times longer, and even packed (a few hundred bytes) its memo lies
// on top of what a library's fat binary holds decompressed (over 100 MiB for NCCL's). A larger
// JSON memo buys a few points of hits and costs its size in peak memory.
constexpr size_t kTextMemoBytes = size_t{128} << 20;
constexpr size_t kJsonMemoBytes = size_t{64} << 20;

// The word as one hexadecimal number (its bytes are little-endian), as the reference prints it.
std::string word_hex(const std::vector<uint8_t>& word) {
  std::string text = "0x";
  char byte[3];
  for (size_t i = word.size(); i-- > 0;) {
    snprintf(byte, sizeof(byte), "%02x", word[i]);
    text += byte;
  }
  return text;
}

std::string key_hex(uint16_t key) {
  char text[8];
  snprintf(text, sizeof(text), "0x%04x", key);
  return text;
}

// The decimal or hexadecimal digits of a pc.
std::string_view pc_digits(uint64_t pc, int base, char (&digits)[24]) {
  return std::string_view(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), pc, base).ptr -
                                                      digits));
}

// What the listing prints of each word of a kernel, each distinct word decoded once: a word met
// before is printed from the memo. A text line is "  /*PC*/  TEXT" with the pc in at least four
// hexadecimal digits; a JSON item is the word's JSON text with its "pc".
class word_lister_t {
 public:
  word_lister_t(const library_t& library, json_array_printer_t* json, word_memo_t& memo)
      : _library(library), _json(json), _memo(memo) {
    // The items written from the memo's texts go out before the texts do.
    if (_json != nullptr) _memo.set_before_turn([json] { json->write_items(); });
  }

  // The walk over one kernel's words; begin(nb_words) prints the kernel's heading.
  pv_sass_word_walk_t walk(std::function<void(uint64_t nb_words)> begin) {
    pv_sass_word_walk_t walk;
    walk.begin = std::move(begin);
    walk.wants = [this](uint64_t pc, const uint8_t* word, size_t size) {
      word_memo_t::entry_t known;
      if (!_memo.find(word, size, known)) {
        _word = word;
        _size = size;
        return true;
      }
      __print(known, pc, true);
      return false;
    };
    walk.take = [this](uint64_t pc, PVInstruction* instruction) {
      _text.clear();
      if (_json != nullptr) {
        // Most instructions are kept packed: far more of them fit in the memo so.
        if (_library.instruction_json_pack(instruction, 1, 3, _text)) {
          __keep(pc, false, true);
          return;
        }
        size_t pc_at = std::string::npos;
        _library.instruction_json_text_at(instruction, pc, 1, 3, _text, pc_at);
        __keep(pc, false, false, pc_at);
        return;
      }
      // The one-line text ends with its own line break.
      _text = instruction->str(true, true);
      if (_text.empty() || _text.back() != '\n') _text.push_back('\n');
      __keep(pc, false);
    };
    walk.take_undecodable = [this](uint64_t pc, const pv_sass_undecodable_word& word) {
      _text.clear();
      if (_json != nullptr) {
        // Rare enough to be written again where it repeats: its pc has no known place, so the
        // text is printed and not kept.
        _library.json_text({{"raw", word_hex(word.bytes)}, {"opcode_key", key_hex(word.opcode_key)}, {"pc", pc}}, 1, 3,
                           _text);
        __keep(pc, true, false, std::string::npos);
        return;
      }
      _text = ".raw " + word_hex(word.bytes) + "  /* opcode key " + key_hex(word.opcode_key) +
              ": no class decodes it */\n";
      __keep(pc, true);
    };
    return walk;
  }

  // Words printed as raw data since the last call.
  size_t take_nb_undecodable() { return std::exchange(_nb_undecodable, 0); }

 private:
  // The text of the word the walk asked about last, its pc taken out unless it is packed, is
  // kept, then printed. A JSON text that is not packed has its pc's digits at pc_at, as the
  // library says; one whose pc has no known place is printed as it is, and not kept.
  void __keep(uint64_t pc, bool undecodable, bool packed = false, size_t pc_at = std::string::npos) {
    word_memo_t::entry_t entry;
    entry.undecodable = undecodable;
    entry.packed = packed;
    if (_json != nullptr && !packed) {
      if (pc_at == std::string::npos) {
        entry.text = _text;
        entry.pc_at = _text.size();
        __print(entry, pc, false, "");
        return;
      }
      char digits[24];
      entry.pc_at = pc_at;
      _text.erase(entry.pc_at, pc_digits(pc, 10, digits).size());
    }
    entry.text = _text;
    const word_memo_t::entry_t kept = _memo.add(_word, _size, entry);
    // An entry the memo could not keep comes back as it was given, its text in _text.
    __print(kept, pc, kept.text.data() != _text.data());
  }

  // The entry's text with the pc put in; a lasting text lies in the memo. pc_text, when given,
  // is the pc as it is written.
  void __print(const word_memo_t::entry_t& entry, uint64_t pc, bool lasting, const char* pc_text = nullptr) {
    if (entry.undecodable) ++_nb_undecodable;
    char digits[24];
    if (entry.packed) {
      char* at = _json->item_room(_library.packed_json_room(entry.text));
      _json->end_item(_library.packed_json_text(entry.text, pc, at));
      return;
    }
    if (_json != nullptr) {
      _json->add_item_text(entry.text, entry.pc_at, pc_text != nullptr ? pc_text : pc_digits(pc, 10, digits),
                           lasting);
      return;
    }
    const std::string_view hex = pc_digits(pc, 16, digits);
    char head[4 + 4 + sizeof(digits) + 4] = "  /*";
    char* at = std::fill_n(head + 4, hex.size() < 4 ? 4 - hex.size() : 0, '0');
    at = std::copy_n("*/  ", 4, std::copy(hex.begin(), hex.end(), at));
    fwrite(head, 1, static_cast<size_t>(at - head), stdout);
    fwrite(entry.text.data(), 1, entry.text.size(), stdout);
  }

  const library_t& _library;
  json_array_printer_t* _json;
  word_memo_t& _memo;
  // The word the walk asked about last.
  const uint8_t* _word = nullptr;
  size_t _size = 0;
  size_t _nb_undecodable = 0;
  // The text of the word being kept.
  std::string _text;
};

}  // namespace

int run_disasm(const std::vector<std::string>& args) {
  cubin_walk_options_t options;
  options.progress = isatty(STDERR_FILENO) != 0;
  bool json_output = false;
  std::vector<std::string> files;
  const auto option = [&](const std::string& arg, argument_reader_t& reader) {
    std::string archs;
    if (arg == "--json") {
      json_output = true;
    } else if (arg == "--progress") {
      options.progress = true;
    } else if (arg != "--arch" || !reader.value(archs)) {
      return false;
    } else if (!read_archs(archs, options.archs)) {
      fprintf(stderr, "pivane: --arch takes architectures such as 90a or sm_80, separated by commas\n");
      return false;
    }
    return true;
  };
  if (!read_arguments(args, "disasm", 1, option, files)) return 2;
  const std::string& path = files[0];
  input_file_t input;
  if (const int status = input.open(path); status != 0) return status;
  if (options.archs.empty()) options.archs = {"90", "90a"};
  options.keep_undecodable_words = true;
  options.skip_line_tables = true;
  if (json_output) options.progress = false;
  // glibc raises its mmap threshold, up to 32 MiB, each time a mapped block is freed. A listing
  // frees each kernel's tables before it decodes the next, so after the first few kernels blocks
  // of megabytes come from the heap and fragment it, and the peak on the largest libraries swung
  // by 30 MiB with nothing more than a shift in allocation order. A fixed threshold keeps large
  // blocks mapped and the peak what the kernel at hand and the memo need. Fresh pages cost faults
  // (a few percent of a large library's time), which is why only the listing fixes it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  library_t library;
  if (!load_library(library)) {
    return 1;
  }
  // The memo outlives the printer, which may still hold items that lie in it.
  word_memo_t memo(json_output ? kJsonMemoBytes : kTextMemoBytes);
  json_array_printer_t exports(library);
  word_lister_t lister(library, json_output ? &exports : nullptr, memo);
  bool undecodable = false;
  const int status = for_each_cubin(library, input, options, [&](const cubin_source_t& source, cubin_input_t& cubin) {
    if (!source.decoded) {
      fprintf(json_output ? stderr : stdout, "# fat binary %ld, entry %u (sm_%s): no instruction set, not decoded\n",
              static_cast<long>(source.fatbin), source.entry, source.arch.c_str());
      return;
    }
    if (!json_output && source.fatbin >= 0) {
      printf("# fat binary %ld, entry %u (sm_%s)\n", static_cast<long>(source.fatbin), source.entry,
             source.arch.c_str());
    }
    memo.set_arch(cubin.image->params()->arch_version);
    // One word at a time: no kernel is ever held whole.
    for (const std::string& name : cubin.kernel_names()) {
      bool begun = false;
      const auto begin = [&](uint64_t nb_words) {
        begun = true;
        if (!json_output) {
          printf(".text.%s  (sm_%s, %lu instructions)\n", library.terminal_text(name).c_str(), source.arch.c_str(),
                 static_cast<unsigned long>(nb_words));
          return;
        }
        // The instructions are written as they are serialised: a kernel's JSON is never held whole.
        nlohmann::json kernel = {{"kernel", name}, {"arch", source.arch}};
        if (source.fatbin >= 0) {
          kernel["fatbin"] = source.fatbin;
          kernel["entry"] = source.entry;
        }
        exports.begin_element(kernel, "instructions");
      };
      cubin.walk(name, lister.walk(begin));
      if (begun && json_output) exports.end_element();
      if (const size_t nb_raw = lister.take_nb_undecodable(); nb_raw != 0) {
        fprintf(stderr, "pivane: %s: kernel %s: words no class decodes: %zu (printed as raw data)\n", path.c_str(),
                library.terminal_text(name).c_str(), nb_raw);
        undecodable = true;
      }
    }
  });
  if (json_output) exports.finish();
  return undecodable ? 1 : status;
}

}  // namespace pivane
