// The error state, the one error policy, the exception classes and the message table.
//
// Every failure of the engine goes through ReportError: it stores the code in DbStatus and
// the context in ErrorContext and, while AutoReport is on, applies the policy: the user
// handler, an EZorvaError, or (the default) the "Program halted." notice and a halt with
// the code as exit status.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zorva {

using TErrorHandler = void (*)();

inline uint16_t DbStatus = 0;
inline uint16_t PendingErrorCode = 0;
// How many errors have been reported: a step that ran other code in between (a hook) learns
// from it whether an error handler may have run meanwhile.
inline uint32_t ReportsMade = 0;
inline std::string ErrorContext;
inline bool AutoReport = true;
inline bool RaiseOnError = false;
inline bool ProgramHalted = false;
inline TErrorHandler ErrorHandler = nullptr;
// Set while the program's normal shutdown runs. A halt cannot call exit() again from inside
// it: the policy then records the code, and the shutdown ends the process with it once
// every area is closed.
inline bool ShutdownRunning = false;
inline uint16_t DeferredHaltCode = 0;

// The library's exception; carries "Error # n (message)", CR LF, and the context.
class EZorvaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The I/O exception of the file routines at the raw points of table opening.
class EInOutError : public std::runtime_error {
 public:
  EInOutError(int code, const std::string& message)
      : std::runtime_error(message), ErrorCode(code) {}
  int ErrorCode;
};

void ReportError(uint16_t code, const std::string& context);
void ApplyErrorPolicy();
std::string ErrorMessage(uint16_t code);
std::string TakeErrorContext();
[[noreturn]] void RaiseZorvaError(const std::string& message);
uint16_t ShowMessageBox(const std::string& text, const std::string& caption, uint16_t flags);

}  // namespace zorva
