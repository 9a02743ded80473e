#pragma once

// The latency model of one SASS architecture: latencies between two opcodes for a kind of
// dependency on a resource, the operation sets of an opcode, the pipeline an opcode occupies,
// and the dependency tables that exist. Opcodes, set names, dependency types and resources
// are plain texts exactly as the description spells them.

#include <cstdint>
#include <istream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"

// What the host sees of the model. Queries never fail: what the model does not know gives -1,
// an empty list, or an empty text with 0 cycles.
class PV_EXPORT PVSchedulingModelExt_SASS {
 public:
  virtual ~PVSchedulingModelExt_SASS() = default;

  virtual int32_t query_latency(const std::string& first_opcode, const std::string& second_opcode,
                                const std::string& dep_type, const std::string& resource_name) const = 0;
  virtual std::vector<std::string> get_operation_sets_for_opcode(const std::string& opcode) const = 0;
  virtual std::pair<std::string, int32_t> get_pipeline_occupancy(const std::string& opcode) const = 0;
  virtual std::vector<std::pair<std::string, std::string>> get_dependency_table_keys() const = 0;
  virtual std::string get_arch_version() const = 0;

  // A new, empty model owned by the caller.
  static PVSchedulingModelExt_SASS* create(std::string arch_version);
};

class PVSchedulingModel_SASS : public PVSchedulingModelExt_SASS {
 public:
  struct DepTableColumn {
    std::string operation_set_name;
    std::vector<std::string> connectors;
  };
  struct DepTableRow {
    std::string operation_set_name;
    std::vector<std::string> connectors;
    std::vector<int32_t> latencies;
  };
  struct DepTable {
    std::string dep_type;
    std::string resource_name;
    std::vector<DepTableColumn> columns;
    std::vector<DepTableRow> rows;
  };

  explicit PVSchedulingModel_SASS(std::string arch_version);

  // Adds one serialized SchedulingModelProto to the model; nothing is cleared first.
  pv_retval_t from_proto(std::istream& stream);

  int32_t query_latency(const std::string& first_opcode, const std::string& second_opcode,
                        const std::string& dep_type, const std::string& resource_name) const override;
  std::vector<std::string> get_operation_sets_for_opcode(const std::string& opcode) const override;
  std::pair<std::string, int32_t> get_pipeline_occupancy(const std::string& opcode) const override;
  std::vector<std::pair<std::string, std::string>> get_dependency_table_keys() const override;
  std::string get_arch_version() const override;

  // The value of one table for an opcode pair; -1 when the table gives none.
  int32_t _lookup_latency(const DepTable& table, const std::string& first_opcode,
                          const std::string& second_opcode) const;

  std::string arch_version;
  std::unordered_map<std::string, std::vector<std::string>> map_opcode_operation_sets;
  std::map<std::pair<std::string, std::string>, std::vector<uint64_t>> map_dep_table_indices;
  std::vector<DepTable> list_dep_tables;
  std::unordered_map<std::string, std::pair<std::string, int32_t>> map_opcode_pipeline_occupancy;
  std::unordered_map<std::string, std::set<std::string>> map_operation_set_opcodes;
};
