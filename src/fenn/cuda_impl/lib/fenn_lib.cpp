#include "fenn/cuda_impl/lib/fenn_lib.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/report.h"
#include "common/util/util_filesystem.h"
#include "common/util/util_system.h"
#include "fenn/cuda_impl/assemble/load_failure.h"
#include "fenn/cuda_impl/assemble/load_instruction_set.h"
#include "fenn/cuda_impl/lib/isa_keys.h"
#include "fenn/cuda_impl/lib/register_instruction_sets.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kFallbackDirectory = "/usr/share/pivane/cuda";

constexpr std::array<std::string_view, 50> kToolProcesses = {
    "ptxas", "nvcc",  "nvidia-smi", "cudafe++", "fatbinary", "nvlink", "cc1",    "cc1plus", "gcc",  "g++",
    "cicc",  "clang", "clang++",    "ld",       "gold",      "lld",    "as",     "ar",      "make", "cmake",
    "ninja", "rustc", "cargo",      "go",       "sh",        "bash",   "zsh",    "dash",    "csh",  "tcsh",
    "fish",  "ldconfig", "env",     "su",       "sudo",      "gdb",    "strace", "ltrace",  "valgrind", "ls",
    "cat",   "grep",  "awk",        "sed",      "rm",        "cp",     "mv",     "ps",      "top",  "htop",
};

[[noreturn]] void fail(int line, const std::string& detail) { __pv_throw_load_failure(kPVEntrySource, line, detail); }

// The same for a failure that concerns `file`, recording why in words.
[[noreturn]] void fail_file(int line, const std::string& detail, const std::string& file, const char* reason) {
  PVLoadFailure failure(kPVEntrySource, line, detail);
  failure.concerns(file, reason);
  throw failure;
}

// Built on first use, so it is complete before any load sequence reads it.
const std::map<std::string, std::string>& arch_version_to_key() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> keys;
    __pv_fill_arch_version_to_key(keys);
    return keys;
  }();
  return table;
}

