#pragma once

// Small questions about CUDA binaries and architectures, answered by static functions.
//
// An architecture text is the SM number with an optional letter suffix ("90", "90a", "100a").
// Comparisons look at its leading digit run, as text or as a number, and at the whole text;
// the suffix has no order of its own.

#include <string>

#include "common/base/export.h"

class PV_EXPORT PVBinaryUtility_CUDA {
 public:
  // Without digits_only: the whole texts are equal. With it: the leading digit runs are equal
  // as texts ("090" is not "90"), or, when either run is empty, the whole texts are equal.
  static bool is_arch_equal(std::string arch, std::string other, bool digits_only);
  // The digit runs compared as numbers; equal numbers count with digits_only, and otherwise
  // only when the whole texts are equal. A text without a leading number (or one beyond 32
  // bits) is reported and gives false.
  static bool is_arch_greater_or_equal(std::string arch, std::string other, bool digits_only);
  static bool is_arch_less_or_equal(std::string arch, std::string other, bool digits_only);
  // The digit runs compared as numbers; equal numbers give false whatever the suffixes. A text
  // without a leading number is reported and gives false.
  static bool is_arch_greater(std::string arch, std::string other);
  static bool is_arch_less(std::string arch, std::string other);

  // The path of the newest usable ptxas ($PV_PTXAS_PATH when it names an executable file),
  // searched once per process; empty when none was found.
  static const std::string& get_ptxas();
};
