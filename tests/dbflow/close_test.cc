#include "dbflow/close.h"

#include "tests/common/child.h"
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

using CloseTest = CommandTest;

TEST_F(CloseTest, CloseAreaOnAnEmptyAreaDoesNothing) {
  DbStatus = 77;
  CloseArea();
  EXPECT_EQ(DbStatus, 77);
  CurrentArea = 0;  // outside the table: also nothing
  CloseArea();
  EXPECT_EQ(DbStatus, 77);
}

TEST_F(CloseTest, CloseAllAreasEmptiesTheOrdinaryAreas) {
  const uint8_t areas[] = {1, 5, 33, 34};
  DemoBuffer buffers[4];
  OpenOneRecordTables(areas, buffers);
  CurrentArea = 20;
  DbStatus = 9;
  CloseAllAreas();
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(CurrentArea, 1);
  for (uint8_t n = 1; n <= UserAreaCount; ++n) EXPECT_EQ(Area(n), nullptr) << int(n);
  EXPECT_NE(Area(34), nullptr);
  EXPECT_EQ(HeaderRecordCount("t5.dbf"), 1u);
  EXPECT_EQ(HeaderRecordCount("t34.dbf"), 0u);
}

TEST_F(CloseTest, ShutdownAreasClosesEveryAreaWhileEnabled) {
  const uint8_t areas[] = {2, 34, 35};
  DemoBuffer buffers[3];
  OpenOneRecordTables(areas, buffers);
  CloseAreasAtExit = false;
  ShutdownAreas();
  EXPECT_NE(Area(2), nullptr);

  CloseAreasAtExit = true;
  ShutdownAreas();
  for (uint8_t n = 1; n <= MaxWorkArea; ++n) EXPECT_EQ(Area(n), nullptr) << int(n);
  EXPECT_EQ(CurrentArea, 1);
  EXPECT_TRUE(CloseAreasAtExit);
  for (uint8_t n : areas) EXPECT_EQ(HeaderRecordCount("t" + std::to_string(n) + ".dbf"), 1u);
}

TEST_F(CloseTest, FailedCloseStillEmptiesTheArea) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x EXCLUSIVE", nullptr, 0);
  Append();
  {
    FailingWrites failing;
    auto raised = Raises([] { CloseArea(); });
    ASSERT_TRUE(raised);
    EXPECT_NE(raised->Code, 0);
  }
  // No slot is left holding a closed table for the next command to write through.
  EXPECT_EQ(Area(), nullptr);
  auto raised = Raises([] { Append(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 215);
}

TEST_F(CloseTest, ShutdownStopsAtTheFirstEZorvaError) {
  DemoBuffer buffers[3];
  const uint8_t areas[] = {34, 35, 1};
  OpenOneRecordTables(areas, buffers);
  CloseAreasAtExit = true;
  {
    FailingWrites failing;
    ShutdownAreas();  // area 34's close raises; the exception does not pass on
  }
  EXPECT_FALSE(CloseAreasAtExit);
  EXPECT_EQ(Area(34), nullptr);
  EXPECT_NE(Area(35), nullptr);
  EXPECT_NE(Area(1), nullptr);
  CloseAreasAtExit = true;
}

// Records another program put after this area's: a shared area counts them in the header it
// writes back, an exclusive one writes its own count.
TEST_F(CloseTest, SharedAreaClosesWithTheCountOnFile) {
  struct Case {
    const char* command;
    uint32_t header_count;
  } cases[] = {{"x", 3}, {"x EXCLUSIVE", 1}};
  for (const Case& c : cases) {
    DemoBuffer buffer;
    AppendThenAddForeignRecords(c.command, buffer, 2);
    Area()->LockState = LockNone;
    Use("", nullptr, 0);
    EXPECT_EQ(HeaderRecordCount("x.dbf"), c.header_count) << c.command;
  }
}

// Children that end with a table open: the registered shutdown must close it.
int OpenAndAppend(const std::vector<std::string>& args) {
  StartEngine();
  StartEngine();  // a second call must neither register twice nor empty the areas
  DemoBuffer buffer;
  Use(args[0] + " EXCLUSIVE", &buffer, sizeof buffer);
  for (int i = 1; i <= 50; ++i) {
    buffer = {0, i, 0, 0};
    Append();
  }
  if (WorkAreas[1] == nullptr) return 3;
  if (args[1] == "halt") ReportError(9, "stopped on purpose");
  return 0;
}
ZORVA_CHILD_MODE("end-with-open-table", OpenAndAppend);

TEST_F(CloseTest, ProgramEndClosesOpenTables) {
  struct Case {
    const char* how;
    int exit_code;
  } cases[] = {{"return", 0}, {"halt", 9}};
  for (const Case& c : cases) {
    CreateDemoTable("left.dbf");
    const std::string path = Path("left.dbf");
    ProcessResult result = RunSelf("end-with-open-table", {path, c.how}, 60);
    ASSERT_FALSE(result.timed_out) << c.how;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.how << result.err;
    if (c.exit_code == 9) {
      EXPECT_THAT(result.err, ::testing::HasSubstr("Program halted."));
      EXPECT_THAT(result.err, ::testing::HasSubstr("stopped on purpose"));
    }
    EXPECT_EQ(HeaderRecordCount(path), 50u) << c.how;
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), size_t(kDemoHeaderLength + 50 * kDemoRecordLength + 1)) << c.how;
    EXPECT_EQ(bytes.back(), 0x1A);
  }
}

}  // namespace
}  // namespace zorva::testing
