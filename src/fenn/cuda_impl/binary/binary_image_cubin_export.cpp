#include <functional>
#include <set>
#include <string>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/kernel/kernel_def.h"
#include "common/util/file_writer.h"
#include "common/util/util_filesystem.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

using sink_t = std::function<void(std::string&)>;
// Indent 4, non-ASCII written as it is.
constexpr unsigned kIndentStep = 4;

// One kind of export file of one kernel. Every definition of the image is its own SASS kind.
struct export_file_t {
  const char* fixed_part;  // the start of the file's name
  // The failure texts end where their argument goes, so that the format stays a literal.
  const char* open_failure;
  const char* serialize_text;
  const char* serialize_failure;
  // The serialiser's value as text, a piece at a time: each piece is appended to out, then
  // sink(out) takes it. A kernel's file is never held whole.
  pv_retval_t (*write)(const PVKernelDef_CUDA_SASS& def, std::string& out, const sink_t& sink);
};

const export_file_t kInstructions = {
    "instructions__", "failed to export instructions, failed to open file: file_path(",
    "kernel_def_cuda->serialize_instrutions(output_object)", "failed to export instruction of kernel: kernel_str(",
    [](const PVKernelDef_CUDA_SASS& def, std::string& out, const sink_t& sink) {
      return def.instructions_json_text(kIndentStep, out, sink);
    }};
const export_file_t kCfg = {"cfg__", "failed to export CFG, failed to open file: file_path(",
                            "kernel_def_cuda->serialize_cfg(output_object)", "failed to export CFG of kernel: kernel_str(",
                            [](const PVKernelDef_CUDA_SASS& def, std::string& out, const sink_t& sink) {
                              return def.cfg_json_text(false, kIndentStep, 0, out, sink);
                            }};
const export_file_t kDebugInfo[] = {
    {"debug_info__", "failed to export debug info, failed to open file: file_path(",
     "kernel_def_cuda->serialize_debug_info(output_object)", "failed to export debug info of kernel: kernel_str(",
     [](const PVKernelDef_CUDA_SASS& def, std::string& out, const sink_t& sink) {
       return def.debug_info_json_text(kIndentStep, out, sink);
     }},
    {"ptx_debug_info__", "failed to export PTX debug info, failed to open file: file_path(",
     "kernel_def_cuda->serialize_ptx_debug_info(ptx_output_object)",
     "failed to export PTX debug info of kernel: kernel_str(",
     [](const PVKernelDef_CUDA_SASS& def, std::string& out, const sink_t& sink) {
       return def.ptx_debug_info_json_text(kIndentStep, out, sink);
     }},
};

#define PV_TRACE_FILE(CLASS, FAILURE)                                                                        \
  export_file_t {                                                                                            \
    "reg_op_trace_" CLASS "_", "failed to export general register operationtrace, failed to open file: file_path(", \
        "kernel_def_cuda->serialize_register_op_trace(\"" CLASS "\", output_object)", FAILURE,                \
        [](const PVKernelDef_CUDA_SASS& def, std::string& out, const sink_t& sink) {                      \
          return def.register_op_trace_json_text(CLASS, kIndentStep, out, sink);                             \
        }                                                                                                    \
  }
const export_file_t kRegisterTraces[] = {
    PV_TRACE_FILE("general", "failed to export general register trace of kernel: kernel_str("),
    PV_TRACE_FILE("predicate", "failed to export register trace of kernel: kernel_str("),
    PV_TRACE_FILE("uniform_general", "failed to export general register trace of kernel: kernel_str("),
    PV_TRACE_FILE("uniform_predicate", "failed to export uniform predicate register trace of kernel: kernel_str("),
};
#undef PV_TRACE_FILE

}  // namespace

