// Usage: pivane_sass_desc_gen SOURCE_DIR OUTPUT_DIR
//
// Turns the readable SASS description source (isa/sass/<arch>: arch.json, common.json, enums.json,
// sreg_map.json, classes/*.json) into the members of an instruction-set archive, written
// as files into OUTPUT_DIR: "enum_defs.bin", "table_<name>.bin", "special_register_map.bin" and
// one "instruction_<class>.bin" per class, each holding one serialized message. It also writes
// OUTPUT_DIR/members.txt, the member files in archive order: enumerations, tables and special
// registers first, then the classes in source order (class files by name, classes in file order),
// which is the order in which the decoder tries the classes of one opcode key.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenn/cuda_impl/arch/sass_unsettled_register.h"
#include "instruction.pb.h"
#include "operand.pb.h"
#include "sreg.pb.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Sub-operand lists of the source, in the order of the operand message's fields.
const char* const kSubLists[] = {"mem",        "a_src_attr",  "c_first", "c_second", "cx_first",
                                 "cx_second",  "tma_desc",    "rf",      "desc_first",
                                 "desc_second", "gmma",       "ttu_addr", "tmem",    "umma"};

// Thrown for faults in the source and for files that cannot be opened or written. Nothing here
// catches it before main, which ends the run with its message.
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A parse error is rethrown with the path in front, since the JSON library knows only the position
// in the text.
json read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw SourceError("cannot open " + path.string());
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    throw SourceError(path.string() + ": " + e.what());
  }
}

// The value is read as 64 bits and checked before it is narrowed, so 2147483648 is refused rather
// than wrapped. A number written 3.0 is refused too, because the parser holds it as floating
// point.
int32_t to_int32(const json& v, const std::string& what) {
  if (!v.is_number_integer()) throw SourceError(what + " is not an integer");
  const int64_t x = v.get<int64_t>();
  if (x < INT32_MIN || x > INT32_MAX) throw SourceError(what + " is out of range");
  return static_cast<int32_t>(x);
}

// Any name without a branch falls through to the umma list. A name added to kSubLists therefore
// needs its branch here as well, or its operands land among the umma ones.
google::protobuf::RepeatedPtrField<OperandProto>* sub_list(OperandProto& op, const std::string& name) {
  if (name == "mem") return op.mutable_mem_operands();
  if (name == "a_src_attr") return op.mutable_a_src_attr_operands();
  if (name == "c_first") return op.mutable_c_first_operands();
  if (name == "c_second") return op.mutable_c_second_operands();
  if (name == "cx_first") return op.mutable_cx_first_operands();
  if (name == "cx_second") return op.mutable_cx_second_operands();
  if (name == "tma_desc") return op.mutable_tma_desc_operands();
  if (name == "rf") return op.mutable_rf_operands();
  if (name == "desc_first") return op.mutable_desc_first_operands();
  if (name == "desc_second") return op.mutable_desc_second_operands();
  if (name == "gmma") return op.mutable_gmma_operands();
  if (name == "ttu_addr") return op.mutable_ttu_addr_operands();
  if (name == "tmem") return op.mutable_tmem_operands();
  return op.mutable_umma_operands();
}

// Builds the message of one class. The JSON is held by reference and must outlive the builder, and
// the claimed field names pile up in it, so each class gets a builder of its own.
class ClassBuilder {
 public:
  ClassBuilder(const json& cls, const std::string& where) : cls_(cls), where_(where) {}

