#include "dbflow/locks.h"

#include "tests/common/child.h"
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

class LocksTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    CreateDemoTable("x.dbf");
    Use("x", &buffer_, sizeof buffer_);
    ASSERT_NE(Area(), nullptr);
  }

  // Links a node for record n at the end of the list, as a lock-taking routine would.
  void LinkNode(int32_t n) {
    TLockNode* node = nullptr;
    GetMem(node, sizeof(TLockNode));
    node->Record = n;
    node->Reserved = 0;
    node->Next = nullptr;
    TLockNode** link = &Area()->LockList;
    while (*link != nullptr) link = &(*link)->Next;
    *link = node;
    ++Area()->LockCount;
    Area()->LockState = LockRecords;
  }

  // Takes the operating-system lock of record n and links its node.
  void LockRecord(int32_t n) {
    ASSERT_EQ(LockRegion(false, Area()->Table.File.Handle, RecordLockOffset(Area()->Table, n),
                         Area()->Table.RecordLength),
              0);
    LinkNode(n);
  }

  std::vector<int32_t> ListedRecords() const {
    std::vector<int32_t> records;
    for (TLockNode* node = Area()->LockList; node != nullptr; node = node->Next) {
      records.push_back(node->Record);
    }
    return records;
  }

  DemoBuffer buffer_;
};

TEST(LockRanges, RecordRangeMirrorsTheRecordAboveLockBase) {
  TDbfTable table;
  table.HeaderLength = 97;
  table.RecordLength = 25;
  EXPECT_EQ(RecordLockOffset(table, 3), 1073741971u);
  EXPECT_EQ(RecordLockOffset(table, 1), LockBase + 97);
  // The whole-file range ends at the last byte below 2 GiB.
  EXPECT_EQ(uint64_t(LockBase) + 1 + FileLockLength, 0x80000000u);
}

TEST_F(LocksTest, QuietFailuresOfUnlockRec) {
  struct Case {
    int32_t n;
    const char* context;
  } cases[] = {{5, "Record not locked. [UnlockRec(5)]"},
               {0, "[UnlockRec(0)]"},
               {-4, "[UnlockRec(-4)]"},
               {-7, "[UnlockRec(-7)]"},
               {-2147483647 - 1, "[UnlockRec(-214748364)]"}};
  static int policy_runs = 0;
  ErrorHandler = [] { ++policy_runs; };
  for (const Case& c : cases) {
    policy_runs = 0;
    EXPECT_FALSE(UnlockRec(c.n)) << c.n;
    EXPECT_EQ(DbStatus, 220);
    EXPECT_EQ(ErrorContext, c.context);
    EXPECT_EQ(policy_runs, 0);
  }
  // Record numbers not in the list fail the same way while other nodes are held.
  LinkNode(3);
  EXPECT_FALSE(UnlockRec(4));
  EXPECT_EQ(ErrorContext, "Record not locked. [UnlockRec(4)]");
  EXPECT_EQ(Area()->LockCount, 1);
}

TEST_F(LocksTest, ListCodesOnAnEmptyListHaveNothingToRelease) {
  for (int32_t code : {UnlockAll, UnlockFirst, UnlockLast}) {
    DbStatus = 9;
    EXPECT_TRUE(UnlockRec(code)) << code;
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(Area()->LockState, LockNone);
  }
}

TEST_F(LocksTest, UnlockRecRemovesOnlyTheFirstMatchingNode) {
  MultiUser = false;
  for (int32_t n : {3, 7, 3}) LinkNode(n);
  const int handle = Area()->Table.File.Handle;
  Area()->Table.File.Handle = -1;  // any system call would fail
  EXPECT_TRUE(UnlockRec(3));
  EXPECT_EQ(DbStatus, 0);
  Area()->Table.File.Handle = handle;
  EXPECT_THAT(ListedRecords(), ::testing::ElementsAre(7, 3));
  EXPECT_EQ(Area()->LockCount, 2);
  EXPECT_EQ(Area()->LockState, LockRecords);
}

TEST_F(LocksTest, ListCodesPickTheirNode) {
  struct Case {
    int32_t code;
    std::vector<int32_t> left;
  } cases[] = {{UnlockFirst, {2, 3}}, {UnlockLast, {1, 2}}, {UnlockAll, {}}, {2, {1, 3}}};
  for (const Case& c : cases) {
    for (int32_t n : {1, 2, 3}) LockRecord(n);
    EXPECT_TRUE(UnlockRec(c.code)) << c.code;
    EXPECT_EQ(ListedRecords(), c.left) << c.code;
    EXPECT_EQ(Area()->LockCount, c.left.size());
    EXPECT_EQ(Area()->LockState, c.left.empty() ? LockNone : LockRecords);
    Unlock();
  }
}

TEST_F(LocksTest, LastNodeRemovedClearsTheLockState) {
  LockRecord(4);
  EXPECT_TRUE(UnlockRec(4));
  EXPECT_EQ(Area()->LockList, nullptr);
  EXPECT_EQ(Area()->LockCount, 0);
  EXPECT_EQ(Area()->LockState, LockNone);
}

TEST_F(LocksTest, WithoutMultiUserNoLockReachesTheSystem) {
  // A handle that is not open shows whether the system was asked.
  EXPECT_NE(LockRegion(false, -1, LockBase, 1), 0);
  EXPECT_NE(LockRegion(true, -1, LockBase, 1), 0);
  MultiUser = false;
  EXPECT_EQ(LockRegion(false, -1, LockBase, 1), 0);
  EXPECT_EQ(LockRegion(true, -1, LockBase, 1), 0);
}

