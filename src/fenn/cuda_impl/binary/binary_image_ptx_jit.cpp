// Assembling the PTX text with ptxas.

#include <elf.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/util/util_command_caller.h"
#include "common/util/util_filesystem.h"
#include "common/util/util_private_dir.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/fatbin_reader.h"
#include "fenn/cuda_impl/driver/util_cuda.h"

namespace {

// An SM architecture name without its "sm_" that the library knows: a known SM number, with
// "a" or "f" only where the architecture has such variants ("90", "90a", "100f"). Anything
// else never reaches ptxas.
bool is_known_sm_arch(std::string_view arch) {
  size_t digits = 0;
  uint32_t sm = 0;
  while (digits < arch.size() && digits < 4 && arch[digits] >= '0' && arch[digits] <= '9') {
    sm = sm * 10 + static_cast<uint32_t>(arch[digits++] - '0');
  }
  if (digits == 0 || digits > 3 || arch[0] == '0') return false;
  const std::string_view suffix = arch.substr(digits);
  if (!suffix.empty() && suffix != "a" && suffix != "f") return false;
  for (const pv_cuda_arch_t& known : PVBinaryUtility_CUDA::list_known_archs()) {
    if (known.sm == sm) return suffix.empty() || known.arch_specific;
  }
  return false;
}

// The SM name of the module's ".target sm_..." line: the first piece of its comma-separated
// list (".target sm_90, debug"); empty when the text has none.
std::string target_of_text(std::string_view text) {
  const std::string_view marker = ".target sm_";
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return "";
  size_t start = at + marker.size();
  size_t end = text.find_first_of(" \t\n\r;,", start);
  if (end == std::string_view::npos) end = text.size();
  return std::string(text.substr(start, end - start));
}

// The cubin ptxas wrote at path for architecture sm, read whole into cubin: refused before it is
// read when it is larger than a fat-binary entry may be (PVUtilFatbin::k_max_decompressed_size,
// 1 GiB: the largest cubins of the CUDA libraries are tens of megabytes) or does not begin as an
// ELF file, and after when it is no CUDA ELF file of that architecture. 0; else 9, or 1 when the
// file cannot be read, with the reason in refusal.
pv_retval_t read_assembled_cubin(const std::string& path, const std::string& sm, std::vector<uint8_t>& cubin,
                                 std::string& refusal) {
  const uint64_t max_bytes = PVUtilFatbin::k_max_decompressed_size;
  const pv_retval_t retval = PVUtilFileSystem::read_file_to_buffer(path, cubin, max_bytes, std::string("\x7f" "ELF", 4));
  if (retval == PV_FAILED_INVALID_INPUT) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    refusal = !error && size == 0 ? "it wrote nothing"
                                  : "its output is no ELF file of at most " + std::to_string(max_bytes) + " bytes";
    return retval;
  }
  if (retval != PV_SUCCESS) {
    refusal = "its output cannot be read";
    return retval;
  }
  pv_cubin_elf_t elf;
  if (elf.open(cubin.data(), cubin.size()) != PV_SUCCESS || elf.header().e_machine != EM_CUDA) {
    refusal = "its output is no CUDA ELF file";
    return PV_FAILED_INVALID_INPUT;
  }
  // A family-specific cubin ("100f") carries its SM number, and reads as that.
  const std::string expected = sm.back() == 'f' ? sm.substr(0, sm.size() - 1) : sm;
  if (elf.arch_version() != expected) {
    refusal = "its output is a cubin for sm_" + elf.arch_version() + ", not sm_" + sm;
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}

}  // namespace

