// OpenDbf: the header of every variant into a descriptor, and every refusal with its
// code and text, the file closed and nothing left behind.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/dbf4/table_fixture.h"

namespace zorva::testing {
namespace {

using OpenDbfTest = TableTest;

// The leading blank is the deletion byte. With the demo fields `text` must be 10 + 8 + 9 = 27
// characters to fill the record of 28.
std::string Record(const std::string& text) { return " " + text; }

// Three fields give a header of 32 + 3 * 32 + 1 = 129 bytes and a record of 28, the numbers the
// tests below change or expect.
std::vector<TRawField> DemoRawFields() {
  return {{"C_ID", 'N', 10, 0}, {"MINUTE", 'N', 8, 2}, {"Q", 'N', 9, 4}};
}

// True when nothing holds the file any more: an exclusive open would fail with 32 while
// a handle of the refused open were still alive.
bool FileIsFree(const std::string& path) {
  // FileOpenMode is global, so it is saved here and put back before either return; otherwise later
  // opens in the same test would be exclusive.
  const uint8_t saved = FileOpenMode;
  FileOpenMode = kOpenModeReadWriteExclusive;
  TFile file;
  AssignFile(file, path);
  ResetFile(file);
  const uint16_t status = IOResult();
  FileOpenMode = saved;
  // Any non-zero status counts as not free, not only 32.
  if (status != 0) return false;
  CloseFile(file);
  IOResult();
  return true;
}

// The name is given without an extension and comes back with ".dbf". With no records the current
// record is 0 and both Eof and Bof are set. Closing must clear the two pointers as well as the
// state.
TEST_F(OpenDbfTest, DemoTableOpensWithItsFields) {
  Create("demo.dbf", DemoFields());
  TDbfTable table = Open(Path("demo"));
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(table.FileName.str(), Path("demo.dbf"));
  ASSERT_EQ(table.FieldCount, 3);
  const struct {
    const char* name;
    uint8_t width, decimals;
    // Counted from the start of the record, where byte 0 is the deletion byte: 1, then 1 + 10 =
    // 11, then 11 + 8 = 19.
    uint16_t offset;
  } expected[] = {{"C_ID", 10, 0, 1}, {"MINUTE", 8, 2, 11}, {"Q", 9, 4, 19}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(table.Fields[i].Name.str(), expected[i].name);
    EXPECT_EQ(table.Fields[i].FieldType, 'N');
    EXPECT_EQ(table.Fields[i].Width, expected[i].width);
    EXPECT_EQ(table.Fields[i].Decimals, expected[i].decimals);
    EXPECT_EQ(table.Fields[i].Offset, expected[i].offset);
  }
  EXPECT_EQ(table.RecordLength, 28);
  EXPECT_EQ(table.HeaderLength, 129);
  EXPECT_FALSE(table.HasMemo);
  EXPECT_EQ(table.HeaderState, kHeaderInStep);
  EXPECT_NE(table.RecordImage, nullptr);
  EXPECT_EQ(table.RecordCount, 0);
  EXPECT_EQ(table.CurrentRecord, 0);
  EXPECT_TRUE(table.Eof);
  EXPECT_TRUE(table.Bof);
  CloseDbf(table);
  EXPECT_EQ(table.HeaderState, kHeaderClosed);
  EXPECT_EQ(table.Fields, nullptr);
  EXPECT_EQ(table.RecordImage, nullptr);
}

// Records are numbered from 1, and opening a table that has some clears both end flags.
TEST_F(OpenDbfTest, TableWithRecordsIsPositionedOnTheFirst) {
  const std::string r(27, '1');
  TDbfTable table = OpenBytes("full.dbf", TableBytes(3, DemoRawFields(), {Record(r), Record(r)}));
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(table.RecordCount, 2);
  EXPECT_EQ(table.CurrentRecord, 1);
  EXPECT_FALSE(table.Eof);
  EXPECT_FALSE(table.Bof);
  CloseDbf(table);
}

struct RefusalCase {
  const char* label;
  std::vector<uint8_t> bytes;
  uint16_t code;
  std::string context;  // "@" stands for the full file name, "#" for the bare one
};

// `full` must not contain '@' and `bare` must not contain '#', or the loops would keep finding the
// mark they just put in. '@' goes first, so a '#' in the full name would be replaced as well.
std::string Expand(std::string text, const std::string& full, const std::string& bare) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, full);
  for (size_t at; (at = text.find('#')) != std::string::npos;) text.replace(at, 1, bare);
  return text;
}

