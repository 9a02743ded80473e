// Source-line maps of a kernel definition (SASS lines and PTX lines) and their JSON form.

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/report.h"
#include "common/kernel/kernel_def.h"
#include "common/util/json_writer.h"
#include "common/util/util_string.h"

namespace {

using line_key_t = PVKernelDef::line_key_t;
using record_t = PVKernelDef::pv_dwarf_line_metadata;

// The members of one family of line maps (SASS or PTX).
struct line_maps_t {
  std::set<std::string>& filepaths;
  std::map<uint64_t, line_key_t>& address_to_line;
  std::map<line_key_t, std::vector<uint64_t>>& line_to_addresses;
  std::map<line_key_t, record_t*>& line_metadata;
};

struct const_line_maps_t {
  const std::map<uint64_t, line_key_t>& address_to_line;
  const std::map<line_key_t, std::vector<uint64_t>>& line_to_addresses;
  const std::map<line_key_t, record_t*>& line_metadata;
};

// Maximal runs of consecutive addresses of a sorted list.
std::vector<std::pair<uint64_t, uint64_t>> __runs(const std::vector<uint64_t>& addresses) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  if (addresses.empty()) return runs;
  uint64_t first = addresses.front();
  uint64_t previous = first;
  for (size_t i = 1; i < addresses.size(); ++i) {
    if (addresses[i] != previous + 1) {
      runs.emplace_back(first, previous);
      first = addresses[i];
    }
    previous = addresses[i];
  }
  runs.emplace_back(first, previous);
  return runs;
}

