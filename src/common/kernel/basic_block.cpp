/*
 * Creates an empty block; destroying one leaves its instructions and neighbours alone.
 */
#include "common/kernel/basic_block.h"

PVBasicBlock::PVBasicBlock(uint64_t instruction_size)
    : id(0), base_pc(0), end_pc(0), idom(nullptr), is_exit(false),
      instruction_size(instruction_size) {}

PVBasicBlock::~PVBasicBlock() = default;
