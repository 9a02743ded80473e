/*
 * Builds, copies and frees the trees of operand definitions for SASS instructions. from_proto
 * parses a stream into a protobuf message and __from_message fills a node from it; __parse_operand
 * makes each sub-operand node and calls __from_message again, so the recursion follows the nesting
 * of the message. Copying and destruction walk the same tree through the table all_lists, since
 * each node owns the definitions in its lists. The architecture text does not come from the
 * message: it is given to the constructor and handed down as children are made, so it must be set
 * before parsing.
 */
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"

#include <memory>

#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/sass/sass_description_runtime.h"
#include "operand.pb.h"

namespace {

using proto_list_t = const google::protobuf::RepeatedPtrField<OperandProto>& (OperandProto::*)() const;

// Pairs a list field of the definition with the message accessor that fills it, so one loop can
// serve all the sub-operand lists. Constraints have no entry, because their message type is a
// different one.
struct SubOperandList {
  PVOperandDef_SASS::list_member_t member;
  proto_list_t proto_list;
};

// The order in which a message's sub-operand lists are read.
const SubOperandList kReadOrder[] = {
    {&PVOperandDef_SASS::mem_operands, &OperandProto::mem_operands},
    {&PVOperandDef_SASS::a_src_attr_operands, &OperandProto::a_src_attr_operands},
    {&PVOperandDef_SASS::c_first_operands, &OperandProto::c_first_operands},
    {&PVOperandDef_SASS::c_second_operands, &OperandProto::c_second_operands},
    {&PVOperandDef_SASS::cx_first_operands, &OperandProto::cx_first_operands},
    {&PVOperandDef_SASS::cx_second_operands, &OperandProto::cx_second_operands},
    {&PVOperandDef_SASS::tma_desc_operands, &OperandProto::tma_desc_operands},
    {&PVOperandDef_SASS::gmma_operands, &OperandProto::gmma_operands},
    {&PVOperandDef_SASS::ttu_addr_operands, &OperandProto::ttu_addr_operands},
    {&PVOperandDef_SASS::tmem_operands, &OperandProto::tmem_operands},
    {&PVOperandDef_SASS::umma_operands, &OperandProto::umma_operands},
    {&PVOperandDef_SASS::rf_operands, &OperandProto::rf_operands},
    {&PVOperandDef_SASS::desc_first_operands, &OperandProto::desc_first_operands},
    {&PVOperandDef_SASS::desc_second_operands, &OperandProto::desc_second_operands},
};

// Copies one node and then its children recursively, keeping list order and null elements. Scalar
// fields are copied by name, so a field added to the class must be added here too or clones will
// silently lose it.
PVOperandDef_SASS* clone_tree(const PVOperandDef_SASS* source) {
  if (source == nullptr) {
    return nullptr;
  }
  auto copy = std::make_unique<PVOperandDef_SASS>(source->params().arch);
  copy->type = source->type;
  copy->name = source->name;
  copy->optype = source->optype;
  copy->is_imm = source->is_imm;
  copy->is_imm_signed = source->is_imm_signed;
  copy->imm_bitlen = source->imm_bitlen;
  copy->is_pc_relative = source->is_pc_relative;
  copy->size_control_modifier_name = source->size_control_modifier_name;
  // Replaces the whole structure: the four flags come along with the architecture already given to
  // the constructor.
  copy->params() = source->params();
  for (PVOperandDef_SASS::list_member_t member : PVOperandDef_SASS::all_lists) {
    const PVOperandDef_SASS::list_operand_defs_t& from = source->*member;
    PVOperandDef_SASS::list_operand_defs_t& to = copy.get()->*member;
    to.clear();
    // With the room reserved, push_back cannot reallocate and throw while the new child is held
    // only by a raw pointer.
    to.reserve(from.size());
    for (const PVOperandDef_SASS* child : from) {
      to.push_back(clone_tree(child));
    }
  }
  return copy.release();
}

}  // namespace

