// A host that uses what the library's interface puts within its reach the ordinary way each
// member's type allows: the params records by address, the trace results through the context's
// base, the JIT target as the driver's own type, the libelf helpers of the image base, and the
// description schemas' message classes. Usage: interface CUBIN FATBIN. Exit status 0 when
// everything holds; otherwise each broken expectation is printed.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <cuda.h>
#include <gelf.h>

#include <nlohmann/json.hpp>

#include "amd_instruction.pb.h"
#include "common/binary/binary_image.h"
#include "common/instrument/instrument_cxt.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "fenn/cuda_impl/binary/binary_image_fatbin_ext.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_factory.h"
#include "fenn/cuda_impl/kernel/kernel_cuda_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass_ext.h"
#include "instruction.pb.h"
#include "latency.pb.h"
#include "operand.pb.h"
#include "sreg.pb.h"
#include "tpu_instruction.pb.h"

namespace {

// Counts broken expectations over the whole run; main turns it into the exit status.
int failures = 0;

// Reports and carries on, so one run shows each broken expectation. It does not protect the code
// after it: a caller that goes on to use a pointer has to test it again itself.
void expect(bool holds, const char* what) {
  if (holds) return;
  ++failures;
  fprintf(stderr, "interface: %s\n", what);
}

// A file that cannot be opened gives an empty vector, which main treats as unusable input.
std::vector<char> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The params records are reached by address, the same one for the object's life.
void use_params(PVBinaryImageExt_CUDACubin* cubin, PVKernelDef* def) {
  // Called on a non-const object this picks the writable overload; std::as_const below picks the
  // read-only one. Both have to lead to the same record.
  auto* params = cubin->params();
  const pv_binary_image_cubin_params* read_only = std::as_const(*cubin).params();
  expect(params == read_only && params == cubin->params(), "the cubin's params at one address");
  // Ties the program to its input: the cubin passed in has to be one for architecture 90.
  expect(params->arch_version == "90", "the cubin's architecture through params()->arch_version");
  expect(!params->list_kernel_names.empty(), "the cubin's kernel names through params()");

  PVKernelDefExt_CUDA_SASS* ext = PVKernelDefExt_CUDA_SASS::get_ext_ptr(def);
  expect(ext != nullptr, "a SASS kernel definition's interface");
  // The expectation above has recorded the failure but not stopped, and the lines below
  // dereference the pointer.
  if (ext == nullptr) return;
  pv_kernel_def_sass_params* def_params = ext->params();
  expect(def_params == std::as_const(*ext).params(), "the definition's params at one address");
  expect(def_params->arch_version == params->arch_version, "the definition's architecture is its cubin's");
  expect(def_params->cubin_image != nullptr, "the definition names its cubin image");
}

void use_fatbin(const char* path) {
  PVBinaryImageExt_CUDAFatbin* fatbin = PVBinaryImageExt_CUDAFatbin::create();
  PVBinaryImage* base = fatbin->get_base_ptr();
  // Parsing is tried only if the file was loaded, as && stops at the first failure.
  expect(base->fill(std::string(path)) == PV_SUCCESS && base->parse() == PV_SUCCESS, "a fat binary parses");
  pv_binary_image_fatbin_params* params = fatbin->params();
  const auto* read_only = std::as_const(*fatbin).params();
  expect(params == read_only, "the fat binary's params at one address");
  expect(params->list_cubin_images.size() == 1, "the fat binary's cubin through params()->list_cubin_images");
  for (PVBinaryImage* child : params->list_cubin_images) {
    PVBinaryImageExt_CUDACubin* cubin = PVBinaryImageExt_CUDACubin::get_ext_ptr(child);
    // A child without a cubin interface gives an empty map, so the next expectation fails instead
    // of a null pointer being used.
    const std::map<std::string, PVKernelDef*> kernels =
        cubin != nullptr ? cubin->get_map_kernel_def() : std::map<std::string, PVKernelDef*>{};
    expect(!kernels.empty(), "the fat binary's cubin has kernels");
    // The definitions are the host's, as the child images are.
    for (auto& [name, def] : kernels) delete def;
    delete child;
  }
  // The PTX children belong to the host too, although nothing else here looks at them.
  for (PVBinaryImage* child : params->list_ptx_images) delete child;
  delete base;
}

// A context created by name, held as the base: trace results go in through set_trace_result
// and come out of serialize().
void use_trace_results(PVKernelDef* def) {
  PVKernelExt_CUDA* launch = PVKernelExt_CUDA::create(def);
  auto& creators = PVInstrumentCxtFactory::instance().map_creators;
  // Uses find because operator[] would add an empty creator under a missing name.
  auto creator = creators.find("count_control_flow");
  expect(creator != creators.end(), "the trace tasks are registered");
  if (creator != creators.end()) {
    PVInstrumentCxt* cxt = creator->second(nullptr, launch->get_base_ptr());
    cxt->set_trace_result("host", "count", 1);
    cxt->set_trace_result("host", "count", 2);
    cxt->set_trace_result("host", "pcs", nlohmann::json::array({16, 32}));
    // The second "count" replaces the first, so the group holds two entries, "count" and "pcs",
    // and not three.
    expect(cxt->map_trace_result.at("host").size() == 2 && cxt->map_trace_result["host"]["count"] == 2,
           "set_trace_result replaces a value and keeps the group's others");
    nlohmann::json out = cxt->serialize();
    expect(out["map_trace_result"]["host"]["count"] == 2, "serialize() exports the host's results");
    // The host never set this group. Were it missing, operator[] on this non-const JSON value
    // would add a null of size 0, and the expectation would fail without an exception.
    expect(out["map_trace_result"]["sass_analysis"].size() == 3, "serialize() adds its own group");
    delete cxt;
  }
  // Stands outside the branch so the launch object is released even if no creator was found, and
  // after the context that was created from it.
  delete launch->get_base_ptr();
}

void use_jit_targets() {
  // The result is held in the driver header's own enum type, so this also checks at compile time
  // that the interface returns it.
  CUjit_target target = PVBinaryUtility_CUDA::arch_str_to_jit_target("90a");
  expect(target == CU_TARGET_COMPUTE_90A, "the JIT target of 90a");
  expect(PVBinaryUtility_CUDA::arch_str_to_jit_target("90") == CU_TARGET_COMPUTE_90, "the JIT target of 90");
  // Announces the library's coming report, so that a reader of the log does not take it for a
  // broken expectation.
  fprintf(stderr, "interface: an unknown architecture is reported next\n");
  // Architectures are given bare, as in "90"; the form with the "sm_" prefix is not recognised.
  expect(static_cast<unsigned>(PVBinaryUtility_CUDA::arch_str_to_jit_target("sm_90")) == 0,
         "an architecture without a JIT target gives 0");
}

// The ELF helpers of the image base over a handle the host opened with libelf.
void use_elf_helpers(std::vector<char>& bytes) {
  // libelf requires this call before its other functions are used.
  elf_version(EV_CURRENT);
  // The handle works on the caller's buffer and makes no copy, so the bytes have to stay in place
  // until elf_end.
  Elf* elf = elf_memory(bytes.data(), bytes.size());
  expect(PVBinaryImage::__verify_elf(elf) == PV_SUCCESS, "__verify_elf of a cubin");
  Elf_Scn* section = nullptr;
  expect(PVBinaryImage::__get_elf_section_by_name(elf, ".nv.info", &section) == PV_SUCCESS && section != nullptr,
         "__get_elf_section_by_name finds .nv.info");
  expect(PVBinaryImage::__get_elf_section_by_name(elf, ".no.such.section", &section) == PV_FAILED_NOT_EXIST,
         "__get_elf_section_by_name of a missing name gives 5");
  Elf_Data* data = nullptr;
  size_t count = 0;
  GElf_Shdr header{};
  // Entry 0 of an ELF symbol table is a reserved null symbol, so a count above 1 means at least
  // one real symbol.
  expect(PVBinaryImage::__get_elf_symtab(elf, &data, &count, &header) == PV_SUCCESS && count > 1 &&
             header.sh_type == SHT_SYMTAB,
         "__get_elf_symtab reads the symbol table");
  // The header is an optional output, and null leaves it out.
  expect(PVBinaryImage::__get_elf_symtab(elf, &data, &count, nullptr) == PV_SUCCESS, "__get_elf_symtab without header");
  // Ends the life of the section and symbol data obtained above. The size estimate that follows
  // reads the raw bytes and needs no handle.
  elf_end(elf);
  size_t size = 0;
  expect(PVBinaryImage::__estimate_elf_size(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), size) ==
                 PV_SUCCESS &&
             size == bytes.size(),
         "__estimate_elf_size spans the whole cubin");
}

