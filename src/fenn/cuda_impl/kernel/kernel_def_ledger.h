#pragma once

// Who owns a kernel definition that an image (cubin, PTX) has built.
//
// An image keeps the definitions it builds in its map and works on them again later (exports,
// added arguments, instrumentation, PTX edits). A definition it hands out (get_kerneldef_by_name,
// get_map_kernel_def) belongs to the host from then on, and the host may delete it at any time,
// before or after the image's end. So that the image never touches a definition the host has
// deleted, each handed-out definition carries an entry naming the image and its key there: the
// definition's destructor tells the image, which drops it from its map and builds the kernel
// anew when it is asked for again. When the image lets go of its map (its end, new bytes, a
// rewrite) it deletes the definitions it never handed out and closes the entries of the others,
// which then stay with their holders and tell no one when they are deleted.

#include <string>
#include <utility>

// The image side: told of a handed-out definition that is being destroyed.
class pv_kernel_def_keeper {
 public:
  // The definition kept under key is being destroyed and must leave the map. Called from the
  // definition's destructor: the definition itself must not be touched.
  virtual void forget_kernel_def(const std::string& key) = 0;

 protected:
  ~pv_kernel_def_keeper() = default;
};

// The definition side: open while the definition is handed out and its image still keeps it.
class pv_kernel_def_ledger_entry {
 public:
  pv_kernel_def_ledger_entry() = default;
  ~pv_kernel_def_ledger_entry() {
    if (_keeper != nullptr) _keeper->forget_kernel_def(_key);
  }
  // A copy of a definition is nobody's handed-out definition.
  pv_kernel_def_ledger_entry(const pv_kernel_def_ledger_entry&) = delete;
  pv_kernel_def_ledger_entry& operator=(const pv_kernel_def_ledger_entry&) = delete;

  // The definition, kept by keeper under key, now belongs to the host.
  void hand_out(pv_kernel_def_keeper* keeper, std::string key) {
    _keeper = keeper;
    _key = std::move(key);
  }
  bool is_handed_out() const { return _keeper != nullptr; }
  // The keeper lets go of the definition: it stays with its holder, unrecorded.
  void close() {
    _keeper = nullptr;
    _key.clear();
  }

 private:
  pv_kernel_def_keeper* _keeper = nullptr;
  std::string _key;
};

// What an image does with the definitions of its map when it lets go of them: a handed-out one
// stays with its holder, its entry closed; one never handed out is deleted. Def is the image's
// definition class, which gives its entry through ledger_entry(). The map is left empty.
template <class Def, class Map>
void pv_let_go_of_kernel_defs(Map& map) {
  for (auto& [key, kept] : map) {
    auto* def = static_cast<Def*>(kept);
    if (def == nullptr) continue;
    if (def->ledger_entry().is_handed_out()) {
      def->ledger_entry().close();
    } else {
      delete def;
    }
  }
  map.clear();
}
