// GoTo, GoBottom, Skip, Eof, Bof, RecCount and SetDeleted: walks over hidden records, the
// ends of the table, the index manager's order, and the 212/215 cases.
#include <fstream>
#include <set>

#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

// Fixture that binds one buffer_ to the open area, so a test reads the effect of a move straight
// from buffer_ without a separate fetch.
class MovesTest : public CommandTest {
 protected:
  // The demo table with `count` records, C_ID 1..count, opened exclusive.
  void OpenWithRecords(int count, const std::set<int>& deleted = {}) {
    CreateDemoTable("x.dbf");
    Use("x EXCLUSIVE", &buffer_, sizeof buffer_);
    for (int i = 1; i <= count; ++i) {
      // Append stores what buffer_ holds, deletion byte included, so a listed record is written as
      // deleted. Minute follows from the number (record 4 gets 6.0), which lets a test tell from
      // the data alone which record was loaded.
      buffer_ = {uint8_t(deleted.count(i) ? 1 : 0), i, i * 1.5, 0.25};
      Append();
    }
  }
  DemoBuffer buffer_;
};

// Where a walk starts.
enum class Start { Top, Bottom, GoTo3, GoTo2, Parked };

// One walk: hide some records, go to the start, skip, compare. Hidden records do not count as
// steps: with 2 and 5 hidden, Skip(-2) from record 6 passes 5, takes 4 and ends on 3.
struct WalkCase {
  const char* name;
  std::set<int> hidden;  // deleted, with SkipDeleted on
  Start start;
  int32_t skip;
  int32_t record;  // RecNo afterwards; 7 is parked after the last of 6 records
  bool eof, bof;
};

class SkipWalk : public MovesTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(SkipWalk, EndsWhereTheCaseSays) {
  const WalkCase& c = GetParam();
  OpenWithRecords(6, c.hidden);
  // Deleted records are passed over only while this is on; with it off they count as ordinary
  // steps.
  SetDeleted(!c.hidden.empty());
  switch (c.start) {
    case Start::Top: GoTop(); break;
    case Start::Bottom: GoBottom(); break;
    case Start::GoTo3: GoTo(3); break;
    case Start::GoTo2: GoTo(2); break;
    // Skipping 100 overshoots the six records and parks. The assertion ends the case if it did
    // not, because the skip below would then measure a walk from some other start.
    case Start::Parked: GoTop(); Skip(100); ASSERT_TRUE(Eof()); break;
  }
  Skip(c.skip);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(RecNo(), c.record);
  EXPECT_EQ(Eof(), c.eof);
  EXPECT_EQ(Bof(), c.bof);
  // The buffer holds the record the area stands on (blank when parked).
  EXPECT_EQ(+buffer_.CId, c.eof ? 0 : c.record);
  EXPECT_DOUBLE_EQ(+buffer_.Minute, c.eof ? 0.0 : c.record * 1.5);
}

// The two ends behave differently. Running off the end leaves the last record: the area parks at 7
// with both flags set and a blank buffer. Running off the front stays on a real record with Bof
// alone, so its data remains loaded. With 1 and 2 hidden, a step back from 2 finds nothing visible
// before it and stays on 2, although 2 is hidden itself.
const WalkCase kWalks[] = {
    {"one on", {}, Start::Top, 1, 2, false, false},
    {"three on", {}, Start::Top, 3, 4, false, false},
    {"on over hidden", {2, 3}, Start::Top, 1, 4, false, false},
    {"to the last", {}, Start::Top, 5, 6, false, false},
    {"past the last parks", {}, Start::Top, 6, 7, true, true},
    {"far past the last parks", {}, Start::GoTo3, 1000, 7, true, true},
    {"past a hidden last parks", {6}, Start::GoTo3, 3, 7, true, true},
    {"on from the parked position stays", {}, Start::Parked, 1, 7, true, true},
    {"back from the parked position to the last", {}, Start::Parked, -1, 6, false, false},
    {"back from parked to the last visible", {5, 6}, Start::Parked, -1, 4, false, false},
    {"back from parked three", {}, Start::Parked, -3, 4, false, false},
    {"back one", {}, Start::GoTo3, -1, 2, false, false},
    {"back over hidden", {2}, Start::GoTo3, -1, 1, false, false},
    {"back before the first stays there", {}, Start::GoTo3, -5, 1, false, true},
    {"back before the first visible", {1}, Start::GoTo3, -5, 2, false, true},
    {"back from the first", {}, Start::Top, -1, 1, false, true},
    {"back from the first visible", {1, 2}, Start::Top, -1, 3, false, true},
    {"zero re-reads", {}, Start::GoTo3, 0, 3, false, false},
    {"on from a hidden record", {2, 3}, Start::GoTo2, 1, 4, false, false},
    {"back from a hidden record", {1, 2}, Start::GoTo2, -1, 2, false, true},
    {"bottom", {}, Start::Bottom, 0, 6, false, false},
    {"bottom over hidden", {5, 6}, Start::Bottom, 0, 4, false, false},
    {"bottom then back over hidden", {2, 5}, Start::Bottom, -2, 3, false, false},
};
INSTANTIATE_TEST_SUITE_P(Walks, SkipWalk, ::testing::ValuesIn(kWalks), CaseName());

