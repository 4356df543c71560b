#include "cpp/error.h"

#include <utility>

#include "dbf4/formats.h"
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

EngineCall::EngineCall(uint8_t area)
    : saved_area_(CurrentArea), saved_auto_report_(AutoReport), saved_host_text_(HostText) {
  CurrentArea = area;
  AutoReport = false;
  HostText = kHostTextUtf8;
  DbStatus = 0;
}

EngineCall::~EngineCall() {
  CurrentArea = saved_area_;
  AutoReport = saved_auto_report_;
  HostText = saved_host_text_;
}

void EngineCall::Check() const {
  if (DbStatus != 0) ThrowError(DbStatus, TakeErrorContext());
}

}  // namespace zorva