  // Keys read with at() are required and throw when absent; those read with value() fall back to a
  // default. Encoding fields are appended in the order operands, modifiers, constants.
  InstructionProto build() {
    InstructionProto proto;
    proto.set_class_name(cls_.at("class").get<std::string>());
    proto.set_is_alternative_class(cls_.value("alternative", false));
    const std::string opcode = cls_.at("opcode").get<std::string>();
    const unsigned long key = std::stoul(opcode, nullptr, 16);
    // The largest key is 1fff; 2000 shifted right by 13 leaves 1 and is refused.
    if (key >> 13) throw SourceError(where_ + ": opcode key " + opcode + " is wider than 13 bits");
    proto.set_opcode(static_cast<uint32_t>(key));
    for (const json& op : cls_.value("operands", json::array())) {
      auto* entry = proto.add_list_operands();
      entry->set_key(op.at("name").get<std::string>());
      // The entry stays valid while fill_operand works, because that call appends to the encoding
      // list of proto and not to the list that holds the entry.
      fill_operand(*entry->mutable_value(), op, proto);
    }
    for (const json& mod : cls_.value("modifiers", json::array())) {
      auto* entry = proto.add_list_modifiers();
      entry->set_key(mod.at("name").get<std::string>());
      fill_operand(*entry->mutable_value(), mod, proto);
    }
    for (const json& k : cls_.value("constants", json::array())) {
      InstructionField* f = proto.add_encoding();
      f->set_type("constant");
      add_ranges(*f, k.at("bits"));
      // For a constant this slot carries the number as decimal text, where the other kinds carry
      // the field's name. The name goes into constant_value_name instead and is claimed from
      // there.
      f->set_value(std::to_string(k.at("value").get<uint64_t>()));
      f->set_constant_value_name(k.at("name").get<std::string>());
      claim(f->constant_value_name());
    }
    return proto;
  }

 private:
  // Operands, modifiers, constraints, nested operands and constants of a class share this one set
  // of names. An operand and its encoding field are tied together only by name, so a repeated name
  // would make that tie ambiguous. Nodes that add no field claim nothing and may repeat a name.
  void claim(const std::string& name) {
    if (!names_.insert(name).second)
      throw SourceError(where_ + ": two fields are named " + name);
  }

  // Each range is a pair of inclusive bit numbers, accepted in either order. The bits must be a
  // list of pairs: [[0, 11]] is taken, while a bare [0, 11] is refused because its first element
  // is a number.
  void add_ranges(InstructionField& f, const json& bits) {
    for (const json& r : bits) {
      if (!r.is_array() || r.size() != 2) throw SourceError(where_ + ": a bit range is not a pair");
      IntPair* p = f.add_ranges();
      p->set_first(to_int32(r[0], where_ + " bit"));
      p->set_second(to_int32(r[1], where_ + " bit"));
      if (p->first() < 0 || p->second() < 0 || p->first() > 127 || p->second() > 127)
        throw SourceError(where_ + ": a bit range leaves the 128-bit word");
    }
  }

  // The encoding field of a node that owns bits: its kind follows "scale" and "combined".
  void add_field(const json& node, InstructionProto& proto) {
    InstructionField* f = proto.add_encoding();
    const std::string name = node.at("name").get<std::string>();
    f->set_value(name);
    add_ranges(*f, node.at("bits"));
    // "combined" is tested first, so a node that has both keys becomes a combined field and its
    // scale is ignored.
    if (node.contains("combined")) {
      const json& c = node.at("combined");
      f->set_type("combined");
      f->set_table_name(c.at("table").get<std::string>());
      f->set_table_param_id(c.at("param").get<uint32_t>());
      f->set_table_entry_id(c.value("entry", 0u));
    } else if (node.contains("scale")) {
      const uint32_t scale = node.at("scale").get<uint32_t>();
      // A power of two shares no bit with the number below it: 4 & 3 is 0 and passes, 6 & 5 is 4
      // and is refused. Zero would pass that test, so it is checked separately.
      if (scale == 0 || (scale & (scale - 1)) != 0)
        throw SourceError(where_ + ": " + name + " has a scale that is not a power of two");
      f->set_type("normal_with_scale");
      f->set_scale_value(scale);
    } else {
      f->set_type("normal");
    }
    // A kept field's default: the bits an instruction built by name holds there. An operand's
    // "default" is the value its text leaves out, which is no business of the encoding.
    if (node.contains("default") && node.value("type", "") == "/kept") {
      const json& d = node.at("default");
      // The width is summed over all ranges, with abs because a pair may run either way. Ranges
      // [91, 91] and [0, 11] give 1 + 12 = 13 bits, so 8191 fits and 8192 does not. At 64 bits or
      // more every unsigned value fits, and the shift is skipped because shifting by the full
      // width is undefined.
      uint64_t width = 0;
      for (const IntPair& r : f->ranges()) width += static_cast<uint64_t>(std::abs(r.first() - r.second()) + 1);
      if (!d.is_number_unsigned() || (width < 64 && (d.get<uint64_t>() >> width) != 0))
        throw SourceError(where_ + ": the default of " + name + " is no value of its bits");
      f->set_default_value(d.get<uint64_t>());
    }
    claim(name);
  }