TEST_F(MovesTest, EveryRecordHiddenParksEveryMove) {
  OpenWithRecords(3, {1, 2, 3});
  SetDeleted(true);
  // The unary plus turns each lambda into a plain function pointer; without it the list would hold
  // four unrelated types and the loop would not compile. The moves run one after another, so each
  // later one starts from the parked position the one before it left.
  for (auto move : {+[] { GoBottom(); }, +[] { Skip(-1); }, +[] { GoTop(); }, +[] { Skip(1); }}) {
    move();
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(RecNo(), 4);
    EXPECT_TRUE(Eof());
    EXPECT_TRUE(Bof());
  }
}

TEST_F(MovesTest, GoToReachesDeletedAndFilteredRecords) {
  OpenWithRecords(4, {2});
  SetDeleted(true);
  // GoTo addresses a record by number and does not ask whether it is hidden, so it lands on 2
  // where a Skip from 1 would pass on to 3.
  GoTo(2);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(RecNo(), 2);
  EXPECT_TRUE(Deleted());
  EXPECT_EQ(+buffer_.CId, 2);
  EXPECT_EQ(+buffer_.Deleted, 1);
  EXPECT_FALSE(Eof());
  EXPECT_FALSE(Bof());
}

TEST_F(MovesTest, GoToOutsideTheTableReports212AndKeepsThePosition) {
  OpenWithRecords(3);
  GoTo(2);
  // With three records the valid range is 1 to 3. The value 4 matters most: it is the number RecNo
  // gives when parked, yet GoTo refuses it. Each refusal must leave position and buffer as GoTo(2)
  // set them.
  for (int32_t n : {0, -1, 4, 1234567890}) {
    auto raised = Raises([&] { GoTo(n); });
    ASSERT_TRUE(raised) << n;
    EXPECT_EQ(raised->Code, 212);
    EXPECT_EQ(raised->Context, "Invalid record number = " + std::to_string(n) + " (" +
                                   Area()->Table.FileName.str() + ")  [GoTo]");
    EXPECT_EQ(RecNo(), 2);
    EXPECT_EQ(+buffer_.CId, 2);
  }
}

