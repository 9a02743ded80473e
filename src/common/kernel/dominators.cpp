// Dominators of the blocks of a kernel's graph, by the iterative algorithm of Cooper, Harvey and
// Kennedy over the reverse postorder of the blocks reachable from the entry. Its working state
// is linear in the number of blocks.
//
// A block that cannot be reached from the entry has no immediate dominator, and its set holds only
// itself. Every block dominates it vacuously, but a set of them all for each such block grows with
// the square of the blocks: a kernel of many unreachable blocks ran out of memory. Real kernels end
// with EXIT, a branch to itself and NOP padding, which gives such blocks.

#include "common/base/report.h"
#include "common/kernel/kernel_def.h"

namespace {

constexpr size_t kNone = SIZE_MAX;

// The nearest common dominator of two blocks, by their postorder numbers.
size_t __intersect(const std::vector<size_t>& doms, size_t a, size_t b) {
  while (a != b) {
    while (a < b) a = doms[a];
    while (b < a) b = doms[b];
  }
  return a;
}

}  // namespace

pv_retval_t PVKernelDef::parse_dominator() {
  if (cfg == nullptr || cfg->list_basic_blocks.empty()) {
    PV_WARN_M("failed to parse dominator, CFG not parsed");
    return PV_FAILED_NOT_READY;
  }
  const std::vector<PVBasicBlock*>& blocks = cfg->list_basic_blocks;
  const size_t n = blocks.size();

  // Postorder numbers by block id; the entry has the highest.
  const std::vector<PVBasicBlock*> postorder = cfg->get_dfs_sequence(false);
  std::vector<size_t> number(n, kNone);
  for (size_t i = 0; i < postorder.size(); ++i) number[postorder[i]->id] = i;
  auto number_of = [&](const PVBasicBlock* block) {
    return block != nullptr && block->id < n ? number[block->id] : kNone;
  };

  std::vector<size_t> doms(postorder.size(), kNone);
  if (!postorder.empty()) {
    const size_t entry = postorder.size() - 1;
    doms[entry] = entry;
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t b = entry; b-- > 0;) {
        size_t idom = kNone;
        for (const PVBasicBlock* pred : postorder[b]->list_predecessors) {
          size_t p = number_of(pred);
          if (p == kNone || doms[p] == kNone) continue;  // unreachable or not yet processed
          idom = idom == kNone ? p : __intersect(doms, p, idom);
        }
        if (idom != kNone && doms[b] != idom) {
          doms[b] = idom;
          changed = true;
        }
      }
    }
  }

  for (PVBasicBlock* block : blocks) {
    if (block == nullptr) continue;
    block->set_dominators.clear();
    block->idom = nullptr;
    size_t b = number_of(block);
    if (b == kNone || doms[b] == kNone) block->set_dominators.insert(block);
  }
  // A block's dominators are its immediate dominator's and itself. In reverse postorder the
  // immediate dominator comes first, and copying its set costs far less than inserting the
  // chain one block at a time: the chains of a long kernel are hundreds of blocks deep.
  for (size_t b = postorder.size(); b-- > 0;) {
    if (doms[b] == kNone) continue;
    PVBasicBlock* block = postorder[b];
    if (doms[b] != b) {
      block->idom = postorder[doms[b]];
      block->set_dominators = block->idom->set_dominators;
    }
    block->set_dominators.insert(block);
  }
  return PV_SUCCESS;
}
