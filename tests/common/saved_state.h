// The one way tests put process-wide state back: a SavedState takes the values of the
// variables it is given and assigns them back, in reverse order, when it goes. Each fixture
// lists what it changes; SupportLayerState() is the list of the support layer's settings.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/errors.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/settings.h"

namespace zorva::testing {

class SavedState {
 public:
  template <typename... T>
  explicit SavedState(T&... variables) {
    (Keep(variables), ...);
  }
  ~SavedState() {
    for (auto restore = restores_.rbegin(); restore != restores_.rend(); ++restore) (*restore)();
  }
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;

  // Adds one more variable, saved as it is now.
  template <typename T>
  void Keep(T& variable) {
    restores_.push_back([&variable, value = variable] { variable = value; });
  }

 private:
  std::vector<std::function<void()>> restores_;
};

// The error state, the error policy and every setting of the support layer.
inline SavedState SupportLayerState() {
  return SavedState(DbStatus, PendingErrorCode, ErrorContext, AutoReport, RaiseOnError,
                    ProgramHalted, ErrorHandler, Notice, DateFormat, Century, Country, YearBase,
                    DecimalPoint, ThousandsSeparator, IndexManagerHooks, ExpressionHooks,
                    ServiceTable, CurrentArea, FloppyCount, TotalMemoryKB, OsVersionText,
                    FileOpenMode);
}

// Tests of date texts: every test starts from DateFormat 0, no Century and YearBase 1956,
// and gets the settings back afterwards.
class DateSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DateFormat = 0;
    Century = false;
    YearBase = 1956;
  }
  SavedState saved_ = SupportLayerState();
};

}  // namespace zorva::testing
