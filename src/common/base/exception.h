#pragma once

#include <exception>
#include <string>

#include "common/base/export.h"

// The library's one exception type. Thrown only where no return code can be given.
class PV_EXPORT PVException : public std::exception {
 public:
  // printf-style; at most 8191 characters of the formatted text are kept.
  explicit PVException(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Keeps the text whole.
  explicit PVException(const std::string& message);
  ~PVException() override;

  const char* what() const noexcept override;

  std::string message;
};
