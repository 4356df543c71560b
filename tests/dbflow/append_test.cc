#include "dbflow/append.h"
#include "dbflow/command_steps.h"

#include <cmath>

#include "tests/common/child.h"
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

using AppendTest = CommandTest;

TEST_F(AppendTest, EmptyAreaReports215) {
  CurrentArea = 1;
  auto raised = Raises([] { Append(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 215);
  EXPECT_EQ(raised->Message, "Error # 215 (No database in use)");
  EXPECT_EQ(raised->Context, "No database in use [Append]  WorkArea = 1");
}

TEST_F(AppendTest, ThousandAppendsToTheDemoTable) {
  CreateDemoTable("out_dbf.dbf");
  DemoBuffer buffer;
  Use("out_dbf.dbf EXCLUSIVE", &buffer, sizeof buffer);
  for (int i = 1; i <= 1000; ++i) {
    buffer.Deleted = 0;
    buffer.CId = i;
    buffer.Minute = i / 3.0;
    buffer.Q = 3.14159;
    Append();
    ASSERT_EQ(DbStatus, 0);
  }
  EXPECT_EQ(RecNo(), 1000);
  EXPECT_EQ(Area()->Table.RecordCount, 1000);
  EXPECT_FALSE(Area()->Table.Eof);
  EXPECT_FALSE(Area()->Table.Bof);
  // The buffer holds the values as stored.
  EXPECT_EQ(+buffer.CId, 1000);
  EXPECT_DOUBLE_EQ(+buffer.Minute, 333.33);
  EXPECT_DOUBLE_EQ(+buffer.Q, 3.1416);
  // The header keeps its old count until the close.
  EXPECT_EQ(HeaderRecordCount("out_dbf.dbf"), 0u);

  Use("", nullptr, 0);
  EXPECT_EQ(Area(), nullptr);
  EXPECT_EQ(HeaderRecordCount("out_dbf.dbf"), 1000u);
  const std::vector<uint8_t> bytes = ReadFileBytes("out_dbf.dbf");
  ASSERT_EQ(bytes.size(), size_t(kDemoHeaderLength + 1000 * kDemoRecordLength + 1));
  EXPECT_EQ(bytes.back(), 0x1A);
  EXPECT_EQ(DemoRecordText("out_dbf.dbf", 1), "          1    0.33   3.1416");
  EXPECT_EQ(DemoRecordText("out_dbf.dbf", 1000), "       1000  333.33   3.1416");
}

// A date text that is no date is refused with 13 and no record reaches the file.
TEST_F(AppendTest, InvalidDateIsRefusedAndNothingIsWritten) {
  TFieldDef fields[] = {MakeField("BORN", 'D', 8), MakeField("NAME", 'C', 3)};
  TDbfTable table;
  CreateDbf(table, "d.dbf", 2, fields);
#pragma pack(push, 1)
  struct {
    uint8_t Deleted = 0;
    uint8_t BornLength = 8;
    char Born[10] = {};
    uint8_t NameLength = 3;
    char Name[3] = {'A', 'B', 'C'};
  } buffer;
#pragma pack(pop)
  Use("d.dbf EXCLUSIVE", &buffer, sizeof buffer);
  std::memcpy(buffer.Born, "12/31/99", 8);
  Append();
  ASSERT_EQ(DbStatus, 0);
  std::memcpy(buffer.Born, "1-02200-", 8);
  auto raised = Raises([] { Append(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 13);
  EXPECT_EQ(raised->Message, "Error # 13 (Data invalid)");
  EXPECT_THAT(raised->Context, ::testing::HasSubstr("Invalid date \"1-02200-\" for field BORN"));
  EXPECT_EQ(Area()->Table.RecordCount, 1);
  EXPECT_EQ(RecNo(), 1);
  Use("", nullptr, 0);
  EXPECT_EQ(HeaderRecordCount("d.dbf"), 1u);
  EXPECT_EQ(ReadFileBytes("d.dbf").size(), size_t(32 + 2 * 32 + 1 + 12 + 1));
}

TEST_F(AppendTest, SharedAreaNeedsTheFileOrAppendLock) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x", &buffer, sizeof buffer);
  const std::string name = Area()->Table.FileName.str();
  for (uint8_t state : {LockNone, LockRecords}) {
    Area()->LockState = state;
    auto raised = Raises([] { Append(); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Code, 5);
    EXPECT_EQ(raised->Context, "File must be locked to append: " + name + " [APPEND]");
    EXPECT_EQ(Area()->Table.RecordCount, 0);
  }
  Area()->LockState = LockNone;
  for (uint8_t state : {LockWholeFile, LockAppendByte}) {
    Area()->LockState = state;
    Append();
    EXPECT_EQ(DbStatus, 0);
  }
  EXPECT_EQ(RecNo(), 2);
  Area()->LockState = LockNone;
}

TEST_F(AppendTest, WithoutMultiUserEveryTableIsExclusiveAndNeedsNoLock) {
  CreateDemoTable("x.dbf");
  MultiUser = false;
  DemoBuffer buffer;
  Use("x", &buffer, sizeof buffer);
  EXPECT_TRUE(Area()->Exclusive);
  Append();
  EXPECT_EQ(RecNo(), 1);
}

// Bytes another program put after the records: a shared area counts them before its
// append, an exclusive one trusts its own count and never asks for the file size.
TEST_F(AppendTest, OnlySharedAreasRefreshTheRecordCount) {
  struct Case {
    const char* command;
    int32_t record_after_append;
  } cases[] = {{"x EXCLUSIVE", 2}, {"x", 7}};
  for (const Case& c : cases) {
    DemoBuffer buffer;
    AppendThenAddForeignRecords(c.command, buffer, 5);
    Append();
    EXPECT_EQ(RecNo(), c.record_after_append) << c.command;
    Area()->LockState = LockNone;
    Use("", nullptr, 0);
  }
}

TEST_F(AppendTest, WriteErrorReachesAReturningHandlerTwice) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x", &buffer, sizeof buffer);
  Area()->LockState = LockAppendByte;
  static int handler_runs = 0;
  handler_runs = 0;
  ErrorHandler = [] { ++handler_runs; };
  buffer = {0, 5, 0, 0};
  {
    FailingWrites failing;
    Append();
  }
  EXPECT_EQ(handler_runs, 2);  // once from the record write, once from Append itself
  EXPECT_EQ(DbStatus, 101);
  // The record that did not reach the file is not counted, the position stays where it
  // was, and the rest of Append ran.
  EXPECT_EQ(RecNo(), 0);
  EXPECT_EQ(Area()->Table.RecordCount, 0);
  EXPECT_TRUE(Area()->Table.Eof);
  EXPECT_EQ(+buffer.CId, 5);
  Area()->LockState = LockNone;
}

TEST_F(AppendTest, RecordCountFromFileSize) {
  struct Case {
    const char* name;
    int64_t file_size;
    int16_t header_length;
    uint16_t record_length;
    int32_t count;
    int64_t zero_from = 0;
  } cases[] = {
      {"whole records and marker", 129 + 5 * 28 + 1, 129, 28, 5},
      {"partial record", 129 + 5 * 28 + 27, 129, 28, 5},
      {"header only", 129, 129, 28, 0},
      {"file shorter than its header", 100, 129, 28, 0},
      {"record length 0 keeps the count", 500, 129, 0, 42},
      // Records from `zero_from` on start with a NUL byte (a killed writer's reserved tail).
      {"zero tail after 5 records", 129 + 40 * 28 + 17, 129, 28, 5, 6},
      {"zero tail after a long run", 129 + 9000 * 28, 129, 28, 4000, 4001},
      {"all zero", 129 + 3 * 28, 129, 28, 0, 1},
      {"zero last record only", 129 + 3 * 28, 129, 28, 2, 3},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(size_t(c.file_size), ' ');
    if (c.zero_from > 0) {
      std::fill(bytes.begin() + c.header_length + (c.zero_from - 1) * c.record_length,
                bytes.end(), 0);
      // A record starting with NUL before the last written one does not end the records.
      bytes[size_t(c.header_length)] = 0;
    }
    WriteFileBytes("sized.bin", bytes);
    TDbfTable table;
    table.HeaderLength = c.header_length;
    table.RecordLength = c.record_length;
    table.RecordCount = 42;
    AssignFile(table.File, "sized.bin");
    FileOpenMode = kOpenModeReadWriteShared;
    ResetFile(table.File);
    ASSERT_EQ(IOResult(), 0);
    EXPECT_EQ(RecordCountFromFileSize(table), c.count) << c.name;
    CloseFile(table.File);
    IOResult();
  }
  // A failed size query keeps the count and leaves no pending status behind.
  TDbfTable closed;
  closed.HeaderLength = 129;
  closed.RecordLength = 28;
  closed.RecordCount = 42;
  EXPECT_EQ(RecordCountFromFileSize(closed), 42);
  EXPECT_EQ(IOResult(), 0);
  // A virtual table keeps its count.
  closed.IsVirtual = true;
  closed.RecordCount = 9;
  EXPECT_EQ(RecordCountFromFileSize(closed), 9);
}

TEST_F(AppendTest, AreaTableName) {
  EXPECT_EQ(AreaTableName(), "");
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x", &buffer, sizeof buffer);
  EXPECT_EQ(AreaTableName(), Area()->Table.FileName.str());
}

// Index-manager protocol, recorded through fake slots.
std::vector<std::string> hook_calls;
bool index_active = false;
bool ActiveSlot() {
  hook_calls.push_back("active");
  return index_active;
}
void AppendingSlot(bool begin) {
  hook_calls.push_back(begin ? "appending(true)" : "appending(false)");
}
void AppendedSlot() { hook_calls.push_back("appended"); }

TEST_F(AppendTest, IndexManagerHooksRunAroundTheWrite) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x EXCLUSIVE", &buffer, sizeof buffer);
  IndexManagerHooks[0] = reinterpret_cast<THookSlot>(ActiveSlot);
  IndexManagerHooks[24] = reinterpret_cast<THookSlot>(AppendingSlot);
  IndexManagerHooks[8] = reinterpret_cast<THookSlot>(AppendedSlot);

  hook_calls.clear();
  index_active = true;
  IndexManagerLinked = false;
  Append();
  EXPECT_TRUE(hook_calls.empty());
  EXPECT_FALSE(IndexManagerActive());

  IndexManagerLinked = true;
  Append();
  EXPECT_THAT(hook_calls,
              ::testing::ElementsAre("active", "appending(true)", "appended", "appending(false)"));
  hook_calls.clear();
  index_active = false;
  Append();
  EXPECT_THAT(hook_calls, ::testing::ElementsAre("active"));
  EXPECT_EQ(RecNo(), 3);
  IndexManagerLinked = false;
}

bool OtherActiveSlot() {
  hook_calls.push_back("other active");
  return false;
}

// A manager that marks the areas it takes up index state for is asked only about a marked
// area, and only while its own active slot is the one installed; a manager that marks
// nothing is asked on every append (above).
TEST_F(AppendTest, AMarkingIndexManagerIsAskedOnlyAboutMarkedAreas) {
  SavedState saved{MarkingIndexManagerSlot};
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x EXCLUSIVE", &buffer, sizeof buffer);
  IndexManagerHooks[0] = reinterpret_cast<THookSlot>(ActiveSlot);
  IndexManagerHooks[24] = reinterpret_cast<THookSlot>(AppendingSlot);
  IndexManagerHooks[8] = reinterpret_cast<THookSlot>(AppendedSlot);
  MarkingIndexManagerSlot = ActiveSlot;
  IndexManagerLinked = true;
  index_active = true;
  struct Case {
    const char* name;
    bool marked;
    TIndexQuery installed;
    std::vector<std::string> calls;
  };
  const Case kCases[] = {
      {"unmarked area", false, ActiveSlot, {}},
      {"marked area",
       true,
       ActiveSlot,
       {"active", "appending(true)", "appended", "appending(false)"}},
      {"another manager's slot, unmarked area", false, OtherActiveSlot, {"other active"}},
      {"unmarked area again", false, ActiveSlot, {}},
  };
  int32_t appended = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Area()->IndexStateTaken = c.marked;
    IndexManagerHooks[0] = reinterpret_cast<THookSlot>(c.installed);
    hook_calls.clear();
    buffer.CId = ++appended;
    Append();
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(hook_calls, c.calls);
    EXPECT_EQ(RecNo(), appended);
    EXPECT_EQ(+buffer.CId, appended);
  }
  IndexManagerLinked = false;
}

// After Append the buffer holds what a read of the new record gives, whether the values
// survived their text or not, and whatever a record hook did to the image on the way.
void FivesReadAsSixes(uint8_t* text, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] == '5') text[i] = '6';
  }
}

