#pragma once

// What a program that loads the library with dlopen resolves by name: the one C symbol
// kPvHostInterfaceSymbol, a function that returns the table of the interface's functions that
// are not reached through an object's virtual operations (creating objects, converting between
// an interface and its base). Everything else is called through those objects.
//
// The table is a contract with programs built against any earlier copy of this header: it
// begins with its size, and its entries are only ever appended at its end. No entry is moved,
// removed or given another type; a changed function is a new entry. A program reads `size`
// first and calls an entry only when the table holds it (PV_HOST_INTERFACE_HAS): a library
// older than the program's header lacks the entries appended since, and a newer library has
// entries the program does not know, which it ignores.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/base/report.h"
#include "common/base/retval.h"
#include "fenn/cuda_impl/binary/binary_image_fatbin_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass_ext.h"

class PVBinaryImage;
class PVBinaryImageExt_CUDACubin;
class PVBinaryImageExt_CUDAFatbin;
class PVBinaryImageExt_CUDAPTX;
class PVCudaApi;
class PVInstrumentCxt;
class PVInstrumentCxtFactory;
class PVInstruction;
class PVInstructionSet_SASS;
class PVKernel;
class PVKernelDef;
class PVKernelExt_CUDA;
class PVKernelDefExt_CUDA_PTX;
class PVKernelDefExt_CUDA_SASS;
class PVKernelDef_CUDA_PTX;

