// Lock guards and shared appends through the C++ layer, against real other processes.
#include <map>
#include <vector>

#include "tests/common/child.h"
#include "tests/cpp/table_fixture.h"

namespace zorva::testing {
namespace {

// Tries one lock on a shared table: exits 0 when it was had, with the code thrown otherwise.
int TryLockChild(const std::vector<std::string>& args) {
  if (args.size() != 4) return 100;
  try {
    Table table(args[0], {.lock_timeout = std::chrono::milliseconds(std::stoi(args[3]))});
    const std::string& kind = args[1];
    if (kind == "record") table.lock_record(std::stoi(args[2]));
    if (kind == "file") table.lock_file();
    if (kind == "append") table.lock_append();
    return 0;
  } catch (const Error& error) {
    return error.code();
  }
}
ZORVA_CHILD_MODE("cpp-try-lock", TryLockChild);

// Appends `count` records tagged `who` to a shared table, one append lock each.
int AppenderChild(const std::vector<std::string>& args) {
  if (args.size() != 3) return 100;
  try {
    Table table(args[0], {.lock_timeout = std::chrono::milliseconds(10000)});
    const int count = std::stoi(args[2]);
    for (int i = 1; i <= count; ++i) table.append({{"WHO", args[1]}, {"N", i}});
    return 0;
  } catch (const Error& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
ZORVA_CHILD_MODE("cpp-appender", AppenderChild);

class TableLockTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    ThreeItems();
  }
  int TryInChild(const std::string& kind, int record, int timeout_ms = 0) {
    const ProcessResult result =
        RunSelf("cpp-try-lock", {dir_.File("items.dbf"), kind, std::to_string(record),
                                 std::to_string(timeout_ms)},
                30);
    EXPECT_FALSE(result.timed_out);
    return result.exit_code;
  }
};

TEST_F(TableLockTest, GuardsHoldUntilTheirScopeEnds) {
  Table table("items.dbf");
  {
    auto lock = table.lock_record(2);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(TryInChild("record", 2), kLockViolation);
    EXPECT_EQ(TryInChild("record", 3), 0);
    EXPECT_EQ(TryInChild("file", 0), kLockViolation);
  }
  EXPECT_EQ(TryInChild("record", 2), 0);
  {
    auto lock = table.lock_file();
    EXPECT_EQ(TryInChild("record", 1), kLockViolation);
    EXPECT_EQ(TryInChild("append", 0), kLockViolation);
  }
  {
    auto lock = table.lock_append();
    EXPECT_EQ(TryInChild("append", 0, 100), kLockViolation);  // after its timeout
    EXPECT_EQ(TryInChild("record", 1), 0);
    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(TryInChild("append", 0), 0);
  }
  EXPECT_EQ(TryInChild("file", 0), 0);
}

TEST_F(TableLockTest, LockErrorsAreThrown) {
  Table table("items.dbf");
  EXPECT_EQ(ThrownCode([&] { table.lock_record(9); }), kInvalidRecordNumber);
  // A guard moved out keeps the lock; the moved-from one releases nothing.
  LockGuard outer;
  {
    LockGuard inner = table.lock_record(1);
    outer = std::move(inner);
  }
  EXPECT_EQ(TryInChild("record", 1), kLockViolation);
  outer.release();
  EXPECT_EQ(TryInChild("record", 1), 0);
}

// A shared table's update, delete and append take the lock they need when the table holds
// none, and give it back.
TEST_F(TableLockTest, ChangesOfASharedTableLockForThemselves) {
  Table table("items.dbf");
  table.go(2);
  table.set("QTY", 11);
  table.update();
  table.remove();
  table.append({{"NAME", "fig"}});
  EXPECT_EQ(TryInChild("file", 0), 0);  // nothing left locked
  // Someone else's lock makes them wait, then fail.
  {
    Table mine("items.dbf", {.lock_timeout = 50ms, .alias = "MINE"});
    mine.go(1);
    auto lock = table.lock_file();
    mine.set("QTY", 12);
    // Locks belong to the open table: a second Table of the file is another locker, even
    // in this process.
    std::string context;
    EXPECT_EQ(ThrownCode([&] { mine.update(); }, &context), kLockViolation);
    EXPECT_THAT(context, ::testing::HasSubstr("record 1"));
  }
  Table check("items.dbf", {.alias = "CHECK"});
  check.go(2);
  EXPECT_EQ(check.get<int64_t>("QTY"), 11);
  EXPECT_TRUE(check.deleted());
  EXPECT_EQ(check.size(), 4);
}

TEST_F(TableLockTest, TwoProcessesAppendToOneSharedTable) {
  { Table table = Table::create("shared.dbf", {{"WHO", 'C', 1}, {"N", 'N', 6}}); }
  constexpr int kEach = 200;
  const std::string path = dir_.File("shared.dbf");
  RunningProcess a = StartSelf("cpp-appender", {path, "A", std::to_string(kEach)});
  RunningProcess b = StartSelf("cpp-appender", {path, "B", std::to_string(kEach)});
  const ProcessResult ra = WaitProgram(a, 60);
  const ProcessResult rb = WaitProgram(b, 60);
  ASSERT_EQ(ra.exit_code, 0) << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.err;
  Table table("shared.dbf", {.exclusive = true});
  EXPECT_EQ(table.size(), 2 * kEach);
  std::map<std::string, int64_t> last;
  for (auto rec : table) {
    const std::string who = rec.get<std::string>("WHO");
    const int64_t n = rec.get<int64_t>("N");
    EXPECT_EQ(n, last[who] + 1) << who << " record " << rec.recno();
    last[who] = n;
  }
  EXPECT_EQ(last["A"], kEach);
  EXPECT_EQ(last["B"], kEach);
}

}  // namespace
}  // namespace zorva::testing
