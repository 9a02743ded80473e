// Property tests on a synthetic architecture that uses every kind of field: for every class,
// random values through the setters encode to a word that decodes to the same values and
// re-encodes to the same bytes; words with random field bits that decode re-encode unchanged.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "codec_kit.h"

namespace {

using namespace codec_kit;
using pv_test::SassDescBuilder;
using pv_test::SassOperand;

// Builds three classes over one 128-bit word. alu_ and alt_ share the key 0x101 and differ in the
// constant op_ext, 9 against 3, so telling them apart depends on that constant. A field, operand
// or constraint added here is picked up by Filler through the class definition, provided its
// sub-operand list appears in kKinds.
SassDescBuilder property_architecture() {
  SassDescBuilder desc;
  desc.add_enum("FTZ", {{"noftz", 0}, {"FTZ", 1}});
  // Each row pairs the separate keys with the one combined value stored in the word. batch_t takes
  // position 0 and usched_info position 1 of the same bits 92 to 99, so batch_t 2 with usched_info
  // 5 is stored as 0x42.
  desc.add_table("TABLES_sched", {{{0, 0}, 0}, {{1, 3}, 0x21}, {{2, 5}, 0x42}, {{3, 7}, 0x63}});
  desc.add_class("alu_", 0x101)
      .field("Opcode", {{0, 11}})
      .field("sz", {{12, 14}})
      .field("Pg", {{15, 17}})
      .field("Pg@not", {{18, 18}})
      .field("rd_reuse", {{19, 19}})
      .field("Rd", {{24, 31}})
      .field("Ra", {{32, 39}})
      .scaled_field("imm", {{40, 47}, {56, 63}}, 4)
      .scaled_field("uimm", {{48, 55}}, 2)
      .field("Sa_bank", {{64, 68}})
      .field("Sb", {{69, 76}})
      .scaled_field("Sa_addr", {{77, 90}}, 4)
      .combined_field("batch_t", {{92, 99}}, "TABLES_sched", 0)
      .combined_field("usched_info", {{92, 99}}, "TABLES_sched", 1)
      .field("ftz", {{100, 100}})
      .constant("op_ext", {{101, 104}}, 9)
      .operand("Opcode", SassOperand("opcode", "Opcode").constrain("SZ_U8_S8_U16_S16_32_64", "sz"))
      .operand("Pg", SassOperand("Predicate", "Pg"))
      .operand("Pg@not", SassOperand("Predicate", "Pg@not"))
      .operand("Rd", SassOperand("Register", "Rd").optype("w").size_control("sz").constrain("REUSE", "rd_reuse"))
      .operand("Ra", SassOperand("Register", "Ra"))
      .operand("imm", SassOperand("SImm", "imm").imm(18, true))
      .operand("uimm", SassOperand("UImm", "uimm").imm(10, false))
      .operand("Pr", SassOperand("PR", "Pr"))
      .operand("Sa", SassOperand("C", "Sa")
                         .sub("c_first", SassOperand("Immediate", "Sa_bank"))
                         .sub("c_second", SassOperand("Register", "Sb"))
                         .sub("c_second", SassOperand("UImm", "Sa_addr")))
      .modifier("batch_t", SassOperand("BATCH_T", "batch_t"))
      .modifier("usched_info", SassOperand("USCHED_INFO", "usched_info"))
      .modifier("ftz", SassOperand("FTZ", "ftz"));
  desc.add_class("alt_", 0x101)
      .alternative()
      .field("Rd", {{24, 31}})
      .constant("op_ext", {{101, 104}}, 3)
      .operand("Rd", SassOperand("Register", "Rd"));
  // The constraints "wide" and "e64" have no field of that name in this class, so Filler gives
  // them no value.
  desc.add_class("mem_", 0x102)
      .field("Opcode", {{0, 11}})
      .field("Rd", {{24, 31}})
      .field("Ra", {{32, 39}})
      .scaled_field("off", {{40, 63}}, 1)
      .field("soff", {{64, 67}})
      .field("Ua", {{68, 75}})
      .field("Ub", {{76, 83}})
      .field("Uc", {{84, 90}})
      .field("Uu", {{100, 107}})
      .operand("Opcode", SassOperand("opcode", "Opcode").constrain("WIDEONLY", "wide"))
      .operand("Rd", SassOperand("Register", "Rd").optype("w"))
      .operand("M", SassOperand("mem", "M")
                        .sub("mem", SassOperand("Register", "Ra").constrain("ONLY64", "e64"))
                        .sub("mem", SassOperand("SImm", "off").imm(24, true).constrain("Offset_SImm", "soff")))
      .operand("D", SassOperand("DESC", "D")
                        .sub("desc_first", SassOperand("Register", "Ua"))
                        .sub("desc_second", SassOperand("Register", "Ub"))
                        .sub("desc_second", SassOperand("Register", "Uc")))
      .operand("U", SassOperand("UMMA_desc", "U").sub("umma", SassOperand("Register", "Uu")));
  return desc;
}

// Pairs each sub-operand list with the kind string that the setters expect for it. Filler takes an
// operand for a plain one when none of these lists has an entry, so a list left out here would go
// unfilled.
const std::pair<PVOperandDef_SASS::list_member_t, const char*> kKinds[] = {
    {&PVOperandDef_SASS::mem_operands, "mem"},          {&PVOperandDef_SASS::c_first_operands, "c_first"},
    {&PVOperandDef_SASS::c_second_operands, "c_second"}, {&PVOperandDef_SASS::cx_first_operands, "cx_first"},
    {&PVOperandDef_SASS::cx_second_operands, "cx_second"}, {&PVOperandDef_SASS::tma_desc_operands, "tma_desc"},
    {&PVOperandDef_SASS::rf_operands, "rf"},            {&PVOperandDef_SASS::desc_first_operands, "desc_first"},
    {&PVOperandDef_SASS::desc_second_operands, "desc_second"}, {&PVOperandDef_SASS::gmma_operands, "gmma"},
    {&PVOperandDef_SASS::ttu_addr_operands, "ttu"},     {&PVOperandDef_SASS::tmem_operands, "tmem"},
    {&PVOperandDef_SASS::umma_operands, "umma"},
};

// Ranges are inclusive and may be written from either end: {40, 47} with {56, 63} gives 8 + 8 = 16
// bits.
uint64_t width_of(const PVInstructionFieldAttr_SASS& attr) {
  uint64_t width = 0;
  for (auto [a, b] : attr.ranges) width += std::max(a, b) - std::min(a, b) + 1;
  return width;
}

// Gives random values to every object of a shell through the setters.
class Filler {
 public:
  // Only references are kept, so the set, the shell and the generator must outlive the filler.
  Filler(PVInstructionSet_SASS& set, PVInstruction_SASS& instruction, std::mt19937_64& rng)
      : _set(set), _instruction(instruction), _def(*instruction.get_def_sass()), _rng(rng) {}

