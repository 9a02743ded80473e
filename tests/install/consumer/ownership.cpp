// A host that follows the rule for the kernel definitions that cubin and PTX images hand out
// (get_map_kernel_def, get_kerneldef_by_name): each one is the host's, to delete whenever it
// likes, before or after the image's end, while the image goes on working and builds a deleted
// kernel anew when it is asked for it again. Built with AddressSanitizer, every sequence must
// run without a report or a leak; the host deletes them on other threads too, while the image
// works (built with ThreadSanitizer: no report either). Usage: ownership CUBIN PTX DIRECTORY
// OTHER_CUBIN OTHER_PTX, every image holding the kernels "first" (two parameters) and "second",
// whose code differs between CUBIN and OTHER_CUBIN, and between PTX and OTHER_PTX; exports go
// into DIRECTORY. Exit status 0 when everything holds; otherwise each broken expectation is
// printed.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/binary/binary_image.h"
#include "common/instrument/instrument_cxt.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "fenn/cuda_impl/binary/binary_image_ptx_ext.h"
#include "fenn/cuda_impl/kernel/kernel_cuda_ext.h"

namespace {

int failures = 0;

void expect(bool holds, const std::string& what) {
  if (holds) return;
  ++failures;
  fprintf(stderr, "ownership: %s\n", what.c_str());
}

using defs_t = std::map<std::string, PVKernelDef*>;

// How the host takes definitions: the whole map, or the kernel "first" by name.
struct take_t {
  const char* name;
  std::function<defs_t(std::function<PVKernelDef*(const std::string&)> by_name, std::function<defs_t()> map)> take;
};
const take_t kTakes[] = {
    {"the map", [](auto, auto map) { return map(); }},
    {"one by name", [](auto by_name, auto) { return defs_t{{"first", by_name("first")}}; }},
};

// The instruction counts of the definitions, then the definitions deleted.
std::map<std::string, size_t> count_and_delete(const defs_t& defs) {
  std::map<std::string, size_t> counts;
  for (const auto& [name, def] : defs) {
    if (def == nullptr) continue;
    counts[name] = def->list_instructions.size();
    delete def;
  }
  return counts;
}

void delete_all(const defs_t& defs) {
  for (const auto& [name, def] : defs) delete def;
}

// Instruments a launch of def unchanged: the host's own trivial task, which needs no device.
class copy_cxt_t : public PVInstrumentCxt {
 public:
  explicit copy_cxt_t(PVKernel* launch) : PVInstrumentCxt(nullptr, launch) {}
  pv_retval_t adopt() override {
    output_instructions = _kernel->get_def()->list_instructions;
    return PV_SUCCESS;
  }
};

// The cubin that instrumenting def writes; empty when it is refused.
std::vector<uint8_t> instrumented(PVBinaryImageExt_CUDACubin* cubin, PVKernelDef* def) {
  PVKernelExt_CUDA* launch = PVKernelExt_CUDA::create(def);
  std::vector<uint8_t> bytes;
  {
    copy_cxt_t cxt(launch->get_base_ptr());
    if (cubin->dynamic_instrument(&cxt) == PV_SUCCESS) bytes = cxt.instrumented_binary_bytes;
  }
  delete launch->get_base_ptr();
  return bytes;
}

bool instrument(PVBinaryImageExt_CUDACubin* cubin, PVKernelDef* def) { return !instrumented(cubin, def).empty(); }

// What a fresh image of the cubin's current bytes writes for its kernel name.
std::vector<uint8_t> instrumented_afresh(PVBinaryImageExt_CUDACubin* cubin, const std::string& name) {
  std::unique_ptr<PVBinaryImageExt_CUDACubin> fresh(cubin->clone());
  PVKernelDef* def = nullptr;
  if (fresh == nullptr || fresh->get_kerneldef_by_name(name, def) != PV_SUCCESS) return {};
  std::vector<uint8_t> bytes = instrumented(fresh.get(), def);
  delete def;
  return bytes;
}

// A held definition of the kernel name, taken and written as the image's own would be.
bool instrumented_as_afresh(PVBinaryImageExt_CUDACubin* cubin, PVKernelDef* held, const std::string& name) {
  const std::vector<uint8_t> bytes = instrumented(cubin, held);
  return !bytes.empty() && bytes == instrumented_afresh(cubin, name);
}

// The cubin's kernel by name, then instrumented; the definition deleted after.
bool instrument_by_name(PVBinaryImageExt_CUDACubin* cubin, const std::string& name) {
  PVKernelDef* def = nullptr;
  if (cubin->get_kerneldef_by_name(name, def) != PV_SUCCESS || def == nullptr) return false;
  const bool done = instrument(cubin, def);
  delete def;
  return done;
}

// Asks again for what was deleted: the definitions are whole, and the host deletes them too.
bool ask_for_map(const std::function<defs_t()>& map, const std::map<std::string, size_t>& counts) {
  const defs_t again = map();
  bool whole = again.size() == 2;
  for (const auto& [name, count] : counts) {
    whole = whole && again.count(name) != 0 && again.at(name)->list_instructions.size() == count;
  }
  count_and_delete(again);
  return whole;
}

bool ask_by_name(const std::function<PVKernelDef*(const std::string&)>& by_name, const std::string& name,
                 size_t count) {
  PVKernelDef* def = by_name(name);
  const bool whole = def != nullptr && def->list_instructions.size() == count;
  delete def;
  return whole;
}

PVBinaryImageExt_CUDACubin* cubin_of(const std::string& path) {
  PVBinaryImageExt_CUDACubin* cubin = PVBinaryImageExt_CUDACubin::create();
  expect(cubin->get_base_ptr()->fill(path) == PV_SUCCESS, "the cubin fills");
  return cubin;
}

PVBinaryImageExt_CUDAPTX* ptx_of(const std::string& path) {
  PVBinaryImageExt_CUDAPTX* ptx = PVBinaryImageExt_CUDAPTX::create();
  expect(ptx->get_base_ptr()->fill(path) == PV_SUCCESS, "the PTX module fills");
  return ptx;
}

// Every way of taking, then deleting what was taken, then every operation, then the image's end.
template <typename Image, typename Operation>
void run_after_delete(const char* kind, const std::function<Image*()>& make,
                      const std::map<std::string, Operation>& operations) {
  for (const take_t& take : kTakes) {
    for (const auto& [operation, run] : operations) {
      Image* image = make();
      const auto by_name = [image](const std::string& name) {
        PVKernelDef* def = nullptr;
        return image->get_kerneldef_by_name(name, def) == PV_SUCCESS ? def : nullptr;
      };
      const auto map = [image] { return image->get_map_kernel_def(); };
      const defs_t taken = take.take(by_name, map);
      const std::string what = std::string(kind) + ": " + take.name;
      expect(!taken.empty() && taken.begin()->second != nullptr, what + " is handed out");
      const std::map<std::string, size_t> counts = count_and_delete(taken);
      expect(run(image, counts), what + " deleted, then " + operation);
      delete image;
    }
  }
}

using cubin_operation_t = std::function<bool(PVBinaryImageExt_CUDACubin*, const std::map<std::string, size_t>&)>;
using ptx_operation_t = std::function<bool(PVBinaryImageExt_CUDAPTX*, const std::map<std::string, size_t>&)>;

void cubin_sequences(const std::string& path, const std::string& directory) {
  const std::map<std::string, cubin_operation_t> operations = {
      {"nothing before the image's end", [](auto*, const auto&) { return true; }},
      {"every kernel exported",
       [&](PVBinaryImageExt_CUDACubin* cubin, const auto&) {
         return cubin->export_parse_result({"*"}, {kPvCudaCubinParseContent_Instructions}, directory) == PV_SUCCESS;
       }},
      {"the deleted kernel exported by name",
       [&](PVBinaryImageExt_CUDACubin* cubin, const auto&) {
         return cubin->export_parse_result({"first"}, {kPvCudaCubinParseContent_DebugInfo}, directory) == PV_SUCCESS;
       }},
      {"an argument added, then the kernel asked for again",
       [](PVBinaryImageExt_CUDACubin* cubin, const auto&) {
         PVKernelDef* def = nullptr;
         const bool added = cubin->add_argument("first", 8) == PV_SUCCESS &&
                            cubin->get_kerneldef_by_name("first", def) == PV_SUCCESS &&
                            def->list_param_sizes_reversed.size() == 3;
         delete def;
         return added;
       }},
      {"the kernel asked for again and instrumented",
       [](PVBinaryImageExt_CUDACubin* cubin, const auto&) { return instrument_by_name(cubin, "first"); }},
      {"the map asked for again",
       [](PVBinaryImageExt_CUDACubin* cubin, const auto& counts) {
         return ask_for_map([cubin] { return cubin->get_map_kernel_def(); }, counts);
       }},
  };
  run_after_delete<PVBinaryImageExt_CUDACubin>("cubin", [&] { return cubin_of(path); }, operations);

  // Held across every operation and deleted after the image's end: the definitions stay whole.
  PVBinaryImageExt_CUDACubin* cubin = cubin_of(path);
  const defs_t held = cubin->get_map_kernel_def();
  expect(held.size() == 2, "cubin: the map holds both kernels");
  expect(cubin->export_parse_result({"*"}, {kPvCudaCubinParseContent_Instructions}, directory) == PV_SUCCESS,
         "cubin: export while the host holds the map");
  expect(instrument(cubin, held.at("second")), "cubin: a held definition instrumented");
  expect(cubin->add_argument("first", 8) == PV_SUCCESS && held.at("first")->list_param_sizes.size() == 3,
         "cubin: an argument added to a held definition");
  // Still the kernel the image holds: its code did not change, and it has the new parameter.
  expect(instrumented_as_afresh(cubin, held.at("first"), "first"),
         "cubin: a held definition whose kernel got an argument is instrumented as a fresh image's");
  expect(cubin->add_argument("second", 8) == PV_SUCCESS &&
             instrumented_as_afresh(cubin, held.at("first"), "first"),
         "cubin: a held definition is instrumented after an argument added to another kernel");
  PVKernelDef* fresh = nullptr;
  expect(cubin->get_kerneldef_by_name("first", fresh) == PV_SUCCESS && fresh != held.at("first"),
         "cubin: the rewritten cubin's kernel is a new definition");
  delete cubin;
  for (const auto& [name, def] : held) {
    expect(!def->list_instructions.empty(), "cubin: " + name + " outlives its image");
  }
  count_and_delete(held);
  delete fresh;
}

// The names and instruction counts of a map, which the host then deletes.
std::map<std::string, size_t> shape_of(const defs_t& defs) { return count_and_delete(defs); }

// New bytes: a definition of the old ones, or of a deleted image, is not instrumented against
// them, while the image's own definition of the new bytes is; the held ones stay whole.
void cubin_refill_sequences(const std::string& path, const std::string& other_path) {
  PVBinaryImageExt_CUDACubin* cubin = cubin_of(path);
  const defs_t held = cubin->get_map_kernel_def();
  expect(held.size() == 2, "cubin: the map holds both kernels");
  const size_t count = held.at("first")->list_instructions.size();
  expect(cubin->get_base_ptr()->fill(path) == PV_SUCCESS && instrumented_as_afresh(cubin, held.at("first"), "first"),
         "cubin: a definition of the same bytes filled again is instrumented as a fresh image's");
  expect(cubin->get_base_ptr()->fill(other_path) == PV_SUCCESS, "cubin: filled with other bytes");
  expect(!instrument(cubin, held.at("first")), "cubin: a definition of the bytes before a refill is refused");
  expect(instrument_by_name(cubin, "first"), "cubin: the refilled image's own definition instrumented");
  PVBinaryImageExt_CUDACubin* fresh = cubin_of(other_path);
  expect(shape_of(cubin->get_map_kernel_def()) == shape_of(fresh->get_map_kernel_def()),
         "cubin: the refilled image's map is a fresh image's of the same bytes");
  delete fresh;
  // Made after the delete, the next image may well lie where the deleted one did.
  delete cubin;
  PVBinaryImageExt_CUDACubin* next = cubin_of(path);
  expect(!instrument(next, held.at("first")), "cubin: a definition of a deleted image is refused by another");
  delete next;
  expect(held.at("first")->list_instructions.size() == count, "cubin: a held definition outlives the refill");
  count_and_delete(held);
}

// New text: the map, the kernels by name and the edits are the new text's; the held definitions
// stay whole.
void ptx_refill_sequences(const std::string& path, const std::string& other_path) {
  PVBinaryImageExt_CUDAPTX* ptx = ptx_of(path);
  const defs_t held = ptx->get_map_kernel_def();
  expect(held.size() == 2, "PTX: the map holds both kernels");
  const size_t count = held.at("second")->list_instructions.size();
  expect(ptx->get_base_ptr()->fill(other_path) == PV_SUCCESS, "PTX: filled with other text");
  PVBinaryImageExt_CUDAPTX* fresh = ptx_of(other_path);
  const std::map<std::string, size_t> fresh_shape = shape_of(fresh->get_map_kernel_def());
  const defs_t again = ptx->get_map_kernel_def();
  bool none_held = true;
  for (const auto& [name, def] : again) {
    for (const auto& [held_name, held_def] : held) none_held = none_held && held_def != def;
  }
  expect(none_held, "PTX: the refilled image's map holds none of the old definitions");
  expect(shape_of(again) == fresh_shape, "PTX: the refilled image's map is a fresh image's of the same text");
  const auto by_name = [ptx](const std::string& name) {
    PVKernelDef* def = nullptr;
    return ptx->get_kerneldef_by_name(name, def) == PV_SUCCESS ? def : nullptr;
  };
  expect(ask_by_name(by_name, "second", fresh_shape.at("second")), "PTX: a kernel by name is the new text's");
  expect(ptx->insert_instruction("second", 0, "ret;", true) == PV_SUCCESS &&
             ask_by_name(by_name, "second", fresh_shape.at("second") + 1),
         "PTX: an edit after the refill is made in the new text");
  delete ptx;
  delete fresh;
  expect(held.at("second")->list_instructions.size() == count, "PTX: a held definition outlives the refill");
  count_and_delete(held);
}

void ptx_sequences(const std::string& path) {
  const std::map<std::string, ptx_operation_t> operations = {
      {"nothing before the image's end", [](auto*, const auto&) { return true; }},
      {"an instruction inserted, then the kernel asked for again",
       [](PVBinaryImageExt_CUDAPTX* ptx, const auto& counts) {
         return ptx->insert_instruction("first", 0, "ret;", true) == PV_SUCCESS &&
                ask_by_name([ptx](const std::string& name) {
                  PVKernelDef* def = nullptr;
                  return ptx->get_kerneldef_by_name(name, def) == PV_SUCCESS ? def : nullptr;
                }, "first", counts.at("first") + 1);
       }},
      {"a register declared and an argument added",
       [](PVBinaryImageExt_CUDAPTX* ptx, const auto&) {
         return ptx->allocate_register("first", "%pvx", ".b32", "", 1, -1, -1) == PV_SUCCESS &&
                ptx->add_argument("first", ".u32", "pv_extra", false, "", 0, 0) == PV_SUCCESS;
       }},
      {"the map asked for again",
       [](PVBinaryImageExt_CUDAPTX* ptx, const auto& counts) {
         return ask_for_map([ptx] { return ptx->get_map_kernel_def(); }, counts);
       }},
  };
  run_after_delete<PVBinaryImageExt_CUDAPTX>("PTX", [&] { return ptx_of(path); }, operations);

  // Held across an edit, which keeps it in step, and deleted after the image's end.
  PVBinaryImageExt_CUDAPTX* ptx = ptx_of(path);
  const defs_t held = ptx->get_map_kernel_def();
  expect(held.size() == 2, "PTX: the map holds both kernels");
  const size_t count = held.at("first")->list_instructions.size();
  expect(ptx->insert_instruction("first", 0, "ret;", true) == PV_SUCCESS &&
             held.at("first")->list_instructions.size() == count + 1,
         "PTX: an edit keeps the held definition in step");
  delete ptx;
  count_and_delete(held);
}

// Runs here and there at once, there on a thread of its own, both starting together so that
// they overlap.
void at_once(const std::function<void()>& here, const std::function<void()>& there) {
  std::atomic<int> ready{0};
  std::thread worker([&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    there();
  });
  ready.fetch_add(1);
  while (ready.load() < 2) std::this_thread::yield();
  here();
  worker.join();
}

// A host hands the definitions it is given to a worker thread, which deletes them while the
// image goes on here: each operation, then the image's end. Several rounds, so that the two
// meet at different points; the image answers whole after each.
template <typename Image>
void delete_on_another_thread(const char* kind, const std::function<Image*()>& make,
                              const std::map<std::string, std::function<bool(Image*)>>& operations) {
  constexpr int kRounds = 12;
  const std::string prefix = std::string(kind) + ": definitions deleted on another thread while ";
  for (const auto& [operation, run] : operations) {
    for (int round = 0; round < kRounds; ++round) {
      Image* image = make();
      const defs_t taken = image->get_map_kernel_def();
      bool done = false;
      // The worker deletes and reads nothing: an edit may be changing the definition meanwhile.
      at_once([&] { done = run(image); }, [&] { delete_all(taken); });
      expect(done, prefix + operation);
      expect(count_and_delete(image->get_map_kernel_def()).size() == 2, prefix + operation + ", then the map");
      delete image;
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    Image* image = make();
    const defs_t taken = image->get_map_kernel_def();
    expect(taken.size() == 2, prefix + "the image ends: the map");
    at_once([&] { delete image; }, [&] { delete_all(taken); });
  }
}

void thread_sequences(const std::string& cubin_path, const std::string& ptx_path, const std::string& directory,
                      const std::string& other_cubin, const std::string& other_ptx) {
  delete_on_another_thread<PVBinaryImageExt_CUDACubin>(
      "cubin", [&] { return cubin_of(cubin_path); },
      {
          {"the image is refilled",
           [&](PVBinaryImageExt_CUDACubin* cubin) { return cubin->get_base_ptr()->fill(other_cubin) == PV_SUCCESS; }},
          {"an argument is added",
           [](PVBinaryImageExt_CUDACubin* cubin) { return cubin->add_argument("first", 8) == PV_SUCCESS; }},
          {"every kernel is exported",
           [&](PVBinaryImageExt_CUDACubin* cubin) {
             return cubin->export_parse_result({"*"}, {kPvCudaCubinParseContent_Instructions}, directory) ==
                    PV_SUCCESS;
           }},
      });
  delete_on_another_thread<PVBinaryImageExt_CUDAPTX>(
      "PTX", [&] { return ptx_of(ptx_path); },
      {
          {"the image is refilled",
           [&](PVBinaryImageExt_CUDAPTX* ptx) { return ptx->get_base_ptr()->fill(other_ptx) == PV_SUCCESS; }},
          {"an argument is added",
           [](PVBinaryImageExt_CUDAPTX* ptx) {
             return ptx->add_argument("first", ".u32", "pv_extra", false, "", 0, 0) == PV_SUCCESS;
           }},
          {"an instruction is inserted",
           [](PVBinaryImageExt_CUDAPTX* ptx) { return ptx->insert_instruction("first", 0, "ret;", true) == PV_SUCCESS; }},
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  cubin_sequences(argv[1], argv[3]);
  cubin_refill_sequences(argv[1], argv[4]);
  ptx_sequences(argv[2]);
  ptx_refill_sequences(argv[2], argv[5]);
  thread_sequences(argv[1], argv[2], argv[3], argv[4], argv[5]);
  if (failures == 0) printf("ownership holds\n");
  return failures == 0 ? 0 : 1;
}
