/*
 * Runs the basic navigation commands on small real tables and compares position, end flags, buffer
 * and status after each. Most tests build and open a table, set filters, hooks or the area's
 * fields by hand, and then make the move they measure. The index manager and the expression
 * evaluator are replaced by free functions placed in global hook tables by index. These log into
 * globals, so a test clears the log and counters just before the move it measures. Unreadable
 * records come from a replaced read function that pretends the file ends early, while the header
 * still counts all of them.
 */
#include "dbflow/navigation.h"

#include <unistd.h>

#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

// Reads see the file end at ReadsEndAt, as if it were cut there after the open.
long long ReadsEndAt = 0;
// A read that crosses the end is shortened and one starting at or past it returns 0, as pread does
// at the end of a file. With the end at 157, a read of 100 bytes from 129 gives 28, and one from
// 157 gives none.
long ReadsCut(int fd, void* buffer, unsigned long count, long long offset) {
  if (offset >= ReadsEndAt) return 0;
  if (offset + (long long)count > ReadsEndAt) count = (unsigned long)(ReadsEndAt - offset);
  return long(pread(fd, buffer, count, offset));
}
// Puts the cut in force for a scope. The destructor takes it out again even when an ASSERT leaves
// the test early, which matters because the read function is global.
struct CutReads {
  explicit CutReads(long long end) {
    ReadsEndAt = end;
    ReadFunctionForTests = ReadsCut;
  }
  ~CutReads() { ReadFunctionForTests = nullptr; }
};

class NavigationTest : public CommandTest {
 protected:
  // The demo table with `count` records, C_ID 1..count, opened exclusive.
  void OpenWithRecords(int count, const std::vector<int>& deleted = {}) {
    CreateDemoTable("x.dbf");
    Use("x EXCLUSIVE", &buffer_, sizeof buffer_);
    for (int i = 1; i <= count; ++i) {
      // The whole buffer is rebuilt on each turn, which also resets the deletion byte a deleted
      // record left behind in the turn before.
      buffer_ = {0, i, i * 1.5, 0.25};
      for (int d : deleted) {
        if (d == i) buffer_.Deleted = 1;
      }
      Append();
    }
  }
  DemoBuffer buffer_;
};

TEST_F(NavigationTest, GoTopOnAnEmptyTableChangesNothing) {
  OpenWithRecords(0);
  std::memset(static_cast<void*>(&buffer_), 0x5A, sizeof buffer_);
  const DemoBuffer before = buffer_;
  // A leftover status, so that the 0 expected below shows GoTop resets it even when there is no
  // record to go to.
  DbStatus = 3;
  GoTop();
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(std::memcmp(&buffer_, &before, sizeof buffer_), 0);
  EXPECT_EQ(Area()->Table.CurrentRecord, 0);
  EXPECT_TRUE(Area()->Table.Eof);
  EXPECT_TRUE(Area()->Table.Bof);
}

TEST_F(NavigationTest, GoTopLoadsRecordOneEvenWhenDeleted) {
  OpenWithRecords(3, {1});
  // SkipDeleted is not switched on here, so the deletion mark is loaded as data and does not hide
  // the record.
  GoTop();
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(RecNo(), 1);
  EXPECT_EQ(+buffer_.Deleted, 1);
  EXPECT_EQ(+buffer_.CId, 1);
  EXPECT_DOUBLE_EQ(+buffer_.Minute, 1.5);
  EXPECT_FALSE(Area()->Table.Eof);
  EXPECT_FALSE(Area()->Table.Bof);
}

// With four records, position 5 stands for parked: both flags set and the buffer blank, so C_ID
// reads 0. With 1 and 2 deleted GoTop passes both and loads 3.
TEST_F(NavigationTest, SkipDeletedStopsOnTheFirstLiveRecordOrParks) {
  struct Case {
    const char* name;
    std::vector<int> deleted;
    int32_t record;
    int32_t c_id;
  } cases[] = {{"first two deleted", {1, 2}, 3, 3},
               {"none deleted", {}, 1, 1},
               {"all deleted", {1, 2, 3, 4}, 5, 0}};
  for (const Case& c : cases) {
    OpenWithRecords(4, c.deleted);
    Area()->Table.SkipDeleted = true;
    GoTop();
    EXPECT_EQ(RecNo(), c.record) << c.name;
    EXPECT_EQ(+buffer_.CId, c.c_id) << c.name;
    const bool parked = c.record == 5;
    EXPECT_EQ(Area()->Table.Eof, parked) << c.name;
    EXPECT_EQ(Area()->Table.Bof, parked) << c.name;
    if (parked) {
      EXPECT_EQ(+buffer_.Deleted, 0);
      EXPECT_EQ(+buffer_.Minute, 0.0);
    }
    // Closes the area before the next case creates x.dbf afresh.
    Use("", nullptr, 0);
  }
}

