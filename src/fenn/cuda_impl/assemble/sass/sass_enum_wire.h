#pragma once

// Reads the enumerations member (an EnumDefsProto) straight from its bytes into an instruction
// set, without building the protobuf messages first: the member holds thousands of labels,
// each of which the protobuf path made as a message and a string only to copy it.
//
// It takes the plain form the description writer emits (known fields with their own wire
// types, ASCII texts). For any other bytes it declines and leaves the set as it found it; the
// caller then parses the bytes with protobuf, which reads or reports them. What it enters
// equals what the protobuf path enters from the same bytes.

#include <string_view>

class PVInstructionSet_SASS;

// True when the enumerations were entered from bytes.
bool pv_sass_read_enums_wire(std::string_view bytes, PVInstructionSet_SASS& set);