TEST_F(AppendTest, BufferHoldsTheRecordAsStored) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x EXCLUSIVE", &buffer, sizeof buffer);
  struct Case {
    DemoBuffer given;
    DemoBuffer stored;
  };
  const Case kCases[] = {
      {{0, 7, 65535, 4095}, {0, 7, 65535, 4095}},
      {{1, -7, -0.0, 1}, {1, -7, -0.0, 1}},
      {{9, 1, 1.0 / 3, 2.00006}, {1, 1, 0.33, 2.0001}},
      {{0, -2147483647, 1e6, -1e5}, {0, 0, 0, 0}},  // all three starred
  };
  for (const Case& c : kCases) {
    buffer = c.given;
    Append();
    ASSERT_EQ(DbStatus, 0);
    EXPECT_EQ(buffer.Deleted, c.stored.Deleted);
    EXPECT_EQ(+buffer.CId, +c.stored.CId);
    EXPECT_EQ(std::signbit(+buffer.Minute), std::signbit(+c.stored.Minute));
    EXPECT_EQ(+buffer.Minute, +c.stored.Minute);
    EXPECT_EQ(+buffer.Q, +c.stored.Q);
  }
  Area()->Table.ReadHook = FivesReadAsSixes;
  buffer = {0, 55, 5, 15};
  Append();
  EXPECT_EQ(+buffer.CId, 66);
  EXPECT_EQ(+buffer.Minute, 6);
  EXPECT_EQ(+buffer.Q, 16);
  Area()->Table.ReadHook = nullptr;
  EXPECT_EQ(RecNo(), 5);
}