// Takes its bytes by value, so every row starts from an unchanged copy of the valid table. Both
// bytes of the value, at `at` and `at` + 1, must lie inside the vector.
std::vector<uint8_t> WithLe16(std::vector<uint8_t> bytes, size_t at, uint16_t value) {
  PutLe16(&bytes[at], value);
  return bytes;
}

std::vector<uint8_t> WithByte(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// Each row damages one thing in a valid file. Offset 0 is the version, 8 the header length and 10
// the record length; in dBASE II the record length is at 6. Examples: 68 + 47 is one byte short of
// a whole 48-byte slot, and a record length of 27 is one less than the deletion byte plus 27 bytes
// of fields. Most rows give 210; a file that ends inside its header gives 100, and one without any
// descriptor 222.
TEST_F(OpenDbfTest, RefusalsGiveTheirCodeAndText) {
  const std::vector<uint8_t> demo = TableBytes(3, DemoRawFields());
  // The final argument selects the 48-byte descriptors of dBASE 7.
  const std::vector<uint8_t> demo7 = TableBytes(4, DemoRawFields(), {}, true);
  std::vector<TRawField> all_slots(32, TRawField{"F", 'C', 1});
  const std::string range =
      " is not a dBASE database. (Number of fields is out of range) [Use/OpenDbf]";
  const RefusalCase cases[] = {
      {"empty file",
       {},
       210,
       "@ is not a dBASE database. (Prolog is less than 32 bytes) [USE/OpenDBF]"},
      {"31 bytes", Cut(demo, 31), 210,
       "@ is not a dBASE database. (Prolog is less than 32 bytes) [USE/OpenDBF]"},
      {"version 5", WithByte(demo, 0, 5), 210,
       "@ is not a dBASE database.(Invalid version byte)+ [USE/OpenDBF]"},
      {"version 0", WithByte(demo, 0, 0), 210,
       "@ is not a dBASE database.(Invalid version byte)+ [USE/OpenDBF]"},
      {"no fields (header 33)", WithLe16(demo, 8, 33), 210, "#" + range},
      {"header below the prolog", WithLe16(demo, 8, 31), 210, "#" + range},
      {"header length 0", WithLe16(demo, 8, 0), 210, "#" + range},
      {"header above 32767", WithLe16(demo, 8, 40000), 210, "#" + range},
      {"dBASE 7 header below its fixed part", WithLe16(demo7, 8, 67), 210, "#" + range},
      {"dBASE 7 header without a whole slot", WithLe16(demo7, 8, 68 + 47), 210, "#" + range},
      {"first descriptor is the terminator", WithLe16(WithByte(demo, 32, 0x0D), 8, 65), 222,
       "Error reading @ [Use/OpenDbf]"},
      {"header longer than the file", WithLe16(demo, 8, 32 * 10 + 1), 100,
       "Error reading @ [Use/OpenDbf]"},
      {"dBASE 7 language driver cut", Cut(demo7, 50), 100, "Error reading @ [Use/OpenDbf]"},
      {"fields do not fit", WithLe16(demo, 10, 27), 210,
       "# is not a dBASE database. (Fields do not fit in the record length) [Use/OpenDbf]"},
      {"record length 0", WithLe16(demo, 10, 0), 210,
       "# is not a dBASE database. (Fields do not fit in the record length) [Use/OpenDbf]"},
      {"dBASE II shorter than 521", Cut(Dbase2Bytes({{"A", 'C', 3}}, 0), 520), 210,
       "@ is not a dBASE database.(Header is less than 521 bytes) [Use/OpenDBF]"},
      {"dBASE II without fields", Dbase2Bytes({}, 0), 222, "Error reading @ [Use/OpenDbf]"},
      {"dBASE II with 32 fields", Dbase2Bytes(all_slots, 0), 210,
       "# is not a dBASE database.(Number of fields is out of range) [Use/OpenDbf]"},
      {"dBASE II fields do not fit", WithLe16(Dbase2Bytes({{"A", 'C', 3}}, 0), 6, 3), 210,
       "# is not a dBASE database. (Fields do not fit in the record length) [Use/OpenDbf]"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptied for each row, so that the size check below counts the reports of this open alone.
    CapturedReports.clear();
    TDbfTable table = OpenBytes("bad.dbf", c.bytes);
    EXPECT_EQ(DbStatus, c.code);
    // Asserted, not just expected, because the next lines index the first report.
    ASSERT_EQ(CapturedReports.size(), 1u);
    EXPECT_EQ(CapturedReports[0].code, c.code);
    EXPECT_EQ(CapturedReports[0].context, Expand(c.context, Path("bad.dbf"), "bad.dbf"));
    EXPECT_EQ(table.HeaderState, kHeaderClosed);
    EXPECT_EQ(table.Fields, nullptr);
    EXPECT_EQ(table.RecordImage, nullptr);
    EXPECT_TRUE(FileIsFree(Path("bad.dbf")));
  }
}

// The first report names the field and its type letter, the second only the file. The name appears
// in upper case although the file has "cost". In three of the rows the field before it was
// acceptable, so the descriptor array must be given up after part of it was read.
TEST_F(OpenDbfTest, RefusedFieldTypeIsReportedTwice) {
  const struct {
    std::vector<uint8_t> bytes;
    const char* field;
    char type;
  } cases[] = {
      {TableBytes(3, {{"ID", 'N', 4}, {"cost", 'Z', 8, 4}}), "COST", 'Z'},
      {TableBytes(4, {{"int", 'J', 4}}, {}, true), "INT", 'J'},
      {Dbase2Bytes({{"A", 'C', 3}, {"B", 'I', 2}}, 0), "B", 'I'},  // no dBASE II type
      {Dbase2Bytes({{"A", 'C', 3}, {"B", 'X', 2}}, 0), "B", 'X'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    CapturedReports.clear();
    TDbfTable table = OpenBytes("types.dbf", c.bytes);
    EXPECT_EQ(DbStatus, 211);
    ASSERT_EQ(CapturedReports.size(), 2u);
    EXPECT_EQ(CapturedReports[0].code, 211);
    EXPECT_EQ(CapturedReports[0].context, std::string("Field: ") + c.field + " [" + c.type +
                                              "] in " + Path("types.dbf") +
                                              " is not a valid field type");
    EXPECT_EQ(CapturedReports[1].code, 211);
    EXPECT_EQ(CapturedReports[1].context, "Error reading " + Path("types.dbf") + " [Use/OpenDbf]");
    EXPECT_EQ(table.Fields, nullptr);
    EXPECT_TRUE(FileIsFree(Path("types.dbf")));
  }
}

// The report gives the name with the extension that was added, not the one the caller passed.
TEST_F(OpenDbfTest, MissingFileIsReportedWithItsName) {
  (void)Open(Path("absent"));
  EXPECT_EQ(DbStatus, 2);
  ASSERT_EQ(CapturedReports.size(), 1u);
  EXPECT_EQ(CapturedReports[0].context, "Failure to open " + Path("absent.dbf") + " [USE/OpenDbf]");
}

// With no handler and RaiseOnError set, the refusal leaves OpenDbf as an exception. The text joins
// the message for the code and the usual context with a line break, DbStatus still holds the code,
// and the file must be closed on this way out too.
TEST_F(OpenDbfTest, RefusalUnderTheExceptionPolicyLeavesNothingOpen) {
  ErrorHandler = nullptr;
  RaiseOnError = true;
  WriteFileBytes(Path("bad.dbf"), WithByte(TableBytes(3, DemoRawFields()), 0, 7));
  TDbfTable table;
  table.FileName = Path("bad.dbf");
  try {
    OpenDbf(table);
    ADD_FAILURE() << "no exception";
  } catch (const EZorvaError& e) {
    EXPECT_EQ(std::string(e.what()),
              ErrorMessage(210) + "\r\n" + Path("bad.dbf") +
                  " is not a dBASE database.(Invalid version byte)+ [USE/OpenDBF]");
  }
  EXPECT_EQ(DbStatus, 210);
  EXPECT_TRUE(FileIsFree(Path("bad.dbf")));
}

// Read seam: read number FailingRead (counted from 1) fails with FailingErrno; the
// others pass.
int ReadsSeen = 0;
int FailingRead = 0;
int FailingErrno = 0;
// Stands in for pread and keeps its contract: -1 with errno set on failure, otherwise the byte
// count. The count goes up before the comparison, so a FailingRead of 0 never matches.
long FailingNthRead(int fd, void* buffer, unsigned long count, long long offset) {
  if (++ReadsSeen == FailingRead) {
    errno = FailingErrno;
    return -1;
  }
  return long(pread(fd, buffer, count, offset));
}

// A read error from the system is no refusal: it raises EInOutError and sends no report. EIO
// arrives as code 30 and EACCES as 5. The read numbers follow the order of the opening: the prolog
// is read 1 and the descriptors read 2, but dBASE 7 reads the language driver in between, which
// makes its descriptors read 3.
TEST_F(OpenDbfTest, SystemFailureWhileReadingTheHeaderRaisesInOutError) {
  const std::vector<uint8_t> demo = TableBytes(3, DemoRawFields());
  const std::vector<uint8_t> demo7 = TableBytes(4, DemoRawFields(), {}, true);
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    int failing_read;
    int error;
    int code;
    const char* message;
  } cases[] = {
      {"prolog", demo, 1, EIO, 30, "I/O error 30"},
      {"prolog, access", demo, 1, EACCES, 5, "File access denied"},
      {"descriptors", demo, 2, EIO, 30, "I/O error 30"},
      {"dBASE 7 language driver", demo7, 2, EIO, 30, "I/O error 30"},
      {"dBASE 7 descriptors", demo7, 3, EIO, 30, "I/O error 30"},
      {"dBASE II slots", Dbase2Bytes({{"A", 'C', 3}}, 0), 2, EIO, 30, "I/O error 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes(Path("io.dbf"), c.bytes);
    // Counter, failing read and errno are set before the seam goes in, because nothing resets them
    // between rows.
    ReadsSeen = 0;
    FailingRead = c.failing_read;
    FailingErrno = c.error;
    ReadFunctionForTests = FailingNthRead;
    TDbfTable table;
    table.FileName = Path("io.dbf");
    try {
      OpenDbf(table);
      ADD_FAILURE() << "no exception";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.ErrorCode, c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Taken out before the checks, so that FileIsFree and the next row do not run through the
    // counting function.
    ReadFunctionForTests = nullptr;
    // Equality shows two things: the planned failure was reached, and no further read was tried
    // after it.
    EXPECT_EQ(ReadsSeen, c.failing_read);
    EXPECT_TRUE(CapturedReports.empty());
    EXPECT_EQ(table.HeaderState, kHeaderClosed);
    EXPECT_EQ(table.RecordImage, nullptr);
    EXPECT_EQ(table.Fields, nullptr);
    EXPECT_TRUE(FileIsFree(Path("io.dbf")));
  }
}

TEST_F(OpenDbfTest, DescriptorVariantsAreRead) {
  // Ten slots, terminator after the third; bytes after it are skipped.
  std::vector<uint8_t> slack = TableBytes(3, DemoRawFields());
  // The terminator is at 32 + 3 * 32 = 128, so the filler starts right behind it. Were it taken
  // for descriptors, the field count below would not stay 3.
  slack.insert(slack.begin() + 129, 7 * 32, 0xEE);
  PutLe16(&slack[8], 32 * 10 + 1);
  TDbfTable table = OpenBytes("slack.dbf", slack);
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(table.FieldCount, 3);
  // The length stored in the header is kept, not one worked out from the three fields; it is where
  // the records start.
  EXPECT_EQ(table.HeaderLength, 321);
  CloseDbf(table);

  // Lower-case names, an 11-byte name without NUL, the memo kinds read as M.
  table = OpenBytes("names.dbf", TableBytes(0x8B, {{"lower", 'C', 2},
                                                   {"ELEVENCHARS", 'C', 1},
                                                   {"pic", 'g', 10},
                                                   {"bin", 'B', 10},
                                                   {"p", 'p', 10}}));
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(table.Fields[0].Name.str(), "LOWER");
  // Ten characters of a name are kept, so the eleventh byte is dropped.
  EXPECT_EQ(table.Fields[1].Name.str(), "ELEVENCHAR");
  for (int i = 2; i < 5; ++i) EXPECT_EQ(table.Fields[i].FieldType, 'M');
  // 1 + 2 + 1 + 10 + 10 = 24: the memo kinds take up their stored width of 10 like other fields.
  EXPECT_EQ(table.Fields[4].Offset, 24);
  CloseDbf(table);

  // The 48-byte layout.
  table = OpenBytes("seven.dbf", TableBytes(0x8C, {{"WHEN", 'D', 8}, {"WHAT", 'C', 30}}, {}, true));
  ASSERT_EQ(DbStatus, 0);
  EXPECT_TRUE(table.HasMemo);
  EXPECT_EQ(table.FieldCount, 2);
  EXPECT_EQ(table.Fields[1].Name.str(), "WHAT");
  EXPECT_EQ(table.Fields[1].Width, 30);
  EXPECT_EQ(table.Fields[1].Offset, 9);
  // 68 fixed bytes, two slots of 48 and the terminator: 165.
  EXPECT_EQ(table.HeaderLength, 48 * 2 + 69);
  CloseDbf(table);
}

// A dBASE 7 version byte over 32-byte descriptors opens in that layout only when it alone
// explains the header (terminator at a slot start, widths that fill the record).
struct LayoutCase {
  const char* label;
  std::vector<uint8_t> bytes;
  uint16_t code;
  // True when 32-byte descriptors were read in spite of the dBASE 7 version byte. In rows with a
  // non-zero code this and the members after it are not compared.
  bool plain_descriptors;
  std::vector<std::string> names;
  std::string first_record;  // the whole record image, deletion byte included
};

TEST_F(OpenDbfTest, Dbase7VersionOver32ByteDescriptorsOpensInTheLayoutTheHeaderShows) {
  // 21 characters: the deletion byte and two fields of 10.
  const std::string r1 = " 1         a         ";
  const std::string r2 = " 222       bbb       ";
  const std::vector<uint8_t> plain4 =
      TableBytes(0x04, {{"F1", 'C', 10}, {"F2", 'C', 10}}, {r1, r2});
  // A dBASE 7 header whose language-driver area also reads as one 32-byte descriptor of
  // width 7 followed by a terminator: both layouts fit, so the version byte decides.
  std::vector<uint8_t> both = TableBytes(0x04, {{"WHAT", 'C', 7}}, {" abcdefg"}, true);
  // Byte 48 is 32 + 16, the width of the first 32-byte descriptor, and byte 64 is where a second
  // one would start. The deletion byte plus 7 is 8, exactly the stored record length, so the
  // 32-byte reading holds up as well.
  both[48] = 7;
  both[64] = kDescriptorEnd;
  std::vector<uint8_t> no_terminator = plain4;
  // 96 is 32 + 2 * 32, the slot after the second field. Without a terminator there the 32-byte
  // reading has nothing to support it, and the open is refused instead of guessed at.
  no_terminator[96] = 0;
  // The widths have to match exactly: the row with record length 22 is refused because 1 + 10 + 10
  // is 21.
  const LayoutCase cases[] = {
      {"0x04 over 32-byte descriptors", plain4, 0, true, {"F1", "F2"}, r1},
      {"0x04 over 32-byte descriptors, one field, no records",
       TableBytes(0x04, {{"ONLY", 'N', 5}}), 0, true, {"ONLY"}, ""},
      {"0x04 in the 48-byte layout",
       TableBytes(0x04, {{"F1", 'C', 10}, {"F2", 'C', 10}}, {r1}, true), 0, false,
       {"F1", "F2"}, r1},
      {"both layouts fit", both, 0, false, {"WHAT"}, " abcdefg"},
      {"32-byte widths miss the record length", WithLe16(plain4, 10, 22), 210, false, {}, ""},
      {"no terminator at a 32-byte slot start", no_terminator, 210, false, {}, ""},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    CapturedReports.clear();
    TDbfTable table = OpenBytes("layout.dbf", c.bytes);
    ASSERT_EQ(DbStatus, c.code);
    if (c.code != 0) {
      EXPECT_EQ(table.Fields, nullptr);
      EXPECT_TRUE(FileIsFree(Path("layout.dbf")));
      continue;
    }
    EXPECT_EQ(table.PlainDescriptors, c.plain_descriptors);
    // The answer follows the descriptors that were read, not the version byte, which is 0x04 in
    // both kinds of row.
    EXPECT_EQ(IsDbase7Table(table), !c.plain_descriptors);
    EXPECT_EQ(table.HeaderLength, GetLe16(&c.bytes[8]));
    ASSERT_EQ(table.FieldCount, c.names.size());
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(table.Fields[i].Name.str(), c.names[i]);
    // Empty for the table without records, where there is no record 1 to fetch.
    if (!c.first_record.empty()) {
      GetDbfRecord(table, 1);
      ASSERT_EQ(DbStatus, 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.RecordImage), table.RecordLength),
                c.first_record);
    }
    // The version byte is kept as stored: a header write-back leaves it alone.
    table.HeaderState = kHeaderDateDue;
    CloseDbf(table);
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(ReadFileBytes(Path("layout.dbf"))[0], c.bytes[0]);
    table = Open(Path("layout.dbf"));
    ASSERT_EQ(DbStatus, 0);
    EXPECT_EQ(table.PlainDescriptors, c.plain_descriptors);
    CloseDbf(table);
  }
}

TEST_F(OpenDbfTest, Dbase2TableOpens) {
  TDbfTable table = OpenBytes(
      "two.dbf",
      Dbase2Bytes({{"name", 'C', 10}, {"N", 'N', 5, 2}, {"D", 'C', 8}, {"L", 'L', 1}}, 3));
  ASSERT_EQ(DbStatus, 0);
  // The dBASE II header always has this size, 8 + 32 * 16 + 1, however many of its slots are in
  // use.
  EXPECT_EQ(table.HeaderLength, 521);
  EXPECT_EQ(table.RecordLength, 25);
  EXPECT_EQ(table.RecordCount, 3);
  ASSERT_EQ(table.FieldCount, 4);
  EXPECT_EQ(table.Fields[0].Name.str(), "NAME");
  EXPECT_EQ(table.Fields[0].Offset, 1);
  EXPECT_EQ(table.Fields[1].Decimals, 2);
  EXPECT_EQ(table.Fields[1].Offset, 11);
  // 1 + 10 + 5 + 8 = 24; the one-byte logical field then ends the record at 25.
  EXPECT_EQ(table.Fields[3].Offset, 24);
  EXPECT_FALSE(table.HasMemo);
  CloseDbf(table);
}

struct MemoCase {
  const char* label;
  uint8_t version;
  uint8_t flags;
  uint8_t custom, custom_memo;
  bool has_memo;
};

// Most versions are decided by the version byte alone. 0x30 needs bit 0x02 of the flags, so 0x05
// is not enough, and the flag is ignored when 0x30 is the custom version. A custom memo byte takes
// the place of 131, which then no longer means a memo.
TEST_F(OpenDbfTest, HasMemoFollowsTheVersionRules) {
  const MemoCase cases[] = {
      {"dBASE III", 0x03, 0, 0, 0, false},
      {"dBASE III memo", 0x83, 0, 0, 0, true},
      {"dBASE IV memo", 0x8B, 0, 0, 0, true},
      {"FoxPro memo", 0xF5, 0, 0, 0, true},
      {"Visual FoxPro without flag", 0x30, 0, 0, 0, false},
      {"Visual FoxPro with flag", 0x30, 0x02, 0, 0, true},
      {"Visual FoxPro other flags", 0x30, 0x05, 0, 0, false},
      {"48 as custom byte", 0x30, 0x02, 0x30, 0, false},
      {"custom memo byte", 200, 0, 0, 200, true},
      {"131 beside a custom memo byte", 0x83, 0, 0, 200, false},
  };
  for (const MemoCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Both globals have to be in place before the open, since that is when HasMemo is settled.
    CustomVersion = c.custom;
    CustomMemoVersion = c.custom_memo;
    std::vector<uint8_t> bytes = TableBytes(c.version, DemoRawFields());
    // Byte 28 of the prolog holds the table flags.
    bytes[28] = c.flags;
    TDbfTable table = OpenBytes("memo.dbf", bytes);
    ASSERT_EQ(DbStatus, 0);
    EXPECT_EQ(table.HasMemo, c.has_memo);
    CloseDbf(table);
  }
}

TEST_F(OpenDbfTest, RecountOnOpenCountsWholeRecords) {
  RecountOnOpen = true;
  const std::string r(27, '2');
  std::vector<uint8_t> bytes =
      TableBytes(3, DemoRawFields(), {Record(r), Record(r), Record(r), Record(r), Record(r)});
  // A wrong stored count, which the recount must override: (270 - 129) / 28 is 5 with one byte
  // left over, the end mark, which is not counted as a record.
  PutLe32(&bytes[4], 99);
  TDbfTable table = OpenBytes("recount.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(bytes.size(), 129u + 5 * 28 + 1);
  EXPECT_EQ(table.RecordCount, 5);
  CloseDbf(table);

  // Only the header: no record.
  table = OpenBytes("recount.dbf", Cut(bytes, 129));
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(table.RecordCount, 0);
  EXPECT_TRUE(table.Eof);
  CloseDbf(table);
}

TEST_F(OpenDbfTest, ReadOnlyOpenAndCloseLeaveTheFileAlone) {
  const std::string r(27, '3');
  std::vector<uint8_t> bytes = TableBytes(3, DemoRawFields(), {Record(r)});
  bytes[1] = 99;  // an old date that a write-back would change
  for (uint8_t mode : {uint8_t(0), uint8_t(64)}) {
    SCOPED_TRACE(int(mode));
    WriteFileBytes(Path("ro.dbf"), bytes);
    FileOpenMode = mode;
    TDbfTable table = Open(Path("ro.dbf"));
    ASSERT_EQ(DbStatus, 0);
    CloseDbf(table);
    EXPECT_EQ(DbStatus, 0);
    // The whole file is compared, so a changed date, count or end mark would show.
    EXPECT_EQ(ReadFileBytes(Path("ro.dbf")), bytes);
  }
}

}  // namespace
}  // namespace zorva::testing
