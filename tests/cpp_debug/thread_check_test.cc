// The C++ layer built without NDEBUG: a Table used from a thread other than the one that
// opened it stops the program.
#include <gtest/gtest.h>

#include <thread>

#include "cpp/table.h"
#include "tests/common/temp_dir.h"
#include "zorva.h"

namespace zorva::testing {
namespace {

TEST(TableThreadCheckDeathTest, UseFromASecondThreadAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ScopedChdir chdir(dir.path());
  Table table = Table::create("t.dbf", {{"A", 'C', 3}});
  table.append({{"A", "x"}});
  EXPECT_EQ(table.size(), 1);  // the opening thread may
  EXPECT_DEATH(
      {
        std::thread other([&table] { table.size(); });
        other.join();
      },
      "second thread");
}

}  // namespace
}  // namespace zorva::testing