  // Operands and modifiers come first because value_of collects the members of combined fields in
  // _groups on the way. Those can be set only at the end, when every member is known and one table
  // row can serve them all. The groups are not cleared, so a filler is meant for a single call.
  void fill() {
    for (const auto& [name, def] : _def.list_operands) {
      const auto* d = static_cast<const PVOperandDef_SASS*>(def);
      // The one PR operand, Pr in alu_, has no field to hold a value.
      if (d->type == "PR") continue;
      bool compound = false;
      for (const auto& [member, kind] : kKinds) {
        for (const PVOperandDef_SASS* sub : d->*member) {
          compound = true;
          // The names are copied into the closure because value_of may store it in _groups and run
          // it after this loop has moved on.
          value_of(sub, [&, n = name, k = kind, s = sub->name](uint64_t v, bool is_signed) {
            EXPECT_EQ(is_signed ? _instruction.set_operand_signed(n, k, s, static_cast<int64_t>(v))
                                : _instruction.set_operand_unsigned(n, k, s, v),
                      PV_SUCCESS);
          });
          constraints_of(sub, name, kind, sub->name);
        }
      }
      // A compound operand carries its values in its sub-operands, so neither a value nor
      // constraints of its own are set.
      if (compound) continue;
      // The opcode value is not drawn at random, since it belongs to the class, but its
      // constraints are still set below, such as sz in alu_.
      if (d->type != "opcode") {
        value_of(d, [&, n = name](uint64_t v, bool is_signed) {
          EXPECT_EQ(is_signed ? _instruction.set_operand_signed(n, "", "", static_cast<int64_t>(v))
                              : _instruction.set_operand_unsigned(n, "", "", v),
                    PV_SUCCESS);
        });
      }
      constraints_of(d, name, "", "");
    }
    for (const auto& [name, def] : _def.list_modifiers) {
      // set_modifier takes no signedness, so the flag is dropped.
      value_of(static_cast<const PVOperandDef_SASS*>(def),
               [&, n = name](uint64_t v, bool) { EXPECT_EQ(_instruction.set_modifier(n, v), PV_SUCCESS); });
    }
    // One row is drawn per group and each setter takes the column of its own position. Drawing the
    // members one by one could give a pair such as 1 and 7, which no row holds and which therefore
    // has no combined value. The modulo needs a table with at least one row.
    for (auto& [entry_id, setters] : _groups) {
      const PVInstructionFieldTable_SASS* table = _set.map_field_tables.at(setters.front().table);
      auto it = table->map_combined2seperated.begin();
      std::advance(it, _rng() % table->map_combined2seperated.size());
      for (const auto& setter : setters) setter.set(it->second[setter.param], false);
    }
  }

