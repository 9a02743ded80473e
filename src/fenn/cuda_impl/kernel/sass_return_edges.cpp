#include "fenn/cuda_impl/kernel/sass_return_edges.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/kernel/cfg.h"

namespace {

constexpr size_t kNone = SIZE_MAX;

// The blocks of the graph by position, and what a walk of one function follows out of each.
class function_walker_t {
 public:
  function_walker_t(const PVCFG& cfg, const std::vector<PVBasicBlock*>& block_of, uint64_t size,
                    const std::vector<pv_sass_call_t>& calls)
      : _blocks(cfg.list_basic_blocks), _block_of(block_of), _size(size), _goes_on(_blocks.size()) {
    for (size_t b = 0; b < _blocks.size(); ++b) _index.emplace(_blocks[b], b);
    _mark.assign(_blocks.size(), kNone);
    _ends_in_call.assign(_blocks.size(), 0);
    for (const pv_sass_call_t& call : calls) {
      const size_t b = index_at(call.pc);
      if (b == kNone) continue;
      // The callee is another function; this one goes on where the callee returns to.
      _ends_in_call[b] = 1;
      _goes_on[b] = index_at(call.pc + _size);
    }
  }

  // The position of the block holding the instruction at pc; kNone outside the text.
  size_t index_at(uint64_t pc) const {
    if (_size == 0 || pc % _size != 0 || pc / _size >= _block_of.size()) return kNone;
    auto it = _index.find(_block_of[pc / _size]);
    return it == _index.end() ? kNone : it->second;
  }

  // Calls visit(b) for each block b that the function entered at block start holds.
  template <typename visit_t>
  void walk(size_t start, visit_t&& visit) {
    const size_t walk_id = _nb_walks++;
    std::vector<size_t>& stack = _stack;
    stack.assign(1, start);
    _mark[start] = walk_id;
    while (!stack.empty()) {
      const size_t b = stack.back();
      stack.pop_back();
      visit(b);
      auto push = [&](size_t next) {
        if (next != kNone && _mark[next] != walk_id) {
          _mark[next] = walk_id;
          stack.push_back(next);
        }
      };
      if (_ends_in_call[b]) {
        push(_goes_on[b]);
        continue;
      }
      for (const auto& [next, pcs] : _blocks[b]->map_outgoing_edges) push(_index.at(next));
    }
  }

 private:
  const std::vector<PVBasicBlock*>& _blocks;
  const std::vector<PVBasicBlock*>& _block_of;
  const uint64_t _size;
  std::unordered_map<const PVBasicBlock*, size_t> _index;
  std::vector<size_t> _goes_on;
  std::vector<uint8_t> _ends_in_call;
  std::vector<size_t> _mark;
  std::vector<size_t> _stack;
  size_t _nb_walks = 0;
};

void sort_unique(std::vector<uint64_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

void pv_sass_add_return_edges(PVCFG& cfg, const std::vector<PVBasicBlock*>& block_of, uint64_t instruction_size,
                              const std::vector<pv_sass_call_t>& calls, const std::vector<uint64_t>& returns) {
  if (returns.empty() || cfg.list_basic_blocks.empty()) return;
  function_walker_t walker(cfg, block_of, instruction_size, calls);

  // Return sites inside the text: all of them, those of unseen callees, and by entry block.
  std::vector<uint64_t> every_site;
  std::vector<uint64_t> unseen_sites;
  std::unordered_map<size_t, std::vector<uint64_t>> sites_by_entry;
  std::vector<size_t> entries;
  for (const pv_sass_call_t& call : calls) {
    const uint64_t site = call.pc + instruction_size;
    const bool site_inside = walker.index_at(site) != kNone;
    if (site_inside) every_site.push_back(site);
    const size_t entry = call.target == kPvSassUnseenCallee ? kNone : walker.index_at(call.target);
    if (entry == kNone) {
      if (site_inside) unseen_sites.push_back(site);
      continue;
    }
    auto [it, added] = sites_by_entry.try_emplace(entry);
    if (added) entries.push_back(entry);
    if (site_inside) it->second.push_back(site);
  }
  sort_unique(every_site);

  // The return that ends each block, by position.
  std::unordered_map<size_t, size_t> return_of_block;
  for (size_t r = 0; r < returns.size(); ++r) {
    const size_t b = walker.index_at(returns[r]);
    if (b != kNone) return_of_block.emplace(b, r);
  }
  std::vector<std::vector<uint64_t>> sites_of(returns.size());
  std::vector<uint8_t> untied(returns.size(), 0);
  for (size_t entry : entries) {
    const std::vector<uint64_t>& sites = sites_by_entry.at(entry);
    walker.walk(entry, [&](size_t b) {
      auto it = return_of_block.find(b);
      if (it == return_of_block.end()) return;
      std::vector<uint64_t>& into = sites_of[it->second];
      into.insert(into.end(), sites.begin(), sites.end());
    });
  }
  // The kernel's own code returns to no caller the graph knows.
  walker.walk(0, [&](size_t b) {
    auto it = return_of_block.find(b);
    if (it != return_of_block.end()) untied[it->second] = 1;
  });

  for (size_t r = 0; r < returns.size(); ++r) {
    const size_t from = walker.index_at(returns[r]);
    if (from == kNone) continue;
    std::vector<uint64_t>& sites = sites_of[r];
    // No seen call reaches it (or none whose site lies in the text): it may go back anywhere.
    if (untied[r] || sites.empty()) {
      sites = every_site;
    } else {
      sites.insert(sites.end(), unseen_sites.begin(), unseen_sites.end());
      sort_unique(sites);
    }
    for (uint64_t site : sites) {
      cfg.add_bb_edge(block_of[returns[r] / instruction_size], block_of[site / instruction_size], returns[r], site);
    }
  }
}
