/*
 * Starts a definition as non-immediate with zero bits; from_proto() answers "not implemented"
 * unless overridden.
 */
#include "common/model/operand_def.h"

PVOperandDef::PVOperandDef() : is_imm(false), is_imm_signed(false), imm_bitlen(0) {}

PVOperandDef::~PVOperandDef() = default;

pv_retval_t PVOperandDef::from_proto(std::istream& stream) { return PV_FAILED_NOT_IMPLEMENTED; }
