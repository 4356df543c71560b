// A shared table's index across real processes: what one process adds is in the index
// another process holds open (its cached pages are dropped when the file's change counter
// moved), and both processes' keys end up in one valid tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/child.h"
#include "tests/dbindex/index_commands_fixture.h"

namespace zorva::testing {
namespace {

// Child: in DIR, opens people shared and appends COUNT records under the append lock.
int AppendPeopleChild(const std::vector<std::string>& args) {
  if (args.size() != 3) return 90;
  StartEngine();
  RaiseOnError = true;
  ScopedChdir into(args[0]);
  Century = true;
  PeopleBuffer buffer;
  try {
    Use("people", &buffer, sizeof buffer);
    CurrentWorkArea()->LockState = LockAppendByte;
    std::mt19937 random(uint32_t(std::stoul(args[2])));
    for (int i = 0; i < std::stoi(args[1]); ++i) {
      FillPeople(buffer, random);
      Append();
    }
    CurrentWorkArea()->LockState = LockNone;
    CloseArea();
  } catch (const EZorvaError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 91;
  }
  return 0;
}
ZORVA_CHILD_MODE("index-append-people", AppendPeopleChild);

TEST_F(PeopleIndexTest, AnotherProcessesAppendsAreInTheIndexThisProcessHolds) {
  Build(100);
  CloseArea();
  Use("people", &buffer_, sizeof buffer_);
  SetOrder("NAME");
  ASSERT_EQ(WalkOrder().size(), 100u);  // pages now cached here

  const ProcessResult child = RunSelf("index-append-people", {dir_.path(), "300", "4"}, 60);
  ASSERT_FALSE(child.timed_out);
  ASSERT_EQ(child.exit_code, 0) << child.err;

  RefreshRecordCount();
  EXPECT_EQ(Table().RecordCount, 400);
  EXPECT_EQ(WalkOrder(), EvaluatedOrder(*CurrentIndexes()->Files[0], 3, Table()));
  // This process adds more on top of what the other wrote.
  CurrentWorkArea()->LockState = LockAppendByte;
  std::mt19937 random(8);
  for (int i = 0; i < 100; ++i) {
    FillPeople(buffer_, random);
    Append();
  }
  CurrentWorkArea()->LockState = LockNone;
  ExpectOrdersMatchTheRecords();
  CloseArea();

  // And a third process sees all of it.
  const ProcessResult again = RunSelf("index-append-people", {dir_.path(), "1", "5"}, 60);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
  EXPECT_EQ(Table().RecordCount, 501);
  ExpectOrdersMatchTheRecords();
}

}  // namespace
}  // namespace zorva::testing
