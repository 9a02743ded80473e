#pragma once

// The list that keeps a definition's or a class's prepared JSON forms (sass_operand_json_form.h,
// sass_instruction_json_form.h). Forms are only ever added, newest first, up to a count, and
// released with the list, so that a reader may walk it from any thread without a lock while
// another adds: an addition is one compare-and-swap of the head, and the reader that loses
// the race throws its form away and looks again at what the winner added.
//
// A form_t carries `next` (the form made before it) and `nb_forms` (how many forms the list
// holds with it at its head, see pv_sass_json_nb_forms_with); release_t is called on each form
// when the list goes. The form type need only be complete where the list is destroyed or added
// to: an owner that keeps its form type to its source file declares the list's destructor
// extern in its header and instantiates it in the source file, so that no other file makes it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

// The count a form made with `next` as the newest form before it holds.
template <typename form_t>
uint32_t pv_sass_json_nb_forms_with(const form_t* next) {
  return next == nullptr ? 1 : next->nb_forms + 1;
}

// Releases a form built in a raw block from ::operator new, whose destructor has nothing to do.
struct pv_sass_json_form_block_release_t {
  void operator()(const void* form) const { ::operator delete(const_cast<void*>(form)); }
};

template <typename form_t, typename release_t, size_t nb_max>
class pv_sass_json_form_list_t {
 public:
  pv_sass_json_form_list_t() = default;
  pv_sass_json_form_list_t(const pv_sass_json_form_list_t&) = delete;
  pv_sass_json_form_list_t& operator=(const pv_sass_json_form_list_t&) = delete;
  ~pv_sass_json_form_list_t();

  // The newest form (null while there is none); the others follow it through `next`.
  const form_t* newest() const { return _head.load(std::memory_order_acquire); }

  // Whether a list whose newest form is `newest` holds as many forms as it may.
  static bool full(const form_t* newest) { return newest != nullptr && newest->nb_forms == nb_max; }

  // Puts `made`, made with `newest` as its next, at the head and returns true, unless another
  // thread added a form since `newest` was read: then releases `made`, sets `newest` to the
  // list's newest form now and returns false.
  // Always inlined, as the swap written in place would be: left to the compiler, it changes how
  // much of the lookups' own checks get inlined, for more instructions a word.
  [[gnu::always_inline]] bool add(const form_t*& newest, const form_t* made) {
    if (_head.compare_exchange_strong(newest, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      newest = made;
      return true;
    }
    release_t{}(made);
    return false;
  }

 private:
  std::atomic<const form_t*> _head{nullptr};
};

template <typename form_t, typename release_t, size_t nb_max>
pv_sass_json_form_list_t<form_t, release_t, nb_max>::~pv_sass_json_form_list_t() {
  const form_t* form = _head.load(std::memory_order_acquire);
  while (form != nullptr) release_t{}(std::exchange(form, form->next));
}