// The object is the pointer stored with the event; here it carries the area number back to the
// test, showing that both arguments arrive.
bool HideOddRecords(void* object, uint8_t area) {
  auto* seen_area = static_cast<int*>(object);
  *seen_area = area;
  return WorkAreas[area]->Table.CurrentRecord % 2 == 0;
}

bool filter_result = true;
// The verdict is returned by address, which leaves null free to mean that there is no expression
// to evaluate.
bool* EvaluateFilter(void** handle) { return *handle != nullptr ? &filter_result : nullptr; }

TEST_F(NavigationTest, FilterEventDecidesAndTakesPrecedence) {
  OpenWithRecords(4);
  int seen_area = 0;
  Area()->FilterEvent = {HideOddRecords, &seen_area};
  int handle = 0;
  Area()->FilterExpr = &handle;  // not consulted while the event is assigned
  // The expression would now hide every record, so reaching record 2 is possible only if the event
  // alone decides.
  filter_result = false;
  ExpressionHooks[2] = reinterpret_cast<THookSlot>(EvaluateFilter);
  GoTop();
  EXPECT_EQ(RecNo(), 2);
  EXPECT_EQ(seen_area, 1);

  Area()->FilterEvent = {};
  GoTop();  // the expression now hides every record
  // With the event gone the expression hides records 1 to 4, and GoTop parks at 5.
  EXPECT_EQ(RecNo(), 5);
  EXPECT_TRUE(Area()->Table.Eof);
  filter_result = true;
  GoTop();
  EXPECT_EQ(RecNo(), 1);
  // The handle is a local variable, so the area has to drop its address before the test returns.
  Area()->FilterExpr = nullptr;
}

TEST_F(NavigationTest, ReadErrorOnTheFirstRecordLeavesTheTableOpen) {
  OpenWithRecords(3);
  Use("", nullptr, 0);
  // Three records counted, none of them readable.
  CutReads cut(129);
  auto raised = Raises([&] { Use("x", &buffer_, sizeof buffer_); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 213);
  // The error is raised from inside Use, yet the area must exist afterwards, since the table
  // itself was opened and only the load of its first record failed.
  ASSERT_NE(Area(), nullptr);
  EXPECT_EQ(raised->Context, "File:  " + Area()->Table.FileName.str() + "  [GetDbfRecord]");
  EXPECT_EQ(Area()->Table.RecordCount, 3);
}

TEST_F(NavigationTest, RecNoOnAnEmptyAreaIsZero) {
  int32_t record = -1;
  auto raised = Raises([&] { record = RecNo(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 215);
  EXPECT_EQ(raised->Context, "No database in use [RecNo]  WorkArea = 1");
  // With reporting off the same call returns normally: the caller gets 0 and has to look at
  // DbStatus to tell it from an empty table's position.
  AutoReport = false;
  EXPECT_EQ(RecNo(), 0);
  EXPECT_EQ(DbStatus, 215);
}

TEST_F(NavigationTest, CommandsOnAnEmptyAreaReport215) {
  // An area other than the first shows that the message carries the current number and not a fixed
  // one.
  CurrentArea = 12;
  struct Case {
    const char* context;
    void (*command)();
  } cases[] = {{"No database in use [GoTop]  WorkArea = 12", GoTop},
               {"No database in use [ClearRecord]  WorkArea = 12", ClearRecord}};
  for (const Case& c : cases) {
    auto raised = Raises(c.command);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Code, 215);
    EXPECT_EQ(raised->Context, c.context);
  }
}

// The raw record image and the caller's buffer are blanked together, while RecNo still names
// record 1. The image becomes spaces throughout; the numbers in the buffer become 0.
TEST_F(NavigationTest, ClearRecordBlanksImageAndBufferButNotThePosition) {
  OpenWithRecords(2);
  GoTop();
  ClearRecord();
  EXPECT_EQ(RecNo(), 1);
  EXPECT_EQ(+buffer_.CId, 0);
  EXPECT_EQ(+buffer_.Minute, 0.0);
  EXPECT_EQ(+buffer_.Q, 0.0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Area()->Table.RecordImage), kDemoRecordLength),
            std::string(kDemoRecordLength, ' '));
}