// The destructor and clone_tree both rely on this table: an owned list missing from it would leak
// its definitions and be absent from copies.
const std::array<PVOperandDef_SASS::list_member_t, 15> PVOperandDef_SASS::all_lists = {
    &PVOperandDef_SASS::mem_operands,        &PVOperandDef_SASS::a_src_attr_operands,
    &PVOperandDef_SASS::c_first_operands,    &PVOperandDef_SASS::c_second_operands,
    &PVOperandDef_SASS::cx_first_operands,   &PVOperandDef_SASS::cx_second_operands,
    &PVOperandDef_SASS::tma_desc_operands,   &PVOperandDef_SASS::rf_operands,
    &PVOperandDef_SASS::desc_first_operands, &PVOperandDef_SASS::desc_second_operands,
    &PVOperandDef_SASS::gmma_operands,       &PVOperandDef_SASS::ttu_addr_operands,
    &PVOperandDef_SASS::tmem_operands,       &PVOperandDef_SASS::umma_operands,
    &PVOperandDef_SASS::list_constrains,
};

PVOperandDef_SASS::PVOperandDef_SASS(std::string arch) { _params.arch = std::move(arch); }

// Deleting a child runs this destructor on its own lists, so the whole subtree goes. A definition
// must therefore sit in only one list of one parent; null elements are harmless to delete.
PVOperandDef_SASS::~PVOperandDef_SASS() {
  for (list_member_t member : all_lists) {
    for (PVOperandDef_SASS* child : this->*member) {
      delete child;
    }
  }
}

PVOperandDef* PVOperandDef_SASS::clone() const { return clone_tree(this); }

pv_retval_t PVOperandDef_SASS::from_proto(std::istream& stream) {
  pv_verify_description_runtime();
  OperandProto proto;
  // A failed parse returns before any field is touched, so the definition keeps its former
  // content.
  if (!pv_parse_description_member(proto, stream)) {
    PV_WARN_M("failed to parse operand metadata from proto string");
    return PV_FAILED;
  }
  return __from_message(proto);
}

pv_retval_t PVOperandDef_SASS::__from_message(const OperandProto& proto) {
  type = proto.type_str();
  name = proto.name_str();
  optype = proto.optype();
  is_imm = proto.is_imm();
  is_imm_signed = proto.is_imm_signed();
  imm_bitlen = proto.imm_bitlen();
  is_pc_relative = proto.is_pc_relative();
  size_control_modifier_name = proto.size_control_modifier_name();
  _params.negation = proto.negation();
  _params.broadcast = proto.broadcast();
  _params.attr_1 = proto.attr_1();
  _params.attr_2 = proto.attr_2();

  // Existing elements count towards the room because lists grow rather than being replaced:
  // reading a message with 2 constraints twice leaves 4, while the name is simply overwritten.
  list_constrains.reserve(list_constrains.size() + static_cast<size_t>(proto.constrain_list_size()));
  for (const ConstrainProto& constrain_proto : proto.constrain_list()) {
    // A constraint takes only a type and a name from its message, plus this node's architecture;
    // its other fields keep their defaults.
    auto constrain = std::make_unique<PVOperandDef_SASS>(_params.arch);
    constrain->type = constrain_proto.type_str();
    constrain->name = constrain_proto.name_str();
    list_constrains.push_back(constrain.release());
  }

  for (const SubOperandList& list : kReadOrder) {
    const google::protobuf::RepeatedPtrField<OperandProto>& items = (proto.*list.proto_list)();
    if (items.empty()) {
      continue;
    }
    list_operand_defs_t& defs = this->*list.member;
    defs.reserve(defs.size() + static_cast<size_t>(items.size()));
    for (const OperandProto& item_proto : items) {
      PVOperandDef_SASS* new_def = nullptr;
      pv_retval_t retval;
      // On failure the elements already appended stay in their lists and are freed with this
      // definition.
      if (PV_CALL_FAILED(retval, __parse_operand(item_proto, new_def))) {
        PV_WARN_M("failed to parse sub-operand definition: name(%s:%s)", type.c_str(), name.c_str());
        return retval;
      }
      defs.push_back(new_def);
    }
  }
  return PV_SUCCESS;
}