// Rebuilds the derived maps from scratch, so that a second call replaces rather than adds to
// them. Records of lines that remain are reused, so pointers to them stay valid.
template <typename WarnEmpty>
void __set_line_maps(line_maps_t maps, std::map<uint64_t, line_key_t>&& address_to_line,
                     const std::map<line_key_t, bool>& line_is_stmt, WarnEmpty warn_empty) {
  maps.filepaths.clear();
  for (const auto& [address, key] : address_to_line) maps.filepaths.insert(key.first);
  maps.address_to_line = std::move(address_to_line);

  maps.line_to_addresses.clear();
  for (const auto& [address, key] : maps.address_to_line) {
    maps.line_to_addresses[key].push_back(address);
  }
  // The address map is ordered, so every list is ascending and free of repeats already.

  for (auto it = maps.line_metadata.begin(); it != maps.line_metadata.end();) {
    if (maps.line_to_addresses.count(it->first) == 0) {
      delete it->second;
      it = maps.line_metadata.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [key, addresses] : maps.line_to_addresses) {
    record_t*& record = maps.line_metadata[key];
    if (record == nullptr) record = new record_t();
    record->filepath = key.first;
    record->line = key.second;
    record->addresses = addresses;
    auto stmt = line_is_stmt.find(key);
    record->is_stmt = stmt != line_is_stmt.end() && stmt->second;
    if (addresses.empty()) {
      record->blocks.clear();
      warn_empty(key);
      continue;
    }
    record->blocks = __runs(addresses);
  }
}

// A line record's JSON form, into either JSON writer: {"addresses", "blocks", "is_stmt", "line"}.
template <class Writer>
void __write_record(Writer& writer, const record_t& record) {
  writer.begin_object();
  writer.key("addresses");
  writer.begin_array();
  for (uint64_t address : record.addresses) writer.value(address);
  writer.end_array();
  writer.key("blocks");
  writer.begin_array();
  for (const auto& [first, last] : record.blocks) {
    writer.begin_array();
    writer.value(first);
    writer.value(last);
    writer.end_array();
  }
  writer.end_array();
  writer.key("is_stmt");
  writer.value_tree(nlohmann::json(record.is_stmt));
  writer.key("line");
  writer.value(record.line);
  writer.end_object();
}

// A file path as the JSON forms write it: file names are bytes, and two that differ only in
// bytes outside UTF-8 must stay two keys (PVUtilString::escape_invalid_utf8). The path itself
// when it needs nothing, else its escaped form in scratch.
std::string_view __exported_path(const std::string& path, std::string& scratch) {
  if (!PVUtilString::needs_utf8_escape(path)) return path;
  scratch = PVUtilString::escape_invalid_utf8(path);
  return scratch;
}

template <class Writer>
void __write_line(Writer& writer, const line_key_t& key) {
  std::string scratch;
  writer.begin_array();
  writer.value(__exported_path(key.first, scratch));
  writer.value(key.second);
  writer.end_array();
}

// One family's maps as one object, into either JSON writer; after_item() runs after each entry
// of a map. The keys go in ascending order, as the writers need: "mangled_prototype", then the
// address, metadata and line keys, which every family spells so that they sort in that order.
template <class Writer, class AfterItem>
void __write_line_maps(Writer& writer, const_line_maps_t maps, const std::string& prototype, const char* address_key,
                       const char* line_key, const char* metadata_key, AfterItem after_item) {
  writer.begin_object();
  writer.key("mangled_prototype");
  writer.value(prototype);
  writer.key(address_key);
  writer.begin_array();
  for (const auto& [address, key] : maps.address_to_line) {
    writer.begin_array();
    writer.value(address);
    __write_line(writer, key);
    writer.end_array();
    after_item();
  }
  writer.end_array();
  // Per file, in the order of the paths as written (an escaped path may sort elsewhere than its
  // bytes), its lines keyed by their numbers' texts, in the order of the texts ("10" before "9").
  writer.key(metadata_key);
  writer.begin_object();
  using record_iterator = typename std::map<line_key_t, record_t*>::const_iterator;
  std::vector<std::pair<std::string, record_iterator>> files;
  bool escaped = false;
  for (auto it = maps.line_metadata.begin(); it != maps.line_metadata.end(); ++it) {
    if (!files.empty() && files.back().second->first.first == it->first.first) continue;
    const bool needs_escape = PVUtilString::needs_utf8_escape(it->first.first);
    escaped |= needs_escape;
    files.emplace_back(needs_escape ? PVUtilString::escape_invalid_utf8(it->first.first) : std::string(), it);
  }
  if (escaped) {
    for (auto& [name, first] : files) {
      if (!PVUtilString::needs_utf8_escape(first->first.first)) name = first->first.first;
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<std::pair<std::string, const record_t*>> lines;
  for (const auto& [name, first] : files) {
    const std::string& file = first->first.first;
    lines.clear();
    for (auto it = first; it != maps.line_metadata.end() && it->first.first == file; ++it) {
      if (it->second != nullptr) lines.emplace_back(std::to_string(it->first.second), it->second);
    }
    if (lines.empty()) continue;
    std::sort(lines.begin(), lines.end());
    writer.key(escaped ? std::string_view(name) : std::string_view(file));
    writer.begin_object();
    for (const auto& [line, record] : lines) {
      writer.key(line);
      __write_record(writer, *record);
      after_item();
    }
    writer.end_object();
  }
  writer.end_object();
  writer.key(line_key);
  writer.begin_array();
  for (const auto& [key, addresses] : maps.line_to_addresses) {
    writer.begin_array();
    __write_line(writer, key);
    writer.begin_array();
    for (uint64_t address : addresses) writer.value(address);
    writer.end_array();
    writer.end_array();
    after_item();
  }
  writer.end_array();
  writer.end_object();
}

// Runs a writing of line maps; empty when it completed, else why not.
template <class Write>
std::string __catch_line_maps(const std::string& prototype, Write write) {
  try {
    write();
  } catch (const std::exception& e) {
    return "caught exception: kernel(" + prototype + "), exception(" + e.what() + ")";
  } catch (...) {
    return "unknown exception: kernel(" + prototype + ")";
  }
  return "";
}

// Writes the line maps into out; empty when it could, else why not (out may be a JSON value
// that takes no keys).
std::string __serialize_line_maps(const_line_maps_t maps, const std::string& prototype,
                                  const char* address_key, const char* line_key,
                                  const char* metadata_key, nlohmann::json& out) {
  return __catch_line_maps(prototype, [&] {
    nlohmann::json written;
    pv_json_tree_writer_t writer(written);
    __write_line_maps(writer, maps, prototype, address_key, line_key, metadata_key, [] {});
    // Added to what out holds already.
    for (auto& [key, value] : written.items()) out[key] = std::move(value);
  });
}

// The same as text, a piece at a time.
std::string __line_maps_text(const_line_maps_t maps, const std::string& prototype, const char* address_key,
                             const char* line_key, const char* metadata_key, unsigned indent_step, std::string& out,
                             const std::function<void(std::string&)>& sink) {
  return __catch_line_maps(prototype, [&] {
    pv_json_text_in_pieces(indent_step, 0, out, sink, [&](auto& writer, auto after_item) {
      __write_line_maps(writer, maps, prototype, address_key, line_key, metadata_key, after_item);
      return PV_SUCCESS;
    });
  });
}

}  // namespace

void to_json(nlohmann::json& out, const PVKernelDef::pv_dwarf_line_metadata& record) {
  pv_json_tree_writer_t writer(out);
  __write_record(writer, record);
}

pv_retval_t PVKernelDef::set_debug_info(std::map<uint64_t, line_key_t> address_to_line,
                                        std::map<line_key_t, bool> line_is_stmt) {
  __set_line_maps({set_filepaths, map_address_to_line, map_line_to_addresses, map_line_metadata},
                  std::move(address_to_line), line_is_stmt, [this](const line_key_t& key) {
                    PV_WARN_M("kernel line has no binary addresses: kernel(%s), file(%s), line(%lu)",
                              mangled_prototype.c_str(), key.first.c_str(), key.second);
                  });
  return PV_SUCCESS;
}

pv_retval_t PVKernelDef::set_ptx_debug_info(std::map<uint64_t, line_key_t> address_to_ptx_line,
                                            std::map<line_key_t, bool> ptx_line_is_stmt) {
  __set_line_maps({set_ptx_filepaths, map_address_to_ptx_line, map_ptx_line_to_addresses,
                   map_ptx_line_metadata},
                  std::move(address_to_ptx_line), ptx_line_is_stmt, [this](const line_key_t& key) {
                    PV_WARN_M(
                        "kernel PTX line has no binary addresses: kernel(%s), file(%s), line(%lu)",
                        mangled_prototype.c_str(), key.first.c_str(), key.second);
                  });
  return PV_SUCCESS;
}

pv_retval_t PVKernelDef::serialize_debug_info(nlohmann::json& out) const {
  const std::string error =
      __serialize_line_maps({map_address_to_line, map_line_to_addresses, map_line_metadata}, mangled_prototype,
                            "map_address_to_line", "map_line_to_addresses", "map_line_metadata", out);
  if (error.empty()) return PV_SUCCESS;
  PV_WARN_M("failed to serialize debug info, %s", error.c_str());
  return PV_FAILED;
}

pv_retval_t PVKernelDef::serialize_ptx_debug_info(nlohmann::json& out) const {
  const std::string error = __serialize_line_maps(
      {map_address_to_ptx_line, map_ptx_line_to_addresses, map_ptx_line_metadata}, mangled_prototype,
      "map_address_to_ptx_line", "map_ptx_line_to_addresses", "map_ptx_line_metadata", out);
  if (error.empty()) return PV_SUCCESS;
  PV_WARN_M("failed to serialize PTX debug info, %s", error.c_str());
  return PV_FAILED;
}

pv_retval_t PVKernelDef::debug_info_json_text(unsigned indent_step, std::string& out,
                                              const std::function<void(std::string&)>& sink) const {
  const std::string error =
      __line_maps_text({map_address_to_line, map_line_to_addresses, map_line_metadata}, mangled_prototype,
                       "map_address_to_line", "map_line_to_addresses", "map_line_metadata", indent_step, out, sink);
  if (error.empty()) return PV_SUCCESS;
  PV_WARN_M("failed to serialize debug info, %s", error.c_str());
  return PV_FAILED;
}

pv_retval_t PVKernelDef::ptx_debug_info_json_text(unsigned indent_step, std::string& out,
                                                  const std::function<void(std::string&)>& sink) const {
  const std::string error = __line_maps_text(
      {map_address_to_ptx_line, map_ptx_line_to_addresses, map_ptx_line_metadata}, mangled_prototype,
      "map_address_to_ptx_line", "map_ptx_line_to_addresses", "map_ptx_line_metadata", indent_step, out, sink);
  if (error.empty()) return PV_SUCCESS;
  PV_WARN_M("failed to serialize PTX debug info, %s", error.c_str());
  return PV_FAILED;
}