 private:
  using setter_t = std::function<void(uint64_t, bool)>;
  // A member of a combined field waiting for its row: the table to draw from, its position in the
  // row and the setter to call.
  struct GroupSetter {
    std::string table;
    uint32_t param;
    setter_t set;
  };

  // Addresses each constraint by operand, kind, sub-operand and its own name; an empty kind and
  // sub mean the operand itself.
  void constraints_of(const PVOperandDef_SASS* d, const std::string& name, const std::string& kind,
                      const std::string& sub) {
    for (const PVOperandDef_SASS* c : d->list_constrains) {
      value_of(c, [&, n = name, k = kind, s = sub, cn = c->name](uint64_t v, bool is_signed) {
        EXPECT_EQ(is_signed ? _instruction.set_constrain_signed(n, k, s, cn, static_cast<int64_t>(v))
                            : _instruction.set_constrain_unsigned(n, k, s, cn, v),
                  PV_SUCCESS);
      });
    }
  }

  // Draws a value the field can hold and hands it to the setter with its signedness, at once for
  // an ordinary field and later, from fill, for a combined one. A definition without a field of
  // its name gets nothing.
  void value_of(const PVOperandDef_SASS* d, setter_t set) {
    auto it = _def.map_field_attrs.find(d->name);
    if (it == _def.map_field_attrs.end()) return;
    const auto& attr = *static_cast<const PVInstructionFieldAttr_SASS*>(it->second);
    if (attr.is_combined()) {
      _groups[attr.table_entry_id].push_back({attr.table_name, attr.table_param_id, set});
      return;
    }
    const uint64_t width = width_of(attr);
    // Shifting a 64-bit one by 64 is undefined, so a full-width field takes the raw draw.
    const uint64_t bits = width >= 64 ? _rng() : _rng() & ((uint64_t{1} << width) - 1);
    // Unscaled bits are passed as drawn, without sign extension; a type containing "simm" in any
    // case only selects the signed setter. expect_same compares that flag, so the choice has to
    // agree with the decoder's.
    if (!attr.is_scaled()) {
      std::string lower = d->type;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      set(bits, lower.find("simm") != std::string::npos);
      return;
    }
    // Halving counts the power of two: scale 4 gives shift 2, scale 1 gives 0. The shifted value
    // is thus a multiple of the scale, and no low bits are lost in encoding.
    unsigned shift = 0;
    for (uint32_t s = attr.scale_value; s > 1; s >>= 1) ++shift;
    uint64_t value = bits << shift;
    if (d->is_imm && d->is_imm_signed) {
      // Sign-extends from imm_bitlen. For the 18-bit imm, bits 0xFFFF become 0x3FFFC; flipping the
      // sign bit 0x20000 gives 0x1FFFC, and subtracting it gives -4.
      const uint64_t sign = uint64_t{1} << (d->imm_bitlen - 1);
      set(((value & ((sign << 1) - 1)) ^ sign) - sign, true);
    } else {
      set(value, false);
    }
  }

  PVInstructionSet_SASS& _set;
  PVInstruction_SASS& _instruction;
  const PVInstructionDef_SASS& _def;
  std::mt19937_64& _rng;
  // Setters of combined fields by table_entry_id, so members that share an id receive the same
  // row.
  std::map<uint32_t, std::vector<GroupSetter>> _groups;
};

// Values, flags and constraints of two trees, passing over the extra registers of a list.
void expect_same(const PVOperand_SASS& set, const PVOperand_SASS& decoded, const std::string& path) {
  SCOPED_TRACE(path);
  // Filler leaves the opcode operand's value alone, so there is no set value to compare.
  if (set.get_def()->type != "opcode") {
    EXPECT_EQ(set.has_value, decoded.has_value);
    if (set.has_value) {
      EXPECT_EQ(set.value.u64, decoded.value.u64);
      EXPECT_EQ(set.is_signed, decoded.is_signed);
    }
  }
  // A failed ASSERT returns from this call only; callers further up go on with their other
  // children. It is needed before the loop, which indexes both lists by position.
  ASSERT_EQ(set.list_constrains.size(), decoded.list_constrains.size());
  for (size_t i = 0; i < set.list_constrains.size(); ++i) {
    expect_same(*set.list_constrains[i], *decoded.list_constrains[i], path + "/" + set.list_constrains[i]->get_def()->name);
  }
  for (auto member : PVOperand_SASS::sub_lists) {
    std::vector<const PVOperand_SASS*> a, b;
    // Each run of neighbours with the same definition is cut to its first element. A decoded list
    // of Ra, Ra, off thus compares as Ra, off against the single Ra that was set.
    for (const auto* list : {&(set.*member), &(decoded.*member)}) {
      auto& out = list == &(set.*member) ? a : b;
      for (const PVOperand_SASS* e : *list) {
        if (out.empty() || out.back()->get_def() != e->get_def()) out.push_back(e);
      }
    }
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) expect_same(*a[i], *b[i], path + "/" + a[i]->get_def()->name);
  }
}