struct pv_host_interface_t {
  // The bytes of the table the library fills: sizeof(pv_host_interface_t) as the library was
  // built.
  size_t size;
  PVBinaryImageExt_CUDACubin* (*cubin_image_create)();
  PVBinaryImage* (*cubin_image_base)(PVBinaryImageExt_CUDACubin* image);
  // The cubin interface of an image a fat-binary image made; null for any other image.
  PVBinaryImageExt_CUDACubin* (*cubin_image_ext)(PVBinaryImage* image);
  PVBinaryImageExt_CUDAFatbin* (*fatbin_image_create)();
  PVBinaryImage* (*fatbin_image_base)(PVBinaryImageExt_CUDAFatbin* image);
  // The fat binaries lying back to back in a range (a fat-binary file, or the section below).
  pv_retval_t (*list_fatbins)(const void* data, size_t size, std::vector<pv_binary_image_fatbin_span>& spans);
  // Where the first fat-binary section of a program, library or object (find_fatbin_sections)
  // lies within its file's bytes: 0, 5 when the bytes are an ELF file without one, 9 when they
  // are no ELF file the library reads.
  pv_retval_t (*find_fatbin_section)(const uint8_t* file, size_t size, pv_binary_image_fatbin_span& section);
  PVBinaryImageExt_CUDAPTX* (*ptx_image_create)();
  PVBinaryImage* (*ptx_image_base)(PVBinaryImageExt_CUDAPTX* image);
  PVKernelDefExt_CUDA_PTX* (*ptx_kernel_ext)(PVKernelDef* def);
  PVKernelDef_CUDA_PTX* (*ptx_kernel_base)(PVKernelDefExt_CUDA_PTX* ext);
  // The line of the module text (1-based) where each statement of the image's kernel starts,
  // by pc; 0 for a pc without a line, and no line at all when the definition is no PTX
  // definition.
  void (*ptx_statement_lines)(PVBinaryImageExt_CUDAPTX* image, const std::string& kernel, PVKernelDef* def,
                              std::vector<uint64_t>& lines);
  // Architecture text -> the SASS instruction set the load-time entry registered.
  std::map<std::string, PVInstructionSet_SASS*>& (*sass_instruction_set_map)();
  // The most detailed level the library reports from now on.
  void (*set_report_max_level)(pv_report_level_t level);
  // A kernel definition's SASS interface; null for any other definition.
  PVKernelDefExt_CUDA_SASS* (*sass_kernel_ext)(PVKernelDef* def);
  // A launch of a SASS kernel definition (owned by the caller), and the launch shape it holds.
  PVKernelExt_CUDA* (*kernel_cuda_create)(PVKernelDef* def);
  PVKernel* (*kernel_cuda_base)(PVKernelExt_CUDA* kernel);
  // The registry of trace tasks: trace name -> creator of an instrumentation context.
  PVInstrumentCxtFactory& (*instrument_cxt_factory)();
  // Makes api the library's way to CUDA (null: the installed driver and runtime again) and
  // returns the previous one; a host without a GPU gives one that serves host memory.
  PVCudaApi* (*cuda_api_install)(PVCudaApi* api);
  // Why the library has no instruction set for an architecture text ("90a"): the file that
  // failed to load while the library was loaded, and why; empty when its load did not fail for it.
  std::string (*instruction_set_load_failure)(const std::string& arch);
  // Writes the image's bytes to path as dump() does (a new file renamed over a regular file,
  // never through a link, FIFO or device) and says how it went: 0, 5 when path is no regular
  // file or cannot be created, 1 when the write fails; nothing is left behind on failure.
  pv_retval_t (*image_write_file)(PVBinaryImage* image, const std::string& path);
  // Appends value's text as the library writes every JSON text: the JSON dependency's indented
  // dump with indent_step blanks per level, for a value that stands `indent` blanks in within an
  // enclosing text, and each ill-formed UTF-8 part of a text replaced by U+FFFD.
  void (*json_text)(const nlohmann::json& value, unsigned indent_step, unsigned indent, std::string& out);
  // The same for an instruction's JSON form (its serialize()) with its "pc" added; a SASS
  // instruction's text is written straight from the instruction, without making the tree.
  void (*instruction_json_text)(PVInstruction* instruction, uint64_t pc, unsigned indent_step, unsigned indent,
                                std::string& out);
  // The same for a SASS instruction written from its class's fixed text, kept packed: what the
  // text holds besides that text, some twenty times shorter, appended to out. False, with
  // nothing appended, for an instruction whose text is written otherwise (of another kind, with
  // live registers, of a shape past those its class keeps text for): instruction_json_text then
  // writes it. Unpacked, the text is that of instruction_json_text for the instruction as it
  // was packed, with the pc given then; the packed text is valid while its instruction set is
  // loaded.
  bool (*instruction_json_pack)(PVInstruction* instruction, unsigned indent_step, unsigned indent, std::string& out);
  // The most bytes a packed instruction's text takes, and the text itself written at `at`;
  // returns where it ends.
  size_t (*packed_json_room)(std::string_view packed);
  char* (*packed_json_text)(std::string_view packed, uint64_t pc, char* at);
  // The same for a kernel's CFG export (its serialize_cfg()), a piece at a time: each piece is
  // appended to out, then sink(out) takes it. With dominators, each block also lists "dominators"
  // (ids, ascending) and "idom" (an id, or null), and a block the entry cannot reach lists itself
  // alone. 4 without a graph and 8 for a definition that is not SASS, before any text.
  pv_retval_t (*cfg_json_text)(PVKernelDef* def, bool with_dominators, unsigned indent_step, unsigned indent,
                               std::string& out, const std::function<void(std::string&)>& sink);
  // Walks the words of a kernel of a cubin image (by mangled, else demangled name) in pc order
  // without making its definition: walk.begin gets the kernel's number of words; each word that
  // walk.wants accepts is decoded and completed exactly as the image's decode of the kernel
  // completes it, handed to walk.take and freed, or, when no class decodes it and the image keeps
  // such words, handed to walk.take_undecodable. 0; the parse's code; 5 for a kernel the image
  // does not hold (or dropped); 9 for a null image; a word that does not decode (when not kept)
  // ends the walk with the decoder's code and drops a kernel that was not decoded yet, so that
  // params()->list_dropped_kernels names it.
  pv_retval_t (*walk_kernel_words)(PVBinaryImageExt_CUDACubin* image, const std::string& kernel,
                                   const pv_sass_word_walk_t& walk);
  // The text with each ill-formed UTF-8 part replaced by U+FFFD, as in every JSON text.
  std::string (*replace_invalid_utf8)(const std::string& text);
  // The demangled form of a symbol name, or the name unchanged when it is not mangled.
  std::string (*demangle)(const char* name);
  // instruction_json_text, and where the pc's digits begin in out, so that a listing can keep the
  // text and write it again at other pcs without reading it; std::string::npos when the place is
  // not known (an instruction that is not SASS).
  void (*instruction_json_text_at)(PVInstruction* instruction, uint64_t pc, unsigned indent_step, unsigned indent,
                                   std::string& out, size_t& pc_at);
  // A text from the input (a kernel name, a statement) as a terminal may show it: ill-formed
  // UTF-8 replaced by U+FFFD, and control characters other than the tab escaped ("\n", "\x1b").
  std::string (*terminal_text)(std::string_view text);
  // Replaces out with the registers of a class ("general", "uniform_general") that the code an
  // instrumentation context inserted writes: those its words name as written (the zero register
  // aside) and every register of a wide write, as the context's register accounting recorded it.
  // Empty when nothing was inserted or the kernel is no decoded SASS kernel.
  void (*instrument_taken_registers)(const PVInstrumentCxt* cxt, const std::string& reg_class, std::set<uint64_t>& out);
  // Where every fat-binary section of a program, library or object lies within its file's
  // bytes: each ".nv_fatbin" and "__nv_relfatbin" (the relocatable device code of an object
  // compiled with -rdc=true, kept in a program linked from such objects) the file has, several of
  // one name too, in the order of its section header table. 0, 5 when the bytes are an ELF file
  // without either, 9 when they are no ELF file the library reads.
  pv_retval_t (*find_fatbin_sections)(const uint8_t* file, size_t size,
                                      std::vector<pv_binary_image_fatbin_span>& sections);
  // From now on, until called with null, the message of the first warning or error the library
  // reports on the calling thread is stored in *first (while it is empty), also when
  // set_report_max_level drops it: why an operation failed, for a program that shows errors only.
  void (*report_capture_first)(std::string* first);
  // New entries go here, at the end.
};

// Whether the table holds `member`: false for an entry appended after the library was built.
#define PV_HOST_INTERFACE_HAS(table, member) \
  ((table).size >= offsetof(pv_host_interface_t, member) + sizeof(pv_host_interface_t::member))

// The tables of earlier libraries carried no size and were resolved as "pv_host_interface": a
// program that looks for that name is told the library lacks it instead of misreading the table.
inline constexpr const char* kPvHostInterfaceSymbol = "pv_host_interface_table";

extern "C" PV_EXPORT const pv_host_interface_t* pv_host_interface_table();
