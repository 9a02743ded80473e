#pragma once

// Who owns a kernel definition that an image (cubin, PTX) has built.
//
// An image keeps the definitions it builds in its map and works on them again later (exports,
// added arguments, instrumentation, PTX edits). A definition it hands out (get_kerneldef_by_name,
// get_map_kernel_def) belongs to the host from then on, and the host may delete it at any time,
// before or after the image's end, and on any thread. So that the image never touches a
// definition the host has deleted, each handed-out definition carries an entry naming its key in
// the image's map: the definition's destructor tells the image, which drops it from its map and
// builds the kernel anew when it is asked for it again. When the image lets go of its map (its
// end, new bytes, a rewrite) it deletes the definitions it never handed out and closes the
// entries of the others, which then stay with their holders and tell no one when they are
// deleted.
//
// Threads: an image is used by one thread at a time, but its handed-out definitions may be
// deleted on others while it works. The image and its entries share a link whose lock the image
// holds for the span of every operation on its map or its definitions (hold()), and that a
// handed-out definition's destructor takes before it frees anything (leave()): a definition the
// image is working on is deleted once the operation is over, and one being deleted leaves the map
// before the image looks at it again. The link outlives the image as long as an entry holds it.
// The lock is recursive, so that an operation may call another of the same image, and a host
// called back during one may delete a definition of that image.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

// The image side: told of a handed-out definition that is being destroyed.
class pv_kernel_def_keeper {
 public:
  // The definition kept under key is being destroyed and must leave the map. Called from the
  // definition's destructor, with the image's ledger held: the definition itself must not be
  // touched.
  virtual void forget_kernel_def(const std::string& key) = 0;

 protected:
  ~pv_kernel_def_keeper() = default;
};

// What an image and the definitions it handed out share.
struct pv_kernel_def_link {
  explicit pv_kernel_def_link(pv_kernel_def_keeper* keeper) : keeper(keeper) {}
  std::recursive_mutex mutex;
  // Called only for an open entry, and every entry is closed before the image ends.
  pv_kernel_def_keeper* const keeper;
};

// The definition side: open while the definition is handed out and its image still keeps it.
class pv_kernel_def_ledger_entry {
 public:
  pv_kernel_def_ledger_entry() = default;
  ~pv_kernel_def_ledger_entry() { leave(); }
  // A copy of a definition is nobody's handed-out definition.
  pv_kernel_def_ledger_entry(const pv_kernel_def_ledger_entry&) = delete;
  pv_kernel_def_ledger_entry& operator=(const pv_kernel_def_ledger_entry&) = delete;

  // The definition is being destroyed: an open entry tells its image, waiting while the image
  // works. The definition's destructor calls it before it frees anything, since until then the
  // image may be reading the definition on another thread.
  void leave() {
    if (_link == nullptr) return;  // never handed out: only its image's thread knows it
    std::lock_guard<std::recursive_mutex> held(_link->mutex);
    if (!_open) return;
    _open = false;
    _link->keeper->forget_kernel_def(_key);
  }
  // Whether the image handed the definition out and still keeps it; for the image, with its
  // ledger held.
  bool is_handed_out() const { return _open; }

 private:
  friend class pv_kernel_def_ledger;

  // Set once, when the definition is first handed out, before any other thread knows it.
  std::shared_ptr<pv_kernel_def_link> _link;
  std::string _key;
  // Written by the image and by leave(), both with the link's lock held.
  bool _open = false;
};

// The image side of the link: one per image.
class pv_kernel_def_ledger {
 public:
  explicit pv_kernel_def_ledger(pv_kernel_def_keeper* keeper)
      : _link(std::make_shared<pv_kernel_def_link>(keeper)) {}
  pv_kernel_def_ledger(const pv_kernel_def_ledger&) = delete;
  pv_kernel_def_ledger& operator=(const pv_kernel_def_ledger&) = delete;

  // Held by the image for the span of an operation on its map or its definitions, and by its
  // end: a handed-out definition is not deleted meanwhile.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> hold() const {
    return std::unique_lock<std::recursive_mutex>(_link->mutex);
  }

  // The definition, kept under key, now belongs to the host. Handing it out again changes
  // nothing.
  void hand_out(pv_kernel_def_ledger_entry& entry, std::string key) const {
    const auto held = hold();
    if (entry._open) return;
    entry._link = _link;
    entry._key = std::move(key);
    entry._open = true;
  }

  // What an image does with the definitions of its map when it lets go of them: a handed-out
  // one stays with its holder, its entry closed; one never handed out is deleted. Def is the
  // image's definition class, which gives its entry through ledger_entry(). The map is left
  // empty.
  template <class Def, class Map>
  void let_go_of(Map& map) const {
    const auto held = hold();
    for (auto& [key, kept] : map) {
      auto* def = static_cast<Def*>(kept);
      if (def == nullptr) continue;
      if (def->ledger_entry().is_handed_out()) {
        def->ledger_entry()._open = false;
      } else {
        delete def;
      }
    }
    map.clear();
  }

 private:
  std::shared_ptr<pv_kernel_def_link> _link;
};