pv_retval_t PVOperandDef_SASS::__parse_operand(const OperandProto& proto, PVOperandDef_SASS*& out_def) {
  // The nested message was parsed with its parent's: the child reads it in place rather than
  // from a copy written out and parsed again, which would yield the same message.
  auto _new_def = std::make_unique<PVOperandDef_SASS>(_params.arch);
  pv_retval_t retval;
  // Until this succeeds the unique_ptr owns the child, so a failure frees its partial subtree and
  // leaves out_def unchanged.
  if (PV_CALL_FAILED(retval, _new_def->__from_message(proto))) {
    PV_WARN_M("failed to deserialize sub-operand definition: name(%s:%s)", type.c_str(), name.c_str());
    return retval;
  }
  out_def = _new_def.release();
  return PV_SUCCESS;
}

// The interface is a second base class and may lie at another address within the object, so each
// pointer is converted into a new vector instead of reinterpreting the list.
std::vector<PVOperandDefExt_SASS*> PVOperandDef_SASS::__ext_list(const list_operand_defs_t& list) const {
  // Every element is a SASS definition, so the conversion is static; null stays null.
  return std::vector<PVOperandDefExt_SASS*>(list.begin(), list.end());
}

#define PV_SASS_OPERAND_LIST_GETTER(list)                                        \
  std::vector<PVOperandDefExt_SASS*> PVOperandDef_SASS::get_##list() const { \
    return __ext_list(list);                                                     \
  }
PV_SASS_OPERAND_LIST_GETTER(mem_operands)
PV_SASS_OPERAND_LIST_GETTER(a_src_attr_operands)
PV_SASS_OPERAND_LIST_GETTER(c_first_operands)
PV_SASS_OPERAND_LIST_GETTER(c_second_operands)
PV_SASS_OPERAND_LIST_GETTER(cx_first_operands)
PV_SASS_OPERAND_LIST_GETTER(cx_second_operands)
PV_SASS_OPERAND_LIST_GETTER(tma_desc_operands)
PV_SASS_OPERAND_LIST_GETTER(rf_operands)
PV_SASS_OPERAND_LIST_GETTER(desc_first_operands)
PV_SASS_OPERAND_LIST_GETTER(desc_second_operands)
PV_SASS_OPERAND_LIST_GETTER(gmma_operands)
PV_SASS_OPERAND_LIST_GETTER(ttu_addr_operands)
PV_SASS_OPERAND_LIST_GETTER(tmem_operands)
PV_SASS_OPERAND_LIST_GETTER(umma_operands)
#undef PV_SASS_OPERAND_LIST_GETTER

std::vector<PVOperandDefExt_SASS*> PVOperandDef_SASS::get_constrains() const { return __ext_list(list_constrains); }

PVOperandDefExt_SASS* PVOperandDefExt_SASS::create(std::string arch) {
  // Deleting through the interface is valid: its virtual destructor selects the class's own
  // operator delete, which returns the block to the pool.
  return new PVOperandDef_SASS(std::move(arch));
}

PVOperandDefExt_SASS* PVOperandDefExt_SASS::get_ext_ptr(PVOperandDef* def) {
  // The two types are unrelated bases of the same object, so this sideways cast needs the runtime
  // type; a static_cast would not compile.
  return dynamic_cast<PVOperandDefExt_SASS*>(def);
}

PVOperandDef_SASS* PVOperandDefExt_SASS::get_base_ptr() { return dynamic_cast<PVOperandDef_SASS*>(this); }