pv_retval_t PVBinaryImage_CUDACubin::export_parse_result(std::vector<std::string> kernel_names,
                                                         std::vector<pv_cuda_cubin_parse_content_t> contents,
                                                         std::string directory) {
  return pv_guarded_call(this, "exporting the parse results of the cubin", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    pv_retval_t retval = __parse_for_query();
    if (retval != PV_SUCCESS) return retval;
    // The kernels named, found before anything is written; "*" stands for the image's kernels,
    // each decoded when its turn comes.
    std::vector<PVKernelDef*> named;
    bool every_kernel = false;
    for (const std::string& kernel_name : kernel_names) {
      if (kernel_name == "*") {
        every_kernel = true;
        break;
      }
      // The image's own: the export hands nothing to the host.
      PVKernelDef* def = nullptr;
      std::string key;
      if ((retval = __decoded_kernel(kernel_name, key, def)) != PV_SUCCESS) {
        PV_CHECK_RETVAL(retval, "this->get_kerneldef_by_name(kernel_name, tmp_kernel_def_cuda)");
        PV_WARN("failed to get kernel def %s", kernel_name.c_str());
        return retval;
      }
      named.push_back(def);
    }
    const std::set<pv_cuda_cubin_parse_content_t> wanted(contents.begin(), contents.end());
    // Two images may hold kernels of one name (the sm_90 and sm_100 cubins of a fat binary, or
    // two modules): the architecture and the image's bytes tell their files apart.
    const std::string& image_id = __export_image_id();
    pv_retval_t result = PV_SUCCESS;
    // The text made and not yet written: one piece of one file at a time.
    std::string text;
    const auto export_kernel = [&](PVKernelDef* def) {
      // Every definition of the image is one the image made.
      const auto& sass = *static_cast<const PVKernelDef_CUDA_SASS*>(def);
      const std::string name_hash = PVUtilString::hash<16>(def->mangled_prototype);
      auto write = [&](const export_file_t& file) {
        const std::string path =
            PVUtilFileSystem::join_path(directory, file.fixed_part + name_hash + "_sm" + image_id + ".json");
        // The names are fixed and guessable, so the file is written new and renamed into place:
        // whatever was planted under the name (a link, a FIFO) is refused, never followed or
        // opened.
        pv_file_writer_t output;
        if (output.open(path) != PV_SUCCESS) {
          PV_WARN_M("%s%s)", file.open_failure, path.c_str());
          return false;
        }
        text.clear();
        pv_retval_t code = file.write(sass, text, [&](std::string& piece) {
          output.write(piece);
          piece.clear();
        });
        if (code != PV_SUCCESS) {
          PV_CHECK_RETVAL(code, file.serialize_text);
          PV_WARN("%s%s)", file.serialize_failure, def->mangled_prototype.c_str());
          result = code;
          // A serialiser that fails leaves null in its file, whatever it wrote before it failed.
          output.restart();
          text = "null";
        }
        text += '\n';
        output.write(text);
        text.clear();
        const pv_retval_t written = output.commit();
        if (written == PV_FAILED_NOT_EXIST) {
          PV_WARN_M("%s%s)", file.open_failure, path.c_str());
          return false;
        }
        if (written != PV_SUCCESS) {
          PV_WARN_M("failed to write file: file_path(%s)", path.c_str());
          return false;
        }
        return true;
      };
      if (wanted.count(kPvCudaCubinParseContent_RegisterLiveness) != 0 &&
          PV_CALL_FAILED(retval, def->parse_register_liveness())) {
        PV_WARN("failed to parse register liveness of kernel: kernel_str(%s)", def->mangled_prototype.c_str());
        result = retval;
      }
      std::vector<const export_file_t*> files;
      if (wanted.count(kPvCudaCubinParseContent_Instructions) != 0) files.push_back(&kInstructions);
      if (wanted.count(kPvCudaCubinParseContent_CFG) != 0) files.push_back(&kCfg);
      if (wanted.count(kPvCudaCubinParseContent_DebugInfo) != 0) {
        for (const export_file_t& file : kDebugInfo) files.push_back(&file);
      }
      if (wanted.count(kPvCudaCubinParseContent_RegisterOpTrace) != 0) {
        for (const export_file_t& file : kRegisterTraces) files.push_back(&file);
      }
      for (const export_file_t* file : files) {
        // A file that cannot be written ends the export: nothing later is written either.
        if (!write(*file)) return false;
      }
      return true;
    };
    for (PVKernelDef* def : named) {
      if (!export_kernel(def)) return PV_FAILED_NOT_EXIST;
    }
    if (!every_kernel) return result;
    // One kernel at a time: a kernel that this export decoded is let go again once its files are
    // written, so that the export holds the largest kernel, not the whole image.
    for (const std::string& name : _params.list_kernel_names) {
      const bool decoded_here = __is_undecoded(name);
      if (!__decode_kernel(name)) continue;
      const bool written = export_kernel(_map_kernel_def_sass.at(name));
      if (decoded_here) __undecode_kernel(name);
      if (!written) return PV_FAILED_NOT_EXIST;
    }
    return result;
  });
}
