// The record count an open takes from the header and the file: a stale count left by a
// writer that died, a count beyond the file (damaged or hostile), the zero tail of space
// reserved ahead, and appends that must land right after the last record.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/dbf4/table_fixture.h"

namespace zorva::testing {
namespace {

constexpr int kHeader = 129;  // the demo layout: three fields
constexpr int kRecord = 28;

std::string DemoRecordText(int n) {
  std::string text = " " + std::to_string(n);
  text.resize(kRecord, '7');
  return text;
}

// The demo table with `records` whole records and the marker, its header counting `count`.
std::vector<uint8_t> DemoBytes(int records, uint32_t count) {
  std::vector<std::string> texts;
  for (int n = 1; n <= records; ++n) texts.push_back(DemoRecordText(n));
  std::vector<uint8_t> bytes =
      TableBytes(3, {{"C_ID", 'N', 10}, {"MINUTE", 'N', 8, 2}, {"Q", 'N', 9, 4}}, texts);
  PutLe32(&bytes[4], count);
  return bytes;
}

// Counts the reads that reach past the header.
int ReadsOfRecords = 0;
long CountingRead(int fd, void* buffer, unsigned long count, long long offset) {
  if (offset >= kHeader) ++ReadsOfRecords;
  return long(pread(fd, buffer, count, offset));
}

class RecordCountTest : public TableTest {};

TEST_F(RecordCountTest, OpenReconcilesTheHeaderWithTheFile) {
  auto tail = [](std::vector<uint8_t> bytes, const std::string& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
  };
  auto without_marker = [](std::vector<uint8_t> bytes) {
    bytes.pop_back();
    return bytes;
  };
  const std::string zeros(5 * kRecord + 11, '\0');
  const struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool recount;
    int32_t count;
  } cases[] = {
      {"file ends as its header says", DemoBytes(3, 3), false, 3},
      {"bytes after the marker", tail(DemoBytes(2, 2), " 99 and more bytes than a record"), false, 2},
      {"short file counts its whole records", tail(without_marker(DemoBytes(2, 5)), " 3 cut"), false, 2},
      {"hostile count", DemoBytes(0, 0x80000001u), false, 0},
      {"stale header: the records that follow", DemoBytes(4, 1), false, 4},
      {"stale header, no marker, part of a record", tail(without_marker(DemoBytes(3, 0)), " 4 c"),
       false, 3},
      {"stale header and the zero tail of reserved space", tail(without_marker(DemoBytes(3, 0)), zeros),
       false, 3},
      {"stale header up to a record that is not one",
       tail(without_marker(DemoBytes(2, 0)), "X" + std::string(kRecord - 1, '1')), false, 2},
      {"deleted records count", tail(without_marker(DemoBytes(2, 1)), "*" + std::string(27, '1')),
       false, 3},
      {"stale header, a store cut short by a kill, the zero tail",
       tail(without_marker(DemoBytes(3, 0)), std::string(1, '\0') + "4 written, first byte" + zeros),
       false, 3},
      {"recount: no zero record", tail(without_marker(DemoBytes(3, 0)), zeros), true, 3},
      {"recount: a record cut short by a kill", tail(without_marker(DemoBytes(3, 7)),
                                                     std::string(1, '\0') + "4 written, first byte last"),
       true, 3},
      {"recount: the marker does not start a record",
       tail(DemoBytes(3, 0), std::string(kRecord, '1')), true, 3},
      {"recount: a deleted record counts",
       tail(without_marker(DemoBytes(3, 0)), "*" + std::string(kRecord - 1, '1')), true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecountOnOpen = c.recount;
    TDbfTable table = OpenBytes("count.dbf", c.bytes);
    ASSERT_EQ(DbStatus, 0);
    EXPECT_EQ(table.RecordCount, c.count);
    EXPECT_EQ(table.Eof, c.count == 0);
    // Every counted record reads; the one after it is out of range, never a short read.
    for (int32_t n = 1; n <= table.RecordCount; ++n) {
      GetDbfRecord(table, n);
      ASSERT_EQ(DbStatus, 0) << n;
    }
    CapturedReports.clear();
    GetDbfRecord(table, table.RecordCount + 1);
    EXPECT_EQ(DbStatus, 212);
    CloseDbf(table);
    // Nothing was written back: an open that only reads leaves the file as it was, less a
    // zero tail behind the records (and marker), which the exclusive opener cut off; a
    // record whose store a kill cut short (zero deletion byte) goes with that tail.
    std::vector<uint8_t> expected = c.bytes;
    const size_t records_end = size_t(kHeader) + size_t(c.count) * kRecord;
    if (expected.size() > records_end) {
      const bool marker = expected[records_end] == 0x1A;
      const size_t zeros_from =
          std::min(expected.size(), records_end + (expected[records_end] == 0 ? kRecord : marker));
      if (std::all_of(expected.begin() + long(zeros_from), expected.end(),
                      [](uint8_t b) { return b == 0; })) {
        expected.resize(records_end + marker);
      }
    }
    EXPECT_EQ(ReadFileBytes(Path("count.dbf")), expected);
  }
}

// A file that ends as its header says is not read beyond its header by the open.
TEST_F(RecordCountTest, SoundFileIsNotScanned) {
  ReadsOfRecords = 0;
  ReadFunctionForTests = CountingRead;
  TDbfTable table = OpenBytes("sound.dbf", DemoBytes(50, 50));
  ReadFunctionForTests = nullptr;
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(table.RecordCount, 50);
  EXPECT_EQ(ReadsOfRecords, 0);
  CloseDbf(table);
}

// The count the header claims would put the next record 7.33 GB past the end of a
// 178-byte file; the open counts the one whole record, and the append lands behind it.
TEST_F(RecordCountTest, HostileCountCannotSendAnAppendPastTheEnd) {
  std::vector<uint8_t> bytes = DemoBytes(1, 0x12345678u);
  bytes.pop_back();
  bytes.resize(178, '5');
  TDbfTable table = OpenBytes("hostile.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(table.RecordCount, 1);
  std::memcpy(table.RecordImage, DemoRecordText(2).data(), kRecord);
  AppendDbfRecord(table);
  EXPECT_EQ(DbStatus, 0);
  CloseDbf(table);
  EXPECT_EQ(DbStatus, 0);
  const std::vector<uint8_t> after = ReadFileBytes(Path("hostile.dbf"));
  ASSERT_EQ(after.size(), size_t(kHeader + 2 * kRecord + 1));
  EXPECT_EQ(GetLe32(&after[4]), 2u);
  EXPECT_EQ(std::string(after.begin() + kHeader + kRecord, after.end() - 1), DemoRecordText(2));
  EXPECT_EQ(after.back(), 0x1A);
}

// A writer died with the header still counting 0 over 10,000 records and the zero tail of
// its reserved space: the next exclusive open counts them, and an append lands after them
// instead of over record 1.
TEST_F(RecordCountTest, AppendAfterAWriterDiedLandsAfterTheLastRecord) {
  std::vector<uint8_t> bytes = DemoBytes(10000, 0);
  bytes.pop_back();
  bytes.resize(bytes.size() + 64 * 1024, 0);
  TDbfTable table = OpenBytes("crashed.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  ASSERT_EQ(table.RecordCount, 10000);
  std::memcpy(table.RecordImage, DemoRecordText(10001).data(), kRecord);
  AppendDbfRecord(table);
  EXPECT_EQ(DbStatus, 0);
  CloseDbf(table);
  EXPECT_EQ(DbStatus, 0);
  const std::vector<uint8_t> after = ReadFileBytes(Path("crashed.dbf"));
  EXPECT_EQ(GetLe32(&after[4]), 10001u);
  // The zero tail is gone: the file ends with the marker.
  ASSERT_EQ(after.size(), size_t(kHeader + 10001 * kRecord + 1));
  for (int n = 1; n <= 10001; ++n) {
    const auto at = after.begin() + kHeader + (n - 1) * kRecord;
    ASSERT_EQ(std::string(at, at + kRecord), DemoRecordText(n)) << n;
  }
  EXPECT_EQ(after[size_t(kHeader + 10001 * kRecord)], 0x1A);
}

TEST_F(RecordCountTest, FixtureWithACountBeyondItsRecords) {
  const std::string path =
      std::string(ZORVA_FIXTURES_DIR) + "/infused-dbf__dbase_8b_incorrect_record_count.dbf";
  FileOpenMode = 64;  // read only, deny none: the fixture is never modified
  TDbfTable table = Open(path);
  ASSERT_EQ(DbStatus, 0);
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  ASSERT_EQ(GetLe32(&bytes[4]), 15u);  // what the header claims
  EXPECT_EQ(table.RecordCount, 10);    // what the file holds
  GetDbfRecord(table, 10);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_TRUE(table.RecordImage[0] == ' ' || table.RecordImage[0] == '*');
  CapturedReports.clear();
  GetDbfRecord(table, 11);
  EXPECT_EQ(DbStatus, 212);
  CloseDbf(table);
}

// The header of a dBASE II table counts in 16 bits: the 65,536th append is refused with
// 212 naming the table, and the table keeps its 65,535 records.
TEST_F(RecordCountTest, Dbase2TableRefusesTheRecordThatWouldWrapItsCount) {
  std::vector<uint8_t> bytes = Dbase2Bytes({{"A", 'C', 3}}, 0);
  bytes.push_back(0x1A);
  TDbfTable table = OpenBytes("two.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  std::memcpy(table.RecordImage, " abc", 4);
  for (int n = 1; n <= 65535; ++n) {
    AppendDbfRecord(table);
    ASSERT_EQ(DbStatus, 0) << n;
  }
  AppendDbfRecord(table);
  EXPECT_EQ(DbStatus, 212);
  ASSERT_EQ(CapturedReports.size(), 1u);
  EXPECT_EQ(CapturedReports[0].context,
            "Invalid record number = 65536 (" + Path("two.dbf") + ")  [Replace/Append/PutDbfRecord]");
  EXPECT_EQ(table.RecordCount, 65535);
  CloseDbf(table);
  EXPECT_EQ(DbStatus, 0);
  table = Open(Path("two.dbf"));
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(table.RecordCount, 65535);
  EXPECT_EQ(FileSize(Path("two.dbf")), 521 + 65535 * 4 + 1);
  CloseDbf(table);
}

}  // namespace
}  // namespace zorva::testing