// A "file" of meta.json must name something inside the directory.
bool stays_inside_directory(const std::string& file) {
  const fs::path path(file);
  if (path.has_root_path()) return false;
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// The width of every SASS word the decoder reads (sm_70 and later): 128 bits.
constexpr uint32_t kInstructionSize = 16;

// Deeper nesting than this in meta.json is refused while parsing: the metadata is copied
// into every set, and a copy recurses once per level.
constexpr int kMaxMetaDepth = 64;

// meta.json lists a few instruction sets with their metadata: a few kilobytes. A larger file is
// refused before it is read, so that the load never reads or parses a text of any size.
constexpr uint64_t kMaxMetaBytes = uint64_t{1} << 20;

// An "arch_version" is a short text ("90a", "9.0"), copied into every definition the set
// makes; a longer one is refused.
constexpr size_t kMaxArchVersionLength = 32;

// "instruction_size" as an integer: an integral JSON number (16 or 16.0) equal to the word
// width the decoder reads. Booleans, fractions and values that would wrap are refused.
bool read_instruction_size(const json& value, uint32_t& size) {
  if (value.is_boolean()) return false;
  if (!value.is_number()) value.get<uint32_t>();  // the JSON library's type error 302
  const bool exact = value.is_number_unsigned() ? value.get<uint64_t>() == kInstructionSize
                     : value.is_number_integer() ? value.get<int64_t>() == static_cast<int64_t>(kInstructionSize)
                                                 : value.get<double>() == static_cast<double>(kInstructionSize);
  if (!exact) return false;
  size = kInstructionSize;
  return true;
}

// Parses meta.json, refusing nesting deeper than kMaxMetaDepth: the deep part is dropped
// while it is read, so no deep tree is ever built.
json parse_meta(const std::vector<char>& bytes) {
  bool too_deep = false;
  auto bound_depth = [&too_deep](int depth, json::parse_event_t event, json&) {
    if (depth > kMaxMetaDepth &&
        (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json root = json::parse(bytes.begin(), bytes.end(), bound_depth, true, false);
  if (too_deep) fail(71, "meta.json nests deeper than " + std::to_string(kMaxMetaDepth) + " levels");
  return root;
}

// What the last load sequence could not register: by architecture text, the file that failed
// and why, or that the load stopped at an earlier failure; and a failure of meta.json itself,
// which leaves every architecture without a set.
struct load_failures_t {
  std::mutex mutex;
  std::map<std::string, std::string> map_arch_to_failure;
  std::string failure_of_every_arch;
};

load_failures_t& load_failures() {
  static auto* failures = new load_failures_t();
  return *failures;
}

// The failure in a line: the file and why, as precisely as the failure tells them.
std::string describe(const std::exception& error, const std::string& path) {
  const auto* failure = dynamic_cast<const PVLoadFailure*>(&error);
  if (failure != nullptr && !failure->file().empty()) return failure->file() + ": " + failure->reason();
  std::string what = error.what();
  // The load-failure form spreads over lines; its detail line says what failed.
  const std::string marker = "  - metadata: ";
  const size_t detail = what.find(marker);
  if (detail != std::string::npos) {
    what = what.substr(detail + marker.size());
    what = what.substr(0, what.find('\n'));
  }
  return what == path ? path + ": is no file the library reads" : path + ": " + what;
}

// Records the failure of the element at `index` of meta.json (the whole file for npos), and for
// the elements after it, which the load did not reach.
void record_load_failure(const json& root, size_t index, const std::string& arch, const std::string& text) {
  load_failures_t& failures = load_failures();
  std::lock_guard<std::mutex> lock(failures.mutex);
  if (index == std::string::npos || !root.is_array()) {
    failures.failure_of_every_arch = text;
    return;
  }
  if (!arch.empty()) failures.map_arch_to_failure[arch] = text;
  for (size_t later = index + 1; later < root.size(); ++later) {
    const json& element = root[later];
    if (!element.is_object()) continue;
    const auto found = element.find("arch_version");
    if (found == element.end() || !found->is_string() ||
        found->get_ref<const std::string&>().size() > kMaxArchVersionLength) {
      continue;
    }
    failures.map_arch_to_failure.emplace(found->get<std::string>(), "not loaded: the load stopped at " + text);
  }
}

// A SASS set this run has registered, with the archive contents and metadata it came from.
// "90" and "90a" ship the same description: a later element with the same contents and
// metadata is registered as the same set instead of building a second copy.
struct loaded_sass_archive_t {
  std::shared_ptr<const std::vector<uint8_t>> plaintext;
  json metadata;
  PVInstructionSet_SASS* set = nullptr;
};
using list_loaded_sass_archives_t = std::vector<loaded_sass_archive_t>;

void register_sass(const json& element, const std::string& arch, const std::string& archive_path,
                   const std::string& meta_path, list_loaded_sass_archives_t& loaded) {
  const auto key = arch_version_to_key().find(arch);
  if (key == arch_version_to_key().end()) {
    fail_file(103, arch, archive_path, "is for an architecture the library has no key for");
  }

  // An archive whose contents and metadata equal an earlier one's is only authenticated and
  // compared, a piece at a time: its contents are not deciphered into a buffer of their own.
  const auto same = std::find_if(loaded.begin(), loaded.end(), [&](const loaded_sass_archive_t& earlier) {
    return earlier.metadata == element["metadata"] &&
           archive_plaintext_equals(archive_path, key->second, *earlier.plaintext);
  });
  // The members' streams read the plaintext in place.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  pv_isa_member_list_t list_file_streams;
  if (same == loaded.end()) {
    decrypt_aes_gcm_stream(archive_path, key->second, *bytes);
    list_file_streams = split_plaintext_to_streams(std::shared_ptr<const std::vector<uint8_t>>(bytes));
  }

  const json& metadata = element["metadata"];
  if (!metadata.is_object() || !metadata.contains("instruction_size")) fail(122, meta_path);
  uint32_t instruction_size = 0;
  if (!read_instruction_size(metadata["instruction_size"], instruction_size)) fail(122, meta_path);

  if (same != loaded.end()) {
    __pv_register_sass_instruction_set_alias(arch, same->set);
    return;
  }
  PVInstructionSet_SASS* registered = nullptr;
  if (__pv_register_sass_instruction_set(arch, instruction_size, list_file_streams, metadata, &registered) !=
      PV_SUCCESS) {
    fail_file(130, archive_path, archive_path, "holds description members that do not load (see the reports above)");
  }
  if (registered != nullptr) loaded.push_back({std::move(bytes), metadata, registered});
}

constexpr const char* kPtxTableFailure = "is no PTX instruction table the library reads (see the reports above)";

// A table whose digest the load checked is parsed by the first PTX decode, long after the load
// returned; should it fail then (the file changed since), its failure is then
// reported in the load-failure form and recorded for the version, as a failure of the load is,
// but it stops nothing, since the other sets were registered already.
void report_late_ptx_failure(const std::string& version, const std::string& ptx_file_path) {
  PVLoadFailure failure(kPVEntrySource, 155, ptx_file_path);
  failure.concerns(ptx_file_path, kPtxTableFailure);
  PV_ERROR("%s", failure.what());
  load_failures_t& failures = load_failures();
  std::lock_guard<std::mutex> lock(failures.mutex);
  failures.map_arch_to_failure[version] = describe(failure, ptx_file_path);
}

void register_ptx(const json& element, const std::string& version, const std::string& ptx_file_path) {
  // The build writes the table's digest beside its name, so that a damaged table fails the load
  // while its parse waits for the first decode; a table listed without one is loaded now.
  std::string sha256;
  if (const auto digest = element.find("sha256"); digest != element.end()) {
    if (!digest->is_string()) {
      fail_file(155, ptx_file_path, ptx_file_path, "has a \"sha256\" in meta.json that is no text");
    }
    sha256 = digest->get<std::string>();
  }
  auto on_failure = [version, ptx_file_path](pv_retval_t) { report_late_ptx_failure(version, ptx_file_path); };
  if (__pv_register_ptx_instruction_set(version, ptx_file_path, sha256, element["metadata"], on_failure) !=
      PV_SUCCESS) {
    fail_file(155, ptx_file_path, ptx_file_path, kPtxTableFailure);
  }
}

}  // namespace

std::string __pv_instruction_set_directory_of(const char* library_file) {
  if (library_file == nullptr) return kFallbackDirectory;
  return (fs::path(library_file).parent_path() / "assets/cuda").string();
}

std::string get_instruction_set_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&get_instruction_set_directory), &info) == 0) {
    return __pv_instruction_set_directory_of(nullptr);
  }
  return __pv_instruction_set_directory_of(info.dli_fname);
}

