// SetFilter over real tables: filtered navigation, clearing, refusals that keep the old
// filter, the release of handles, ALIAS->FIELD across areas and the command-layer helper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/child.h"
#include "tests/dbf4/table_fixture.h"
#include "tests/dbflow/command_fixture.h"
#include "zorva.h"

namespace zorva::testing {
namespace {

// NAME C 10, QTY N 4, BORN D 8, ACTIVE L 1; record 2 is marked deleted.
const std::vector<TRawField> kPeopleFields = {
    {"NAME", 'C', 10}, {"QTY", 'N', 4}, {"BORN", 'D', 8}, {"ACTIVE", 'L', 1}};
const std::vector<std::string> kPeopleRecords = {
    " Adams        319990101T", "*Baker       1520000202F", " Clark       2020010303T",
    " Drake        1        F", " Evans       3020050505T"};

class FilterTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    WriteFileBytes(Path("people.dbf"), TableBytes(kVersionDbase3, kPeopleFields, kPeopleRecords));
    WriteFileBytes(Path("cities.dbf"),
                   TableBytes(kVersionDbase3, {{"CITY", 'C', 8}}, {" Rome    ", " Oslo    "}));
    CurrentArea = 1;
    Use("people", nullptr, 0);
    ASSERT_EQ(DbStatus, 0);
  }
  // The filters go back through the evaluator's own slot before the base clears the slots.
  void TearDown() override {
    AutoReport = false;
    for (uint8_t n = 1; n <= MaxWorkArea; ++n) {
      CurrentArea = n;
      if (WorkAreas[n] != nullptr) CloseArea();
    }
    CommandTest::TearDown();
  }

  // The records GoTop and Skip stop on under the filter, checked against the walk back from
  // GoBottom with Skip(-1).
  std::vector<int32_t> VisibleRecords() {
    std::vector<int32_t> forward;
    for (GoTop(); !Eof() && DbStatus == 0; Skip()) forward.push_back(RecNo());
    std::vector<int32_t> backward;
    GoBottom();
    if (!Eof()) {
      for (;;) {
        backward.insert(backward.begin(), RecNo());
        Skip(-1);
        if (Bof() || DbStatus != 0) break;
      }
    }
    EXPECT_EQ(forward, backward);
    return forward;
  }
};

using ::testing::ElementsAre;

