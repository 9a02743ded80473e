#include "fenn/cuda_impl/binary/fatbin_reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/base/report.h"
#include "common/binary/lz4_block.h"
#include "common/memory/resident_memory.h"

namespace {

template <typename T>
T read_record(const uint8_t* at) {
  T record;
  memcpy(&record, at, sizeof(T));
  return record;
}

// a + b when it stays within limit; false otherwise (a wrap counts as beyond).
bool add_within(uint64_t a, uint64_t b, uint64_t limit, uint64_t& sum) {
  if (b > limit || a > limit - b) return false;
  sum = a + b;
  return true;
}

uint64_t round_up_8(uint64_t value) { return (value + 7) & ~uint64_t{7}; }

// Room for the declared decompressed bytes, padded to 8, made resident in one call rather than
// a fault per page as the decompressor first writes them (resident_memory.h): a library's cubins
// decompress to tens of megabytes.
void make_room(std::vector<uint8_t>& out, uint64_t declared) {
  const size_t size = round_up_8(declared);
  out.reserve(size);
  pv_make_resident(out.data(), size);
  out.resize(size);
}

// One LZ4 sequence emits at most 255 bytes per input byte (a match length run of 0xff
// bytes), plus the last literals; anything beyond cannot come out of the input.
uint64_t lz4_output_bound(uint64_t input) { return input * 255 + 16; }

// The most a zstd frame can give per input byte: a 4-byte block (3 header bytes and the byte
// it repeats) stands for at most 128 KiB.
uint64_t zstd_output_bound(uint64_t input) { return input * (128 * 1024 / 4); }

// A frame that does not state its size is decompressed as a stream, into a window the frame
// asks for; 8 MiB is what compression levels up to 19 use, and more is refused rather than
// allocated on a damaged header's word.
constexpr int k_zstd_window_log_max = 23;

// A frame's first bytes are read as a stream too, with zstd's own window limit: a frame that
// states its size decodes whatever its window, and only the pages written are touched.
constexpr int k_zstd_prefix_window_log_max = 27;

struct zstd_deleter_t {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

ZSTD_DCtx* new_zstd_context(int window_log_max) {
  ZSTD_DCtx* created = ZSTD_createDCtx();
  if (created != nullptr) ZSTD_DCtx_setParameter(created, ZSTD_d_windowLogMax, window_log_max);
  return created;
}

// The decompression contexts of the calling thread, kept for the next entry.
ZSTD_DCtx* zstd_context() {
  thread_local std::unique_ptr<ZSTD_DCtx, zstd_deleter_t> context(new_zstd_context(k_zstd_window_log_max));
  return context.get();
}

ZSTD_DCtx* zstd_prefix_context() {
  thread_local std::unique_ptr<ZSTD_DCtx, zstd_deleter_t> context(new_zstd_context(k_zstd_prefix_window_log_max));
  return context.get();
}

// Decompresses the first out.size() bytes of a zstd frame, or fewer when it holds fewer; out
// is cut to what came. False after a warning when the stream is damaged before then.
bool zstd_decompress_prefix(const uint8_t* input, size_t input_size, std::vector<uint8_t>& out) {
  ZSTD_DCtx* context = zstd_prefix_context();
  if (context == nullptr) {
    PV_WARN("zstd decompression failed: %s", "no decompression context");
    return false;
  }
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  ZSTD_inBuffer in{input, input_size, 0};
  ZSTD_outBuffer buffer{out.data(), out.size(), 0};
  while (buffer.pos < buffer.size) {
    const size_t before = buffer.pos;
    const size_t result = ZSTD_decompressStream(context, &buffer, &in);
    if (ZSTD_isError(result)) {
      PV_WARN("zstd decompression failed: %s", ZSTD_getErrorName(result));
      return false;
    }
    if (result == 0 || (in.pos == in.size && buffer.pos == before)) break;
  }
  out.resize(buffer.pos);
  return true;
}

// Decompresses a zstd payload of exactly `declared` bytes into out. A frame whose header
// gives its size is checked against the declared size before the output is allocated; one
// that does not is decompressed in steps, so the output grows only as far as data comes.
bool zstd_decompress(const uint8_t* input, size_t input_size, uint64_t declared, std::vector<uint8_t>& out) {
  if (zstd_context() == nullptr) {
    PV_WARN("zstd decompression failed: %s", "no decompression context");
    return false;
  }
  unsigned long long frame_size = ZSTD_getFrameContentSize(input, input_size);
  if (frame_size == ZSTD_CONTENTSIZE_ERROR) {
    PV_WARN("zstd decompression failed: %s", "no zstd frame");
    return false;
  }
  if (frame_size != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (frame_size != declared) {
      PV_WARN("zstd decompression size mismatch: decompressed size is %#zx, but header says %#zx",
              static_cast<size_t>(frame_size), static_cast<size_t>(declared));
      return false;
    }
    make_room(out, declared);
    size_t produced = ZSTD_decompressDCtx(zstd_context(), out.data(), declared, input, input_size);
    if (ZSTD_isError(produced)) {
      PV_WARN("zstd decompression failed: %s", ZSTD_getErrorName(produced));
      return false;
    }
    if (produced != declared) {
      PV_WARN("zstd decompression size mismatch: decompressed size is %#zx, but header says %#zx", produced,
              static_cast<size_t>(declared));
      return false;
    }
    return true;
  }
  ZSTD_DCtx* context = zstd_context();
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  // Address space for all the declared bytes, made resident only as they are written: grown by
  // copies, the output held two of itself at once and doubled past the declared size.
  out.reserve(static_cast<size_t>(declared) + 1);
  ZSTD_inBuffer in{input, input_size, 0};
  size_t produced = 0;
  size_t step = ZSTD_DStreamOutSize();
  for (;;) {
    // One byte of room beyond the declared size shows a stream that is longer.
    size_t room = static_cast<size_t>(std::min<uint64_t>(declared + 1, produced + step));
    out.resize(room);
    ZSTD_outBuffer buffer{out.data(), out.size(), produced};
    size_t result = ZSTD_decompressStream(context, &buffer, &in);
    produced = buffer.pos;
    if (ZSTD_isError(result)) {
      PV_WARN("zstd decompression failed: %s", ZSTD_getErrorName(result));
      return false;
    }
    if (result == 0 || produced > declared || (in.pos == in.size && buffer.pos < buffer.size)) break;
  }
  if (produced != declared) {
    PV_WARN("zstd decompression size mismatch: decompressed size is %#zx, but header says %#zx", produced,
            static_cast<size_t>(declared));
    return false;
  }
  out.resize(round_up_8(declared));
  return true;
}

}  // namespace

std::string pv_cuda_fatbin_entry_t::kind_text() const {
  switch (kind) {
    case PV_CUDA_FATBIN_KIND_ELF: return "ELF";
    case PV_CUDA_FATBIN_KIND_PTX: return "PTX";
    case PV_CUDA_FATBIN_KIND_LTO_IR: return "LTO IR";
  }
  return "kind " + std::to_string(kind);
}

bool PVUtilFatbin::is_header(const void* header, size_t size) {
  if (header == nullptr || size < sizeof(pv_cuda_fatbin_elf_header)) return false;
  auto record = read_record<pv_cuda_fatbin_elf_header>(static_cast<const uint8_t*>(header));
  return record.magic == PV_CUDA_FATBIN_MAGIC && record.version == PV_CUDA_FATBIN_VERSION &&
         record.header_size == PV_CUDA_FATBIN_HEADER_SIZE;
}

pv_retval_t PVUtilFatbin::container_size(const uint8_t* data, size_t size, uint64_t& total) {
  if (!is_header(data, size)) {
    PV_WARN("no fat-binary header: %zu bytes", size);
    return PV_FAILED_INVALID_INPUT;
  }
  auto header = read_record<pv_cuda_fatbin_elf_header>(data);
  if (!add_within(header.header_size, header.entries_size, size, total)) {
    PV_WARN("fat binary of %#lx bytes of entries reaches past the %#zx bytes held",
            static_cast<unsigned long>(header.entries_size), size);
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}

pv_retval_t PVUtilFatbin::list_containers(const uint8_t* data, size_t size, std::vector<pv_cuda_fatbin_span_t>& spans) {
  spans.clear();
  uint64_t at = 0;
  while (at < size) {
    if (data[at] == 0) {
      // Zero padding up to the next container, which starts at an 8-byte boundary. No tool
      // pads by more than an alignment: a longer run ends the walk instead of being read to its
      // end, gigabytes maybe.
      const uint64_t limit = std::min<uint64_t>(size, at + k_max_zero_padding);
      uint64_t end = at;
      while (end < limit && data[end] == 0) ++end;
      if (end == size) break;
      if (end == limit) {
        PV_WARN("no fat binary at offset %#lx of %#zx bytes: %#lx zero bytes or more, more than any padding; the "
                "rest is not read",
                static_cast<unsigned long>(at), size, static_cast<unsigned long>(k_max_zero_padding));
        return PV_FAILED_INVALID_INPUT;
      }
      at = end;
    }
    if (at % 8 != 0 || !is_header(data + at, size - at)) {
      PV_WARN("no fat binary at offset %#lx of %#zx bytes", static_cast<unsigned long>(at), size);
      return PV_FAILED_INVALID_INPUT;
    }
    uint64_t total = 0;
    pv_retval_t retval = container_size(data + at, size - at, total);
    if (retval != PV_SUCCESS) return retval;
    spans.push_back({at, total});
    at += total;
  }
  return PV_SUCCESS;
}

pv_retval_t PVUtilFatbin::list_entries(const uint8_t* data, size_t size, std::vector<pv_cuda_fatbin_entry_t>& entries) {
  entries.clear();
  uint64_t end = 0;
  pv_retval_t retval = container_size(data, size, end);
  if (retval != PV_SUCCESS) return retval;
  uint64_t at = PV_CUDA_FATBIN_HEADER_SIZE;
  for (uint32_t index = 0; at < end; ++index) {
    uint64_t header_end = 0;
    if (!add_within(at, sizeof(pv_cuda_fatbin_text_header), end, header_end)) {
      PV_WARN("fat-binary entry %u: header at %#lx reaches past the end %#lx", index, static_cast<unsigned long>(at),
              static_cast<unsigned long>(end));
      return PV_FAILED_INVALID_INPUT;
    }
    auto header = read_record<pv_cuda_fatbin_text_header>(data + at);
    pv_cuda_fatbin_entry_t entry;
    entry.index = index;
    entry.kind = header.kind;
    entry.arch = header.arch;
    entry.flags = header.flags;
    entry.offset = at;
    entry.payload_size = header.payload_size;
    uint64_t next = 0;
    if (header.header_size < sizeof(pv_cuda_fatbin_text_header) ||
        !add_within(at, header.header_size, end, entry.payload_offset) ||
        !add_within(entry.payload_offset, header.payload_size, end, next)) {
      PV_WARN("fat-binary entry %u: header of %u bytes and payload of %#lx bytes reach past the end %#lx", index,
              header.header_size, static_cast<unsigned long>(header.payload_size), static_cast<unsigned long>(end));
      return PV_FAILED_INVALID_INPUT;
    }
    if (entry.compression() == PV_CUDA_FATBIN_STORED) {
      entry.data_size = header.payload_size;
    } else {
      entry.data_size = header.compressed_size;
      entry.decompressed_size = header.decompressed_size;
      if (entry.data_size > entry.payload_size) {
        PV_WARN("fat-binary entry %u: compressed size %#lx exceeds its payload of %#lx bytes", index,
                static_cast<unsigned long>(entry.data_size), static_cast<unsigned long>(entry.payload_size));
        return PV_FAILED_INVALID_INPUT;
      }
    }
    if (header.name_offset != 0) {
      uint64_t name_start = 0;
      uint64_t name_end = 0;
      if (!add_within(at, header.name_offset, end, name_start) ||
          !add_within(name_start, header.name_length, end - 1, name_end) || data[name_end] != 0) {
        PV_CHECK_RETVAL(PV_FAILED_INVALID_INPUT, "PVBinaryImage_CUDAFatbin::__verify_fatbin_text_hdr(fatbin_text_hdr)");
        PV_WARN("failed to verify fatbin text header");
        return PV_FAILED_INVALID_INPUT;
      }
      entry.name.assign(reinterpret_cast<const char*>(data + name_start), header.name_length);
    }
    entries.push_back(std::move(entry));
    at = next;
  }
  return PV_SUCCESS;
}

namespace {

// Whether the entry's payload lies within the size bytes held; false after a warning.
bool payload_within(size_t size, const pv_cuda_fatbin_entry_t& entry) {
  uint64_t data_end = 0;
  uint64_t payload_end = 0;
  if (!add_within(entry.payload_offset, entry.data_size, size, data_end) ||
      !add_within(entry.payload_offset, entry.payload_size, size, payload_end) || data_end > payload_end) {
    PV_WARN("fat-binary entry %u: payload reaches past the %#zx bytes held", entry.index, size);
    return false;
  }
  return true;
}

}  // namespace

pv_retval_t PVUtilFatbin::read_prefix(const uint8_t* data, size_t size, const pv_cuda_fatbin_entry_t& entry,
                                      size_t count, std::vector<uint8_t>& prefix) {
  prefix.clear();
  if (!payload_within(size, entry)) return PV_FAILED_INVALID_INPUT;
  const uint8_t* payload = data + entry.payload_offset;
  switch (entry.compression()) {
    case PV_CUDA_FATBIN_STORED:
      prefix.assign(payload, payload + std::min<uint64_t>(count, entry.payload_size));
      return PV_SUCCESS;
    case PV_CUDA_FATBIN_LZ4: {
      prefix.resize(static_cast<size_t>(std::min<uint64_t>(count, entry.decompressed_size)));
      prefix.resize(pv_lz4_decode_prefix(payload, entry.data_size, prefix.data(), prefix.size()));
      return PV_SUCCESS;
    }
    case PV_CUDA_FATBIN_ZSTD:
      prefix.resize(static_cast<size_t>(std::min<uint64_t>(count, entry.decompressed_size)));
      return zstd_decompress_prefix(payload, entry.data_size, prefix) ? PV_SUCCESS : PV_FAILED_INVALID_INPUT;
  }
  return PV_FAILED_INVALID_INPUT;
}

pv_retval_t PVUtilFatbin::read_content(const uint8_t* data, size_t size, const pv_cuda_fatbin_entry_t& entry,
                                       std::vector<uint8_t>& content) {
  content.clear();
  if (!payload_within(size, entry)) return PV_FAILED_INVALID_INPUT;
  const uint64_t data_end = entry.payload_offset + entry.data_size;
  const uint64_t payload_end = entry.payload_offset + entry.payload_size;
  const uint8_t* payload = data + entry.payload_offset;
  pv_cuda_fatbin_compression_t compression = entry.compression();
  if (compression == PV_CUDA_FATBIN_STORED) {
    content.assign(payload, payload + entry.payload_size);
    return PV_SUCCESS;
  }

  // The compressed bytes are padded with zeros to the next 8-byte boundary.
  uint64_t padding = round_up_8(data_end) - data_end;
  if (padding > payload_end - data_end) padding = payload_end - data_end;
  for (uint64_t i = 0; i < padding; ++i) {
    if (data[data_end + i] != 0) {
      PV_WARN("expected %#zx zero bytes, got:", static_cast<size_t>(padding));
      return PV_FAILED_INVALID_INPUT;
    }
  }
  uint64_t declared = entry.decompressed_size;
  uint64_t bound = compression == PV_CUDA_FATBIN_LZ4 ? lz4_output_bound(entry.data_size) : zstd_output_bound(entry.data_size);
  if (declared > k_max_decompressed_size || declared > bound) {
    PV_WARN("fat-binary entry %u: declared decompressed size %#lx is beyond what %#lx compressed bytes can give",
            entry.index, static_cast<unsigned long>(declared), static_cast<unsigned long>(entry.data_size));
    return PV_FAILED_INVALID_INPUT;
  }
  bool decompressed = false;
  if (compression == PV_CUDA_FATBIN_ZSTD) {
    decompressed = zstd_decompress(payload, entry.data_size, declared, content);
  } else {
    make_room(content, declared);
    size_t consumed = 0;
    uint64_t produced = pv_lz4_decode_block(payload, entry.data_size, content.data(), declared, consumed);
    decompressed = produced == declared && consumed == entry.data_size;
    if (produced != declared) {
      PV_WARN("decompression failed: decompressed size is %#zx, but header says %#zx", static_cast<size_t>(produced),
              static_cast<size_t>(declared));
      PV_WARN("input pos: %#zx, output pos: %#zx", static_cast<size_t>(entry.payload_offset),
              static_cast<size_t>(produced));
    } else if (!decompressed) {
      // The stream goes on past the declared size: what the header says is not all it holds.
      PV_WARN("decompression failed: the stream holds more than the %#zx bytes the header says: %#zx of its %#zx "
              "bytes give them",
              static_cast<size_t>(declared), consumed, static_cast<size_t>(entry.data_size));
    }
  }
  if (!decompressed) {
    content.clear();
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}
