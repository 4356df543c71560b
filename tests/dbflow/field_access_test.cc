// FieldCount, FieldName, FieldPos, FieldGet and FieldPut: the text of every field type in
// both directions, refused text, and field numbers out of range.
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

#pragma pack(push, 1)
// NAME C 6, AMOUNT N 8.2, COUNT N 4.0, BIG N 12.0, DAY D 8, OK L 1, NOTES M 10, RATE F 6.1
struct Buffer {
  uint8_t Deleted = 0;
  uint8_t NameLength = 0;
  char Name[6] = {};
  double Amount = 0;
  int32_t Count = 0;
  // The slot is narrower than its field: N 12.0 holds up to 999999999999, an int32 only up to
  // 2147483647. The tests use that gap to tell whether a value came from the record image or from
  // this buffer.
  int32_t Big = 0;
  uint8_t DayLength = 0;
  // Ten characters although the D field is 8 wide, because the slot holds the date as the picture
  // shows it: "02/29/24" takes 8, "31-12-1999" takes 10. DayLength says how many count.
  char Day[10] = {};
  uint8_t Ok = 0;
  int32_t Notes = 0;
  double Rate = 0;
};
#pragma pack(pop)

// Each test starts on record 1 of an eight-field table opened exclusively, with buffer_ bound to
// the area. The slots of Buffer, the field list in SetUp and the literal 8 in the tests have to
// change together.
class FieldAccessTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // YearBase is a global, so its value is kept here and put back in TearDown for the tests that
    // follow.
    saved_year_base_ = YearBase;
    YearBase = 1950;  // two-digit years 50 to 99 are in the 1900s, the rest in the 2000s
    TFieldDef fields[] = {MakeField("NAME", 'C', 6),   MakeField("AMOUNT", 'N', 8, 2),
                          MakeField("COUNT", 'N', 4),  MakeField("BIG", 'N', 12),
                          MakeField("DAY", 'D', 8),    MakeField("OK", 'L', 1),
                          MakeField("NOTES", 'M', 10), MakeField("RATE", 'F', 6, 1)};
    TDbfTable table;
    CreateDbf(table, "f.dbf", 8, fields);
    Use("f EXCLUSIVE", &buffer_, sizeof buffer_);
    // Character slots carry a length and no terminator: only 3 of the 6 bytes count, and the
    // record gets "Ann   ".
    buffer_.NameLength = 3;
    std::memcpy(buffer_.Name, "Ann", 3);
    buffer_.Amount = 12.5;
    buffer_.Count = 7;
    buffer_.Big = 100;
    buffer_.DayLength = 8;
    std::memcpy(buffer_.Day, "02/29/24", 8);
    buffer_.Ok = 1;
    buffer_.Rate = 1.5;
    Append();
  }
  void TearDown() override {
    CommandTest::TearDown();
    YearBase = saved_year_base_;
  }
  // Returns a copy of the record's bytes, so an image taken before a put can be compared with the
  // one after it.
  std::string Image() const {
    return std::string(reinterpret_cast<char*>(Area()->Table.RecordImage),
                       Area()->Table.RecordLength);
  }
  Buffer buffer_;
  uint16_t saved_year_base_ = 0;
};

TEST_F(FieldAccessTest, NamesAndNumbers) {
  EXPECT_EQ(FieldCount(), 8);
  EXPECT_EQ(FieldName(1), "NAME");
  EXPECT_EQ(FieldName(8), "RATE");
  struct Case {
    const char* name;
    int position;
  } cases[] = {{"NAME", 1}, {"amount", 2}, {"Day", 5}, {"RATE", 8},
               {"RAT", 0},  {"", 0},       {"NAMEX", 0}, {" NAME", 0}};
  // Case does not matter but the whole name must match: "amount" finds field 2, while the prefix
  // "RAT", the longer "NAMEX" and the leading blank in " NAME" give 0. Fields count from 1, so 0
  // can mean not found.
  for (const Case& c : cases) EXPECT_EQ(FieldPos(c.name), c.position) << c.name;
}

TEST_F(FieldAccessTest, FieldNumbersOutsideTheTableReport220) {
  struct Case {
    const char* command;
    void (*run)(int n);
  } commands[] = {{"FieldName", [](int n) { FieldName(n); }},
                  {"FieldGet", [](int n) { FieldGet(n); }},
                  {"FieldPut", [](int n) { FieldPut(n, "1"); }}};
  const std::string image = Image();
  for (const Case& c : commands) {
    // Both sides of the range 1 to 8 are tried. 300 does not fit in a byte, and the message must
    // still show it whole.
    for (int n : {0, -1, 9, 300}) {
      auto raised = Raises([&] { c.run(n); });
      ASSERT_TRUE(raised) << c.command << " " << n;
      EXPECT_EQ(raised->Code, 220);
      EXPECT_EQ(raised->Context, "Invalid field number = " + std::to_string(n) + " (" +
                                     Area()->Table.FileName.str() + ")  [" + c.command + "]");
    }
  }
  EXPECT_EQ(Image(), image);
}