pv_retval_t PVBinaryImage_CUDAPTX::__assemble(std::string arch, std::vector<uint8_t>& cubin) const {
  cubin.clear();
  std::string sm;
  const std::string_view option_prefix = "-arch=sm_";
  if (arch.compare(0, option_prefix.size(), option_prefix) == 0) {
    sm = arch.substr(option_prefix.size());
  } else if (!arch.empty()) {
    sm = arch;
  } else {
    sm = target_of_text(__text());
    pv_retval_t retval = PV_SUCCESS;
    if (sm.empty() && PV_CALL_FAILED(retval, PVUtilCUDA::get_arch_of_current_context(sm, true))) {
      PV_WARN_M("failed to get architecture of current context: error(%s)", pv_retval_str(retval));
      return retval;
    }
  }
  if (!is_known_sm_arch(sm)) {
    PV_WARN_M("failed to JIT: unknown architecture: %s", arch.empty() ? sm.c_str() : arch.c_str());
    return PV_FAILED_INVALID_INPUT;
  }

  int fd = -1;
  std::string ptx_path;
  pv_retval_t retval = PVUtilPrivateDir::write_unique_file("pv_jit_", ".ptx", _binary.data(), _binary.size(), ptx_path);
  if (retval != PV_SUCCESS) {
    PV_WARN_M("failed to JIT: could not open temporary PTX file for writing: error(%s)", pv_retval_str(retval));
    return PV_FAILED;
  }
  PVUtilScopedFile ptx_file(ptx_path);
  std::string cubin_path;
  retval = PVUtilPrivateDir::create_unique_file("pv_jit_", ".cubin", fd, cubin_path);
  if (retval != PV_SUCCESS) {
    PV_WARN_M("failed to JIT: could not create temporary cubin file: error(%s)", pv_retval_str(retval));
    return PV_FAILED;
  }
  close(fd);
  PVUtilScopedFile cubin_file(cubin_path);

  const std::string& ptxas = PVBinaryUtility_CUDA::get_ptxas();
  const std::vector<std::string> ptxas_argv = {ptxas.empty() ? "ptxas" : ptxas, "-arch=sm_" + sm, "-o", cubin_path,
                                               ptx_path};
  std::string cmd_output;
  if (PV_CALL_FAILED(retval, PVUtilCommandCaller::exec_sync(ptxas_argv, cmd_output))) {
    const std::string command = PVUtilCommandCaller::quote_for_display(ptxas_argv);
    PV_WARN_M("failed to JIT cubin from PTX using ptxas, try dump PTX: command(%s), error(%s)", command.c_str(),
              cmd_output.c_str());
    // One copy, of the last failure: a module of 100 MB tried again and again must not fill the
    // disk, and the name is inside the private folder, so replacing it is safe.
    std::string dump_path;
    pv_retval_t dumped =
        PVUtilPrivateDir::write_new_file("failed_jit.ptx", _binary.data(), _binary.size(), dump_path, true);
    if (dumped != PV_SUCCESS) {
      PV_WARN_M("PTX not dumped due to error: retval(%d)", static_cast<int>(dumped));
    } else {
      PV_WARN_M("PTX dumped: path(%s)", dump_path.c_str());
    }
    return PV_FAILED;
  }
  // What ptxas left is taken only when it is what was asked for: a program at the ptxas setting
  // that exits 0 may have written nothing, text, or gigabytes.
  std::string refusal;
  retval = read_assembled_cubin(cubin_path, sm, cubin, refusal);
  if (retval != PV_SUCCESS) {
    cubin.clear();
    PV_ERROR_M("failed to JIT: ptxas exited with success, but %s: command(%s)", refusal.c_str(),
               PVUtilCommandCaller::quote_for_display(ptxas_argv).c_str());
    return retval;
  }
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage_CUDAPTX::jit(std::string arch, PVBinaryImageExt_CUDACubin*& binary_cuda_cubin) {
  return pv_guarded_call(this, "assembling the PTX module", [&]() -> pv_retval_t {
    binary_cuda_cubin = nullptr;
    std::vector<uint8_t> cubin_data;
    pv_retval_t retval = PV_SUCCESS;
    if (PV_CALL_FAILED(retval, __assemble(arch, cubin_data))) return retval;
    binary_cuda_cubin = PVBinaryImageExt_CUDACubin::create();
    if (PV_CALL_FAILED(retval, binary_cuda_cubin->get_base_ptr()->fill(cubin_data.data(), cubin_data.size()))) {
      PV_WARN_M("failed to fill cubin object: error(%s)", pv_retval_str(retval));
      delete binary_cuda_cubin;
      binary_cuda_cubin = nullptr;
      return retval;
    }
    return PV_SUCCESS;
  });
}
