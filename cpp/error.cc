/*
 * Turns an engine status code and its context into the exception the C++ layer throws.
 */
#include "cpp/error.h"

#include <utility>

#include "support/errors.h"
#include "support/settings.h"

namespace zorva {

// The base is built first, so both strings are still whole when joined; only then are they moved.
Error::Error(uint16_t code, std::string message, std::string context)
    : std::runtime_error(message + "\r\n" + context),
      code_(code),
      message_(std::move(message)),
      context_(std::move(context)) {}

void ThrowError(uint16_t code, const std::string& context) {
  throw Error(code, ErrorMessage(code), context);
}

void ThrowStatus() { ThrowError(DbStatus, TakeErrorContext()); }

}  // namespace zorva
