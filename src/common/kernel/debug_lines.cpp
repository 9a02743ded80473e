// Source-line maps of a kernel definition (SASS lines and PTX lines) and their JSON form.

#include <algorithm>
#include <exception>

#include "common/base/report.h"
#include "common/kernel/kernel_def.h"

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

void __write_line_maps(const_line_maps_t maps, const std::string& prototype, const char* address_key,
                       const char* line_key, const char* metadata_key, nlohmann::json& out) {
  out["mangled_prototype"] = prototype;
  nlohmann::json address_to_line = nlohmann::json::array();
  for (const auto& [address, key] : maps.address_to_line) {
    address_to_line.push_back(
        nlohmann::json::array({address, nlohmann::json::array({key.first, key.second})}));
  }
  out[address_key] = std::move(address_to_line);

  nlohmann::json line_to_addresses = nlohmann::json::array();
  for (const auto& [key, addresses] : maps.line_to_addresses) {
    line_to_addresses.push_back(
        nlohmann::json::array({nlohmann::json::array({key.first, key.second}), addresses}));
  }
  out[line_key] = std::move(line_to_addresses);

  out[metadata_key] = nlohmann::json::object();
  for (const auto& [key, record] : maps.line_metadata) {
    if (record == nullptr) continue;
    out[metadata_key][key.first][std::to_string(key.second)] = *record;
  }
}

// Writes the line maps into out; empty when it could, else why not (out may be a JSON value
// that takes no keys).
std::string __serialize_line_maps(const_line_maps_t maps, const std::string& prototype,
                                  const char* address_key, const char* line_key,
                                  const char* metadata_key, nlohmann::json& out) {
  try {
    __write_line_maps(maps, prototype, address_key, line_key, metadata_key, out);
  } catch (const std::exception& e) {
    return "caught exception: kernel(" + prototype + "), exception(" + e.what() + ")";
  } catch (...) {
    return "unknown exception: kernel(" + prototype + ")";
  }
  return "";
}

}  // namespace

void to_json(nlohmann::json& out, const PVKernelDef::pv_dwarf_line_metadata& record) {
  nlohmann::json blocks = nlohmann::json::array();
  for (const auto& [first, last] : record.blocks) {
    blocks.push_back(nlohmann::json::array({first, last}));
  }
  out = nlohmann::json{{"line", record.line},
                       {"is_stmt", record.is_stmt},
                       {"addresses", record.addresses},
                       {"blocks", std::move(blocks)}};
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