bool __pv_is_tool_process(const std::string& process_name) {
  return std::find(kToolProcesses.begin(), kToolProcesses.end(), process_name) != kToolProcesses.end();
}

namespace {

// The elements of meta.json, each registered in turn; `index`, `arch` and `path` follow the
// element being read, for the record of a failure.
void register_elements(const std::string& directory, const std::string& meta_path, const json& root, size_t& index,
                       std::string& arch, std::string& path) {
  list_loaded_sass_archives_t loaded_sass_archives;
  for (index = 0; index < root.size(); ++index) {
    const json& element = root[index];
    arch.clear();
    path = meta_path;
    if (!element.is_object() || !element.contains("arch_version") || !element.contains("file") ||
        !element.contains("type") || !element.contains("metadata")) {
      fail(85, meta_path);
    }
    if (!element["arch_version"].is_string() ||
        element["arch_version"].get_ref<const std::string&>().size() > kMaxArchVersionLength) {
      fail(88, meta_path);
    }
    if (!element["file"].is_string()) fail(91, meta_path);

    const std::string arch_version = element["arch_version"].get<std::string>();
    const std::string file = element["file"].get<std::string>();
    arch = arch_version;
    path = PVUtilFileSystem::join_path(directory, file);
    // A name that leaves the directory is treated as absent.
    if (!stays_inside_directory(file) || !fs::exists(path)) fail_file(98, path, path, "is missing");

    const std::string type = element["type"].get<std::string>();
    if (type == "isa_sass") {
      register_sass(element, arch_version, path, meta_path, loaded_sass_archives);
    } else if (type == "isa_ptx") {
      register_ptx(element, arch_version, path);
    }
  }
}

}  // namespace

void __pv_run_load_sequence(const std::string& directory) {
  if (__pv_is_tool_process(PVUtilSystem::get_process_name_from_proc_comm())) return;
  {
    load_failures_t& failures = load_failures();
    std::lock_guard<std::mutex> lock(failures.mutex);
    failures.map_arch_to_failure.clear();
    failures.failure_of_every_arch.clear();
  }

  const std::string meta_path = (fs::path(directory) / "meta.json").string();
  json root;
  size_t index = std::string::npos;
  std::string arch;
  std::string path = meta_path;
  try {
    if (!fs::exists(meta_path)) fail_file(60, meta_path, meta_path, "is missing");
    // Read without blocking and only when it is a regular file (a FIFO would hang the load).
    std::vector<char> meta_bytes;
    const pv_retval_t read = PVUtilFileSystem::read_file_to_buffer(meta_path, meta_bytes, kMaxMetaBytes);
    if (read == PV_FAILED_INVALID_INPUT) {
      fail(66, meta_path + ": larger than " + std::to_string(kMaxMetaBytes) + " bytes, the most a meta.json holds");
    }
    if (read != PV_SUCCESS) fail(66, meta_path);
    // The JSON parser takes a NUL byte for the end of the text, and would accept whatever
    // follows it.
    if (std::find(meta_bytes.begin(), meta_bytes.end(), '\0') != meta_bytes.end()) {
      fail(71, meta_path + ": holds a NUL byte");
    }
    try {
      root = parse_meta(meta_bytes);
    } catch (const json::parse_error& error) {
      fail(71, error.what());
    }
    if (!root.is_array()) fail(74, meta_path);
    register_elements(directory, meta_path, root, index, arch, path);
  } catch (const std::exception& error) {
    record_load_failure(root, index, arch, describe(error, path));
    throw;
  }
}

std::string __pv_instruction_set_load_failure(const std::string& arch) {
  load_failures_t& failures = load_failures();
  std::lock_guard<std::mutex> lock(failures.mutex);
  const auto found = failures.map_arch_to_failure.find(arch);
  return found != failures.map_arch_to_failure.end() ? found->second : failures.failure_of_every_arch;
}

void fenn_lib_loaded() { __pv_run_load_sequence(get_instruction_set_directory()); }
