// Saves the process-wide state the support tests change and puts it back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "support/errors.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/settings.h"

namespace zorva::testing {

// Construct it before the first change: the constructor copies the globals and the destructor
// assigns the copies back. As a fixture member it is built before SetUp and destroyed after
// TearDown, also when an assertion ends the test early.
class SavedSupportState {
 public:
  SavedSupportState()
      : db_status_(DbStatus),
        pending_error_code_(PendingErrorCode),
        error_context_(ErrorContext),
        auto_report_(AutoReport),
        raise_on_error_(RaiseOnError),
        program_halted_(ProgramHalted),
        error_handler_(ErrorHandler),
        notice_(Notice),
        date_format_(DateFormat),
        century_(Century),
        country_(Country),
        year_base_(YearBase),
        decimal_point_(DecimalPoint),
        thousands_separator_(ThousandsSeparator),
        index_manager_hooks_(IndexManagerHooks),
        expression_hooks_(ExpressionHooks),
        service_table_(ServiceTable),
        current_area_(CurrentArea),
        floppy_count_(FloppyCount),
        total_memory_kb_(TotalMemoryKB),
        os_version_text_(OsVersionText),
        file_open_mode_(FileOpenMode) {}

  // A further global needs three edits that belong together: a member, its initialiser above and
  // its assignment here. Without the last one the value is saved but leaks into the next test.
  ~SavedSupportState() {
    DbStatus = db_status_;
    PendingErrorCode = pending_error_code_;
    ErrorContext = error_context_;
    AutoReport = auto_report_;
    RaiseOnError = raise_on_error_;
    ProgramHalted = program_halted_;
    ErrorHandler = error_handler_;
    Notice = notice_;
    DateFormat = date_format_;
    Century = century_;
    Country = country_;
    YearBase = year_base_;
    DecimalPoint = decimal_point_;
    ThousandsSeparator = thousands_separator_;
    IndexManagerHooks = index_manager_hooks_;
    ExpressionHooks = expression_hooks_;
    ServiceTable = service_table_;
    CurrentArea = current_area_;
    FloppyCount = floppy_count_;
    TotalMemoryKB = total_memory_kb_;
    OsVersionText = os_version_text_;
    FileOpenMode = file_open_mode_;
  }

  // A copy would restore the same globals a second time, at the end of its own life, and could
  // undo changes made since.
  SavedSupportState(const SavedSupportState&) = delete;
  SavedSupportState& operator=(const SavedSupportState&) = delete;

 private:
  // The members stand in the order of the initialiser list, which is the order C++ initialises
  // them in.
  uint16_t db_status_;
  uint16_t pending_error_code_;
  std::string error_context_;
  bool auto_report_;
  bool raise_on_error_;
  bool program_halted_;
  TErrorHandler error_handler_;
  TNoticeFunction notice_;
  uint8_t date_format_;
  bool century_;
  uint8_t country_;
  uint16_t year_base_;
  char decimal_point_;
  char thousands_separator_;
  // The hook tables are held as whole arrays by value, so changing single slots in a test is
  // undone too.
  std::array<THookSlot, 25> index_manager_hooks_;
  std::array<THookSlot, 4> expression_hooks_;
  std::array<THookSlot, 7> service_table_;
  uint8_t current_area_;
  uint8_t floppy_count_;
  int32_t total_memory_kb_;
  ShortString<7> os_version_text_;
  uint8_t file_open_mode_;
};

// Tests of date texts: every test starts from DateFormat 0, no Century and YearBase 1956,
// and gets the settings back afterwards.
class DateSettingsTest : public ::testing::Test {
 protected:
  // saved_ already exists when this runs, so it holds the values from before these three
  // assignments.
  void SetUp() override {
    DateFormat = 0;
    Century = false;
    YearBase = 1956;
  }
  SavedSupportState saved_;
};

}  // namespace zorva::testing
