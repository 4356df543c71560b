/*
 * Checks how small integers become text, how a command is refused when the current work area has
 * no table, and what start-up leaves in the global settings. The refusal cases pick an area
 * through CurrentArea and read the error either as a raised exception or, with AutoReport off,
 * from the return value and ErrorContext. Full engine start-up runs in a child process, which
 * hands its state back as one line of text.
 */
#include "dbflow/areas.h"

#include <cstdio>

#include "tests/common/child.h"
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

using AreasTest = CommandTest;

TEST(IntToText, DecimalTextCutToTenCharacters) {
  // The cut drops trailing digits, so a long negative number loses its last one: -2147483648 has
  // eleven characters and comes out as -214748364.
  struct Case {
    int32_t n;
    const char* text;
  } cases[] = {{0, "0"},
               {7, "7"},
               {-5, "-5"},
               {1000, "1000"},
               {2147483647, "2147483647"},
               {-2147483647 - 1, "-214748364"},
               {-999999999, "-999999999"},
               {-1000000000, "-100000000"}};
  for (const Case& c : cases) EXPECT_EQ(IntToText(c.n), c.text) << c.n;
}

TEST_F(AreasTest, NoDatabaseInUseReportsTheCommandAndArea) {
  struct Case {
    uint8_t area;
    const char* command;
    const char* context;
  } cases[] = {{1, "Append", "No database in use [Append]  WorkArea = 1"},
               {35, "GoTop", "No database in use [GoTop]  WorkArea = 35"},
               // An area number outside the table is reported, never indexed.
               {0, "RecNo", "No database in use [RecNo]  WorkArea = 0"},
               {200, "Unlock", "No database in use [Unlock]  WorkArea = 200"}};
  for (const Case& c : cases) {
    CurrentArea = c.area;
    bool result = false;
    auto raised = Raises([&] { result = NoDatabaseInUse(c.command); });
    ASSERT_TRUE(raised) << c.context;
    EXPECT_EQ(raised->Code, 215);
    EXPECT_EQ(raised->Message, "Error # 215 (No database in use)");
    EXPECT_EQ(raised->Context, c.context);
    // Under a policy that returns, the guard says true.
    AutoReport = false;
    EXPECT_TRUE(NoDatabaseInUse(c.command));
    EXPECT_EQ(ErrorContext, c.context);
    // The next case expects a raise again, which it would not get with AutoReport still off.
    AutoReport = true;
  }
}

TEST_F(AreasTest, NoDatabaseInUseIsSilentForAnOpenArea) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x", &buffer, sizeof buffer);
  // A non-zero status set beforehand shows that the guard leaves DbStatus alone when it passes.
  DbStatus = 42;
  EXPECT_FALSE(NoDatabaseInUse("Append"));
  EXPECT_EQ(DbStatus, 42);
}

TEST_F(AreasTest, StartCommandLayerSetsItsDefaults) {
  // Each setting first gets a value other than its default, so the checks below fail if the call
  // skips one.
  DefaultOpenMode = 18;
  CloseAreasAtExit = false;
  MemoOpenHook = [](const ShortString<255>&) {};
  MemoCloseHook = [] {};
  StartCommandLayer();
  for (TWorkArea* area : WorkAreas) EXPECT_EQ(area, nullptr);
  EXPECT_EQ(DefaultOpenMode, 66);
  EXPECT_TRUE(CloseAreasAtExit);
  EXPECT_EQ(MemoOpenHook, nullptr);
  EXPECT_EQ(MemoCloseHook, nullptr);
}

// Child: the engine's start-up, reported on stdout.
int StartUpFacts(const std::vector<std::string>&) {
  StartEngine();
  int open = 0;
  for (TWorkArea* area : WorkAreas) open += area != nullptr;
  // StartsBothLayers compares this line exactly, so the format and its expected text must change
  // together.
  std::printf("areas=%d current=%d default=%d file=%d atexit=%d\n", open, CurrentArea,
              DefaultOpenMode, FileOpenMode, CloseAreasAtExit);
  return 0;
}
ZORVA_CHILD_MODE("start-up-facts", StartUpFacts);

TEST(StartEngine, StartsBothLayers) {
  ProcessResult result = RunSelf("start-up-facts", {}, 60);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "areas=0 current=1 default=66 file=18 atexit=1\n");
}

}  // namespace
}  // namespace zorva::testing