TEST_F(FilterTest, GoTopStopsOnTheFirstRecordTheFilterAccepts) {
  struct Case {
    const char* filter;
    std::vector<int32_t> visible;
  };
  const Case cases[] = {
      {"QTY > 10", {2, 3, 5}},  {"QTY > 10 .AND. .NOT. DELETED()", {3, 5}},
      {"ACTIVE", {1, 3, 5}},    {"DTOS(BORN) >= '2001'", {3, 5}},
      {"BORN = CTOD('')", {4}}, {"UPPER(NAME) = 'DR' .OR. RECNO() = 5", {4, 5}},
      {"'ak' $ name", {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    SetFilter(c.filter);
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(FilterText(), c.filter);
    EXPECT_EQ(VisibleRecords(), c.visible);
  }
}

// Steps of more than one record count visible records only; SetDeleted hides deleted ones
// under the filter as well.
TEST_F(FilterTest, SkipCountsVisibleRecordsOnly) {
  SetFilter("QTY > 2");  // 1, 2, 3 and 5
  GoTop();
  Skip(2);
  EXPECT_EQ(RecNo(), 3);
  Skip(-2);
  EXPECT_EQ(RecNo(), 1);
  Skip(-1);
  EXPECT_TRUE(Bof());
  EXPECT_EQ(RecNo(), 1);
  Skip(10);
  EXPECT_TRUE(Eof());
  Skip(-1);
  EXPECT_EQ(RecNo(), 5);
  SetDeleted(true);
  EXPECT_THAT(VisibleRecords(), ElementsAre(1, 3, 5));
  SetFilter("");
  EXPECT_THAT(VisibleRecords(), ElementsAre(1, 3, 4, 5));
}

TEST_F(FilterTest, NothingVisibleParksAfterTheLastRecord) {
  SetFilter("QTY > 100");
  GoTop();
  const TDbfTable& table = Area()->Table;
  EXPECT_TRUE(table.Eof);
  EXPECT_TRUE(table.Bof);
  EXPECT_EQ(RecNo(), 6);
}

TEST_F(FilterTest, EmptyTextClearsTheFilter) {
  SetFilter("QTY > 10");
  GoTop();
  EXPECT_EQ(RecNo(), 2);
  SetFilter("  ");
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(Area()->FilterExpr, nullptr);
  EXPECT_EQ(FilterText(), "");
  GoTop();
  EXPECT_EQ(RecNo(), 1);
}

TEST_F(FilterTest, RefusedTextKeepsTheOldFilter) {
  SetFilter("QTY > 10");
  const void* handle = Area()->FilterExpr;
  struct Case {
    const char* filter;
    uint16_t code;
    const char* context;
  };
  const Case cases[] = {
      {"NAME", 220, "Filter expression is not logical \"NAME\" [SetFilter]"},
      {"QTY + 1", 220, "Filter expression is not logical \"QTY + 1\" [SetFilter]"},
      {"QTYX > 1", 220, "Invalid expression \"QTYX > 1\": unknown field QTYX at position 1"},
      {"QTY >", 220, "Invalid expression \"QTY >\": the expression ends early at position 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const auto raised = Raises([&] { SetFilter(c.filter); });
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->Code, c.code);
    EXPECT_EQ(raised->Context, c.context);
    EXPECT_EQ(Area()->FilterExpr, handle);
    EXPECT_EQ(FilterText(), "QTY > 10");
  }
  GoTop();
  EXPECT_EQ(RecNo(), 2);
}

TEST_F(FilterTest, EmptyAreaReportsNoDatabaseInUse) {
  CurrentArea = 7;
  const auto raised = Raises([] { SetFilter("QTY > 1"); });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->Code, 215);
  EXPECT_EQ(raised->Context, "No database in use [SetFilter]  WorkArea = 7");
  EXPECT_EQ(FilterText(), "");
}

int released_handles = 0;
TExpressionRelease real_release = nullptr;
void CountingRelease(void** handle, uint8_t area) {
  ++released_handles;
  real_release(handle, area);
}

// The replaced filter goes back through the release slot, which empties the field.
TEST_F(FilterTest, ReplacedFilterIsReleased) {
  SetFilter("QTY > 10");
  real_release = ExpressionReleaseSlot();
  ASSERT_NE(real_release, nullptr);
  ExpressionHooks[kExpressionSlotRelease - 1] = reinterpret_cast<THookSlot>(&CountingRelease);
  released_handles = 0;
  SetFilter("QTY > 20");
  EXPECT_EQ(released_handles, 1);
  EXPECT_EQ(FilterText(), "QTY > 20");
  EXPECT_THAT(VisibleRecords(), ElementsAre(5));
  // Closing hands the filter back too (the leak checker of the sanitizer build sees the rest).
  ExpressionHooks[kExpressionSlotRelease - 1] = reinterpret_cast<THookSlot>(&CountingRelease);
  released_handles = 0;
  CloseArea();
  EXPECT_EQ(released_handles, 1);
}

TEST_F(FilterTest, StartFilterHooksFillsTheExpressionSlots) {
  ExpressionHooks = {};
  StartFilterHooks();
  EXPECT_NE(ExpressionReleaseSlot(), nullptr);
  EXPECT_NE(ExpressionEvaluateSlot(), nullptr);
  // A host that emptied the slots afterwards still gets a filter that can be released.
  ExpressionHooks = {};
  SetFilter("ACTIVE");
  EXPECT_NE(ExpressionReleaseSlot(), nullptr);
  EXPECT_THAT(VisibleRecords(), ElementsAre(1, 3, 5));
}

// A fresh process: StartEngine fills the slots, a filter set then works, and the shutdown
// at exit hands it back (the sanitizer build's leak checker sees a filter left behind).
int StartedEngineChild(const std::vector<std::string>& args) {
  StartEngine();
  if (ExpressionReleaseSlot() == nullptr || ExpressionEvaluateSlot() == nullptr) return 1;
  AutoReport = false;
  CurrentArea = 1;
  Use(args.at(0), nullptr, 0);
  SetFilter("QTY > 10 .AND. .NOT. DELETED()");
  GoTop();
  if (DbStatus != 0 || RecNo() != 3) return 2;
  return 0;
}
ZORVA_CHILD_MODE("started-engine-filter", StartedEngineChild);

TEST_F(FilterTest, StartEngineFillsTheSlotsAndShutdownReleasesTheFilter) {
  const ProcessResult result = RunSelf("started-engine-filter", {Path("people.dbf")}, 30);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A filter event takes precedence over the filter expression.
bool AcceptOnlyFour(void*, uint8_t) { return RecNo() == 4; }

TEST_F(FilterTest, FilterEventTakesPrecedence) {
  SetFilter("QTY > 10");
  Area()->FilterEvent.Code = &AcceptOnlyFour;
  GoTop();
  EXPECT_EQ(RecNo(), 4);
  Area()->FilterEvent = {};
  GoTop();
  EXPECT_EQ(RecNo(), 2);
}

// ALIAS->FIELD reads the other area's current record; the table's own alias reads the
// image being evaluated, as a bare field name does.
TEST_F(FilterTest, AliasFieldsReadTheirAreas) {
  CurrentArea = 2;
  Use("cities ALIAS TOWN", nullptr, 0);
  ASSERT_EQ(DbStatus, 0);
  CurrentArea = 1;
  TDbfTable& people = Area(1)->Table;
  TExpressionPtr e = CompileExpression("town->city + People->NAME", people);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ExpressionWidth(*e), 18);
  const std::string old_record = kPeopleRecords[2];
  auto evaluate = [&] {
    return EvaluateExpression(*e, people, reinterpret_cast<const uint8_t*>(old_record.data()), 3)
        .Text;
  };
  EXPECT_EQ(evaluate(), "Rome    Clark     ");
  CurrentArea = 2;
  GetDbfRecord(Area(2)->Table, 2);
  EXPECT_EQ(evaluate(), "Oslo    Clark     ");

  CurrentArea = 1;
  SetFilter("TOWN->CITY = 'Oslo' .AND. QTY < 5");
  EXPECT_THAT(VisibleRecords(), ElementsAre(1, 4));

  // Once the other area is closed its fields read as blanks.
  CurrentArea = 2;
  CloseArea();
  CurrentArea = 1;
  EXPECT_EQ(evaluate(), "        Clark     ");
  EXPECT_THAT(VisibleRecords(), ElementsAre());
}

// The FOR clauses of a table and index written by another product: the records the filter
// lets through are the records each tag holds.
TEST_F(FilterTest, ForClausesOfARealIndexSelectTheTagsRecords) {
  std::vector<uint8_t> bytes =
      ReadFileBytes(std::string(ZORVA_FIXTURES_DIR) + "/../index/incubus-DBD-XBase__rooms.dbf");
  ASSERT_GT(bytes.size(), 32u);
  bytes[28] = 0;  // the table alone: its production index is not under test here
  WriteFileBytes(Path("rooms.dbf"), bytes);
  CurrentArea = 3;
  Use("rooms", nullptr, 0);
  ASSERT_EQ(DbStatus, 0);
  struct Case {
    const char* for_clause;
    std::vector<int32_t> records;
  };
  const Case cases[] = {
      {"TRIM(UPPER(facility))==\"AUDIO\"", {18, 19, 20, 21, 22, 23, 24, 25, 28, 33, 34, 35, 39}},
      {"TRIM(UPPER(facility))==\"FILM\"", {29, 30, 31, 32, 36, 37}},
      {"TRIM(UPPER(facility))==\"MAIN\"",
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 26, 27, 38, 40, 41}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.for_clause);
    SetFilter(c.for_clause);
    EXPECT_EQ(VisibleRecords(), c.records);
  }
}

// The helper behind the command-line tool's --where.
TEST_F(FilterTest, EvaluateForCurrentRecord) {
  TExpressionPtr big = CompileExpression("QTY >= 15", Area()->Table);
  TExpressionPtr name = CompileExpression("NAME", Area()->Table);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(name, nullptr);
  std::vector<int32_t> matching;
  TDbfTable& table = Area()->Table;
  for (int32_t n = 1; n <= table.RecordCount; ++n) {
    GetDbfRecord(table, n);
    if (EvaluateForCurrentRecord(*big, "Where")) matching.push_back(n);
  }
  EXPECT_THAT(matching, ElementsAre(2, 3, 5));

  auto raised = Raises([&] { EvaluateForCurrentRecord(*name, "Where"); });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->Code, 220);
  EXPECT_EQ(raised->Context, "Not a logical expression \"NAME\" [Where]");

  CurrentArea = 9;
  raised = Raises([&] { EvaluateForCurrentRecord(*big, "Where"); });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->Code, 215);
  EXPECT_EQ(raised->Context, "No database in use [Where]  WorkArea = 9");
}

}  // namespace
}  // namespace zorva::testing
