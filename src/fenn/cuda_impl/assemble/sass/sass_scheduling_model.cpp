/*
 * Loads an architecture's scheduling description from a protobuf stream into lookup maps and
 * answers latency, operation-set and pipeline queries from them. from_proto fills the maps in a
 * fixed order: operation sets first, then dependency tables, then pipeline assignments, which are
 * resolved through the sets. A latency query goes from the dependency type and resource to the
 * matching tables, and within a table from the two opcodes through their sets to a row and a
 * column. The queries are const and only read what loading stored, so a model that has loaded
 * nothing answers each of them with its "unknown" value.
 */
#include "fenn/cuda_impl/assemble/sass/sass_scheduling_model.h"

#include <algorithm>

#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/sass/sass_description_runtime.h"
#include "latency.pb.h"

PVSchedulingModelExt_SASS* PVSchedulingModelExt_SASS::create(std::string arch_version) {
  return new PVSchedulingModel_SASS(std::move(arch_version));
}

PVSchedulingModel_SASS::PVSchedulingModel_SASS(std::string arch_version)
    : arch_version(std::move(arch_version)) {}

pv_retval_t PVSchedulingModel_SASS::from_proto(std::istream& stream) {
  pv_verify_description_runtime();
  SchedulingModelProto proto;
  // Parsing completes before any map is touched, so a failure here leaves the model as it was.
  if (!pv_parse_description_member(proto, stream)) {
    PV_WARN_M("failed to parse scheduling model from proto stream");
    return PV_FAILED;
  }

  for (const OperationSetProto& set_proto : proto.operation_sets()) {
    std::set<std::string> opcodes;
    for (const std::string& opcode : set_proto.opcodes()) {
      opcodes.insert(opcode);
      map_opcode_operation_sets[opcode].push_back(set_proto.name());
    }
    // A set name seen again replaces its opcode list here, while the per-opcode lists above only
    // grow.
    map_operation_set_opcodes[set_proto.name()] = std::move(opcodes);
  }

  for (const DependencyTableProto& table_proto : proto.dependency_tables()) {
    DepTable table;
    table.dep_type = table_proto.dep_type();
    table.resource_name = table_proto.resource_name();
    table.columns.reserve(table_proto.columns_size());
    for (const DepTableColumnProto& column : table_proto.columns()) {
      table.columns.push_back(DepTableColumn{
          column.operation_set_name(), {column.connectors().begin(), column.connectors().end()}});
    }
    table.rows.reserve(table_proto.rows_size());
    for (const DepTableRowProto& row : table_proto.rows()) {
      table.rows.push_back(DepTableRow{row.operation_set_name(),
                                       {row.connectors().begin(), row.connectors().end()},
                                       {row.latencies().begin(), row.latencies().end()}});
    }
    // The index is taken before the push, so it equals the position the table is about to get; the
    // key must also be read before the table is moved from. Positions stay valid when the vector
    // reallocates, which pointers to tables would not.
    map_dep_table_indices[{table.dep_type, table.resource_name}].push_back(list_dep_tables.size());
    list_dep_tables.push_back(std::move(table));
  }

  for (const PipelineAssignmentProto& assignment : proto.pipeline_assignments()) {
    auto set_it = map_operation_set_opcodes.find(assignment.operation_set_name());
    // An assignment naming an unknown set is skipped without failing the load.
    if (set_it == map_operation_set_opcodes.end()) {
      continue;
    }
    for (const std::string& opcode : set_it->second) {
      // The first assignment that reaches an opcode holds.
      map_opcode_pipeline_occupancy.try_emplace(opcode, assignment.pipeline_resource_name(),
                                                assignment.cycles());
    }
  }
  return PV_SUCCESS;
}

int32_t PVSchedulingModel_SASS::query_latency(const std::string& first_opcode,
                                              const std::string& second_opcode,
                                              const std::string& dep_type,
                                              const std::string& resource_name) const {
  auto key_it = map_dep_table_indices.find({dep_type, resource_name});
  if (key_it == map_dep_table_indices.end()) {
    return -1;
  }
  // A negative value stored in a table counts as no answer: the next table of the key is asked.
  for (uint64_t position : key_it->second) {
    // Tables are asked in load order: if the first gives -1 and the second 6, the answer is 6, and
    // a third is not read.
    int32_t latency = _lookup_latency(list_dep_tables[position], first_opcode, second_opcode);
    if (latency >= 0) {
      return latency;
    }
  }
  return -1;
}

// Picks the first row whose set contains the first opcode and the first column whose set contains
// the second. With rows Y, X and an opcode in sets X and Y, row Y is used; if its cell is absent
// or negative, row X is not tried.
int32_t PVSchedulingModel_SASS::_lookup_latency(const DepTable& table, const std::string& first_opcode,
                                                const std::string& second_opcode) const {
  auto first_it = map_opcode_operation_sets.find(first_opcode);
  auto second_it = map_opcode_operation_sets.find(second_opcode);
  if (first_it == map_opcode_operation_sets.end() || second_it == map_opcode_operation_sets.end()) {
    return -1;
  }
  auto names_contain = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // The table's own row and column order decides, not the order of the opcode's sets.
  auto row_it = std::find_if(table.rows.begin(), table.rows.end(), [&](const DepTableRow& row) {
    return names_contain(first_it->second, row.operation_set_name);
  });
  if (row_it == table.rows.end()) {
    return -1;
  }
  auto column_it = std::find_if(table.columns.begin(), table.columns.end(), [&](const DepTableColumn& column) {
    return names_contain(second_it->second, column.operation_set_name);
  });
  if (column_it == table.columns.end()) {
    return -1;
  }
  size_t column = static_cast<size_t>(column_it - table.columns.begin());
  // Rows may be shorter than the column list: column index 3 in a row of three latencies has no
  // value.
  if (column >= row_it->latencies.size()) {
    return -1;
  }
  return row_it->latencies[column];
}

std::vector<std::string> PVSchedulingModel_SASS::get_operation_sets_for_opcode(const std::string& opcode) const {
  auto it = map_opcode_operation_sets.find(opcode);
  return it == map_opcode_operation_sets.end() ? std::vector<std::string>{} : it->second;
}

std::pair<std::string, int32_t> PVSchedulingModel_SASS::get_pipeline_occupancy(const std::string& opcode) const {
  auto it = map_opcode_pipeline_occupancy.find(opcode);
  return it == map_opcode_pipeline_occupancy.end() ? std::pair<std::string, int32_t>{"", 0} : it->second;
}

std::vector<std::pair<std::string, std::string>> PVSchedulingModel_SASS::get_dependency_table_keys() const {
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(map_dep_table_indices.size());
  // The map is ordered, so keys come out once each, sorted by dependency type and then resource,
  // however many tables share a key.
  for (const auto& entry : map_dep_table_indices) {
    keys.push_back(entry.first);
  }
  return keys;
}

std::string PVSchedulingModel_SASS::get_arch_version() const { return arch_version; }
