// Header write-back, CommitDbf, FlushFile and CloseDbf, including failures of the
// write-back, of record writes and of the space reserved ahead of a growing table.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/dbf4/table_fixture.h"

namespace zorva::testing {
namespace {

// Write seam: lets `Budget` bytes through, then fails `Failures` write calls with ENOSPC,
// then lets everything through again. Disarmed while Failures is 0.
long Budget = 0;
int Failures = 0;
long LimitedWrite(int fd, const void* buffer, unsigned long count, long long offset) {
  if (Failures > 0) {
    if (Budget <= 0) {
      --Failures;
      errno = ENOSPC;
      return -1;
    }
    if (long(count) > Budget) count = (unsigned long)(Budget);
    Budget -= long(count);
  }
  return long(pwrite(fd, buffer, count, offset));
}

class HeaderTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    Budget = 0;
    Failures = 0;
    WriteFunctionForTests = LimitedWrite;
  }
  std::vector<uint8_t> DemoWithRecords(int count) {
    std::vector<std::string> records(size_t(count), " " + std::string(27, '5'));
    return TableBytes(3, {{"C_ID", 'N', 10}, {"MINUTE", 'N', 8, 2}, {"Q", 'N', 9, 4}}, records);
  }
  void Fill(TDbfTable& table, char c) {
    std::memset(table.RecordImage, c, table.RecordLength);
    table.RecordImage[0] = ' ';
  }
  static std::vector<uint8_t> Today() {
    uint16_t year, month, day, dow;
    GetDate(year, month, day, dow);
    return {uint8_t(year - 1900), uint8_t(month), uint8_t(day)};
  }
};

static_assert(!std::is_copy_constructible_v<TDbfTable> && !std::is_copy_assignable_v<TDbfTable>);
static_assert(std::is_nothrow_move_constructible_v<TDbfTable> &&
              std::is_nothrow_move_assignable_v<TDbfTable>);

// An open table moved on: the source owns nothing, so dropping it touches nothing of the
// target, which reads and closes as the original would have.
TEST_F(HeaderTest, MovedTableLeavesTheSourceOwningNothing) {
  TDbfTable first = OpenBytes("moved.dbf", DemoWithRecords(2));
  ASSERT_EQ(DbStatus, 0);
  const auto expect_owns_nothing = [](const TDbfTable& table) {
    EXPECT_EQ(table.File.Handle, -1);
    EXPECT_EQ(table.Fields, nullptr);
    EXPECT_EQ(table.RecordImage, nullptr);
    EXPECT_EQ(table.HeaderState, kHeaderClosed);
    EXPECT_EQ(table.FieldCount, 0);
    EXPECT_TRUE(table.FileName.empty());
  };
  TDbfTable second;
  {
    TDbfTable moving = std::move(first);
    expect_owns_nothing(first);
    second = std::move(moving);
    expect_owns_nothing(moving);
  }
  EXPECT_EQ(second.FieldCount, 3);
  EXPECT_EQ(second.RecordCount, 2);
  GetDbfRecord(second, 2);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.RecordImage), 28),
            " " + std::string(27, '5'));
  Fill(second, '7');
  PutDbfRecord(second, 1);
  CloseDbf(second);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_TRUE(CapturedReports.empty());
  const std::vector<uint8_t> bytes = ReadFileBytes(Path("moved.dbf"));
  EXPECT_EQ(std::string(bytes.begin() + 129, bytes.begin() + 157), " " + std::string(27, '7'));
}

TEST_F(HeaderTest, CloseAfterRewritesStampsTheDateOnly) {
  std::vector<uint8_t> bytes = DemoWithRecords(2);
  bytes[1] = 80;
  bytes.back() = 'E';  // no end marker may be written after rewrites
  TDbfTable table = OpenBytes("rw.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  Fill(table, '7');
  PutDbfRecord(table, 2);
  CloseDbf(table);
  EXPECT_EQ(DbStatus, 0);
  const std::vector<uint8_t> after = ReadFileBytes(Path("rw.dbf"));
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 1, after.begin() + 4), Today());
  EXPECT_EQ(GetLe32(&after[4]), 2u);
  EXPECT_EQ(after.back(), 'E');
}

