#pragma once

// Reads an instruction class straight from the bytes of its InstructionProto into the model,
// without building the protobuf message first: the load's largest cost was materialising every
// string of every class in an arena only to copy it into the model.
//
// It takes the plain form the description writer emits: known fields with their own wire
// types, strings of ASCII characters, at most one operand message per entry. For any other
// bytes (unknown fields, other wire forms, text beyond ASCII, truncation, deep nesting) and for
// a class the checks of the loader would refuse, it declines and leaves the definition as it
// found it; the caller then parses the bytes with protobuf, which reads and reports those
// cases. What it builds equals what the protobuf path builds from the same bytes.

#include <string_view>

class PVInstructionDef_SASS;

// True when def was filled from bytes. Only for a definition no load has filled yet (no
// fields, operands, modifiers or pipe opcodes); false for any other.
bool pv_sass_read_instruction_wire(std::string_view bytes, PVInstructionDef_SASS& def);
