// Error handlers that close the area of the command that called them: the command stops
// without touching the freed area, and a close whose own failure runs a handler that
// closes again does not start a second close.
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

int handler_calls = 0;
uint16_t first_code = 0;

// Closes the current area, as a host's handler may do on any error.
void CloseOnError() {
  if (++handler_calls == 1) first_code = DbStatus;
  if (handler_calls > 50) std::abort();  // a close that re-enters for ever
  Use("", nullptr, 0);
}

// The same through CloseArea itself.
void CloseAreaOnError() {
  if (++handler_calls == 1) first_code = DbStatus;
  if (handler_calls > 50) std::abort();
  CloseArea();
}

// Fails every read of record bytes (past the demo header) as a failing disk would.
long FailRecordReads(int fd, void* buffer, unsigned long count, long long offset) {
  if (offset >= kDemoHeaderLength) {
    errno = EIO;
    return -1;
  }
  return long(pread(fd, buffer, count, off_t(offset)));
}

class ErrorHandlerTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    RaiseOnError = false;
    handler_calls = 0;
    first_code = 0;
  }
  void TearDown() override {
    ReadFunctionForTests = nullptr;
    WriteFunctionForTests = nullptr;
    CommandTest::TearDown();
  }

  // x.dbf with three records, open in area 1 with `command`.
  void OpenThreeRecords(const char* command) {
    CreateDemoTable("x.dbf");
    Use("x EXCLUSIVE", &buffer_, sizeof buffer_);
    for (int i = 1; i <= 3; ++i) {
      buffer_.CId = i;
      Append();
    }
    Use(command, &buffer_, sizeof buffer_);
    ASSERT_EQ(DbStatus, 0);
    ASSERT_NE(Area(), nullptr);
  }

  DemoBuffer buffer_;
};

struct CommandCase {
  const char* name;
  friend void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }
  const char* open_command;
  TErrorHandler handler;
  std::function<void()> fail;  // arranges the failure once the table is open
  std::function<void()> command;
};

class CommandClosedByHandler : public ErrorHandlerTest,
                               public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandClosedByHandler, StopsWithoutTouchingTheFreedArea) {
  const CommandCase& c = GetParam();
  OpenThreeRecords(c.open_command);
  ErrorHandler = c.handler;
  c.fail();
  c.command();
  EXPECT_GE(handler_calls, 1);
  EXPECT_NE(first_code, 0);
  EXPECT_EQ(Area(), nullptr);
}

const CommandCase kCommandCases[] = {
    {"GoTop shared, read fails", "x", CloseOnError, [] { ReadFunctionForTests = FailRecordReads; },
     [] { GoTop(); }},
    {"GoTop shared, read fails, handler closes by CloseArea", "x", CloseAreaOnError,
     [] { ReadFunctionForTests = FailRecordReads; }, [] { GoTop(); }},
    {"Use exclusive of the same table, read fails", "x EXCLUSIVE", CloseAreaOnError,
     [] { ReadFunctionForTests = FailRecordReads; },
     [] {
       DemoBuffer other;
       Use("x EXCLUSIVE", &other, sizeof other);
     }},
    {"Use of the same table, read fails", "x", CloseOnError,
     [] { ReadFunctionForTests = FailRecordReads; },
     [] {
       // The first Use closes area 1 and opens again; its GoTop fails.
       DemoBuffer other;
       Use("x", &other, sizeof other);
     }},
    {"GoTo, read fails", "x", CloseOnError, [] { ReadFunctionForTests = FailRecordReads; },
     [] { GoTo(2); }},
    {"GoBottom, read fails", "x", CloseAreaOnError,
     [] { ReadFunctionForTests = FailRecordReads; }, [] { GoBottom(); }},
    {"Skip forward, read fails", "x", CloseOnError,
     [] { ReadFunctionForTests = FailRecordReads; }, [] { Skip(2); }},
    {"Skip 1, read fails", "x", CloseOnError, [] { ReadFunctionForTests = FailRecordReads; },
     [] { Skip(1); }},
    {"Skip 1 exclusive, read fails", "x EXCLUSIVE", CloseAreaOnError,
     [] { ReadFunctionForTests = FailRecordReads; }, [] { Skip(1); }},
    {"Skip back, read fails", "x", CloseOnError,
     [] {
       GoTo(3);
       ReadFunctionForTests = FailRecordReads;
     },
     [] { Skip(-2); }},
    {"Skip 0, read fails", "x", CloseAreaOnError,
     [] { ReadFunctionForTests = FailRecordReads; }, [] { Skip(0); }},
    {"Append shared, write fails", "x", CloseOnError,
     [] {
       CurrentWorkArea()->LockState = LockAppendByte;
       WriteFunctionForTests = [](int, const void*, unsigned long, long long) -> long {
         errno = ENOSPC;
         return -1;
       };
     },
     [] { Append(); }},
};