// Relation procedures, run after the move by SyncRelations.
int relation_runs = 0;
bool relation_was_taken_out = false;
uint8_t index_state = 0;  // the index manager's state byte, behind slot 15
void CountingRelation() {
  ++relation_runs;
  relation_was_taken_out = WorkAreas[1]->RelationProc == nullptr;
  CurrentArea = 7;   // restored afterwards
  index_state = 99;  // likewise
}
void MovingRelation() { WorkAreas[1]->Table.CurrentRecord = 1; }
void ThrowingRelation() {
  CurrentArea = 9;
  throw std::runtime_error("from the relation");
}

TEST_F(AppendTest, SyncRelationsRunsTheRelationAndRestoresTheArea) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x EXCLUSIVE", &buffer, sizeof buffer);
  Append();
  Area()->RelationProc = CountingRelation;
  relation_runs = 0;
  index_state = 7;
  IndexManagerHooks[14] = reinterpret_cast<THookSlot>(&index_state);
  Append();
  EXPECT_EQ(relation_runs, 1);
  EXPECT_TRUE(relation_was_taken_out);
  EXPECT_EQ(CurrentArea, 1);
  EXPECT_EQ(index_state, 7);
  EXPECT_EQ(Area()->RelationProc, CountingRelation);
  EXPECT_EQ(DbStatus, 0);

  Area()->RelationProc = MovingRelation;
  auto raised = Raises([] { Append(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 224);
  EXPECT_EQ(raised->Context, Area()->Table.FileName.str());

  Area()->RelationProc = ThrowingRelation;
  EXPECT_THROW(Append(), std::runtime_error);
  EXPECT_EQ(CurrentArea, 1);
  EXPECT_EQ(Area()->RelationProc, ThrowingRelation);
  Area()->RelationProc = nullptr;
}

// Child: opens the table shared, appends `count` records with C_ID from `first` under the
// append lock, and closes. Exit code 0, or the failing DbStatus.
int AppendSharedChild(const std::vector<std::string>& args) {
  RaiseOnError = false;
  AutoReport = false;
  CurrentArea = 1;
  MultiUser = true;
  DefaultOpenMode = kOpenModeReadWriteShared;
  const int first = std::stoi(args[1]);
  const int count = std::stoi(args[2]);
  DemoBuffer buffer;
  Use(args[0], &buffer, sizeof buffer);
  if (DbStatus != 0) return DbStatus;
  TWorkArea* area = WorkAreas[1];
  if (LockRegion(false, area->Table.File.Handle, LockBase + 1, 1) != 0) return 100;
  area->LockState = LockAppendByte;
  for (int i = 0; i < count; ++i) {
    buffer = {0, first + i, 0, 0};
    Append();
    if (DbStatus != 0) return DbStatus;
  }
  Unlock();
  Use("", nullptr, 0);
  return DbStatus;
}
ZORVA_CHILD_MODE("append-shared", AppendSharedChild);

// Child: tries an exclusive open; exits with the status (32 when another holds it).
int OpenExclusiveChild(const std::vector<std::string>& args) {
  RaiseOnError = false;
  AutoReport = false;
  CurrentArea = 1;
  MultiUser = true;
  DemoBuffer buffer;
  Use(args[0] + " EXCLUSIVE", &buffer, sizeof buffer);
  const int status = DbStatus;
  Use("", nullptr, 0);
  return status;
}
ZORVA_CHILD_MODE("open-exclusive", OpenExclusiveChild);

TEST_F(AppendTest, SharedTableCountsAnotherProcessesAppends) {
  CreateDemoTable("shared.dbf");
  const std::string path = Path("shared.dbf");
  DemoBuffer buffer;
  Use("shared", &buffer, sizeof buffer);
  ASSERT_EQ(LockRegion(false, Area()->Table.File.Handle, LockBase + 1, 1), 0);
  Area()->LockState = LockAppendByte;
  for (int i = 1; i <= 3; ++i) {
    buffer = {0, i, 0, 0};
    Append();
  }
  Unlock();
  EXPECT_EQ(Area()->LockState, LockNone);

  // While this process has it open, nobody gets it exclusive.
  ProcessResult exclusive = RunSelf("open-exclusive", {path});
  EXPECT_FALSE(exclusive.timed_out);
  EXPECT_EQ(exclusive.exit_code, 32);

  ProcessResult child = RunSelf("append-shared", {path, "101", "4"});
  ASSERT_FALSE(child.timed_out);
  ASSERT_EQ(child.exit_code, 0) << child.err;

  ASSERT_EQ(LockRegion(false, Area()->Table.File.Handle, LockBase + 1, 1), 0);
  Area()->LockState = LockAppendByte;
  buffer = {0, 4, 0, 0};
  Append();
  EXPECT_EQ(RecNo(), 8);  // after the other process's four
  Unlock();
  Use("", nullptr, 0);

  EXPECT_EQ(HeaderRecordCount(path), 8u);
  const int expected_ids[] = {1, 2, 3, 101, 102, 103, 104, 4};
  for (int n = 1; n <= 8; ++n) {
    const std::string text = DemoRecordText(path, n);
    ASSERT_FALSE(text.empty()) << n;
    EXPECT_EQ(std::stoi(text.substr(1, 10)), expected_ids[n - 1]) << n;
  }
  // Closed everywhere: now the exclusive open succeeds.
  EXPECT_EQ(RunSelf("open-exclusive", {path}).exit_code, 0);
}

TEST_F(AppendTest, SharedOpenFailsWhileAnotherProcessHoldsItExclusive) {
  CreateDemoTable("held.dbf");
  DemoBuffer buffer;
  Use("held EXCLUSIVE", &buffer, sizeof buffer);
  ProcessResult child = RunSelf("append-shared", {Path("held.dbf"), "1", "1"});
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 32);
}

}  // namespace
}  // namespace zorva::testing
