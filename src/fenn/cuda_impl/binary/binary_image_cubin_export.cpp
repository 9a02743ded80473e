#include <set>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/kernel/kernel_def.h"
#include "common/util/json_writer.h"
#include "common/util/util_bytes.h"
#include "common/util/util_filesystem.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"

namespace {

// One kind of export file of one kernel.
struct export_file_t {
  const char* fixed_part;  // the start of the file's name
  // The failure texts end where their argument goes, so that the format stays a literal.
  const char* open_failure;
  const char* serialize_text;
  const char* serialize_failure;
  pv_retval_t (*serialize)(const PVKernelDef& def, nlohmann::json& out);
};

const export_file_t kInstructions = {
    "instructions__", "failed to export instructions, failed to open file: file_path(",
    "kernel_def_cuda->serialize_instrutions(output_object)", "failed to export instruction of kernel: kernel_str(",
    [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_instrutions(out); }};
const export_file_t kCfg = {"cfg__", "failed to export CFG, failed to open file: file_path(",
                            "kernel_def_cuda->serialize_cfg(output_object)", "failed to export CFG of kernel: kernel_str(",
                            [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_cfg(out); }};
const export_file_t kDebugInfo[] = {
    {"debug_info__", "failed to export debug info, failed to open file: file_path(",
     "kernel_def_cuda->serialize_debug_info(output_object)", "failed to export debug info of kernel: kernel_str(",
     [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_debug_info(out); }},
    {"ptx_debug_info__", "failed to export PTX debug info, failed to open file: file_path(",
     "kernel_def_cuda->serialize_ptx_debug_info(ptx_output_object)",
     "failed to export PTX debug info of kernel: kernel_str(",
     [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_ptx_debug_info(out); }},
};

#define PV_TRACE_FILE(CLASS, FAILURE)                                                                        \
  export_file_t {                                                                                            \
    "reg_op_trace_" CLASS "_", "failed to export general register operationtrace, failed to open file: file_path(", \
        "kernel_def_cuda->serialize_register_op_trace(\"" CLASS "\", output_object)", FAILURE,                \
        [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_register_op_trace(CLASS, out); } \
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
    pv_retval_t retval = __parse_for_query();
    if (retval != PV_SUCCESS) return retval;
    std::vector<PVKernelDef*> kernels;
    for (const std::string& kernel_name : kernel_names) {
      if (kernel_name == "*") {
        for (const std::string& name : _params.list_kernel_names) {
          if (__decode_kernel(name)) kernels.push_back(_map_kernel_def_sass.at(name));
        }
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
      kernels.push_back(def);
    }
    const std::set<pv_cuda_cubin_parse_content_t> wanted(contents.begin(), contents.end());
    // Two images may hold kernels of one name (the sm_90 and sm_100 cubins of a fat binary, or
    // two modules): the architecture and the image's bytes tell their files apart.
    const std::string image_id =
        _params.arch_version + "_" +
        PVUtilString::hash<16>(std::string(reinterpret_cast<const char*>(_binary.data()), _binary.size()));
    pv_retval_t result = PV_SUCCESS;
    for (PVKernelDef* def : kernels) {
      const std::string name_hash = PVUtilString::hash<16>(def->mangled_prototype);
      auto write = [&](const export_file_t& file) {
        const std::string path =
            PVUtilFileSystem::join_path(directory, file.fixed_part + name_hash + "_sm" + image_id + ".json");
        nlohmann::json value;
        pv_retval_t code = file.serialize(*def, value);
        if (code != PV_SUCCESS) {
          PV_CHECK_RETVAL(code, file.serialize_text);
          PV_WARN("%s%s)", file.serialize_failure, def->mangled_prototype.c_str());
          result = code;
        }
        // Indent 4, non-ASCII written as it is, one newline. The names are fixed and guessable, so
        // the file is written new and renamed into place: whatever was planted under the name (a
        // link, a FIFO) is refused, never followed or opened.
        const std::string text = pv_json_text(value, 4) + '\n';
        const pv_retval_t written =
            PVUtilBytes::dump_bytes_to_file(std::vector<uint8_t>(text.begin(), text.end()), path);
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
        if (!write(*file)) return PV_FAILED_NOT_EXIST;
      }
    }
    return result;
  });
}