// Every message class is built, written and read back the way protobuf's own classes are.
template <typename Message>
Message round_trip(const Message& message) {
  // Starts empty, so a field can only reach the copy through the wire bytes. A failed write or
  // read is reported under the message's full name, which tells the instantiations apart.
  Message copy;
  std::string wire;
  expect(message.SerializeToString(&wire), Message::descriptor()->full_name().c_str());
  expect(copy.ParseFromString(wire), Message::descriptor()->full_name().c_str());
  return copy;
}

void use_messages() {
  OperandProto operand;
  operand.set_name_str("Ra");
  operand.set_negation(true);
  // The returned pointer refers to an element owned by the operand, so setting it changes the
  // message and nothing has to be freed.
  ConstrainProto* constrain = operand.add_constrain_list();
  constrain->set_type_str("/ONLY64");
  const OperandProto operand_copy = round_trip(operand);
  expect(operand_copy.name_str() == "Ra" && operand_copy.negation() && operand_copy.constrain_list_size() == 1 &&
             operand_copy.constrain_list(0).type_str() == "/ONLY64",
         "OperandProto round trip");

  InstructionProto instruction;
  instruction.set_class_name("iadd3_");
  (*instruction.mutable_pipe_opecode())["alu"] = 4;
  const InstructionProto instruction_copy = round_trip(instruction);
  // The map is read with at, because the copy is const and operator[] would need to insert.
  expect(instruction_copy.class_name() == "iadd3_" && instruction_copy.pipe_opecode().at("alu") == 4,
         "InstructionProto round trip");

  SpecialRegisterMapProto registers;
  SpecialRegisterProto* reg = registers.add_registers();
  reg->set_name("SR_TID.X");
  reg->set_index(33);
  // The copy is a temporary that lives to the end of the whole expression, so reading through its
  // register is valid here.
  expect(round_trip(registers).registers(0).index() == 33, "SpecialRegisterMapProto round trip");

  SchedulingModelProto model;
  model.set_arch("90");
  expect(round_trip(model).arch() == "90", "SchedulingModelProto round trip");

  TpuInstructionProto tpu;
  tpu.set_mnemonic("vadd");
  expect(round_trip(tpu).mnemonic() == "vadd", "TpuInstructionProto round trip");

  AmdInstructionProto amd;
  amd.set_instruction_name("V_ADD_F32");
  amd.set_opcode(3);
  const AmdInstructionProto amd_copy = round_trip(amd);
  expect(amd_copy.instruction_name() == "V_ADD_F32" && amd_copy.opcode() == 3, "AmdInstructionProto round trip");
}

}  // namespace

