#pragma once

// One SASS instruction class of one architecture: names, 13-bit opcode key, encoding fields and
// the definition trees of its operands and modifiers. Filled once from an InstructionProto, then
// only read by the decoder, the encoder and the instruction builders.

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"
#include "common/model/instruction_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_attr.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_json_form.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"

class InstructionProto;
class PVInstructionDef_SASS;
struct pv_sass_decode_plan_t;

// What the host sees of a SASS instruction definition.
class PV_EXPORT PVInstructionDefExt_SASS {
 public:
  struct Params {
    std::string arch;
    // Tried by the decoder only after every other class of the same opcode key refused a word.
    bool is_alternative_class = false;
  };

  virtual ~PVInstructionDefExt_SASS() = default;
  virtual Params& params() = 0;
  virtual const Params& params() const = 0;

  // A new, empty definition owned by the caller.
  static PVInstructionDefExt_SASS* create(std::string arch, unsigned int instruction_size);
  // The interface of a SASS definition; null for null and for other families.
  static PVInstructionDefExt_SASS* get_ext_ptr(PVInstructionDef* def);
  PVInstructionDef_SASS* get_base_ptr();
};

class PVInstructionDef_SASS : public PVInstructionDef, public PVInstructionDefExt_SASS {
 public:
  // The highest opcode key: word bits 0 to 11 and bit 91.
  static constexpr uint32_t max_opcode = 0x1fff;
  // The widest field whose value an operand can hold.
  static constexpr uint64_t max_field_bits = 64;

  PVInstructionDef_SASS(std::string arch, unsigned int instruction_size);
  ~PVInstructionDef_SASS() override = default;

  PVInstructionDef* clone() const override;
  // Reads one InstructionProto. A class whose fields the decoder or encoder could not use
  // safely is refused with 9 before anything is changed. The plain bytes of a description
  // member are read straight into the model; other streams and bytes go through protobuf.
  pv_retval_t from_proto(std::istream& stream) override;
  // from_proto through the protobuf message whatever the stream holds: the reference the
  // direct read of the bytes must equal.
  pv_retval_t __from_parsed_stream(std::istream& stream);

  // Decodes one word of this class into a new instruction, which out receives also on failure.
  pv_retval_t disassemble(const uint8_t* word, PVInstruction*& out) override;
  // An instruction of this class with the values of a word holding only the constant fields,
  // and no cached word.
  pv_retval_t create_instruction_shell(PVInstruction*& out) override;
  // RZ, URZ, PT and UPT (arch/sass_registers.h); UINT64_MAX for any other class.
  uint64_t valueless_register_id(const std::string& reg_class) const override;
  // The same by the operand's type: "Register" operands are general ones (arch/sass_registers.h).
  uint64_t valueless_register_id_of(const PVOperandDef& operand) const override;
  // The decoder's digest of this class, built on first use.
  const pv_sass_decode_plan_t& decode_plan() const;

  Params& params() override { return _params; }
  const Params& params() const override { return _params; }

  // Every "constant" field, in key order; out is emptied first.
  pv_retval_t get_constant_value_fields(std::vector<PVInstructionFieldAttr_SASS*>& out) const;

  // The display form of a class name: "bra__CONV_DIV" reads BRA, "uldc_const__RCR" ULDC.const.
  static std::string readable_name_of(const std::string& class_name);

  // The fixed text of this class's operand and modifier lists in listings, made as they need
  // it; a copy of the class starts without.
  pv_sass_instruction_json_forms_t json_forms;

 private:
  pv_retval_t __check_encoding(const InstructionProto& proto) const;
  // The operands (or, with is_modifier, the modifiers) of proto.
  pv_retval_t __load_operand_list(const InstructionProto& proto, bool is_modifier);

  Params _params;
  mutable std::once_flag _decode_plan_once;
  mutable std::shared_ptr<const pv_sass_decode_plan_t> _decode_plan;
};