TEST_F(MovesTest, AnEmptyTableChangesNothingAndReportsNothing) {
  OpenWithRecords(0);
  // The pattern makes a stray write to the buffer show up in the memcmp below. It goes in after
  // the open, because opening blanks the buffer.
  std::memset(static_cast<void*>(&buffer_), 0x5A, sizeof buffer_);
  const DemoBuffer before = buffer_;
  for (int32_t n : {1, -1, 0, 5}) {
    Skip(n);
    EXPECT_EQ(DbStatus, 0);
  }
  GoBottom();
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(std::memcmp(&buffer_, &before, sizeof buffer_), 0);
  // An empty table reports position 0 rather than record count plus one, still with both end flags
  // set. That is why it needs its own expectations beside the parked cases.
  EXPECT_EQ(RecNo(), 0);
  EXPECT_TRUE(Eof());
  EXPECT_TRUE(Bof());
  EXPECT_EQ(RecCount(), 0);
  auto raised = Raises([] { GoTo(1); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 212);
}

// The cases hold plain function pointers, so commands with different arguments and results run
// through one loop. The expected text is built from the name beside each command, so a command
// reporting under another name fails with its own label.
TEST_F(MovesTest, EveryCommandOnAnEmptyAreaReports215WithItsName) {
  struct Case {
    const char* name;
    void (*command)();
  } cases[] = {
      {"GoTo", [] { GoTo(1); }},          {"GoBottom", [] { GoBottom(); }},
      {"Skip", [] { Skip(1); }},          {"Eof", [] { Eof(); }},
      {"Bof", [] { Bof(); }},             {"RecCount", [] { RecCount(); }},
      {"SetDeleted", [] { SetDeleted(true); }}, {"Replace", [] { Replace(); }},
      {"Delete", [] { Delete(); }},       {"Recall", [] { Recall(); }},
      {"Deleted", [] { Deleted(); }},     {"Pack", [] { Pack(); }},
      {"Zap", [] { Zap(); }},             {"FieldCount", [] { FieldCount(); }},
      {"FieldName", [] { FieldName(1); }}, {"FieldPos", [] { FieldPos("A"); }},
      {"FieldGet", [] { FieldGet(1); }},  {"FieldPut", [] { FieldPut(1, "x"); }},
  };
  CurrentArea = 4;
  for (const Case& c : cases) {
    auto raised = Raises(c.command);
    ASSERT_TRUE(raised) << c.name;
    EXPECT_EQ(raised->Code, 215) << c.name;
    EXPECT_EQ(raised->Context, std::string("No database in use [") + c.name + "]  WorkArea = 4");
  }
  // With a policy that returns, the answers end a read loop.
  RaiseOnError = false;
  // The handler does nothing and returns, so each command has to come back with a fallback value.
  // Eof answering true is what ends a loop such as "while not Eof, Skip" on an area with no table.
  ErrorHandler = [] {};
  EXPECT_TRUE(Eof());
  EXPECT_TRUE(Bof());
  EXPECT_EQ(RecCount(), 0);
  EXPECT_FALSE(Deleted());
  EXPECT_EQ(FieldCount(), 0);
}

// The candidate is read from CurrentRecord, so a move has to store the number there before it asks
// the filter. Otherwise the test would see the verdict for the record it came from.
bool KeepEvenRecords(void*, uint8_t area) { return WorkAreas[area]->Table.CurrentRecord % 2 == 0; }

TEST_F(MovesTest, TheFilterEventDecidesEveryMove) {
  OpenWithRecords(7);
  Area()->FilterEvent.Code = KeepEvenRecords;
  std::vector<int32_t> seen;
  for (GoTop(); !Eof(); Skip()) seen.push_back(RecNo());
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 4, 6}));
  seen.clear();
  // The backward loop relies on Bof being set by the failed step and not on arrival: record 2 is
  // visited with Bof still false, then the next Skip(-1) finds no even record before it, sets Bof
  // and stays on 2.
  for (GoBottom(); !Bof(); Skip(-1)) seen.push_back(RecNo());
  EXPECT_EQ(seen, (std::vector<int32_t>{6, 4, 2}));
  EXPECT_EQ(RecNo(), 2);
}

// A fake index manager with the order 3, 1, 4, 2 that logs its slot calls.
struct FakeIndex {
  static inline std::vector<int32_t> order;
  static inline int position = 0;  // index into order; -1 before, size() after
  // These hold the outcome of the latest Next or Previous. First, Last and Positioned leave them
  // alone.
  static inline bool at_end = false, at_start = false;
  static inline std::vector<std::string> calls;

  // The slot constants count from 1 and the table from 0, hence the subtraction at each entry.
  // Every cast drops the function's real signature, so each fake must keep the parameters and
  // result its caller expects for that slot. Clearing the table first removes hooks set earlier.
  static void Install() {
    order = {3, 1, 4, 2};
    position = 0;
    calls.clear();
    IndexManagerLinked = true;
    IndexManagerHooks = {};
    IndexManagerHooks[kIndexSlotActive - 1] = reinterpret_cast<THookSlot>(+[] { return true; });
    IndexManagerHooks[kIndexSlotPastLast - 1] =
        reinterpret_cast<THookSlot>(+[] { calls.push_back("past"); });
    IndexManagerHooks[kIndexSlotNextRecord - 1] = reinterpret_cast<THookSlot>(Next);
    IndexManagerHooks[kIndexSlotPreviousRecord - 1] = reinterpret_cast<THookSlot>(Previous);
    IndexManagerHooks[kIndexSlotFirstRecord - 1] = reinterpret_cast<THookSlot>(First);
    IndexManagerHooks[kIndexSlotLastRecord - 1] = reinterpret_cast<THookSlot>(Last);
    IndexManagerHooks[kIndexSlotAtEnd - 1] = reinterpret_cast<THookSlot>(+[] { return at_end; });
    IndexManagerHooks[kIndexSlotAtStart - 1] =
        reinterpret_cast<THookSlot>(+[] { return at_start; });
    IndexManagerHooks[kIndexSlotMoveDone - 1] =
        reinterpret_cast<THookSlot>(+[] { calls.push_back("done"); });
    IndexManagerHooks[kIndexSlotPositioned - 1] = reinterpret_cast<THookSlot>(Positioned);
    IndexManagerHooks[kIndexSlotRewriting - 1] = reinterpret_cast<THookSlot>(Rewriting);
    IndexManagerHooks[kIndexSlotRecordsRenumbered - 1] =
        reinterpret_cast<THookSlot>(+[] { calls.push_back("renumbered"); });
    IndexManagerHooks[kIndexSlotNavigating - 1] = reinterpret_cast<THookSlot>(Navigating);
  }
  // On the last key it sets at_end, returns 0 and does not move: with four keys position stays at
  // 3. Previous does the same at position 0.
  static int32_t Next() {
    at_end = position + 1 >= int(order.size());
    if (at_end) return 0;
    return order[size_t(++position)];
  }
  static int32_t Previous() {
    at_start = position <= 0;
    if (at_start) return 0;
    return order[size_t(--position)];
  }
  static int32_t First() {
    position = 0;
    return order[0];
  }
  static int32_t Last() {
    position = int(order.size()) - 1;
    return order.back();
  }
  // Looks up the area's record among the keys so that Next and Previous go on from there: record 4
  // gives position 2. A record that is not listed leaves position unchanged.
  static void Positioned() {
    const int32_t record = CurrentWorkArea()->Table.CurrentRecord;
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == record) position = int(i);
    }
    calls.push_back("positioned " + std::to_string(record));
  }
  static void Rewriting(bool before) {
    calls.push_back(before ? "rewriting" : "rewritten");
  }
  static void Navigating(bool begins) { calls.push_back(begins ? "nav+" : "nav-"); }
};

