// Loading a synthetic SASS description about the size of a full architecture (1,500 classes,
// their field tables, enumerations and special registers) from members held in memory.
// Prints the load time and the resident memory of the process with one loaded set.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "support/sass_desc_builder.h"

namespace {

using pv_test::SassDescBuilder;
using pv_test::SassOperand;

constexpr int kClasses = 1500;
// Classes take their table by i % kTables, so 1,500 classes over 40 tables leave each table shared
// by 37 or 38 classes.
constexpr int kTables = 40;

// Resident set size of this process in kilobytes.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For a line such as "VmRSS:   5120 kB", substr(6) drops the label, then stol skips the blanks
    // and stops at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when no VmRSS line was read, for example where /proc is not mounted.
  return -1;
}

std::vector<std::pair<std::string, std::string>> synthetic_members() {
  SassDescBuilder desc;
  for (int t = 0; t < kTables; ++t) {
    std::vector<pv_test::SassTableMapping> mappings;
    // Splits v into three two-bit keys that map back to v: 45 (binary 101101) becomes {1, 3, 2}.
    // The 64 values cover each triple of 0 to 3 exactly once.
    for (int v = 0; v < 64; ++v) mappings.push_back({{v & 3, (v >> 2) & 3, v >> 4}, v});
    desc.add_table("TABLES_opex_" + std::to_string(t), mappings);
  }
  for (int e = 0; e < 100; ++e) {
    std::vector<pv_test::SassEnumEntry> entries;
    for (int v = 0; v < 12; ++v) entries.push_back({"L" + std::to_string(v), v});
    desc.add_enum("ENUM_" + std::to_string(e), entries);
  }
  for (int r = 0; r < 256; ++r) desc.add_special_register("SR_" + std::to_string(r), r);

  for (int i = 0; i < kClasses; ++i) {
    // The indexes 0, 1 and 2 passed to combined_field below match the three keys of each mapping
    // in this table, so the two must change together.
    std::string table = "TABLES_opex_" + std::to_string(i % kTables);
    // With 1,500 classes the modulo never wraps: the second argument equals i, and no two classes
    // share it.
    pv_test::SassClass& cls = desc.add_class("synthetic_op" + std::to_string(i) + "__RRR", i % 0x1fff);
    cls.pipe("alu", 4)
        .constant("op_ext", {{12, 15}}, i % 16)
        .constant("op_mode", {{72, 75}}, i % 7)
        .constant("op_flag", {{80, 80}}, i % 2)
        .field("Pg", {{12, 14}})
        .field("Pg@not", {{15, 15}})
        .field("Rd", {{16, 23}})
        .field("Ra", {{24, 31}})
        .field("Rb", {{32, 39}})
        .field("Sa_bank", {{54, 58}})
        .scaled_field("Sa_addr", {{40, 53}}, 4)
        .field("sz", {{73, 75}})
        .field("reuse_src_a", {{122, 122}})
        .field("pm_pred", {{102, 103}})
        .field("req_bit_set", {{116, 121}})
        .field("dst_wr_sb", {{110, 112}})
        .field("src_rel_sb", {{113, 115}})
        .combined_field("batch_t", {{105, 109}}, table, 0)
        .combined_field("usched_info", {{123, 127}}, table, 1)
        .combined_field("reuse_src_b", {{104, 104}}, table, 2)
        .operand("Opcode", SassOperand("opcode", "Opcode")
                               .constrain("ENUM_" + std::to_string(i % 100) + "(U8)", "sz")
                               .constrain("/WIDEONLY", "wide"))
        .operand("Pg", SassOperand("Predicate", "Pg").optype("r"))
        .operand("Pg@not", SassOperand("Integer", "Pg@not"))
        .operand("Rd", SassOperand("Register", "Rd").optype("w").size_control("sz"))
        .operand("Ra", SassOperand("Register", "Ra").optype("r").constrain("REUSE", "reuse_src_a"))
        .operand("Rb", SassOperand("Register", "Rb").optype("r").constrain("REUSE", "reuse_src_b"))
        .operand("Sa", SassOperand("C", "Sa")
                           .sub("c_first", SassOperand("Integer", "Sa_bank").imm(5))
                           .sub("c_second", SassOperand("Integer", "Sa_addr").imm(16, true)));
    // Each name matches a field or combined field declared above. The enumeration is the one the
    // Opcode operand is constrained with: class 137 uses ENUM_37 in both places.
    for (const char* modifier : {"batch_t", "usched_info", "pm_pred", "req_bit_set", "dst_wr_sb", "src_rel_sb"}) {
      cls.modifier(modifier, SassOperand("ENUM_" + std::to_string(i % 100), modifier));
    }
  }
  return desc.members();
}

// A first untimed load checks that the members load and supplies the memory figures; the timed
// loop then loads the same members into a new set on each iteration.
void BM_LoadSyntheticDescription(benchmark::State& state) {
  const auto members = synthetic_members();
  size_t total_bytes = 0;
  for (const auto& member : members) total_bytes += member.second.size();

  // Read once the members exist, so their strings count in both readings and cancel out; the
  // streams and the set made below fall between the two.
  long before_kb = resident_kb();
  auto kept = std::make_unique<PVInstructionSet_SASS>("90", 16);
  auto kept_streams = pv_test::to_member_streams(members);
  if (kept->load_metadata_from_list_istreams(kept_streams) != PV_SUCCESS) {
    state.SkipWithError("the synthetic description does not load");
    return;
  }
  long after_kb = resident_kb();

  for (auto _ : state) {
    state.PauseTiming();
    auto streams = pv_test::to_member_streams(members);
    auto set = std::make_unique<PVInstructionSet_SASS>("90", 16);
    state.ResumeTiming();
    pv_retval_t retval = set->load_metadata_from_list_istreams(streams);
    benchmark::DoNotOptimize(retval);
    // Destroying the set stays out of the timing. The reset() has to be explicit, because the
    // scope ends only after the clock is running again.
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  // Taken from the kept set, since the sets of the loop are destroyed by now.
  state.counters["classes"] = static_cast<double>(kept->list_instruction_defs.size());
  state.counters["member_MB"] = static_cast<double>(total_bytes) / (1024.0 * 1024.0);
  state.counters["set_RSS_MB"] = static_cast<double>(after_kb - before_kb) / 1024.0;
  state.counters["process_RSS_MB"] = static_cast<double>(after_kb) / 1024.0;
}
BENCHMARK(BM_LoadSyntheticDescription)->Unit(benchmark::kMillisecond);

}  // namespace