  // The opcode operand reads the opcode key itself (bits 0-11, and bit 91 as key bit 12; the
  // last range gives the low bits), so that the decoder's opcode step finds its field. The
  // encoder writes the key from the class and never this field.
  void add_opcode_field(const std::string& name, InstructionProto& proto) {
    InstructionField* f = proto.add_encoding();
    f->set_value(name);
    f->set_type("normal");
    // For key 1234 in hexadecimal, bit 91 holds the 1 and bits 0-11 hold 234.
    add_ranges(*f, json::array({json::array({91, 91}), json::array({0, 11})}));
    claim(name);
  }

  // Fills op from its node and recurses into the sub-operands. The operand tree keeps its nesting,
  // while the fields of all levels go into the one flat encoding list of proto: the node's own
  // field first, then those of its constraints, then those of its sub-operands.
  void fill_operand(OperandProto& op, const json& node, InstructionProto& proto) {
    op.set_type_str(node.value("type", ""));
    op.set_name_str(node.at("name").get<std::string>());
    op.set_optype(node.value("optype", ""));
    op.set_is_imm(node.value("imm", false));
    op.set_is_imm_signed(node.value("signed", false));
    op.set_imm_bitlen(node.value("bitlen", 0u));
    op.set_is_pc_relative(node.value("pcrel", false));
    op.set_size_control_modifier_name(node.value("size_control", ""));
    // The library takes such a slot as a read of every register it may name; any other mark
    // would have it kill a register that the word may still read.
    if (op.type_str() == kPvSassUnsettledRegisterType && op.optype() != "r")
      throw SourceError(where_ + ": " + op.name_str() + " is an unsettled register slot, which is read (\"optype\": \"r\")");
    // Explicit bits win over the opcode default, so an opcode operand that lists its own ranges
    // keeps them.
    if (node.contains("bits")) {
      add_field(node, proto);
    } else if (op.type_str() == "opcode") {
      add_opcode_field(op.name_str(), proto);
    }
    for (const json& k : node.value("constraints", json::array())) {
      ConstrainProto* c = op.add_constrain_list();
      c->set_type_str(k.value("type", ""));
      c->set_name_str(k.at("name").get<std::string>());
      if (k.contains("bits")) add_field(k, proto);
    }
    // The lists are visited in the fixed order of kSubLists, not in the order of the JSON keys,
    // and that decides the order of the nested encoding fields.
    for (const char* list : kSubLists) {
      for (const json& sub : node.value(list, json::array())) fill_operand(*sub_list(op, list)->Add(), sub, proto);
    }
  }

  // A reference, so the class JSON must stay alive until build() returns.
  const json& cls_;
  std::string where_;
  std::set<std::string> names_;
};

// Writes one message to its own file and records the path. The order of calls is the order of
// members.txt, and so of the archive. The recorded path includes dir as it was given, so a
// relative output directory yields relative entries.
void write_member(const fs::path& dir, const std::string& name, const google::protobuf::Message& msg,
                  std::vector<std::string>& members) {
  const fs::path path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !msg.SerializeToOstream(&out)) throw SourceError("cannot write " + path.string());
  // Buffered bytes may reach the disk only on closing, so the stream is checked again before the
  // path is recorded.
  out.close();
  if (!out) throw SourceError("cannot write " + path.string());
  members.push_back(path.string());
}

// Appends the operands, modifiers and constants of the fragments a class names in "uses".
json expand(json cls, const json& fragments, const std::string& where) {
  // The class is taken by value because it is extended here. Its own items stay first, followed by
  // those of each fragment in "uses" order. A fragment's own "uses" is not followed. If an
  // appended item owns a field whose name the class already has, the builder refuses the class
  // later.
  for (const json& use : cls.value("uses", json::array())) {
    const std::string name = use.get<std::string>();
    if (!fragments.contains(name)) throw SourceError(where + ": unknown fragment " + name);
    const json& frag = fragments.at(name);
    for (const char* part : {"operands", "modifiers", "constants"}) {
      if (!frag.contains(part)) continue;
      if (!cls.contains(part)) cls[part] = json::array();
      for (const json& item : frag.at(part)) cls[part].push_back(item);
    }
  }
  return cls;
}