TEST_F(HeaderTest, CloseAfterAppendsWritesCountAndMarkerAndKeepsWhatFollows) {
  std::vector<uint8_t> bytes = DemoWithRecords(1);
  bytes.pop_back();
  bytes.insert(bytes.end(), 40, 'J');
  TDbfTable table = OpenBytes("app.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  Fill(table, '8');
  AppendDbfRecord(table);
  // The header is untouched until the close.
  EXPECT_EQ(GetLe32(&ReadFileBytes(Path("app.dbf"))[4]), 1u);
  CloseDbf(table);
  EXPECT_EQ(DbStatus, 0);
  const std::vector<uint8_t> after = ReadFileBytes(Path("app.dbf"));
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_EQ(GetLe32(&after[4]), 2u);
  EXPECT_EQ(after[129 + 2 * 28], 0x1A);
  EXPECT_EQ(std::string(after.begin() + 129 + 2 * 28 + 1, after.end()), std::string(11, 'J'));
}

TEST_F(HeaderTest, MultiUserBytesChangedByAnotherWriterSurvive) {
  TDbfTable table = OpenBytes("mu.dbf", DemoWithRecords(1));
  ASSERT_EQ(DbStatus, 0);
  std::FILE* other = std::fopen(Path("mu.dbf").c_str(), "r+b");
  ASSERT_NE(other, nullptr);
  std::fseek(other, 16, SEEK_SET);
  std::fwrite("ABCDEFGHIJKL", 1, 12, other);
  std::fclose(other);
  Fill(table, '9');
  AppendDbfRecord(table);
  CloseDbf(table);
  const std::vector<uint8_t> after = ReadFileBytes(Path("mu.dbf"));
  EXPECT_EQ(std::string(after.begin() + 16, after.begin() + 28), "ABCDEFGHIJKL");
  EXPECT_EQ(GetLe32(&after[4]), 2u);
}

TEST_F(HeaderTest, Dbase2CountIsSixteenBitsAndOnlyThePrologIsWritten) {
  std::vector<uint8_t> bytes = Dbase2Bytes({{"A", 'C', 3}}, 1);
  TDbfTable table = OpenBytes("two.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  table.RecordCount = 70000;
  table.HeaderState = kHeaderDateDue;
  CloseDbf(table);
  EXPECT_EQ(DbStatus, 0);
  const std::vector<uint8_t> after = ReadFileBytes(Path("two.dbf"));
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_EQ(GetLe16(&after[1]), 4464);
  const std::vector<uint8_t> today = Today();
  EXPECT_EQ(after[3], today[1]);
  EXPECT_EQ(after[4], today[2]);
  EXPECT_EQ(after[5], today[0]);
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 6, after.end()),
            std::vector<uint8_t>(bytes.begin() + 6, bytes.end()));
}

TEST_F(HeaderTest, CommitWritesTheHeaderAndAlwaysTheStandardMarker) {
  EofMarker = 0x00;
  TDbfTable table = OpenBytes("commit.dbf", DemoWithRecords(0));
  ASSERT_EQ(DbStatus, 0);
  Fill(table, '1');
  AppendDbfRecord(table);
  CommitDbf(table);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(table.HeaderState, kHeaderInStep);
  std::vector<uint8_t> after = ReadFileBytes(Path("commit.dbf"));
  EXPECT_EQ(GetLe32(&after[4]), 1u);
  EXPECT_EQ(after[129 + 28], 0x1A);
  AppendDbfRecord(table);
  CloseDbf(table);
  after = ReadFileBytes(Path("commit.dbf"));
  EXPECT_EQ(GetLe32(&after[4]), 2u);
  EXPECT_EQ(after[129 + 56], 0x00);  // the close writes the configured marker
}

