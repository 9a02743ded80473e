/*
 * Manages the device buffer that holds one record per thread of a traced launch, from sizing to
 * export. The thread count bounds the buffer size, the address calculation places its pointer
 * behind the kernel's existing parameters, and opening it allocates zeroed memory and queues that
 * pointer as an extra parameter. Collecting copies the records back, writes them as JSON and frees
 * the memory, while discarding frees it without reading. The context's extra_dmem links these
 * steps: it is set only by a successful open, and null means there is nothing to collect or
 * discard.
 */
#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/instrument/instrument_cxt.h"
#include "common/instrument/refusal.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "common/util/file_writer.h"
#include "common/util/json_writer.h"
#include "common/util/util_private_dir.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/driver/cuda_api.h"
#include "fenn/cuda_impl/driver/util_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

constexpr uint64_t kRecordSize = sizeof(pv_thread_trace_record);
// Kernel parameters start here in constant bank 0 on the architectures the tasks instrument.
constexpr uint64_t kParamBankStart = 0x210;

// Assembles width bytes, lowest first, so the result depends on neither host byte order nor
// alignment: 0x34 0x12 gives 0x1234. The cast comes before the shift because a byte promoted to
// int could not be shifted by 32 or more. The width must not exceed 8.
uint64_t read_le(const uint8_t* bytes, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

// Multiplies the six launch dimensions and leaves nb_threads at 0 on every failure.
pv_retval_t pv_trace_thread_count(const PVKernel* kernel, uint64_t& nb_threads) {
  nb_threads = 0;
  if (kernel == nullptr) {
    PV_WARN("failed to count the threads of the launch: no kernel launch");
    return PV_FAILED_INVALID_INPUT;
  }
  const uint32_t dims[] = {kernel->grid_dim_x,  kernel->grid_dim_y,  kernel->grid_dim_z,
                           kernel->block_dim_x, kernel->block_dim_y, kernel->block_dim_z};
  // The record offset, index << 5, is computed on the device in 32 bits.
  constexpr uint64_t kMaxThreads = (uint64_t{1} << 32) >> kPvTraceRecordShift;
  uint64_t count = 1;
  for (uint32_t dim : dims) {
    count *= dim;  // at most 2^27 * (2^32 - 1) before the check below: no wrap
    // Checked after each factor, so the product stays bounded before the next multiplication. A
    // grid of 1024 x 1024 x 1 with blocks of 128 gives exactly 2^27 and passes; blocks of 256 give
    // 2^28 and are refused. At the limit the last index, 2^27 - 1, shifted by 5 is 2^32 - 32,
    // which still fits in 32 bits.
    if (count == 0 || count > kMaxThreads) {
      PV_WARN("launch refused [%s]: grid(%u, %u, %u) x block(%u, %u, %u) has %s threads, at most %lu are traced",
              pv_refusal::kLaunchSize, dims[0], dims[1], dims[2], dims[3], dims[4], dims[5], count == 0 ? "no" : "too many",
              static_cast<unsigned long>(kMaxThreads));
      return PV_FAILED_INVALID_INPUT;
    }
  }
  nb_threads = count;
  return PV_SUCCESS;
}

pv_retval_t pv_trace_buffer_param_address(const PVKernelDef* def, uint64_t& address) {
  const auto* sass = dynamic_cast<const PVKernelDef_CUDA_SASS*>(def);
  // The cast yields null for a null def too, so def is not dereferenced in that case. Sizes and
  // offsets are parallel lists, and the loop below indexes both with one counter.
  if (sass == nullptr || def->list_param_sizes_reversed.size() != def->list_param_offsets_reversed.size()) {
    PV_WARN("failed to lay out the trace buffer parameter: no SASS kernel with a parameter layout");
    return PV_FAILED_INVALID_INPUT;
  }
  // Recorded parameters keep their offsets: the buffer follows the one that ends last.
  uint64_t end = 0;
  for (size_t i = 0; i < def->list_param_sizes_reversed.size(); ++i) {
    const uint64_t offset = def->list_param_offsets_reversed[i];
    const uint64_t size = def->list_param_sizes_reversed[i];
    // With both values held to 32 bits, their 64-bit sum below cannot wrap.
    if (offset > std::numeric_limits<uint32_t>::max() || size > std::numeric_limits<uint32_t>::max()) {
      PV_WARN("failed to lay out the trace buffer parameter: kernel(%s), parameter at offset(%lu) of size(%lu)",
              def->mangled_prototype.c_str(), static_cast<unsigned long>(offset), static_cast<unsigned long>(size));
      return PV_FAILED_INVALID_INPUT;
    }
    // The maximum is taken because list order does not say which parameter ends last: sizes {4, 8}
    // at offsets {8, 0} end at 12 and 8, so end is 12. Without parameters it stays 0.
    end = std::max(end, offset + size);
  }
  // The default start applies only when the kernel has no parameters and records no bank offset;
  // otherwise the kernel's own offset is used, even if it is 0.
  const uint64_t base = def->list_param_sizes_reversed.empty() && sass->param_cbank_offset == 0
                            ? kParamBankStart
                            : sass->param_cbank_offset;
  std::vector<uint64_t> addresses;
  pv_retval_t retval = PV_SUCCESS;
  // Asks for the place of a single 8-byte parameter, the buffer's device pointer, laid out from
  // end onwards. On failure address is left untouched.
  if (PV_CALL_FAILED(retval, PVBinaryImage_CUDACubin::get_param_constant_memory_addr({8}, end, addresses, base))) {
    PV_WARN("failed to instrumentation due to failed obtaining of constant memory layout for parameters");
    return retval;
  }
  address = addresses.back();
  return PV_SUCCESS;
}

// Changes the context only after both allocation and clearing succeed, so a failed open leaves no
// pointer or parameter behind. From then on the context holds the buffer until it is collected or
// discarded.
pv_retval_t pv_trace_buffer_open(PVInstrumentCxt& cxt, uint64_t nb_threads) {
  PVCudaApi& cuda = PVCudaApi::get();
  const uint64_t size = nb_threads * kRecordSize;  // nb_threads is at most 2^27
  void* buffer = nullptr;
  int sdk_retval = cuda.cuda_malloc(&buffer, size);
  if (sdk_retval != 0) {
    PV_WARN("failed to allocate extra CUDA memory for tracing: sdk_retval(%d)", sdk_retval);
    return PV_FAILED_SDK;
  }
  // A thread that never reaches a storing snippet must read back as zeros, not as leftover device
  // memory.
  sdk_retval = cuda.cuda_memset(buffer, 0, size);
  if (sdk_retval != 0) {
    PV_WARN("failed to memset extra CUDA memory for tracing: sdk_retval(%d)", sdk_retval);
    if (const int freed = cuda.cuda_free(buffer); freed != 0) {
      PV_WARN("failed to free extra CUDA memory for tracing: sdk_retval(%d)", freed);
    }
    return PV_FAILED_SDK;
  }
  cxt.extra_dmem = buffer;
  cxt.size_extra_dmem = size;
  // Value and size are parallel lists, so they are pushed here, and popped in the discard, as a
  // pair.
  cxt.extra_param_values.push_back(reinterpret_cast<uint64_t>(buffer));
  cxt.extra_param_sizes.push_back(8);
  return PV_SUCCESS;
}

// Undoes an open whose results are not wanted. It can be called repeatedly, since the pointer is
// cleared even when the free reports an error.
void pv_trace_buffer_discard(PVInstrumentCxt& cxt) {
  if (cxt.extra_dmem == nullptr) return;
  if (const int freed = PVCudaApi::get().cuda_free(cxt.extra_dmem); freed != 0) {
    PV_WARN("failed to free extra CUDA memory for tracing: sdk_retval(%d)", freed);
  }
  // The parameter is removed only if it is still the last one and holds this buffer's address, so
  // a value appended by someone else is not dropped.
  if (!cxt.extra_param_values.empty() && cxt.extra_param_values.back() == reinterpret_cast<uint64_t>(cxt.extra_dmem)) {
    cxt.extra_param_values.pop_back();
    cxt.extra_param_sizes.pop_back();
  }
  cxt.extra_dmem = nullptr;
  cxt.size_extra_dmem = 0;
}

// Depends on the mangled prototype alone, so every trace of the same kernel asks for the same file
// name.
std::string pv_trace_file_name(const std::string& mangled_prototype) {
  return "trace_" + PVUtilString::hash<16>(mangled_prototype) + ".json";
}

namespace {

// The trace file's text, written a piece at a time: the memory it takes is the records' and a
// few thousand results', whatever the number of threads.
pv_retval_t write_trace(pv_file_writer_t& file, std::string_view device_name, std::string_view kernel,
                        const std::vector<uint8_t>& records, int sm_clock_rate) {
  // Results between two hand-overs of the text to the file.
  constexpr uint64_t kResultsPerPiece = 512;
  std::string text;
  // Clearing the piece after the write keeps the text small and stops it from being written twice.
  const auto sink = [&](std::string& piece) {
    file.write(piece);
    piece.clear();
  };
  return pv_json_text_in_pieces(4, 0, text, sink, [&](pv_json_text_writer_t& writer, auto after_piece) {
    writer.begin_object();
    writer.member("device_name", device_name);
    writer.member("kernel", kernel);
    writer.key("results");
    writer.begin_array();
    const uint64_t nb_records = records.size() / kRecordSize;
    for (uint64_t i = 0; i < nb_records; ++i) {
      const uint8_t* record = records.data() + i * kRecordSize;
      writer.begin_object();
      writer.key("begin_ts");
      writer.value(read_le(record + offsetof(pv_thread_trace_record, begin_ts), 8));
      writer.key("end_ts");
      writer.value(read_le(record + offsetof(pv_thread_trace_record, end_ts), 8));
      writer.key("smid");
      writer.value(read_le(record + offsetof(pv_thread_trace_record, smid), 4));
      writer.key("thread_id");
      // The id is not stored in the record: the position in the buffer is the thread index.
      writer.value(i);
      writer.end_object();
      // Hands the text over after results 511, 1023 and so on.
      if (i % kResultsPerPiece == kResultsPerPiece - 1) after_piece();
    }
    writer.end_array();
    writer.key("sm_clock_rate");
    writer.value_tree(nlohmann::json(sm_clock_rate));
    writer.end_object();
    return PV_SUCCESS;
  });
}

// Every step that can fail before the file is committed returns with the device buffer still
// attached to the context, so the call can be repeated.
pv_retval_t collect_into_file(PVInstrumentCxt& cxt) {
  const std::type_info& type = typeid(cxt);
  // The size must be a whole number of records, because the export divides by the record size to
  // count them.
  if (cxt.extra_dmem == nullptr || cxt.size_extra_dmem == 0 || cxt.size_extra_dmem % kRecordSize != 0) {
    pv_report_member(PV_REPORT_WARN, type, &cxt, "nothing to collect: no trace buffer (adopt() did not succeed, or it was collected)");
    return PV_FAILED_NOT_READY;
  }
  const PVKernelDef* def = cxt._kernel != nullptr ? cxt._kernel->get_def() : nullptr;
  if (def == nullptr) {
    pv_report_member(PV_REPORT_WARN, type, &cxt, "nothing to collect: the context has no kernel definition");
    return PV_FAILED_INVALID_INPUT;
  }
  PVCudaApi& cuda = PVCudaApi::get();
  std::vector<uint8_t> tracing_result(cxt.size_extra_dmem);
  int sdk_retval = cuda.cuda_memcpy(tracing_result.data(), cxt.extra_dmem, tracing_result.size(),
                                    PV_CUDA_MEMCPY_DEVICE_TO_HOST);
  if (sdk_retval != 0) {
    PV_WARN("failed to memcpy extra CUDA memory for tracing: sdk_retval(%d)", sdk_retval);
    return PV_FAILED_SDK;
  }
  pv_cu_device_t cu_device = 0;
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, PVUtilCUDA::get_current_device(cu_device))) {
    pv_report_member(PV_REPORT_WARN, type, &cxt, "failed to get current CUDA device");
    return PV_FAILED_SDK;
  }
  int sm_clock_rate = 0;
  sdk_retval = cuda.cu_device_get_attribute(&sm_clock_rate, PV_CU_DEVICE_ATTRIBUTE_CLOCK_RATE, cu_device);
  if (sdk_retval != 0) {
    pv_report_member(PV_REPORT_WARN, type, &cxt, "failed to get gpu clock rate: cudv_result(%d)", sdk_retval);
    return PV_FAILED_SDK;
  }
  char device_name[1024] = {};
  // The zeroed array and the length reduced by one keep the last byte a terminator.
  sdk_retval = cuda.cu_device_get_name(device_name, sizeof(device_name) - 1, cu_device);
  if (sdk_retval != 0) {
    pv_report_member(PV_REPORT_WARN, type, &cxt, "failed to get gpu name: cudv_result(%d)", sdk_retval);
    return PV_FAILED_SDK;
  }
  // The file takes its name only when whole: a reader never finds a part of it there. Names come
  // from the binary: bytes that are not UTF-8 are replaced, not thrown on.
  const std::string name = pv_trace_file_name(def->mangled_prototype);
  pv_file_writer_t file;
  std::string file_path;
  // The order matters: the short-circuit reaches commit only once the whole text was written
  // without error.
  if (PVUtilPrivateDir::open_file_writer(name, file, file_path) != PV_SUCCESS ||
      write_trace(file, std::string_view(device_name, strnlen(device_name, sizeof(device_name))),
                  def->mangled_prototype, tracing_result, sm_clock_rate) != PV_SUCCESS ||
      file.commit() != PV_SUCCESS) {
    pv_report_member(PV_REPORT_WARN, type, &cxt, "failed to export register trace, failed to open file: file_path(%s)",
                     (PVUtilPrivateDir::path() + "/" + name).c_str());
    return PV_FAILED;
  }
  // Freed only after the commit, since until then the device holds the only lasting copy of the
  // records.
  sdk_retval = cuda.cuda_free(cxt.extra_dmem);
  if (sdk_retval != 0) {
    PV_WARN("failed to free extra CUDA memory for tracing: sdk_retval(%d)", sdk_retval);
    return PV_FAILED_SDK;
  }
  // Marks the buffer as collected: a second collect reports not ready, and a later discard does
  // nothing.
  cxt.extra_dmem = nullptr;
  return PV_SUCCESS;
}

}  // namespace

pv_retval_t pv_trace_buffer_collect(PVInstrumentCxt& cxt) {
  // Memory that runs out (the records' copy, the text) is an error of the call, never an
  // exception in the host; the buffer is then kept for another try.
  return pv_guarded_call(&cxt, "collecting the trace results", [&] { return collect_into_file(cxt); });
}