TEST_F(FieldAccessTest, FieldGetGivesTheTextAsStored) {
  // Numbers are right-aligned to the field width with its decimals, so 12.5 in N 8.2 reads "
  // 12.50". The date comes as stored, year first, and not in the picture it was entered in.
  const char* expected[] = {"Ann   ", "   12.50", "   7", "         100",
                            "20240229", "T", "         0", "   1.5"};
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(FieldGet(n), expected[n - 1]) << n;
}

struct PutCase {
  const char* name;
  int field;
  const char* text;
  // This also selects the branch of the test: null expects an error with `code`, anything else
  // expects success and leaves `code` unused.
  const char* stored;  // the field's bytes afterwards; null when refused
  uint16_t code;
};

class FieldPutCase : public FieldAccessTest, public ::testing::WithParamInterface<PutCase> {};

TEST_P(FieldPutCase, StoresOrRefuses) {
  const PutCase& c = GetParam();
  // Image and buffer are both captured before the put, since a refused text must leave both
  // exactly as they were.
  const std::string image = Image();
  const Buffer before = buffer_;
  auto raised = Raises([&] { FieldPut(c.field, c.text); });
  if (c.stored == nullptr) {
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Code, c.code);
    EXPECT_EQ(raised->Context, "Field " + FieldName(c.field) + " = \"" + c.text + "\" (" +
                                   Area()->Table.FileName.str() + ")  [FieldPut]");
    EXPECT_EQ(Image(), image);
    EXPECT_EQ(std::memcmp(&buffer_, &before, sizeof buffer_), 0);
    return;
  }
  ASSERT_FALSE(raised) << raised->Context;
  EXPECT_EQ(FieldGet(c.field), c.stored);
  // Only that field changed, in the image and in the buffer.
  for (int n = 1; n <= 8; ++n) {
    if (n == c.field) continue;
    const TFieldDef& f = Area()->Table.Fields[n - 1];
    EXPECT_EQ(Image().substr(f.Offset, f.Width), image.substr(f.Offset, f.Width)) << n;
  }
  // The expected buffer is decoded from the new image instead of being spelled out. For 5000000000
  // in BIG, which the int32 slot cannot hold, the test therefore asks only that FieldPut leaves
  // the same slot bytes as RecordToBuffer.
  Buffer expected_buffer;
  RecordToBuffer(Area()->Table, &expected_buffer);
  EXPECT_EQ(std::memcmp(&buffer_, &expected_buffer, sizeof buffer_), 0);
}

// Text too long for a C field is cut, but a number too wide for its field is refused: "12345" does
// not fit N 4.0. Bad numbers and memo blocks give 106, bad dates and logicals 13. 2.25 is exact in
// binary, so the stored 2.3 shows a half rounding away from zero, where rounding to even would
// give 2.2.
const PutCase kPuts[] = {
    {"C padded", 1, "Bo", "Bo    ", 0},
    {"C cut", 1, "Bartholomew", "Bartho", 0},
    {"C blanks kept", 1, " a b ", " a b  ", 0},
    {"N formatted", 2, "3.14159", "    3.14", 0},
    {"N blanks around", 2, "  -7.5  ", "   -7.50", 0},
    {"N blank is zero", 2, "   ", "    0.00", 0},
    {"N exponent", 2, "1.5e3", " 1500.00", 0},
    {"N whole", 3, "42", "  42", 0},
    {"N whole rounds", 3, "41.5", "  42", 0},
    {"N wider than an int32 slot", 4, "5000000000", "  5000000000", 0},
    {"N letters", 2, "12abc", nullptr, 106},
    {"N two points", 2, "1.2.3", nullptr, 106},
    {"N sign only", 2, "-", nullptr, 106},
    {"N does not fit", 3, "12345", nullptr, 106},
    {"F formatted", 8, "2.25", "   2.3", 0},
    {"D in the picture", 5, "12/31/99", "19991231", 0},
    {"D blank picture", 5, "  /  /  ", "        ", 0},
    {"D empty", 5, "", "        ", 0},
    {"D no such day", 5, "02/30/24", nullptr, 13},
    {"D not a date", 5, "tomorrow", nullptr, 13},
    {"L yes", 6, "y", "Y", 0},
    {"L false", 6, "F", "F", 0},
    {"L between points", 6, ".t.", "T", 0},
    {"L unknown", 6, "?", "?", 0},
    {"L other letter", 6, "x", nullptr, 13},
    {"L word", 6, "true", nullptr, 13},
    {"M block", 7, "12", "        12", 0},
    {"M blank", 7, "", "          ", 0},
    {"M negative", 7, "-1", nullptr, 106},
    {"M beyond the range", 7, "99999999999", nullptr, 106},
};
INSTANTIATE_TEST_SUITE_P(Puts, FieldPutCase, ::testing::ValuesIn(kPuts), CaseName());

