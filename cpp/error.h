// The C++ layer's exception, and the scope every call of the layer runs in.
//
// Every call through zorva::Table runs its commands with AutoReport off, so no command
// applies the error policy: the code and context stay in DbStatus and ErrorContext, and the
// layer throws them as a zorva::Error. The policy settings and CurrentArea are put back
// when the call ends, whichever way it ends.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "dbf4/formats.h"
#include "support/errors.h"
#include "support/settings.h"

namespace zorva {

// A failed call of the C++ layer: the engine's status code, its message
// ("Error # 215 (No database in use)") and the context naming table, field or record.
// what() is the message, CR LF, and the context, as EZorvaError's.
class Error : public std::runtime_error {
 public:
  Error(uint16_t code, std::string message, std::string context);
  uint16_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& context() const noexcept { return context_; }

 private:
  uint16_t code_;
  std::string message_;
  std::string context_;
};

// The engine's status `code` with `context`, as a zorva::Error.
[[noreturn]] void ThrowError(uint16_t code, const std::string& context);
// Throws DbStatus with the context taken out of ErrorContext.
[[noreturn]] void ThrowStatus();

// One call of the layer on work area `area`: selects it, turns AutoReport off, makes the
// text of the field commands UTF-8 (HostText) and clears DbStatus; the destructor selects
// the caller's area again and restores the policy and HostText.
// Inline: every call of the layer runs one, once per record in a loop.
class EngineCall {
 public:
  explicit EngineCall(uint8_t area)
      : saved_area_(CurrentArea), saved_auto_report_(AutoReport), saved_host_text_(HostText) {
    CurrentArea = area;
    AutoReport = false;
    HostText = kHostTextUtf8;
    DbStatus = 0;
  }
  ~EngineCall() {
    CurrentArea = saved_area_;
    AutoReport = saved_auto_report_;
    HostText = saved_host_text_;
  }
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;

  // Throws the engine's recorded failure, if any (the context is taken out of ErrorContext).
  void Check() const {
    if (DbStatus != 0) [[unlikely]] ThrowStatus();
  }

 private:
  uint8_t saved_area_;
  bool saved_auto_report_;
  uint8_t saved_host_text_;
};

// Gives a process-wide setting a value for the scope and puts the old one back.
template <typename T>
class ScopedSetting {
 public:
  ScopedSetting(T& variable, T value) : variable_(variable), saved_(variable) {
    variable_ = value;
  }
  ~ScopedSetting() { variable_ = saved_; }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  T& variable_;
  T saved_;
};

}  // namespace zorva