TEST_F(HeaderTest, FlushEveryWriteCommitsEachAppend) {
  FlushEveryWrite = true;
  TDbfTable table = OpenBytes("flush.dbf", DemoWithRecords(0));
  ASSERT_EQ(DbStatus, 0);
  Fill(table, '2');
  for (uint32_t i = 1; i <= 3; ++i) {
    AppendDbfRecord(table);
    const std::vector<uint8_t> now = ReadFileBytes(Path("flush.dbf"));
    EXPECT_EQ(GetLe32(&now[4]), i);
    EXPECT_EQ(now.size(), 129 + i * 28 + 1);
    EXPECT_EQ(table.HeaderState, kHeaderInStep);
  }
  PutDbfRecord(table, 1);
  EXPECT_EQ(table.HeaderState, kHeaderDateDue);
  CloseDbf(table);
  EXPECT_TRUE(CapturedReports.empty());
}

TEST_F(HeaderTest, FailedWriteBackStillClosesAndReports) {
  for (bool raise : {false, true}) {
    SCOPED_TRACE(raise);
    CapturedReports.clear();
    FileOpenMode = kOpenModeReadWriteShared;  // unbuffered: the header write itself fails
    TDbfTable table = OpenBytes("fail.dbf", DemoWithRecords(1));
    ASSERT_EQ(DbStatus, 0);
    Fill(table, '3');
    PutDbfRecord(table, 1);
    Failures = 100;
    if (raise) {
      ErrorHandler = nullptr;
      RaiseOnError = true;
      EXPECT_THROW(CloseDbf(table), EZorvaError);
      ErrorHandler = CaptureReport;
      RaiseOnError = false;
    } else {
      CloseDbf(table);
      ASSERT_EQ(CapturedReports.size(), 1u);
      EXPECT_EQ(CapturedReports[0].code, 101);
      EXPECT_EQ(CapturedReports[0].context,
                "File:  " + Path("fail.dbf") + " [CloseDbf(" + Path("fail.dbf") + ")]");
    }
    Failures = 0;
    EXPECT_EQ(DbStatus, 101);
    EXPECT_EQ(table.HeaderState, kHeaderClosed);
    EXPECT_EQ(table.Fields, nullptr);
    EXPECT_EQ(table.RecordImage, nullptr);
    EXPECT_EQ(table.File.Handle, -1);
  }
}

// Every record write reaches the system before its append returns, so a failure is the
// failing append's own: the first, a middle (part of it written) or the last of five.
// It is reported there and not counted; the next append takes its place; the close counts
// exactly the records on disk, cuts the part written, and puts the marker right behind.
TEST_F(HeaderTest, FailedRecordWriteIsReportedByItsAppendAndNotCounted) {
  const struct {
    int failing;    // the append whose write fails, 1 to 5
    long partial;   // bytes of it that still reach the file
  } cases[] = {{1, 0}, {3, 10}, {5, 27}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    CapturedReports.clear();
    TDbfTable table = OpenBytes("fail.dbf", DemoWithRecords(0));
    ASSERT_EQ(DbStatus, 0);
    Budget = (c.failing - 1) * 28 + c.partial;
    Failures = 1;
    std::string counted;
    for (int i = 1; i <= 5; ++i) {
      Fill(table, char('0' + i));
      const std::string record(reinterpret_cast<const char*>(table.RecordImage), 28);
      AppendDbfRecord(table);
      if (i == c.failing) {
        EXPECT_EQ(DbStatus, 101);
        ASSERT_EQ(CapturedReports.size(), 1u);
        EXPECT_EQ(CapturedReports[0].context,
                  "File:  " + Path("fail.dbf") + " [Replace/Append/PutDbfRecord]");
        EXPECT_EQ(table.RecordCount, i - 1);
        EXPECT_EQ(table.CurrentRecord, i == 1 ? 0 : i - 1);
        GetDbfRecord(table, i);
        EXPECT_EQ(DbStatus, 212);
        CapturedReports.clear();
      } else {
        EXPECT_EQ(DbStatus, 0);
        counted += record;
      }
    }
    EXPECT_EQ(table.RecordCount, 4);
    CloseDbf(table);
    EXPECT_EQ(DbStatus, 0);
    const std::vector<uint8_t> after = ReadFileBytes(Path("fail.dbf"));
    ASSERT_EQ(after.size(), 129u + 4 * 28 + 1);
    EXPECT_EQ(GetLe32(&after[4]), 4u);
    EXPECT_EQ(std::string(after.begin() + 129, after.begin() + 129 + 4 * 28), counted);
    EXPECT_EQ(after.back(), 0x1A);
  }
}