// The picture decides how the text is read, while the stored form stays year, month, day. A
// four-digit year is taken as written: 1776 is not moved by YearBase.
TEST_F(FieldAccessTest, DatesFollowTheCurrentPicture) {
  struct Case {
    const char* name;
    uint8_t format;
    bool century;
    const char* text;
    const char* stored;
  } cases[] = {{"british", 3, true, "31-12-1999", "19991231"},
               {"german", 4, true, "01.02.2003", "20030201"},
               {"ansi", 1, true, "2024.02.29", "20240229"},
               {"american, long year", 0, true, "07/04/1776", "17760704"}};
  for (const Case& c : cases) {
    DateFormat = c.format;
    Century = c.century;
    FieldPut(5, c.text);
    EXPECT_EQ(DbStatus, 0) << c.name;
    EXPECT_EQ(FieldGet(5), c.stored) << c.name;
  }
}

// Replace has to merge two sources: fields 4 and 1 from the puts, COUNT from the buffer. Taking
// everything from the buffer would lose 5000000000, and taking everything from the image would
// lose the 9.
TEST_F(FieldAccessTest, APutFieldIsWrittenByReplaceAndByAppend) {
  FieldPut(4, "5000000000");
  FieldPut(1, "Zoe");
  buffer_.Count = 9;  // a change in the buffer alongside
  Replace();
  EXPECT_EQ(DbStatus, 0);
  // Closing and opening again makes the following checks read what reached the file, not what was
  // left in memory.
  Use("", nullptr, 0);
  Use("f EXCLUSIVE", &buffer_, sizeof buffer_);
  EXPECT_EQ(FieldGet(4), "  5000000000");
  EXPECT_EQ(FieldGet(1), "Zoe   ");
  EXPECT_EQ(FieldGet(3), "   9");
  FieldPut(2, "99.99");
  Append();
  EXPECT_EQ(RecNo(), 2);
  GoTo(2);
  EXPECT_EQ(FieldGet(2), "   99.99");
  // The unary plus makes a copy, because the assertion takes its arguments by reference and a
  // packed member cannot be bound to one.
  EXPECT_DOUBLE_EQ(+buffer_.Amount, 99.99);
}

// A put value wider than its slot (BIG is N 12.0 in an int32 slot) is appended whole; the
// next Append, with no put, takes the buffer again.
TEST_F(FieldAccessTest, AppendKeepsPutValuesTheirSlotsCannotHold) {
  struct Case {
    const char* text;
    const char* stored;
  } cases[] = {{"5000000000", "  5000000000"},
               {"-5000000000", " -5000000000"},
               {"999999999999", "999999999999"},
               {"2147483648", "  2147483648"}};
  // SetUp appended record 1 and each case adds two: the first case fills records 2 (put value) and
  // 3 (buffer value), the last one 8 and 9.
  int32_t record = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FieldPut(4, c.text);
    buffer_.Count = 3;  // a change in the buffer alongside
    Append();
    ASSERT_EQ(DbStatus, 0);
    // The increment sits inside the assertion, which evaluates its argument once; without it the
    // GoTo calls below would go to the wrong records.
    EXPECT_EQ(RecNo(), ++record);
    EXPECT_EQ(FieldGet(4), c.stored);
    // No FieldPut precedes this Append, so 42 must come from the buffer. If the earlier put still
    // counted, BIG would repeat the wide value.
    buffer_.Big = 42;
    buffer_.Count = 4;
    Append();
    ++record;
    EXPECT_EQ(FieldGet(4), "          42");
    GoTo(record - 1);
    EXPECT_EQ(FieldGet(4), c.stored);
    EXPECT_EQ(FieldGet(3), "   3");
    GoTo(record);
    EXPECT_EQ(FieldGet(4), "          42");
    EXPECT_EQ(FieldGet(3), "   4");
  }
  EXPECT_EQ(FieldPutMarkedAreas, 0);
}

// Record 2 is appended from a buffer that still says "Ann", so both records start with the same
// name. "Lost" in record 1 would mean the put was written without a Replace there, and in record 2
// that it followed the move.
TEST_F(FieldAccessTest, AnotherRecordsFieldPutIsNotWrittenByReplace) {
  buffer_.Count = 1;
  Append();  // record 2
  GoTo(1);
  FieldPut(1, "Lost");
  GoTo(2);  // the put text is gone with the image
  Replace();
  GoTo(1);
  EXPECT_EQ(FieldGet(1), "Ann   ");
  GoTo(2);
  EXPECT_EQ(FieldGet(1), "Ann   ");
}

}  // namespace
}  // namespace zorva::testing