TEST_F(NavigationTest, ClearRecordGivesBlankTextAndDatePictures) {
  TFieldDef fields[] = {MakeField("NAME", 'C', 5), MakeField("BORN", 'D', 8),
                        MakeField("OK", 'L', 1)};
  TDbfTable created;
  CreateDbf(created, "people.dbf", 3, fields);
#pragma pack(push, 1)
  // Text fields are a length byte followed by characters. The date has room for 10 but a length of
  // 8, so the total is 1 + 1 + 5 + 1 + 10 + 1 = 19 bytes, which the static_assert pins because Use
  // is given this size.
  struct {
    uint8_t deleted;
    uint8_t name_length;
    char name[5];
    uint8_t date_length;
    char date[10];
    uint8_t ok;
  } buffer;
#pragma pack(pop)
  static_assert(sizeof buffer == 19);
  // Filled with a visible character so that the values checked below must have been written by
  // Use. The table has no records, so opening it has to produce the blank picture by itself.
  std::memset(&buffer, 'x', sizeof buffer);
  Use("people EXCLUSIVE", &buffer, sizeof buffer);
  ASSERT_NE(Area(), nullptr);
  EXPECT_EQ(buffer.deleted, 0);
  EXPECT_EQ(buffer.name_length, 5);
  EXPECT_EQ(std::string(buffer.name, 5), "     ");
  EXPECT_EQ(buffer.date_length, 8);
  EXPECT_EQ(std::string(buffer.date, 8), "  /  /  ");
  EXPECT_EQ(buffer.ok, 0);
}

TEST_F(NavigationTest, ClearRecordThenAppendStoresTheBlankBuffer) {
  OpenWithRecords(1);
  ClearRecord();
  Append();
  EXPECT_EQ(RecNo(), 2);
  Use("", nullptr, 0);
  // Append formats the buffer and does not copy the blank image: the cleared numbers are stored as
  // 0, 0.00 and 0.0000, each at its field's width, where the image held spaces. The first
  // character is the deletion mark.
  EXPECT_EQ(DemoRecordText("x.dbf", 2), "          0    0.00   0.0000");
}

// Index-manager protocol of GoTop, through fake slots.
std::vector<std::string> index_calls;
int32_t first_key_record = 0;
bool AlwaysActive() { return true; }
void Navigating(bool begin) { index_calls.push_back(begin ? "begin" : "end"); }
int32_t FirstKey() {
  index_calls.push_back("first");
  return first_key_record;
}
void MoveDone() { index_calls.push_back("done"); }

TEST_F(NavigationTest, GoTopFollowsTheIndexManager) {
  OpenWithRecords(4);
  IndexManagerLinked = true;
  // Index 0 tells whether the manager is active; the others bracket the move, give the first key
  // and note that it is done.
  IndexManagerHooks[0] = reinterpret_cast<THookSlot>(AlwaysActive);
  IndexManagerHooks[23] = reinterpret_cast<THookSlot>(Navigating);
  IndexManagerHooks[4] = reinterpret_cast<THookSlot>(FirstKey);
  IndexManagerHooks[9] = reinterpret_cast<THookSlot>(MoveDone);

  index_calls.clear();
  first_key_record = 3;
  GoTop();
  EXPECT_EQ(RecNo(), 3);
  EXPECT_EQ(+buffer_.CId, 3);
  EXPECT_THAT(index_calls, ::testing::ElementsAre("begin", "first", "done", "end"));

  index_calls.clear();
  // For four records, 5 is the answer for "no key". GoTop then parks without the "done" call, but
  // the closing "end" still comes, so the pair stays balanced.
  first_key_record = 5;  // no first key
  GoTop();
  EXPECT_EQ(RecNo(), 5);
  EXPECT_TRUE(Area()->Table.Eof);
  EXPECT_THAT(index_calls, ::testing::ElementsAre("begin", "first", "end"));
  IndexManagerLinked = false;
}

// An index listing the records in key_order; a key past the list is "at end".
std::vector<int32_t> key_order;
size_t key_position = 0;
int32_t IndexFirst() {
  index_calls.push_back("first");
  key_position = 0;
  return key_order[0];
}
// Moves the position even past the last key, so IndexAtEnd can answer from it alone. The 0
// returned there is no record number; the caller has to ask IndexAtEnd before using it.
int32_t IndexNext() {
  index_calls.push_back("next");
  ++key_position;
  return key_position < key_order.size() ? key_order[key_position] : 0;
}
bool IndexAtEnd() {
  index_calls.push_back("at end");
  return key_position >= key_order.size();
}
void IndexPastLast() { index_calls.push_back("past last"); }

