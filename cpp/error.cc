#include "cpp/error.h"

#include <utility>

#include "support/errors.h"
#include "support/settings.h"

namespace zorva {

Error::Error(uint16_t code, std::string message, std::string context)
    : std::runtime_error(message + "\r\n" + context),
      code_(code),
      message_(std::move(message)),
      context_(std::move(context)) {}

void ThrowError(uint16_t code, const std::string& context) {
  throw Error(code, ErrorMessage(code), context);
}

EngineCall::EngineCall(uint8_t area) : saved_area_(CurrentArea), saved_auto_report_(AutoReport) {
  CurrentArea = area;
  AutoReport = false;
  DbStatus = 0;
}

EngineCall::~EngineCall() {
  CurrentArea = saved_area_;
  AutoReport = saved_auto_report_;
}

void EngineCall::Check() const {
  if (DbStatus != 0) ThrowError(DbStatus, TakeErrorContext());
}

}  // namespace zorva