// Status 2 means the arguments or the cubin could not be used and nothing was checked; 1 means
// that checks ran and at least one failed.
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::vector<char> bytes = read_file(argv[1]);
  PVBinaryImageExt_CUDACubin* cubin = PVBinaryImageExt_CUDACubin::create();
  // Loads the cubin from memory, while use_fatbin goes through the overload that takes a path. The
  // same bytes are used again by use_elf_helpers.
  if (bytes.empty() || cubin->get_base_ptr()->fill(bytes.data(), bytes.size()) != PV_SUCCESS) return 2;
  std::map<std::string, PVKernelDef*> kernels = cubin->get_map_kernel_def();
  if (kernels.empty()) return 2;
  // The map is ordered, so this is the kernel whose name sorts first, the same one on each run.
  PVKernelDef* def = kernels.begin()->second;

  use_params(cubin, def);
  use_fatbin(argv[2]);
  use_trace_results(def);
  use_jit_targets();
  use_elf_helpers(bytes);
  use_messages();

  // The definitions are the host's to delete. They go only now because the checks above use the
  // first of them, and before the cubin that their params refer to.
  for (auto& [name, kernel] : kernels) delete kernel;
  delete cubin;
  if (failures == 0) printf("interface holds\n");
  return failures == 0 ? 0 : 1;
}
