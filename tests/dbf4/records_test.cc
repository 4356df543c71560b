// Record I/O: reads and writes by number, the state they change, the code-page
// conversion and the hooks.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "dbf4/fields.h"
#include "support/code_pages.h"
#include "support/platform.h"
#include "tests/dbf4/table_fixture.h"

namespace zorva::testing {
namespace {

class RecordsTest : public TableTest {
 protected:
  // A demo-shaped table holding `count` records "1...", "2...", ...
  TDbfTable OpenFilled(int count, const std::string& name = "rec.dbf") {
    std::vector<std::string> records;
    for (int i = 1; i <= count; ++i) records.push_back(" " + std::string(27, char('0' + i)));
    return OpenBytes(
        name, TableBytes(3, {{"C_ID", 'N', 10}, {"MINUTE", 'N', 8, 2}, {"Q", 'N', 9, 4}}, records));
  }
  std::string Image(const TDbfTable& table) const {
    return std::string(reinterpret_cast<const char*>(table.RecordImage), table.RecordLength);
  }
  void SetImage(TDbfTable& table, const std::string& text) {
    ASSERT_EQ(text.size(), table.RecordLength);
    std::memcpy(table.RecordImage, text.data(), text.size());
  }
};

TEST_F(RecordsTest, ReadsRecordsByNumber) {
  TDbfTable table = OpenFilled(3);
  ASSERT_EQ(DbStatus, 0);
  GetDbfRecord(table, 2);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(Image(table), " " + std::string(27, '2'));
  EXPECT_EQ(table.CurrentRecord, 2);
  GetDbfRecord(table, 3);
  EXPECT_EQ(Image(table), " " + std::string(27, '3'));
  EXPECT_TRUE(CapturedReports.empty());
  CloseDbf(table);
}

TEST_F(RecordsTest, NumberOutsideTheTableIsRefusedWithoutChange) {
  TDbfTable table = OpenFilled(3);
  ASSERT_EQ(DbStatus, 0);
  GetDbfRecord(table, 2);
  table.Eof = true;
  const struct {
    int32_t n;
    const char* shown;
  } cases[] = {{0, "0"}, {-1, "-1"}, {4, "4"}, {1234567, "123456"}, {-1234567, "-12345"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    CapturedReports.clear();
    GetDbfRecord(table, c.n);
    EXPECT_EQ(DbStatus, 212);
    ASSERT_EQ(CapturedReports.size(), 1u);
    EXPECT_EQ(CapturedReports[0].context, std::string("Invalid record number = ") + c.shown + " (" +
                                              Path("rec.dbf") + ")  [GetDbfRecord]");
    EXPECT_EQ(table.CurrentRecord, 2);
    EXPECT_TRUE(table.Eof);
    EXPECT_FALSE(table.Bof);
    EXPECT_EQ(Image(table), " " + std::string(27, '2'));
  }
  CloseDbf(table);

  TDbfTable empty = OpenFilled(0, "empty.dbf");
  CapturedReports.clear();
  GetDbfRecord(empty, 1);
  EXPECT_EQ(DbStatus, 212);
  CloseDbf(empty);
}

TEST_F(RecordsTest, TruncatedFileReportsUnexpectedEnd) {
  std::vector<std::string> records(3, " " + std::string(27, 'x'));
  std::vector<uint8_t> bytes = TableBytes(3, {{"A", 'C', 27}}, records);
  TDbfTable table = OpenBytes("cut.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  ASSERT_EQ(table.RecordCount, 3);
  // Cut by someone else while open: the header of one field is 65 bytes; record 3 is cut.
  ASSERT_EQ(truncate(Path("cut.dbf").c_str(), 129 - 64 + 28 * 2 + 10), 0);
  GetDbfRecord(table, 2);
  EXPECT_EQ(DbStatus, 0);
  GetDbfRecord(table, 3);
  EXPECT_EQ(DbStatus, 213);
  ASSERT_EQ(CapturedReports.size(), 1u);
  EXPECT_EQ(CapturedReports[0].context, "File:  " + Path("cut.dbf") + "  [GetDbfRecord]");
  EXPECT_EQ(table.CurrentRecord, 2);
  CloseDbf(table);
}

TEST_F(RecordsTest, PutBeyondTheCountAppendsExactlyOne) {
  TDbfTable table = OpenFilled(2);
  ASSERT_EQ(DbStatus, 0);
  SetImage(table, " " + std::string(27, 'A'));
  PutDbfRecord(table, table.RecordCount + 10);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(table.RecordCount, 3);
  EXPECT_EQ(table.CurrentRecord, 3);
  EXPECT_EQ(table.HeaderState, kHeaderAppendsDue);
  AppendDbfRecord(table);
  EXPECT_EQ(table.RecordCount, 4);
  CloseDbf(table);
  const std::vector<uint8_t> bytes = ReadFileBytes(Path("rec.dbf"));
  ASSERT_EQ(bytes.size(), 129u + 4 * 28 + 1);
  EXPECT_EQ(GetLe32(&bytes[4]), 4u);
  EXPECT_EQ(std::string(bytes.begin() + 129 + 2 * 28, bytes.begin() + 129 + 3 * 28),
            " " + std::string(27, 'A'));
  EXPECT_EQ(bytes.back(), 0x1A);
}

// The demo table's typed buffer: flag, C_ID int32, MINUTE and Q doubles.
std::vector<uint8_t> DemoTypedBuffer(int32_t id, double minute, double q) {
  std::vector<uint8_t> buffer(21, 0);
  std::memcpy(&buffer[1], &id, sizeof id);
  std::memcpy(&buffer[5], &minute, sizeof minute);
  std::memcpy(&buffer[13], &q, sizeof q);
  return buffer;
}

void KeepsText(uint8_t*, int32_t) {}

// The plain append serves only the next record of a table held exclusively when it lies in
// the file's window past the data and nothing but its bytes is due; everything else is left
// to the general path, and a refusal touches nothing.
TEST_F(RecordsTest, PlainAppendServesOnlyARecordInTheWindow) {
  TDbfTable table = OpenFilled(1);
  ASSERT_EQ(DbStatus, 0);
  bool reversible = false;
  // No window yet: the general append opens it.
  std::vector<uint8_t> buffer = DemoTypedBuffer(2, 2, 2);
  EXPECT_FALSE(AppendPlainRecord(table, buffer.data(), reversible));
  EXPECT_EQ(table.RecordCount, 1);
  BufferToRecord(table, buffer.data());
  AppendDbfRecord(table);
  ASSERT_EQ(DbStatus, 0);
  ASSERT_NE(table.File.Window, nullptr);

  struct Case {
    const char* name;
    std::function<void(TDbfTable&, bool)> set;  // the condition on (true) or off
    bool served;
  };
  int64_t window_end = 0;
  const Case kCases[] = {
      {"nothing due", [](TDbfTable&, bool) {}, true},
      {"a write hook", [](TDbfTable& t, bool on) { t.WriteHook = on ? KeepsText : nullptr; },
       false},
      {"a read hook", [](TDbfTable& t, bool on) { t.ReadHook = on ? KeepsText : nullptr; },
       false},
      {"a flush after every write", [](TDbfTable&, bool on) { FlushEveryWrite = on; }, false},
      {"a memo file", [](TDbfTable& t, bool on) { t.HasMemo = on; }, false},
      {"OEM text of a table of numbers", [](TDbfTable& t, bool on) { t.OemTranslate = on; },
       true},
      {"OEM text of a table with other fields, none in this record",
       [](TDbfTable& t, bool on) {
         t.OemTranslate = on;
         t.NumbersOnly = !on;
       },
       true},
      {"the window ending inside the record",
       [&window_end](TDbfTable& t, bool on) {
         if (on) window_end = t.File.WindowEnd;
         t.File.WindowEnd = on ? t.File.DataEnd + t.RecordLength - 1 : window_end;
       },
       false},
      {"the data reaching past the record's start (an end marker)",
       [](TDbfTable& t, bool on) { t.File.DataEnd += on ? 1 : -1; }, false},
      {"a dBASE II table below its last record number",
       [](TDbfTable& t, bool on) { t.Header[0] = on ? kVersionDbase2 : 3; }, true},
  };
  int32_t id = 2;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.set(table, true);
    const int32_t count = table.RecordCount;
    const int64_t data_end = table.File.DataEnd;
    const std::string image = Image(table);
    buffer = DemoTypedBuffer(++id, 5, 1.0 / 3);
    reversible = true;
    const bool served = AppendPlainRecord(table, buffer.data(), reversible);
    EXPECT_EQ(served, c.served);
    if (served) {
      EXPECT_FALSE(reversible);  // 1/3 is stored as 0.3333
      EXPECT_EQ(table.RecordCount, count + 1);
      EXPECT_EQ(table.CurrentRecord, count + 1);
      EXPECT_EQ(table.HeaderState, kHeaderAppendsDue);
      EXPECT_EQ(table.File.DataEnd, data_end + 28);
      EXPECT_EQ(Image(table), " " + std::string(9, ' ') + char('0' + id % 10) + "    5.00   0.3333");
    } else {
      EXPECT_EQ(table.RecordCount, count);
      EXPECT_EQ(table.File.DataEnd, data_end);
      EXPECT_EQ(Image(table), image);
      --id;
    }
    c.set(table, false);
    EXPECT_EQ(DbStatus, 0);
  }
  // The dBASE II count stops at 65535 records: the general path reports the next one.
  table.Header[0] = kVersionDbase2;
  const int32_t count = table.RecordCount;
  table.RecordCount = 65535;
  EXPECT_FALSE(AppendPlainRecord(table, buffer.data(), reversible));
  table.RecordCount = count;
  table.Header[0] = 3;
  CloseDbf(table);

  // What the plain appends stored is what was counted, record by record.
  TDbfTable again = Open(Path("rec.dbf"));
  ASSERT_EQ(DbStatus, 0);
  ASSERT_EQ(again.RecordCount, id);
  for (int32_t n = 3; n <= id; ++n) {
    GetDbfRecord(again, n);
    EXPECT_EQ(Image(again), " " + std::string(9, ' ') + char('0' + n % 10) + "    5.00   0.3333")
        << n;
  }
  CloseDbf(again);
}

TEST_F(RecordsTest, RewriteKeepsCountAndPosition) {
  TDbfTable table = OpenFilled(3);
  ASSERT_EQ(DbStatus, 0);
  GetDbfRecord(table, 3);
  SetImage(table, "*" + std::string(27, 'R'));
  PutDbfRecord(table, 1);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(table.RecordCount, 3);
  EXPECT_EQ(table.CurrentRecord, 3);
  EXPECT_EQ(table.HeaderState, kHeaderDateDue);
  AppendDbfRecord(table);
  PutDbfRecord(table, 2);
  EXPECT_EQ(table.HeaderState, kHeaderAppendsDue);  // never lowered by a rewrite
  GetDbfRecord(table, 1);
  EXPECT_EQ(Image(table), "*" + std::string(27, 'R'));
  CloseDbf(table);
}

// A table whose text is translated to OEM: a record whose text is ASCII (the same in both
// code pages) takes the plain append; one with a byte above 127 is left to the general
// path, which writes it translated. Both read back as they were given.
TEST_F(RecordsTest, PlainAppendTakesOemTextWithoutHighBytes) {
  TDbfTable table = OpenBytes(
      "text.dbf", TableBytes(3, {{"ID", 'N', 10}, {"NAME", 'C', 8}}, {std::string(19, ' ')}));
  ASSERT_EQ(DbStatus, 0);
  table.OemTranslate = true;
  ASSERT_FALSE(table.NumbersOnly);
  auto buffer_of = [](int32_t id, const std::string& name) {
    std::vector<uint8_t> buffer(1 + 4 + 9, 0);
    std::memcpy(&buffer[1], &id, 4);
    buffer[5] = uint8_t(name.size());
    std::memcpy(&buffer[6], name.data(), name.size());
    return buffer;
  };
  // The first append opens the window.
  std::vector<uint8_t> buffer = buffer_of(1, "first");
  BufferToRecord(table, buffer.data());
  AppendDbfRecord(table);
  ASSERT_EQ(DbStatus, 0);
  bool reversible = false;
  buffer = buffer_of(2, "abc");
  ASSERT_TRUE(AppendPlainRecord(table, buffer.data(), reversible));
  EXPECT_EQ(Image(table), "          2abc     ");
  buffer = buffer_of(3, "caf\xe9");
  EXPECT_FALSE(AppendPlainRecord(table, buffer.data(), reversible));
  EXPECT_EQ(table.RecordCount, 3);
  BufferToRecord(table, buffer.data());
  AppendDbfRecord(table);
  ASSERT_EQ(DbStatus, 0);
  CloseDbf(table);

  const std::vector<uint8_t> bytes = ReadFileBytes(Path("text.dbf"));
  const size_t header = GetLe16(&bytes[8]);
  auto stored = [&](int n) {
    return std::string(reinterpret_cast<const char*>(&bytes[header + size_t(n - 1) * 19]), 19);
  };
  EXPECT_EQ(stored(3), "          2abc     ");
  uint8_t e_acute = 0xE9;
  AnsiToOem(&e_acute, 1);
  ASSERT_NE(e_acute, 0xE9);
  EXPECT_EQ(stored(4), "          3caf" + std::string(1, char(e_acute)) + "    ");
  table = Open(Path("text.dbf"));
  table.OemTranslate = true;
  GetDbfRecord(table, 4);
  EXPECT_EQ(Image(table), "          3caf\xe9    ");
  CloseDbf(table);
}

// Record images "1...", "2...", ... of the demo shape, one after the other.
std::vector<uint8_t> NumberedImages(int first, int count) {
  std::vector<uint8_t> images;
  for (int i = first; i < first + count; ++i) {
    const std::string text = " " + std::to_string(i) + std::string(27 - std::to_string(i).size(), '.');
    images.insert(images.end(), text.begin(), text.end());
  }
  return images;
}

long RefuseEveryWrite(int, const void*, unsigned long, long long) {
  errno = ENOSPC;
  return -1;
}

TEST_F(RecordsTest, AppendingABlockWritesWhatAppendsOneByOneWrite) {
  // A few records (stored through the mapped window), a block larger than half the window
  // (one write), and a table with a write hook, which takes the records one by one.
  const struct {
    const char* name;
    int count;
    bool hook;
  } cases[] = {{"few", 5, false}, {"block", 40000, false}, {"hooked", 7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> images = NumberedImages(3, c.count);
    TDbfTable bulk = OpenFilled(2, "bulk.dbf");
    TDbfTable single = OpenFilled(2, "single.dbf");
    ASSERT_EQ(DbStatus, 0);
    if (c.hook) bulk.WriteHook = single.WriteHook = [](uint8_t* data, int32_t) { data[0] = '#'; };
    AppendDbfRecords(bulk, images.data(), uint32_t(c.count));
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(bulk.RecordCount, 2 + c.count);
    EXPECT_EQ(bulk.CurrentRecord, 2 + c.count);
    EXPECT_EQ(bulk.HeaderState, kHeaderAppendsDue);
    for (int i = 0; i < c.count; ++i) {
      std::memcpy(single.RecordImage, images.data() + size_t(i) * 28, 28);
      AppendDbfRecord(single);
    }
    GetDbfRecord(bulk, 2 + c.count);
    // The hook marks what it wrote; nothing turns the mark back.
    std::string last(images.end() - 28, images.end());
    if (c.hook) last[1] = '#';
    EXPECT_EQ(Image(bulk), last);
    CloseDbf(bulk);
    CloseDbf(single);
    EXPECT_TRUE(CapturedReports.empty());
    const std::vector<uint8_t> bytes = ReadFileBytes(Path("bulk.dbf"));
    EXPECT_EQ(bytes.size(), 129u + size_t(2 + c.count) * 28 + 1);
    EXPECT_EQ(bytes, ReadFileBytes(Path("single.dbf")));
  }
}

TEST_F(RecordsTest, AFailedBlockAppendCountsNoneOfItsRecords) {
  TDbfTable table = OpenFilled(2);
  ASSERT_EQ(DbStatus, 0);
  const std::vector<uint8_t> images = NumberedImages(3, 40000);
  WriteFunctionForTests = RefuseEveryWrite;
  AppendDbfRecords(table, images.data(), 40000);
  WriteFunctionForTests = nullptr;
  EXPECT_EQ(DbStatus, 101);
  ASSERT_FALSE(CapturedReports.empty());
  EXPECT_EQ(table.RecordCount, 2);
  CloseDbf(table);
  const std::vector<uint8_t> bytes = ReadFileBytes(Path("rec.dbf"));
  EXPECT_EQ(GetLe32(&bytes[4]), 2u);
  EXPECT_EQ(bytes.size(), 129u + 2 * 28 + 1);
}

// Reads of a table held exclusively come from its read-ahead block; a rewrite or an
// append through the engine must never leave an old copy there to be read.
TEST_F(RecordsTest, ReadsAfterWritesSeeTheNewBytes) {
  TDbfTable table = OpenFilled(3);
  ASSERT_EQ(DbStatus, 0);
  GetDbfRecord(table, 1);
  GetDbfRecord(table, 2);  // reading on: the block now holds records 2 and 3
  ASSERT_TRUE(ReadBlockHolds(table.File, RecordPosition(table, 3), table.RecordLength));
  SetImage(table, " " + std::string(27, 'W'));
  PutDbfRecord(table, 2);
  GetDbfRecord(table, 2);
  EXPECT_EQ(Image(table), " " + std::string(27, 'W'));
  SetImage(table, " " + std::string(27, 'A'));
  AppendDbfRecord(table);
  for (int n : {4, 3}) {
    GetDbfRecord(table, n);
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(Image(table), " " + std::string(27, n == 4 ? 'A' : '3')) << n;
  }
  CloseDbf(table);
}

// A failure pending from an earlier file routine is the next read's failure, whether the
// record comes from the block or through the system.
TEST_F(RecordsTest, PendingFailureIsReportedByTheNextRead) {
  TDbfTable table = OpenFilled(3);
  ASSERT_EQ(DbStatus, 0);
  GetDbfRecord(table, 1);
  GetDbfRecord(table, 2);
  ASSERT_TRUE(ReadBlockHolds(table.File, RecordPosition(table, 3), table.RecordLength));
  const std::string before = Image(table);
  SeekFile(table.File, -1);  // leaves 131 pending
  CapturedReports.clear();
  GetDbfRecord(table, 3);
  EXPECT_EQ(DbStatus, 131);
  EXPECT_TRUE(table.Eof);
  EXPECT_EQ(Image(table), before);
  ASSERT_EQ(CapturedReports.size(), 1u);
  GetDbfRecord(table, 3);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(Image(table), " " + std::string(27, '3'));
  CloseDbf(table);
}

TEST_F(RecordsTest, PutBelowOneIsRefusedAndWritesNothing) {
  TDbfTable table = OpenFilled(2);
  ASSERT_EQ(DbStatus, 0);
  const std::vector<uint8_t> before = ReadFileBytes(Path("rec.dbf"));
  for (int32_t n : {0, -5, -1234567}) {
    SCOPED_TRACE(n);
    CapturedReports.clear();
    PutDbfRecord(table, n);
    EXPECT_EQ(DbStatus, 212);
    ASSERT_EQ(CapturedReports.size(), 1u);
    EXPECT_EQ(CapturedReports[0].context,
              "Invalid record number = " + std::to_string(n).substr(0, 6) + " (" + Path("rec.dbf") +
                  ")  [Replace/Append/PutDbfRecord]");
    EXPECT_EQ(table.RecordCount, 2);
    EXPECT_EQ(table.HeaderState, kHeaderInStep);
  }
  CloseDbf(table);
  EXPECT_EQ(ReadFileBytes(Path("rec.dbf")), before);
}

TEST_F(RecordsTest, HostileCountCannotWrapTheNextNumber) {
  std::vector<uint8_t> bytes = TableBytes(3, {{"A", 'C', 3}});
  PutLe32(&bytes[4], 0x7FFFFFFF);
  TDbfTable table = OpenBytes("huge.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  // The open counts what the file holds; the guard stands behind a count set by a caller.
  EXPECT_EQ(table.RecordCount, 0);
  table.RecordCount = 0x7FFFFFFF;
  AppendDbfRecord(table);
  EXPECT_EQ(DbStatus, 212);
  EXPECT_EQ(table.RecordCount, 0x7FFFFFFF);
  table.HeaderState = kHeaderInStep;
  CloseDbf(table);

  PutLe32(&bytes[4], 0x80000000u);  // reads as a negative count
  table = OpenBytes("huge.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  EXPECT_TRUE(table.Eof);
  EXPECT_EQ(table.RecordCount, 0);
  table.RecordCount = INT32_MIN;
  CapturedReports.clear();
  AppendDbfRecord(table);
  EXPECT_EQ(DbStatus, 212);
  EXPECT_EQ(table.HeaderState, kHeaderInStep);
  CloseDbf(table);
  EXPECT_EQ(FileSize(Path("huge.dbf")), int64_t(bytes.size()));
}

class OemTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    const TCodePagePair pair = CodePagesForLanguage(UserDefaultLanguageId());
    if (pair.Ansi != 1252) GTEST_SKIP() << "the user's ANSI code page is " << pair.Ansi;
  }
};

TEST_F(OemTest, UmlautsAreStoredInOemAndComeBack) {
  TDbfTable table = OpenBytes("oem.dbf", TableBytes(3, {{"NAME", 'C', 5}}));
  ASSERT_EQ(DbStatus, 0);
  table.OemTranslate = true;
  const std::string ansi =
      "\xC4\xD6\xDC"
      "a\x80";                     // A O U umlauts, 'a', the euro sign
  SetImage(table, "\xC4" + ansi);  // a high deletion byte: never converted
  AppendDbfRecord(table);
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(Image(table),
            "\xC4\xC4\xD6\xDC"
            "a?");  // back in ANSI; the euro had no OEM code
  CloseDbf(table);
  const std::vector<uint8_t> bytes = ReadFileBytes(Path("oem.dbf"));
  const std::vector<uint8_t> stored(bytes.begin() + 65, bytes.begin() + 71);
  EXPECT_EQ(stored, (std::vector<uint8_t>{0xC4, 0x8E, 0x99, 0x9A, 'a', '?'}));

  table = Open(Path("oem.dbf"));
  table.OemTranslate = true;
  GetDbfRecord(table, 1);
  EXPECT_EQ(Image(table),
            "\xC4\xC4\xD6\xDC"
            "a?");
  table.OemTranslate = false;
  GetDbfRecord(table, 1);
  EXPECT_EQ(Image(table),
            "\xC4\x8E\x99\x9A"
            "a?");
  CloseDbf(table);
}

// Records read one after the other come from the read-ahead block; with the code-page
// pass on, each is its file bytes translated, whether its high bytes lie first, last, in
// the middle or nowhere (then the pass is left out), and the deletion byte as it is; for
// records of 17, 28 and 33 bytes (the short records' test reads them in two 16-byte words)
// and 40, with a high byte at every position in turn.
TEST_F(RecordsTest, RecordsFromTheReadAheadBlockAreTranslatedWhereTheyHoldHighBytes) {
  for (const int length : {17, 28, 33, 40}) {
    // The deletion byte, then text with the high bytes at `at` (none: empty).
    auto record = [length](char flag, std::vector<int> at) {
      std::string text(1, flag);
      for (int i = 1; i < length; ++i) text += char('a' + i % 26);
      for (int i : at) text[size_t(i)] = char(0x8E + i % 3);
      return text;
    };
    std::vector<std::string> records = {record(' ', {}), record('\xC4', {}),
                                        record(' ', {2, length / 3, length - 2}), record(' ', {})};
    for (int at = 1; at < length; ++at) records.push_back(record(' ', {at}));
    const std::string name = "mixed" + std::to_string(length) + ".dbf";
    TDbfTable table =
        OpenBytes(name, TableBytes(3, {{"T", 'C', uint8_t(length - 1)}}, records));
    ASSERT_EQ(DbStatus, 0);
    table.OemTranslate = true;
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t n = 1; n <= records.size(); ++n) {
        GetDbfRecord(table, int32_t(n));
        ASSERT_EQ(DbStatus, 0) << n;
        std::string expected = records[n - 1];
        OemToAnsi(reinterpret_cast<uint8_t*>(expected.data()) + 1, expected.size() - 1);
        EXPECT_EQ(Image(table), expected) << length << " bytes, record " << n << ", pass " << pass;
      }
    }
    CloseDbf(table);
  }
}

TEST(CodePages, TablesMapTheCommonLetters) {
  const TCodePageTable to_437 = BuildCodePageTable(1252, 437);
  const TCodePageTable to_850 = BuildCodePageTable(1252, 850);
  const TCodePageTable from_850 = BuildCodePageTable(850, 1252);
  const TCodePageTable to_866 = BuildCodePageTable(1251, 866);
  for (int b = 0; b < 0x80; ++b) ASSERT_EQ(to_437.Map[b], b);
  EXPECT_EQ(to_437.Map[0xC4], 0x8E);
  EXPECT_EQ(to_437.Map[0xD6], 0x99);
  EXPECT_EQ(to_437.Map[0xDC], 0x9A);
  EXPECT_EQ(to_850.Map[0xC4], 0x8E);
  EXPECT_EQ(to_850.Map[0xDC], 0x9A);
  EXPECT_EQ(to_437.Map[0x80], '?');  // the euro sign has no DOS code
  EXPECT_EQ(from_850.Map[0x8E], 0xC4);
  EXPECT_EQ(to_866.Map[0xC0], 0x80);  // Cyrillic A
  EXPECT_EQ(CodePagesForLanguage(0x0419).Oem, 866);
  EXPECT_EQ(CodePagesForLanguage(0x0819).Ansi, 1251);
  EXPECT_EQ(CodePagesForLanguage(0x0409).Oem, 437);
  EXPECT_EQ(CodePagesForLanguage(0x0809).Oem, 850);
  EXPECT_EQ(CodePagesForLanguage(0x0407).Oem, 850);
}

std::vector<std::string> SeenByHooks;
void RecordingWriteHook(uint8_t* data, int32_t length) {
  SeenByHooks.push_back("w:" + std::string(reinterpret_cast<char*>(data), size_t(length)));
  for (int32_t i = 0; i < length; ++i) data[i] = uint8_t(data[i] + 1);
}
void RecordingReadHook(uint8_t* data, int32_t length) {
  SeenByHooks.push_back("r:" + std::string(reinterpret_cast<char*>(data), size_t(length)));
  for (int32_t i = 0; i < length; ++i) data[i] = uint8_t(data[i] - 1);
}

TEST_F(OemTest, HooksSeeTheStoredForm) {
  SeenByHooks.clear();
  uint8_t record[] = {' ', 0xC4, 'a', '*', 0xD6, 'b'};
  TranslateRecords(true, true, RecordingWriteHook, record, 3, 6);
  // Converted to OEM first, then the hook; two records, deletion bytes untouched.
  ASSERT_EQ(SeenByHooks.size(), 2u);
  EXPECT_EQ(SeenByHooks[0],
            "w:\x8E"
            "a");
  EXPECT_EQ(SeenByHooks[1],
            "w:\x99"
            "b");
  EXPECT_EQ(record[0], ' ');
  EXPECT_EQ(record[3], '*');
  TranslateRecords(false, true, RecordingReadHook, record, 3, 6);
  EXPECT_EQ(SeenByHooks[2],
            "r:\x8F"
            "b");  // exactly as the write hook left it
  EXPECT_EQ(record[1], 0xC4);
  EXPECT_EQ(record[5], 'b');

  uint8_t plain[] = {0xC4, 0xC4, 'z'};
  TranslateRecords(true, false, nullptr, plain, 3, 3);
  EXPECT_EQ(plain[1], 0xC4);
  TranslateRecords(false, false, nullptr, plain, 0, 3);  // no record length: nothing to do
}

}  // namespace
}  // namespace zorva::testing