// IndexFirst reads key_order[0], so a test must fill key_order with at least one record before its
// first move.
void LinkWalkingIndex() {
  IndexManagerLinked = true;
  IndexManagerHooks[0] = reinterpret_cast<THookSlot>(AlwaysActive);
  IndexManagerHooks[1] = reinterpret_cast<THookSlot>(IndexPastLast);
  IndexManagerHooks[2] = reinterpret_cast<THookSlot>(IndexNext);
  IndexManagerHooks[4] = reinterpret_cast<THookSlot>(IndexFirst);
  IndexManagerHooks[6] = reinterpret_cast<THookSlot>(IndexAtEnd);
  IndexManagerHooks[9] = reinterpret_cast<THookSlot>(MoveDone);
  IndexManagerHooks[23] = reinterpret_cast<THookSlot>(Navigating);
}

// Records 2 and 4 are deleted. Keys 4, 2, 3, 1 give 4 and 2, both hidden, then 3, where the walk
// stops after two steps. Keys 4, 2 run out on the second step, so "past last" is logged and the
// area parks at 5. Unlike an index without a first key, this path still logs "done".
TEST_F(NavigationTest, GoTopWalksTheIndexPastHiddenRecords) {
  struct Case {
    const char* name;
    std::vector<int32_t> keys;
    int32_t record;
    std::vector<std::string> calls;
  } cases[] = {
      {"stops on the first visible key",
       {4, 2, 3, 1},
       3,
       {"begin", "first", "next", "at end", "next", "at end", "done", "end"}},
      {"every key hidden",
       {4, 2},
       5,
       {"begin", "first", "next", "at end", "next", "at end", "past last", "done", "end"}},
  };
  for (const Case& c : cases) {
    OpenWithRecords(4, {2, 4});
    Area()->Table.SkipDeleted = true;
    LinkWalkingIndex();
    key_order = c.keys;
    index_calls.clear();
    GoTop();
    EXPECT_EQ(DbStatus, 0) << c.name;
    EXPECT_EQ(RecNo(), c.record) << c.name;
    EXPECT_EQ(Area()->Table.Eof, c.record == 5) << c.name;
    EXPECT_EQ(index_calls, c.calls) << c.name;
    // The fake is unlinked before the close, so closing this table and building the next one run
    // without it.
    IndexManagerLinked = false;
    Use("", nullptr, 0);
  }
}

int relation_runs = 0;
void CountRelation() { ++relation_runs; }

TEST_F(NavigationTest, LaterReadErrorEndsTheLoopButTheIndexAndRelationStepsRun) {
  // Three records counted, the first deleted and the only one readable.
  OpenWithRecords(3, {1});
  Use("", nullptr, 0);
  // The cut leaves the 28 bytes of record 1 readable, enough for the open to succeed; reading
  // record 2 is the first to fail.
  CutReads cut(129 + 28);
  Use("x EXCLUSIVE", &buffer_, sizeof buffer_);
  ASSERT_NE(Area(), nullptr);

  Area()->Table.SkipDeleted = true;
  Area()->RelationProc = CountRelation;
  LinkWalkingIndex();
  key_order = {1, 2};
  index_calls.clear();
  relation_runs = 0;
  // Static so that the handler lambda can count without a capture; it is set to 0 separately
  // because a static keeps its value between runs.
  static int handler_runs = 0;
  handler_runs = 0;
  ErrorHandler = [] { ++handler_runs; };
  GoTop();
  EXPECT_EQ(DbStatus, 213);
  // The walk reads record 1, finds it deleted and fails on record 2. "past last" is absent because
  // the index was not exhausted, while "done" and "end" still close the move.
  EXPECT_THAT(index_calls,
              ::testing::ElementsAre("begin", "first", "next", "at end", "done", "end"));
  EXPECT_EQ(relation_runs, 1);
  // Reported by the read, then again by the relation step with the table's name.
  EXPECT_EQ(handler_runs, 2);
  EXPECT_EQ(ErrorContext, Area()->Table.FileName.str());
  Area()->RelationProc = nullptr;
  IndexManagerLinked = false;
}

