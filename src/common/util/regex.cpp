// Compiles patterns with PCRE2 and runs searches and full matches under fixed resource limits. A
// compiled pattern is an immutable-looking shared object that holds one code for searching and one
// for full matches; each is finished on its first use under a mutex and then read without a lock.
// Both kinds of match go through __run, which takes the code from the shared object and the
// scratch memory from the calling thread, then copies the group offsets out. The code unit width
// must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/util/regex.h"

#include <pcre2.h>

#include <atomic>
#include <mutex>

#include "common/base/report.h"

namespace {

// ECMAScript reading of the pattern texts: '$' only at the very end of the subject, and
// '.' stops at '\r' as well as '\n'.
constexpr uint32_t k_compile_options = PCRE2_DOLLAR_ENDONLY;
// Anchoring both ends makes the matcher backtrack until the whole subject is covered: a|ab fully
// matches "ab", although a search would stop at "a". The options go in at compile time because
// pcre2_jit_match does not support them as match options.
constexpr uint32_t k_full_match_options = PCRE2_ANCHORED | PCRE2_ENDANCHORED;

bool jit_available() {
  static const bool available = [] {
    uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
  }();
  return available;
}

// Returns null with error_code and error_offset set on failure; otherwise the caller owns the
// code. The context is needed only during compilation, so it is freed on both outcomes.
pcre2_code* compile_code(const std::string& pattern, uint32_t options, int& error_code,
                         PCRE2_SIZE& error_offset) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) {
    error_code = PCRE2_ERROR_NOMEMORY;
    error_offset = 0;
    return nullptr;
  }
  pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   k_compile_options | options, &error_code, &error_offset, context);
  pcre2_compile_context_free(context);
  return code;
}

std::string error_text(int error_code) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(error_code, buffer, sizeof(buffer));
  // A negative length means that PCRE2 does not know the code or that the text did not fit, so the
  // bare number is reported.
  if (length < 0) {
    return "error " + std::to_string(error_code);
  }
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

// Per-thread match resources: the match data, and the match context carrying the limits and
// the JIT stack. The library creates no threads; each caller's thread gets its own.
struct thread_match_resources {
  pcre2_match_data* data = nullptr;
  // Capacity of data in offset pairs, which may exceed what the current pattern needs.
  uint32_t data_pairs = 0;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  thread_match_resources() {
    context = pcre2_match_context_create(nullptr);
    if (context != nullptr) {
      pcre2_set_match_limit(context, PVUtilRegex::k_match_limit);
      pcre2_set_depth_limit(context, PVUtilRegex::k_depth_limit);
      pcre2_set_heap_limit(context, PVUtilRegex::k_heap_limit_kib);
      if (jit_available()) {
        // The stack starts at 32 KiB and may grow to k_jit_stack_max. If it cannot be made, JIT
        // matches use PCRE2's small default stack.
        jit_stack = pcre2_jit_stack_create(32 * 1024, PVUtilRegex::k_jit_stack_max, nullptr);
        if (jit_stack != nullptr) {
          // With a null callback, PCRE2 takes the last argument as the stack itself. One stack
          // must not serve two matches at once, which per-thread ownership ensures.
          pcre2_jit_stack_assign(context, nullptr, jit_stack);
        }
      }
    }
  }
  ~thread_match_resources() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
  }
  thread_match_resources(const thread_match_resources&) = delete;
  thread_match_resources& operator=(const thread_match_resources&) = delete;

  // One pair is for the whole match and one for each group. Three groups need 4 pairs and get the
  // minimum of 32; 40 groups need 41 and get 41. The block only grows, and its old contents are
  // dropped, so offsets must be copied out before the thread's next match.
  pcre2_match_data* data_for(uint32_t capture_count) {
    uint32_t pairs = capture_count + 1;
    if (data == nullptr || data_pairs < pairs) {
      pcre2_match_data_free(data);
      data_pairs = pairs < 32 ? 32 : pairs;
      data = pcre2_match_data_create(data_pairs, nullptr);
      if (data == nullptr) {
        // Keeps the capacity in step with the null pointer, so the next call tries the allocation
        // again.
        data_pairs = 0;
      }
    }
    return data;
  }
};

thread_match_resources& match_resources() {
  thread_local thread_match_resources resources;
  return resources;
}

}  // namespace

struct PVUtilRegex::__compiled {
  // Kept because the full-match code is compiled from it later.
  std::string pattern;
  uint32_t capture_count = 0;
  // The code for searching, made at compile time; its JIT form is added on first search.
  pcre2_code* search_code = nullptr;
  // The anchored code for full matches, made on first full match.
  pcre2_code* full_code = nullptr;
  // Whether each code is ready for matching, and whether it carries JIT code.
  mutable std::atomic<bool> search_ready{false};
  mutable std::atomic<bool> full_ready{false};
  // This flag and full_jit are plain bools: they are written under prepare_mutex before the
  // matching ready flag is set, and read only after it is seen set.
  bool search_jit = false;
  bool full_jit = false;
  mutable std::mutex prepare_mutex;

  ~__compiled() {
    pcre2_code_free(search_code);
    pcre2_code_free(full_code);
  }