// A header write that fails at the close is the close's failure.
TEST_F(HeaderTest, HeaderWriteFailureIsReportedByTheClose) {
  TDbfTable table = OpenBytes("rewrite.dbf", DemoWithRecords(2));
  ASSERT_EQ(DbStatus, 0);
  Fill(table, '7');
  PutDbfRecord(table, 1);
  ASSERT_EQ(DbStatus, 0);
  Failures = 1;
  CloseDbf(table);
  Failures = 0;
  EXPECT_EQ(DbStatus, 101);
  ASSERT_EQ(CapturedReports.size(), 1u);
  EXPECT_EQ(CapturedReports[0].context,
            "File:  " + Path("rewrite.dbf") + " [CloseDbf(" + Path("rewrite.dbf") + ")]");
}

TEST_F(HeaderTest, FailedRecordWriteIsReportedThenLeftOutOfTheCount) {
  FileOpenMode = kOpenModeReadWriteShared;  // a shared table writes through the system too
  TDbfTable table = OpenBytes("direct.dbf", DemoWithRecords(1));
  ASSERT_EQ(DbStatus, 0);
  Fill(table, '6');
  Failures = 1;
  AppendDbfRecord(table);
  EXPECT_EQ(DbStatus, 101);
  ASSERT_EQ(CapturedReports.size(), 1u);
  EXPECT_EQ(CapturedReports[0].context,
            "File:  " + Path("direct.dbf") + " [Replace/Append/PutDbfRecord]");
  EXPECT_EQ(table.RecordCount, 1);  // the record is not on file, so it is not counted
  EXPECT_EQ(table.HeaderState, kHeaderInStep);
  CloseDbf(table);
  EXPECT_EQ(DbStatus, 0);
  const std::vector<uint8_t> after = ReadFileBytes(Path("direct.dbf"));
  EXPECT_EQ(GetLe32(&after[4]), 1u);
  EXPECT_EQ(after[129 + 28], 0x1A);
}

// Fails the reservation call numbered FailingReservation with EIO, counting every call.
int ReservationCalls = 0;
int FailingReservation = 0;
int CountedAllocate(int fd, int mode, long long offset, long long length) {
  if (++ReservationCalls == FailingReservation) {
    errno = EIO;
    return -1;
  }
  return fallocate(fd, mode, offset, length);
}