// Skip(1) in natural order with nothing to hide a record: from every start, the record
// GoTo of the next number gives, or parked after the last one, the relation step run once.
TEST_F(NavigationTest, SkipOneStepsToTheNextRecordOrParks) {
  OpenWithRecords(4, {2});
  Area()->RelationProc = CountRelation;
  struct Case {
    const char* name;
    int32_t from;      // 0: the table's position set to 0 by hand
    int32_t expected;  // 0: parked after the last record
  };
  const Case kCases[] = {{"onto a deleted one", 1, 2}, {"from a deleted one", 2, 3},
                         {"to the last", 3, 4},        {"past the last", 4, 0},
                         {"from position 0", 0, 1}};
  for (const Case& c : kCases) {
    if (c.from > 0) {
      GoTo(c.from);
    } else {
      GoTop();
      // Position 0 is written directly because GoTo refuses that number. GoTop comes first so the
      // area stands on a loaded record with its flags clear.
      Area()->Table.CurrentRecord = 0;
    }
    // Reset after the positioning, so the count of one belongs to Skip alone.
    relation_runs = 0;
    Skip(1);
    EXPECT_EQ(DbStatus, 0) << c.name;
    EXPECT_EQ(relation_runs, 1) << c.name;
    if (c.expected == 0) {
      EXPECT_TRUE(Eof()) << c.name;
      EXPECT_EQ(RecNo(), 5) << c.name;
      EXPECT_EQ(+buffer_.CId, 0) << c.name;
      continue;
    }
    // Copied before GoTo reloads buffer_, so that the two ways of reaching the same record can be
    // compared byte for byte.
    const DemoBuffer stepped = buffer_;
    EXPECT_FALSE(Eof()) << c.name;
    EXPECT_EQ(RecNo(), c.expected) << c.name;
    GoTo(c.expected);
    EXPECT_EQ(std::memcmp(&stepped, &buffer_, sizeof buffer_), 0) << c.name;
    EXPECT_EQ(+stepped.CId, c.expected) << c.name;
    EXPECT_EQ(+stepped.Deleted, c.expected == 2 ? 1 : 0) << c.name;
  }
  Area()->RelationProc = nullptr;
}

// A record that cannot be read ends the step with the read's report; the area stays on the
// record before, and the relation step runs (and reports again, naming the table).
TEST_F(NavigationTest, SkipOneOntoAnUnreadableRecordReportsAndRunsTheRelationStep) {
  OpenWithRecords(3);
  Use("", nullptr, 0);
  CutReads cut(129 + 28);
  Use("x EXCLUSIVE", &buffer_, sizeof buffer_);
  ASSERT_NE(Area(), nullptr);
  GoTop();
  ASSERT_EQ(RecNo(), 1);
  Area()->RelationProc = CountRelation;
  relation_runs = 0;
  static int handler_runs = 0;
  handler_runs = 0;
  ErrorHandler = [] { ++handler_runs; };
  Skip(1);
  EXPECT_EQ(DbStatus, 213);
  EXPECT_EQ(relation_runs, 1);
  EXPECT_EQ(handler_runs, 2);
  // The failed read must not leave a half-made move: number and buffer both still belong to record
  // 1, although the relation step has run.
  EXPECT_EQ(RecNo(), 1);
  EXPECT_EQ(+buffer_.CId, 1);
  Area()->RelationProc = nullptr;
}

std::vector<std::pair<void*, uint8_t>> released;
// Logs the handle before setting it to null; the other way round the log would hold null and could
// not show which handle came back.
void ReleaseHandle(void** handle, uint8_t area) {
  released.emplace_back(*handle, area);
  *handle = nullptr;
}

TEST_F(NavigationTest, ClosingHandsExpressionHandlesBack) {
  OpenWithRecords(0);
  CurrentArea = 1;
  int filter = 0, relation = 0;
  Area()->FilterExpr = &filter;
  Area()->RelationExpr = &relation;
  ExpressionHooks[1] = reinterpret_cast<THookSlot>(ReleaseHandle);
  released.clear();
  Use("", nullptr, 0);
  ASSERT_EQ(released.size(), 2u);
  // The order is part of the check: the filter's handle is released before the relation's, each
  // once, and the area number comes along.
  EXPECT_EQ(released[0].first, &filter);
  EXPECT_EQ(released[1].first, &relation);
  EXPECT_EQ(released[0].second, 1);
}

}  // namespace
}  // namespace zorva::testing