INSTANTIATE_TEST_SUITE_P(Commands, CommandClosedByHandler, ::testing::ValuesIn(kCommandCases),
                         CaseName());

// A table that failed to open is not put into the area when the handler cleared the status.
TEST_F(ErrorHandlerTest, UseOfMissingTableLeavesTheAreaEmptyWhenTheHandlerClearsTheStatus) {
  ErrorHandler = CloseOnError;
  DemoBuffer buffer;
  Use("missing", &buffer, sizeof buffer);
  EXPECT_EQ(first_code, 2);
  EXPECT_EQ(Area(), nullptr);
}

// A date the caller put into the buffer that is no date: Replace refuses it with 13 and the
// handler closes the area before Replace would write.
TEST_F(ErrorHandlerTest, ReplaceRefusedByAClosingHandlerTouchesNothing) {
  TFieldDef fields[] = {MakeField("NAME", 'C', 5), MakeField("DAY", 'D', 8)};
  TDbfTable created;
  CreateDbf(created, "d.dbf", 2, fields);
  uint8_t buffer[1 + 6 + 11] = {};
  Use("d exclusive", buffer, sizeof buffer);
  ASSERT_NE(Area(), nullptr);
  Append();
  ASSERT_EQ(DbStatus, 0);
  buffer[7] = 8;
  std::memcpy(buffer + 8, "13/45/99", 8);
  ErrorHandler = CloseOnError;
  Replace();
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(first_code, 13);
  EXPECT_EQ(Area(), nullptr);
  // The record as appended: its date still blank.
  const std::vector<uint8_t> bytes = ReadFileBytes("d.dbf");
  ASSERT_GE(bytes.size(), 97u + 14u);
  EXPECT_EQ(std::string(bytes.begin() + 97 + 6, bytes.begin() + 97 + 14), std::string(8, ' '));
}

struct CloseCase {
  const char* name;
  friend void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }
  TErrorHandler handler;
};

class FailingCloseClosedAgain : public ErrorHandlerTest,
                                public ::testing::WithParamInterface<CloseCase> {};

// The header write-back of the close fails; the handler closes again. One close, one report.
TEST_P(FailingCloseClosedAgain, DoesNotReenter) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x EXCLUSIVE", &buffer, sizeof buffer);
  Append();
  ASSERT_EQ(DbStatus, 0);
  ErrorHandler = GetParam().handler;
  {
    FailingWrites failing;
    Use("", nullptr, 0);
  }
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(first_code, 101);
  EXPECT_EQ(Area(), nullptr);
  // The area is usable again.
  ErrorHandler = nullptr;
  RaiseOnError = true;
  Use("x", &buffer, sizeof buffer);
  EXPECT_NE(Area(), nullptr);
}

const CloseCase kCloseCases[] = {{"Use empty", CloseOnError}, {"CloseArea", CloseAreaOnError}};

INSTANTIATE_TEST_SUITE_P(Handlers, FailingCloseClosedAgain, ::testing::ValuesIn(kCloseCases),
                         CaseName());

}  // namespace
}  // namespace zorva::testing