TEST_F(MovesTest, MovesFollowTheIndexManagersOrder) {
  OpenWithRecords(4);
  FakeIndex::Install();
  std::vector<int32_t> seen;
  for (GoTop(); !Eof(); Skip()) seen.push_back(RecNo());
  EXPECT_EQ(seen, (std::vector<int32_t>{3, 1, 4, 2}));
  EXPECT_EQ(FakeIndex::calls.back(), "nav-");
  // The final Skip logs "nav+", "past", "done", "nav-", so the third entry from the end is the
  // call made when no key is left.
  EXPECT_EQ(FakeIndex::calls[FakeIndex::calls.size() - 3], "past");

  seen.clear();
  for (GoBottom(); !Bof(); Skip(-1)) seen.push_back(RecNo());
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 4, 1, 3}));
  EXPECT_EQ(RecNo(), 3);  // stays on the first key with Bof set

  // GoTo tells the manager where the area stands; Skip goes on from there.
  FakeIndex::calls.clear();
  GoTo(4);
  EXPECT_EQ(FakeIndex::calls, (std::vector<std::string>{"positioned 4"}));
  Skip();
  EXPECT_EQ(RecNo(), 2);
  EXPECT_EQ(FakeIndex::calls,
            (std::vector<std::string>{"positioned 4", "nav+", "done", "nav-"}));
  // From the parked position a step back comes to the last key.
  Skip();
  EXPECT_TRUE(Eof());
  // The fake still stands on its last key, as the failed Next did not move it, so Previous would
  // return record 4. Getting 2 requires the step back to ask for the last key instead.
  Skip(-1);
  EXPECT_EQ(RecNo(), 2);
  IndexManagerLinked = false;
}

TEST_F(MovesTest, ASharedAreaCountsAndReachesRecordsOfOtherProcesses) {
  // The area's own count stays at 1 while the file has grown to 3. RecCount and the moves have to
  // look past that stored count; against it alone, GoTo(3) would be out of range.
  AppendThenAddForeignRecords("x", buffer_, 2);
  Unlock();
  EXPECT_EQ(Area()->Table.RecordCount, 1);
  EXPECT_EQ(RecCount(), 3);
  GoTo(3);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(RecNo(), 3);
  GoTop();
  Skip(5);
  // Parked is counted from the grown table: three records put it at 4, not at 2.
  EXPECT_EQ(RecNo(), 4);
  EXPECT_TRUE(Eof());
  GoBottom();
  EXPECT_EQ(RecNo(), 3);
}

TEST_F(MovesTest, ALongReadLoopGivesEveryRecordOnce) {
  // More records than one read-ahead block holds, so the loop crosses block ends.
  constexpr int kCount = 10000;
  OpenWithRecords(kCount);
  int32_t expected = 0;
  for (GoTop(); !Eof(); Skip()) {
    // The counter is compared with the loaded data, so a record given twice or left out fails at
    // once. ASSERT is used to stop at the first mismatch instead of printing thousands. The second
    // loop counts back down from 10000 and must reach 0.
    ++expected;
    ASSERT_EQ(+buffer_.CId, expected);
    ASSERT_DOUBLE_EQ(+buffer_.Minute, expected * 1.5);
  }
  EXPECT_EQ(expected, kCount);
  for (GoBottom(); !Bof(); Skip(-1)) {
    ASSERT_EQ(+buffer_.CId, expected);
    --expected;
  }
  EXPECT_EQ(expected, 0);
}

}  // namespace
}  // namespace zorva::testing