TEST_F(LocksTest, FailedReleasesAreQuietAndEveryNodeIsRemoved) {
  for (int32_t n : {1, 2}) LinkNode(n);
  const int handle = Area()->Table.File.Handle;
  Area()->Table.File.Handle = -1;  // every release now fails
  static int policy_runs = 0;
  policy_runs = 0;
  ErrorHandler = [] { ++policy_runs; };
  EXPECT_FALSE(UnlockRec(UnlockAll));
  EXPECT_EQ(DbStatus, 6);
  EXPECT_EQ(Area()->LockList, nullptr);
  EXPECT_EQ(Area()->LockState, LockNone);

  Area()->LockState = LockWholeFile;
  Unlock();
  EXPECT_EQ(DbStatus, 6);
  EXPECT_EQ(Area()->LockState, LockNone);
  EXPECT_EQ(policy_runs, 0);
  Area()->Table.File.Handle = handle;
}

TEST_F(LocksTest, ExclusiveAreaReleasesNoFileLock) {
  Use("x EXCLUSIVE", &buffer_, sizeof buffer_);
  for (uint8_t state : {LockWholeFile, LockAppendByte}) {
    const int handle = Area()->Table.File.Handle;
    Area()->Table.File.Handle = -1;  // any system call would fail
    Area()->LockState = state;
    Unlock();
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(Area()->LockState, LockNone);
    Area()->Table.File.Handle = handle;
  }
}

TEST_F(LocksTest, EmptyAreaReports215) {
  Use("", nullptr, 0);
  auto raised = Raises([] { UnlockRec(1); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Context, "No database in use [UnlockRec]  WorkArea = 1");
  raised = Raises([] { Unlock(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 215);
  EXPECT_EQ(raised->Context, "No database in use [Unlock]  WorkArea = 1");
}

// Child: opens the file shared and tries a write lock on one range; exits 0 when it got
// the lock, 1 when refused, 2 when the file would not open.
int TryLockChild(const std::vector<std::string>& args) {
  FileOpenMode = kOpenModeReadWriteShared;
  TFile file;
  AssignFile(file, args[0]);
  ResetFile(file);
  if (IOResult() != 0) return 2;
  const uint16_t status =
      LockFileRange(file.Handle, uint32_t(std::stoul(args[1])), uint32_t(std::stoul(args[2])));
  CloseFile(file);
  return status == 0 ? 0 : 1;
}
ZORVA_CHILD_MODE("try-lock", TryLockChild);

class HeldLocksTest : public LocksTest {
 protected:
  // Exit code of a child asking for record n's range.
  int OtherProcessLocks(uint32_t offset, uint32_t length) {
    ProcessResult result =
        RunSelf("try-lock", {Path("x.dbf"), std::to_string(offset), std::to_string(length)}, 60);
    EXPECT_FALSE(result.timed_out);
    return result.exit_code;
  }
  int OtherProcessLocksRecord(int32_t n) {
    return OtherProcessLocks(RecordLockOffset(Area()->Table, n), Area()->Table.RecordLength);
  }
};

TEST_F(HeldLocksTest, RecordLocksAreHeldUntilReleased) {
  LockRecord(2);
  LockRecord(5);
  EXPECT_EQ(OtherProcessLocksRecord(2), 1);
  EXPECT_EQ(OtherProcessLocksRecord(5), 1);
  EXPECT_EQ(OtherProcessLocksRecord(3), 0);

  EXPECT_TRUE(UnlockRec(2));
  EXPECT_EQ(OtherProcessLocksRecord(2), 0);
  EXPECT_EQ(OtherProcessLocksRecord(5), 1);

  Unlock();
  EXPECT_EQ(Area()->LockState, LockNone);
  EXPECT_EQ(Area()->LockList, nullptr);
  EXPECT_EQ(OtherProcessLocksRecord(5), 0);
}

TEST_F(HeldLocksTest, FileAndAppendLocksAreReleasedByUnlock) {
  struct Case {
    uint8_t state;
    uint32_t length;
  } cases[] = {{LockWholeFile, FileLockLength}, {LockAppendByte, 1}};
  for (const Case& c : cases) {
    ASSERT_EQ(LockRegion(false, Area()->Table.File.Handle, LockBase + 1, c.length), 0);
    Area()->LockState = c.state;
    EXPECT_EQ(OtherProcessLocks(LockBase + 1, 1), 1);
    if (c.state == LockWholeFile) {
      EXPECT_EQ(OtherProcessLocksRecord(7), 1);
    }
    // UnlockRec has no nodes to remove and leaves the state alone.
    EXPECT_FALSE(UnlockRec(1));
    EXPECT_EQ(Area()->LockState, c.state);
    Unlock();
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(Area()->LockState, LockNone);
    EXPECT_EQ(OtherProcessLocks(LockBase + 1, 1), 0);
  }
}

TEST_F(LocksTest, ClosingTheAreaFreesItsLockNodes) {
  LockRecord(1);
  LockRecord(2);
  // The sanitizer build reports the nodes if closing does not free them.
  Use("", nullptr, 0);
  EXPECT_EQ(Area(), nullptr);
  EXPECT_EQ(DbStatus, 0);
}

// The lock-taking side may take the file lock while it still holds record locks; Unlock then
// releases the file range only, and the nodes must still go with the area.
TEST_F(LocksTest, ClosingFreesNodesLeftUnderAFileLock) {
  LockRecord(1);
  LockRecord(2);
  ASSERT_EQ(LockRegion(false, Area()->Table.File.Handle, LockBase + 1, FileLockLength), 0);
  Area()->LockState = LockWholeFile;
  // The sanitizer build reports the nodes if closing does not free them.
  Use("", nullptr, 0);
  EXPECT_EQ(Area(), nullptr);
  EXPECT_EQ(DbStatus, 0);
}

}  // namespace
}  // namespace zorva::testing