  // The code of a match mode, prepared once; matches after that take no lock.
  const pcre2_code* code_for(bool full, bool& jit) const {
    std::atomic<bool>& ready = full ? full_ready : search_ready;
    if (!ready.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(prepare_mutex);
      // Another thread may have finished the preparation while this one waited for the lock.
      // Relaxed order is enough here, since the mutex already orders the two.
      if (!ready.load(std::memory_order_relaxed)) {
        auto* self = const_cast<__compiled*>(this);
        if (full) {
          int error_code = 0;
          PCRE2_SIZE error_offset = 0;
          self->full_code = compile_code(pattern, k_full_match_options, error_code, error_offset);
        }
        pcre2_code* code = full ? self->full_code : self->search_code;
        // Without JIT code the interpreter runs under the same limits.
        bool with_jit = code != nullptr && jit_available() && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
        (full ? self->full_jit : self->search_jit) = with_jit;
        // Pairs with the acquire load above, so a thread that sees true also sees the code pointer
        // and JIT flag. It is set even when compilation failed: code_for then keeps returning null
        // without trying again.
        ready.store(true, std::memory_order_release);
      }
    }
    jit = full ? full_jit : search_jit;
    return full ? full_code : search_code;
  }
};

// Spans are begin and end offsets into subject: (3, 7) gives the four bytes from offset 3.
std::string_view PVUtilRegexMatch::group(size_t k) const {
  if (!matched(k)) {
    return std::string_view();
  }
  return subject.substr(list_spans[k].first, list_spans[k].second - list_spans[k].first);
}

// Default-constructed objects share one compiled empty pattern, which a search finds at its
// starting offset and which fully matches only empty text.
PVUtilRegex::PVUtilRegex() {
  static const std::shared_ptr<const __compiled> empty = [] {
    auto compiled = std::make_shared<__compiled>();
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    compiled->search_code = compile_code(compiled->pattern, 0, error_code, error_offset);
    return std::shared_ptr<const __compiled>(compiled);
  }();
  _compiled = empty;
}

// On failure only error is written and out keeps its previous pattern; on success error is left
// alone.
pv_retval_t PVUtilRegex::compile(const std::string& pattern, PVUtilRegex& out, std::string& error) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = compile_code(pattern, 0, error_code, error_offset);
  if (code == nullptr) {
    error = error_text(error_code) + " at offset " + std::to_string(error_offset);
    return PV_FAILED_INVALID_INPUT;
  }
  auto compiled = std::make_shared<__compiled>();
  compiled->pattern = pattern;
  compiled->search_code = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &compiled->capture_count);
  // Replaces only this object's pointer, so other holders of the former pattern keep it alive.
  out._compiled = std::move(compiled);
  return PV_SUCCESS;
}

uint32_t PVUtilRegex::capture_count() const { return _compiled ? _compiled->capture_count : 0; }

const std::string& PVUtilRegex::pattern() const {
  static const std::string none;
  return _compiled ? _compiled->pattern : none;
}

bool PVUtilRegex::search(std::string_view text, PVUtilRegexMatch* match, size_t offset) const {
  return __run(false, text, offset, match);
}

bool PVUtilRegex::full_match(std::string_view text, PVUtilRegexMatch* match) const {
  return __run(true, text, 0, match);
}

bool PVUtilRegex::__run(bool full, std::string_view text, size_t offset, PVUtilRegexMatch* match) const {
  if (match != nullptr) {
    match->subject = text;
    // Cleared before any early return, so a false result never leaves spans from an earlier match.
    match->list_spans.clear();
  }
  // An offset equal to the size is allowed, since an empty match can still occur at the end.
  if (!_compiled || offset > text.size()) {
    return false;
  }
  bool jit = false;
  const pcre2_code* code = _compiled->code_for(full, jit);
  thread_match_resources& resources = match_resources();
  pcre2_match_data* data = resources.data_for(_compiled->capture_count);
  if (code == nullptr || data == nullptr || resources.context == nullptr) {
    PV_WARN("regular expression not usable: pattern(%s)", _compiled->pattern.c_str());
    return false;
  }
  // The JIT entry skips the interpreter's argument checks, which the wrapper has made.
  int rc = jit ? pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, data,
                                 resources.context)
               : pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, data,
                             resources.context);
  // An ordinary miss is separated from the other negative codes so that it is not reported.
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) {
    return false;
  }
  if (rc < 0) {
    // A limit (match, depth, heap or JIT stack) or another run-time error: the match
    // is abandoned, never retried without limits.
    PV_WARN("regular expression match abandoned: pattern(%s), subject length(%zu), error(%s)",
            _compiled->pattern.c_str(), text.size(), error_text(rc).c_str());
    return false;
  }
  if (match != nullptr) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    uint32_t pairs = _compiled->capture_count + 1;
    match->list_spans.resize(pairs);
    for (uint32_t k = 0; k < pairs; ++k) {
      PCRE2_SIZE begin = ovector[2 * k];
      PCRE2_SIZE end = ovector[2 * k + 1];
      // rc is one more than the highest group that was set. For (a)(b)? on "a" it is 2, so group 2
      // is cut off by the first test; for (a)|(b) on "b" it is 3, and group 1 is caught by
      // PCRE2_UNSET.
      if (static_cast<int>(k) >= rc || begin == PCRE2_UNSET) {
        match->list_spans[k] = {PVUtilRegexMatch::npos, PVUtilRegexMatch::npos};
      } else {
        match->list_spans[k] = {begin, end};
      }
    }
  }
  return true;
}