TEST(SassCodecProperty, RandomValuesRoundTripForEveryClass) {
  Arch arch(property_architecture(), "90a");
  // The fixed seed makes a failing round repeatable as long as the architecture and the order of
  // draws stay the same.
  std::mt19937_64 rng(20261214);
  testing::internal::CaptureStderr();  // sz values above 6 are reported
  for (PVInstructionDef* def : arch.set().list_instruction_defs) {
    SCOPED_TRACE(def->name);
    for (int round = 0; round < 200; ++round) {
      auto shell = arch.shell(def->name);
      Filler(arch.set(), *shell, rng).fill();
      Word word = encode(*shell);
      auto decoded = arch.decode(word);
      ASSERT_TRUE(decoded);
      // Matters most for alu_ and alt_, which share a key: equal values under the wrong class
      // would still be a failure.
      ASSERT_EQ(decoded->get_def(), def);
      for (const auto& [name, op] : shell->map_operands) {
        // Operands with "_extend_" in their name are not required in the decoded instruction; any
        // other name must be there.
        if (name.find("_extend_") != std::string::npos) continue;
        ASSERT_TRUE(decoded->map_operands.count(name)) << name;
        expect_same(*static_cast<PVOperand_SASS*>(op), *operand(*decoded, name), name);
      }
      for (const auto& [name, op] : shell->map_modifiers) {
        expect_same(*static_cast<PVOperand_SASS*>(op), *modifier(*decoded, name), name);
      }
      // Dropping the bytes kept from decoding makes the new word depend on the decoded values.
      decoded->bytes.clear();
      ASSERT_EQ(encode(*decoded), word);
      // HasFailure covers the whole test, so after the first failure each later class runs one
      // round only, which keeps the output short.
      if (HasFailure()) break;
    }
  }
  testing::internal::GetCapturedStderr();
}

TEST(SassCodecProperty, EveryDecodedWordReencodesToItsBytes) {
  Arch arch(property_architecture(), "90a");
  std::mt19937_64 rng(7);
  testing::internal::CaptureStderr();
  for (PVInstructionDef* def : arch.set().list_instruction_defs) {
    SCOPED_TRACE(def->name);
    // Bits of the fields that hold values; not the key, the constants, the opcode operand's
    // field or the combined fields (whose values are table keys).
    Word mask(16, 0);
    for (const auto& [key, attr] : def->map_field_attrs) {
      const auto* a = static_cast<const PVInstructionFieldAttr_SASS*>(attr);
      if (a->is_constant() || a->is_combined() || key == "Opcode") continue;
      // Sets every bit of the field: width 8 gives 0xff. The shift needs a width from 1 to 64.
      put(mask, a->ranges, ~0ull >> (64 - width_of(*a)));
    }
    // Clearing waits for a second pass so that bits shared with a value field end up cleared
    // whatever the order of the map.
    for (const auto& [key, attr] : def->map_field_attrs) {
      const auto* a = static_cast<const PVInstructionFieldAttr_SASS*>(attr);
      if (a->is_constant() || a->is_combined()) put(mask, a->ranges, 0);
    }
    // The key bits go last, whichever field covers them, so a changed word still looks up the same
    // class.
    put(mask, {{0, 11}, {91, 91}}, 0, true);

    int decoded_words = 0;
    for (int round = 0; round < 300; ++round) {
      auto shell = arch.shell(def->name);
      Filler(arch.set(), *shell, rng).fill();
      Word word = encode(*shell);
      // Starts from a valid word and flips only masked bits, so constants and table keys keep the
      // values the encoder wrote.
      for (size_t i = 0; i < word.size(); ++i) word[i] ^= static_cast<uint8_t>(rng()) & mask[i];
      auto decoded = arch.decode(word);
      // The decoder may refuse a changed word; the count below keeps the test from passing with
      // too few words tried.
      if (!decoded) continue;
      ++decoded_words;
      decoded->bytes.clear();
      ASSERT_EQ(encode(*decoded), word);
    }
    EXPECT_GT(decoded_words, 250);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
