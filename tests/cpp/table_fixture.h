// Shared set-up of the C++ layer's tests: a scratch current directory, the error policy
// and the settings put back afterwards, and the demo-like table the tests work on.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "cpp/table.h"
#include "tests/common/saved_state.h"
#include "tests/common/temp_dir.h"
#include "zorva.h"

namespace zorva::testing {

using namespace std::chrono_literals;
using std::chrono::year_month_day;

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override { StartEngine(); }
  void TearDown() override {
    // A test that left an area open through the command layer closes it here.
    CloseAllAreas();
  }

  // NAME C 12, QTY N 10.0, PRICE N 8.2, SOLD D, PAID L: three records.
  Table ThreeItems(const std::string& name = "items.dbf") {
    Table table = Table::create(name, {{"NAME", 'C', 12},
                                       {"QTY", 'N', 10},
                                       {"PRICE", 'N', 8, 2},
                                       {"SOLD", 'D', 8},
                                       {"PAID", 'L', 1}});
    table.append({{"NAME", "apple"}, {"QTY", 3}, {"PRICE", 1.25},
                  {"SOLD", year_month_day{std::chrono::year(2024), std::chrono::month(2),
                                          std::chrono::day(29)}},
                  {"PAID", true}});
    table.append({{"NAME", "pear"}, {"QTY", 10}, {"PRICE", 0.5}});
    table.append({{"NAME", "plum"}, {"QTY", -7}, {"PRICE", 99999.99}, {"PAID", false}});
    return table;
  }

  TempDir dir_;
  ScopedChdir chdir_{dir_.path()};
  SavedState saved_ = SavedState(DbStatus, PendingErrorCode, ErrorContext, AutoReport,
                                 RaiseOnError, ErrorHandler, CurrentArea, DateFormat, Century,
                                 LockTimeout, LockLayout, DefaultDbfVersion, MultiUser,
                                 HostText, TableCodePage);
};

// The code a call threw as zorva::Error, 0 when it threw nothing.
template <typename F>
uint16_t ThrownCode(F&& call, std::string* context = nullptr) {
  try {
    call();
  } catch (const Error& error) {
    if (context != nullptr) *context = error.context();
    return error.code();
  }
  return 0;
}

}  // namespace zorva::testing
