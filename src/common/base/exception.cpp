/*
 * Stores the error text at construction, so what() can return it without allocating.
 */
#include "common/base/exception.h"

#include <cstdarg>
#include <cstdio>

PVException::PVException(const char* format, ...) {
  char buffer[8192] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  message = buffer;
}

PVException::PVException(const std::string& text) : message(text) {}

PVException::~PVException() = default;

// The pointer holds only until message is changed or the exception is destroyed.
const char* PVException::what() const noexcept { return message.c_str(); }