// An exclusive table grows through space reserved a step at a time. A failed reservation
// (the first, a middle or the last of a run) fails the one append that needed it; that
// append is not counted, the next one reserves again, and the closed table holds every
// other record, in order, and nothing else.
TEST_F(HeaderTest, FailedReservationFailsOneAppendAndNothingElse) {
  WriteFunctionForTests = nullptr;  // the mapping is taken only without a write seam
  const int64_t saved_step = ReserveAheadStep;
  ReserveAheadStep = 64 * 1024;
  constexpr int kRecords = 20000;
  ReservationCalls = 0;
  FailingReservation = 0;
  AllocateFunctionForTests = CountedAllocate;
  {
    TDbfTable table = OpenBytes("steps.dbf", DemoWithRecords(0));
    for (int i = 0; i < kRecords; ++i) AppendDbfRecord(table);
    CloseDbf(table);
  }
  const int reservations = ReservationCalls;
  ASSERT_GE(reservations, 3);
  for (const int failing : {1, reservations / 2 + 1, reservations}) {
    SCOPED_TRACE(failing);
    CapturedReports.clear();
    ReservationCalls = 0;
    FailingReservation = failing;
    TDbfTable table = OpenBytes("steps.dbf", DemoWithRecords(0));
    ASSERT_EQ(DbStatus, 0);
    int failures = 0;
    for (int n = 1; n <= kRecords;) {
      char text[29];
      std::snprintf(text, sizeof text, " %027d", n);
      std::memcpy(table.RecordImage, text, 28);
      AppendDbfRecord(table);
      if (DbStatus == 0) {
        ++n;
      } else {
        EXPECT_EQ(DbStatus, 29);
        EXPECT_EQ(table.RecordCount, n - 1);
        if (++failures > 1) break;
      }
    }
    EXPECT_EQ(failures, 1);
    ASSERT_EQ(CapturedReports.size(), 1u);
    EXPECT_EQ(CapturedReports[0].context,
              "File:  " + Path("steps.dbf") + " [Replace/Append/PutDbfRecord]");
    CloseDbf(table);
    EXPECT_EQ(DbStatus, 0);
    const std::vector<uint8_t> after = ReadFileBytes(Path("steps.dbf"));
    ASSERT_EQ(after.size(), 129u + kRecords * 28 + 1);
    EXPECT_EQ(GetLe32(&after[4]), uint32_t(kRecords));
    for (int n = 1; n <= kRecords; ++n) {
      char text[29];
      std::snprintf(text, sizeof text, " %027d", n);
      const auto at = after.begin() + 129 + (n - 1) * 28;
      ASSERT_EQ(std::string(at, at + 28), text) << n;
    }
    EXPECT_EQ(after.back(), 0x1A);
  }
  AllocateFunctionForTests = nullptr;
  ReserveAheadStep = saved_step;
}

TEST_F(HeaderTest, FlushFileReportsItsFixedText) {
  TFile closed;
  FlushFile(closed);
  EXPECT_EQ(DbStatus, 103);
  ASSERT_EQ(CapturedReports.size(), 1u);
  EXPECT_EQ(CapturedReports[0].context, "Unable to flush file [FlushFile]");
}

int VirtualCalls = 0;
uint8_t VirtualOpSeen = 0;
void CountingHandler(TDbfTable& table) {
  ++VirtualCalls;
  VirtualOpSeen = table.VirtualOp;
}

TEST_F(HeaderTest, VirtualTableCloseOnlyAsksTheHandler) {
  const TVirtualFileHandler saved = VirtualFileHandler;
  VirtualFileHandler = CountingHandler;
  VirtualCalls = 0;
  TDbfTable table;
  TFieldDef field;
  table.IsVirtual = true;
  table.HeaderState = kHeaderAppendsDue;
  table.Fields = &field;
  CloseDbf(table);
  VirtualFileHandler = saved;
  EXPECT_EQ(VirtualCalls, 1);
  EXPECT_EQ(VirtualOpSeen, 1);
  EXPECT_EQ(table.Fields, &field);
  EXPECT_EQ(table.HeaderState, kHeaderAppendsDue);
}

TEST(VersionTests, KnownBytesAndLayouts) {
  for (int b = 0; b < 256; ++b) {
    const bool known =
        b == 2 || b == 3 || b == 4 || b == 48 || b == 49 || b == 50 || b == 131 || b == 139 || b == 140 || b == 245;
    EXPECT_EQ(IsKnownDbfVersion(uint8_t(b)), known) << b;
  }
  const uint8_t saved = CustomMemoVersion;
  CustomMemoVersion = 200;
  EXPECT_TRUE(IsKnownDbfVersion(200));
  TDbfTable table;
  table.Header[0] = 4;
  EXPECT_FALSE(IsDbase7Table(table));  // custom bytes switch the 48-byte layout off
  table.Header[0] = 2;
  EXPECT_FALSE(IsDbase2Table(table));
  CustomMemoVersion = saved;
  EXPECT_TRUE(IsDbase2Table(table));
  table.Header[0] = 140;
  EXPECT_TRUE(IsDbase7Table(table));
}

}  // namespace
}  // namespace zorva::testing