// Each write_member call below fixes a place in the archive, so moving one changes the member
// order.
void generate(const fs::path& src, const fs::path& out) {
  // Opening a file does not create its directory, so this comes before the first write.
  fs::create_directories(out);
  std::vector<std::string> members;

  const json enums = read_json(src / "enums.json");
  EnumDefsProto enum_defs;
  for (const auto& [name, labels] : enums.items()) {
    EnumDefProto* e = enum_defs.add_enums();
    e->set_name(name);
    std::vector<std::pair<int32_t, std::string>> entries;
    for (const auto& [value, label] : labels.items())
      entries.emplace_back(std::stoi(value), label.get<std::string>());
    // JSON object keys are text and come in text order, with "10" before "2". Sorting the
    // converted pairs puts 2 before 10; equal values are ordered by label.
    std::sort(entries.begin(), entries.end());
    for (const auto& [value, label] : entries) {
      EnumEntryProto* x = e->add_entries();
      x->set_label(label);
      x->set_value(value);
      x->set_has_value(true);
    }
  }
  write_member(out, "enum_defs.bin", enum_defs, members);

  const json common = read_json(src / "common.json");
  const json tables = common.value("tables", json::object());
  for (const auto& [name, table] : tables.items()) {
    FieldTableProto t;
    t.set_table_name(name);
    // A mapping is a pair of a key list and a value: [[1, 2], 7] stores the keys 1 and 2 with the
    // value 7. The keys keep their source order.
    for (const json& m : table.at("mappings")) {
      FieldTableMappingEntry* e = t.add_mappings();
      for (const json& k : m.at(0)) e->add_keys(to_int32(k, "table " + name + " key"));
      e->set_value(to_int32(m.at(1), "table " + name + " value"));
    }
    write_member(out, "table_" + name + ".bin", t, members);
  }

  SpecialRegisterMapProto regs;
  for (const json& r : read_json(src / "sreg_map.json")) {
    SpecialRegisterProto* p = regs.add_registers();
    p->set_name(r.at("name").get<std::string>());
    p->set_index(to_int32(r.at("index"), "special register index"));
  }
  write_member(out, "special_register_map.bin", regs, members);

  std::vector<fs::path> class_files;
  for (const auto& e : fs::directory_iterator(src / "classes"))
    if (e.is_regular_file() && e.path().extension() == ".json") class_files.push_back(e.path());
  // Directory iteration has no specified order, so without sorting the order in which classes are
  // tried could differ between machines. Paths compare as text: a10.json comes before a2.json.
  std::sort(class_files.begin(), class_files.end());
  const json fragments = common.value("fragments", json::object());
  std::set<std::string> class_names;
  for (const fs::path& file : class_files) {
    for (const json& raw : read_json(file)) {
      // Prefix for error messages. A class without a name shows as "?" here, and build() then
      // throws because the name is required.
      const std::string where = file.filename().string() + ": " + raw.value("class", std::string("?"));
      const json cls = expand(raw, fragments, where);
      InstructionProto proto = ClassBuilder(cls, where).build();
      // Names must be unique over all class files, not just within one, because the name makes the
      // file name and a second class would overwrite the first. The check therefore comes before
      // the write.
      if (!class_names.insert(proto.class_name()).second)
        throw SourceError(where + ": the class is defined twice");
      write_member(out, "instruction_" + proto.class_name() + ".bin", proto, members);
    }
  }

  // Written last, so the list is renewed only after every member has been written.
  std::ofstream list(out / "members.txt", std::ios::trunc);
  for (const std::string& m : members) list << m << "\n";
  list.close();
  // A failed open, write or close leaves the stream in a failed state, so this one check covers
  // all three.
  if (!list) throw SourceError("cannot write " + (out / "members.txt").string());
}

}  // namespace

// Exit status is 2 for a wrong argument count, 1 when generation fails and 0 on success. Files
// written before a failure stay in the output directory.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pivane_sass_desc_gen SOURCE_DIR OUTPUT_DIR\n";
    return 2;
  }
  // Stops the program if the protobuf headers it was compiled with do not match the linked
  // library.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  try {
    generate(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "pivane_sass_desc_gen: " << e.what() << "\n";
    return 1;
  }
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
