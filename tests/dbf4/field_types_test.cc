// The field types beyond the plain ones: values measured on fixture bytes, text in and out
// for every type, typed-buffer slots, NULL values, code pages and the refusals.
#include "dbf4/field_types.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbf4/fields.h"
#include "dbf4/records.h"
#include "support/code_pages.h"
#include "tests/dbf4/table_fixture.h"

namespace zorva::testing {
namespace {

// Adds to TableTest the saving and restoring of four global settings: what is done with unknown
// field types, the code page, the form of text handed in and out, and the version byte asked for
// on creation. A test may assign them freely and need not put them back, even when an ASSERT ends
// it early, because TearDown still runs.
class FieldTypesTest : public TableTest {
 protected:
  void SetUp() override {
    // The base goes first, so the values saved are those it leaves behind. TearDown mirrors this:
    // settings back first, then the base.
    TableTest::SetUp();
    saved_unknown_ = UnknownFieldsAs;
    saved_code_page_ = TableCodePage;
    saved_host_ = HostText;
    saved_version_ = DefaultDbfVersion;
  }
  void TearDown() override {
    UnknownFieldsAs = saved_unknown_;
    TableCodePage = saved_code_page_;
    HostText = saved_host_;
    DefaultDbfVersion = saved_version_;
    TableTest::TearDown();
  }

  // Searches by exact name, and the first match wins. A miss records a failure without ending the
  // test and returns 0, so the caller goes on with the first field rather than with an index
  // outside Fields.
  int FieldIndex(const TDbfTable& table, const std::string& name) {
    for (int i = 0; i < table.FieldCount; ++i) {
      if (table.Fields[i].Name.str() == name) return i;
    }
    ADD_FAILURE() << "no field " << name;
    return 0;
  }

  // Creates a table of `fields`, appends one record per row of texts (stored through
  // PutFieldValueText), closes it and opens it again.
  TDbfTable CreateWithRows(const std::string& name, std::vector<TFieldDef> fields,
                           const std::vector<std::vector<std::string>>& rows,
                           const std::vector<TFieldOptions>& options = {}) {
    TDbfTable table;
    // The options run parallel to the fields, one entry for each. An empty vector is passed on as
    // a null pointer, not as a pointer to no elements.
    CreateDbf(table, Path(name), uint16_t(fields.size()), fields.data(),
              options.empty() ? nullptr : options.data());
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has to
    // return a table. Callers therefore check DbStatus themselves. The report's context is added
    // so that a failure shows its cause.
    EXPECT_EQ(DbStatus, 0) << (CapturedReports.empty() ? "" : CapturedReports.back().context);
    table = Open(Path(name));
    EXPECT_EQ(DbStatus, 0) << (CapturedReports.empty() ? "" : CapturedReports.back().context);
    for (const auto& row : rows) {
      // Blanks are the empty state of a record: byte 0 then says "not deleted", and fields for
      // which the row has no text stay blank.
      std::memset(table.RecordImage, ' ', table.RecordLength);
      // The null flags are bits, not text. Left as blanks (0x20) they would have bit 5 set, which
      // could mark a field as NULL or a varchar as short, so they start at zero. The index is
      // negative when the table has no such field.
      if (table.NullFlagsField >= 0) {
        std::memset(table.RecordImage + table.Fields[table.NullFlagsField].Offset, 0,
                    table.Fields[table.NullFlagsField].Width);
      }
      // Position in the row is the field index, so a row may be shorter than the field list but
      // not longer.
      for (size_t i = 0; i < row.size(); ++i) {
        EXPECT_TRUE(PutFieldValueText(table, int(i), row[i])) << row[i];
      }
      AppendDbfRecord(table);
    }
    // Closing and opening again makes the caller read what reached the file, not what is left in
    // this table's memory. The caller has to close the returned table.
    CloseDbf(table);
    return Open(Path(name));
  }

  std::string Fixture(const std::string& name) {
    return std::string(ZORVA_FIXTURES_DIR) + "/" + name;
  }

 private:
  uint8_t saved_unknown_ = 0, saved_host_ = 0, saved_version_ = 0;
  uint16_t saved_code_page_ = 0;
};

// Values whose bytes were decoded by hand on the fixtures (dBASE 7 and Visual FoxPro),
// which dbfread does not open or does not decode.
TEST_F(FieldTypesTest, FixtureValuesMeasuredOnTheirBytes) {
  // Record numbers count from 1. The text is compared exactly, so padding matters: a character
  // value such as "Star-Lord" keeps its trailing blanks, and a currency amount keeps its four
  // decimals.
  struct Case {
    const char* file;
    const char* field;
    int32_t record;
    const char* text;
  };
  const Case kCases[] = {
      {"luads-php-xbase__dBaseVII_int.dbf", "INT", 1, "1"},
      {"luads-php-xbase__dBaseVII_int.dbf", "INT", 2, "-1"},
      {"luads-php-xbase__dBaseVII_int.dbf", "INT", 3, "5000000"},
      {"luads-php-xbase__dBaseVII_int.dbf", "INT", 4, "-5000000"},
      {"luads-php-xbase__dBaseVII_double.dbf", "DOUBLE", 1, "-199.99"},
      {"luads-php-xbase__dBaseVII_double.dbf", "DOUBLE", 2, "-74.62"},
      {"luads-php-xbase__dBaseVII_double.dbf", "DOUBLE", 3, "43.65"},
      {"luads-php-xbase__dBaseVII_double.dbf", "DOUBLE", 4, "150.48"},
      {"luads-php-xbase__dBaseVII.dbf", "DATETIME", 1, "1800-01-01T01:01:01"},
      {"luads-php-xbase__dBaseVII.dbf", "DATETIME", 2, "1970-01-01T00:00:00"},
      {"luads-php-xbase__dBaseVII.dbf", "DATETIME", 3, "2020-02-20T20:20:20"},
      {"luads-php-xbase__dBaseVII.dbf", "INTEGER", 3, "3"},
      {"luads-php-xbase__dBaseVII.dbf", "NAME", 3, "Star-Lord           "},
      {"infused-dbf__dbase_8c.dbf", "ID", 4, "4"},
      {"infused-dbf__dbase_32.dbf", "NAME", 1, "Bad Meets Evil"},
      {"infused-dbf__dbase_31.dbf", "UNITPRICE", 1, "18.0000"},
      {"infused-dbf__dbase_31.dbf", "PRODUCTID", 77, "77"},
      {"luads-php-xbase__pr90.dbf", "PRI", 1, "F"},
  };
  FileOpenMode = 64;  // read only: the fixtures are never modified
  for (const Case& c : kCases) {
    // The ASSERTs in this loop end the whole test at the first bad row, so the trace has to say
    // which file and field that was.
    SCOPED_TRACE(std::string(c.file) + " " + c.field);
    TDbfTable table = Open(Fixture(c.file));
    ASSERT_EQ(DbStatus, 0);
    GetDbfRecord(table, c.record);
    ASSERT_EQ(DbStatus, 0);
    EXPECT_EQ(FieldValueText(table, FieldIndex(table, c.field)), c.text);
    CloseDbf(table);
  }
}

// pr90's NOTE is C 300 stored as width 44 with decimals 1; the record length says so, and
// every field after it moves by 256.
TEST_F(FieldTypesTest, LongCharacterFieldWhenTheRecordLengthSaysSo) {
  FileOpenMode = 64;
  TDbfTable table = Open(Fixture("luads-php-xbase__pr90.dbf"));
  ASSERT_EQ(DbStatus, 0);
  const int note = FieldIndex(table, "NOTE");
  // The decimals byte serves as the high byte of the width: 44 + 1 * 256 = 300. Once it has been
  // used that way, Decimals has to read 0.
  EXPECT_EQ(FieldFullWidth(table, note), 300u);
  EXPECT_EQ(table.Fields[note].Decimals, 0);
  // Without the extra 256 bytes PRI would be looked for at 353 - 256 = 97, in the middle of NOTE.
  EXPECT_EQ(table.Fields[FieldIndex(table, "PRI")].Offset, 353);
  // 300 characters and a 2-byte length in front. One length byte reaches only 255, hence the
  // separate slot kind.
  EXPECT_EQ(FieldSlot(table, note).Size, 302);
  EXPECT_EQ(FieldSlot(table, note).Kind, TSlotKind::LongText);
  GetDbfRecord(table, 2);
  const std::string text = FieldValueText(table, note);
  ASSERT_EQ(text.size(), 300u);
  EXPECT_EQ(text.substr(0, 20), "00000000001111111111");
  // The typed buffer: a 16-bit length, then the 300 characters.
  std::vector<uint8_t> buffer(TypedBufferSize(table));
  RecordToBuffer(table, buffer.data());
  // Byte 0 of the typed buffer is the deletion flag, so the slots start at 1 and follow each other
  // without gaps in field order.
  size_t at = 1;
  for (int i = 0; i < note; ++i) at += FieldSlot(table, i).Size;
  EXPECT_EQ(GetLe16(&buffer[at]), 300);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buffer[at + 2]), 300), text);
  CloseDbf(table);

  // Decimals on a C field whose record length does not add up stay stray bytes.
  TDbfTable plain =
      OpenBytes("c.dbf", TableBytes(0x03, {{"A", 'C', 4, 1}, {"B", 'C', 2}}, {" abcdxy"}));
  ASSERT_EQ(DbStatus, 0);
  // The record is 1 + 4 + 2 = 7 bytes long. Reading A as 4 + 256 characters would need 263, so the
  // width stays 4 and B follows at 1 + 4 = 5.
  EXPECT_EQ(FieldFullWidth(plain, 0), 4u);
  EXPECT_EQ(plain.Fields[1].Offset, 5);
  CloseDbf(plain);
}

// Every new type, written through its text by a table created here, reads back the same
// text after a close and an open.
TEST_F(FieldTypesTest, NewTypesRoundTripThroughText) {
  // The version asked for and the version written differ, since the field types decide too: a
  // default of 0x03 gives 0x30 with an I, Y or T field and 0x32 with V or Q, while 0x8C gives
  // 0x04.
  struct Case {
    uint8_t default_version;
    TFieldDef field;
    std::vector<std::string> texts;  // each stored and read back
    uint8_t version;                 // the version byte of the created table
  };
  const Case kCases[] = {
      {0x03, MakeField("I", 'I', 4), {"0", "-1", "2147483647", "-2147483648", "42"}, 0x30},
      {0x03, MakeField("Y", 'Y', 8), {"0.0000", "18.0000", "-1.0002", "922337203685477.5807", "-922337203685477.5808"}, 0x30},
      {0x03,
       MakeField("T", 'T', 8),
       {"", "1970-01-01T00:00:00", "2024-01-02T03:04:05.678", "0001-01-01T00:00:00"},
       0x30},
      {0x03, MakeField("V", 'V', 20), {"", "short", "exactly twenty chars"}, 0x32},
      {0x03, MakeField("Q", 'Q', 6), {"", "ab", "abcdef"}, 0x32},
      {0x8C, MakeField("I", 'I', 4), {"1", "-1", "5000000", "-5000000", "2147483647"}, 0x04},
      {0x8C, MakeField("O", 'O', 8), {"-199.99", "43.65", "0", "1e+300", "-5e-324"}, 0x04},
      {0x8C,
       MakeField("AT", '@', 8),
       {"", "1800-01-01T01:01:01", "2020-02-20T20:20:20.020"},
       0x04},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(1, c.field.FieldType) + " in " + std::to_string(c.default_version));
    // Has to be set before the table is created, as the version byte is chosen then.
    DefaultDbfVersion = c.default_version;
    std::vector<std::vector<std::string>> rows;
    // Each text becomes a record of its own with a single field, so record n + 1 holds text n.
    for (const std::string& t : c.texts) rows.push_back({t});
    TDbfTable table = CreateWithRows("t.dbf", {c.field}, rows);
    ASSERT_EQ(DbStatus, 0);
    EXPECT_EQ(table.Header[0], c.version);
    // ASSERT, because the loop below reads records by number and would go past the last one if an
    // append had failed.
    ASSERT_EQ(table.RecordCount, int32_t(c.texts.size()));
    for (size_t n = 0; n < c.texts.size(); ++n) {
      GetDbfRecord(table, int32_t(n + 1));
      EXPECT_EQ(FieldValueText(table, 0), c.texts[n]);
    }
    CloseDbf(table);
  }
}

// The slot sizes of the new types, written out here rather than taken from the code.
TEST_F(FieldTypesTest, TypedBufferSlotsOfTheNewTypes) {
  DefaultDbfVersion = 0x8B;
  std::vector<TFieldDef> fields = {MakeField("I", 'I', 4),  MakeField("Y", 'Y', 8),
                                   MakeField("T", 'T', 8),  MakeField("B", 'B', 8),
                                   MakeField("V", 'V', 10), MakeField("C", 'C', 3)};
  // Only V, the fifth field, is nullable.
  const std::vector<TFieldOptions> options = {{}, {}, {}, {}, {true}, {}};
  TDbfTable table = CreateWithRows(
      "s.dbf", fields, {{"-7", "12.3456", "2024-01-02T03:04:05", "2.5", "abc", "xyz"}}, options);
  ASSERT_EQ(DbStatus, 0);
  ASSERT_EQ(table.FieldCount, 7);  // and the hidden _NullFlags
  // V and C have a length byte before their characters, so 10 gives 11 and 3 gives 4. The flags
  // field has no slot, which keeps it out of the typed buffer. With the deletion flag the slots
  // begin at 1, 5, 13, 21, 29 and 40; the positions used below come from this.
  const uint16_t kSizes[] = {4, 8, 8, 8, 11, 4, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(FieldSlot(table, i).Size, kSizes[i]) << i;
  ASSERT_EQ(TypedBufferSize(table), 1u + 4 + 8 + 8 + 8 + 11 + 4);
  GetDbfRecord(table, 1);
  std::vector<uint8_t> buffer(TypedBufferSize(table));
  RecordToBuffer(table, buffer.data());
  int32_t i32;
  int64_t i64;
  double d;
  // Slots are packed without alignment, so values are copied out with memcpy instead of being read
  // through a cast pointer.
  std::memcpy(&i32, &buffer[1], 4);
  EXPECT_EQ(i32, -7);
  std::memcpy(&i64, &buffer[5], 8);
  // Currency is held in ten-thousandths: 12.3456 * 10000.
  EXPECT_EQ(i64, 123456);
  TDateTimeSlot at;
  std::memcpy(&at, &buffer[13], 8);
  // 2024-01-02 as a Julian day number; 2000-01-01 is 2451545, and 8767 days lie between them.
  EXPECT_EQ(at.JulianDay, 2460312);
  EXPECT_EQ(at.Milliseconds, ((3 * 60 + 4) * 60 + 5) * 1000);
  std::memcpy(&d, &buffer[21], 8);
  EXPECT_EQ(d, 2.5);
  // The length is that of the value, 3, and not the field's width of 10: a varchar comes back
  // without padding.
  EXPECT_EQ(buffer[29], 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buffer[30]), 3), "abc");
  // And back: the buffer's values become the record's.
  i32 = 99;
  std::memcpy(&buffer[1], &i32, 4);
  // Only the time half is changed. The day half goes back as it was read, so the date stays
  // 2024-01-02 and the time becomes one millisecond past midnight.
  at.Milliseconds = 1;
  std::memcpy(&buffer[13], &at, 8);
  buffer[29] = 10;
  std::memcpy(&buffer[30], "ten chars!", 10);
  BufferToRecord(table, buffer.data());
  EXPECT_EQ(FieldValueText(table, 0), "99");
  EXPECT_EQ(FieldValueText(table, 2), "2024-01-02T00:00:00.001");
  EXPECT_EQ(FieldValueText(table, 4), "ten chars!");
  CloseDbf(table);
}

TEST_F(FieldTypesTest, NullValuesAndTheVarcharLengthBit) {
  std::vector<TFieldDef> fields = {MakeField("NAME", 'C', 8), MakeField("NOTE", 'V', 6),
                                   MakeField("QTY", 'I', 4)};
  const std::vector<TFieldOptions> options = {{true}, {true}, {false}};
  TDbfTable table = CreateWithRows("n.dbf", fields, {{"Ann", "ab", "1"}}, options);
  ASSERT_EQ(DbStatus, 0);
  // The hidden flags field follows the three declared ones, so its index is 3.
  ASSERT_EQ(table.NullFlagsField, 3);
  EXPECT_TRUE(FieldIsNullable(table, 0));
  EXPECT_TRUE(FieldIsNullable(table, 1));
  EXPECT_FALSE(FieldIsNullable(table, 2));
  GetDbfRecord(table, 1);
  EXPECT_FALSE(FieldValueIsNull(table, 0));
  EXPECT_EQ(FieldValueText(table, 1), "ab");
  // Bits in field order: NAME's NULL 0, NOTE's length 1 and NULL 2.
  const uint8_t* flags = table.RecordImage + table.Fields[3].Offset;  // of this open
  // "ab" is shorter than the 6 bytes of NOTE, so its length bit (bit 1, value 0x02) is set;
  // neither field is NULL, so bits 0 and 2 are clear.
  EXPECT_EQ(flags[0], 0x02);
  // Changes only the record image. The NULL reaches the file through PutDbfRecord below, which is
  // why the table is opened again before the second check.
  SetFieldValueNull(table, 1, true);
  EXPECT_TRUE(FieldValueIsNull(table, 1));
  EXPECT_EQ(FieldValueText(table, 1), "");
  EXPECT_EQ(flags[0] & 0x04, 0x04);
  PutDbfRecord(table, 1);
  CloseDbf(table);
  table = Open(Path("n.dbf"));
  GetDbfRecord(table, 1);
  EXPECT_TRUE(FieldValueIsNull(table, 1));
  EXPECT_FALSE(FieldValueIsNull(table, 0));
  // A value stored clears the NULL; a full-width varchar needs no length byte.
  flags = table.RecordImage + table.Fields[3].Offset;
  ASSERT_TRUE(PutFieldValueText(table, 1, "sixchr"));
  EXPECT_FALSE(FieldValueIsNull(table, 1));
  EXPECT_EQ(FieldValueText(table, 1), "sixchr");
  // "sixchr" fills all 6 bytes, so the length bit has to go from set to clear; a stale bit would
  // make the last character be taken for a length.
  EXPECT_EQ(flags[0] & 0x02, 0);
  CloseDbf(table);
}

TEST_F(FieldTypesTest, TextsAFieldCannotHoldAreRefusedAndLeaveItAsItWas) {
  std::vector<TFieldDef> fields = {MakeField("I", 'I', 4),  MakeField("Y", 'Y', 8),
                                   MakeField("T", 'T', 8),  MakeField("V", 'V', 4),
                                   MakeField("N", 'N', 4),  MakeField("D", 'D', 8),
                                   MakeField("L", 'L', 1),  MakeField("C", 'C', 3)};
  TDbfTable table = CreateWithRows("r.dbf", fields,
                                   {{"5", "1.5", "2024-01-02", "ab", "12", "20240229", "T", "abc"}});
  ASSERT_EQ(DbStatus, 0);
  GetDbfRecord(table, 1);
  struct Case {
    int field;
    const char* text;
    const char* what;
  };
  // Near misses for each type: 2147483648 is one above the largest 32-bit integer, 1.23456 has one
  // decimal too many for currency, 24:00 is past the last hour, and 2023 has no 29 February.
  // "31.12.2023" is a real day and is refused for its form alone.
  const Case kCases[] = {
      {0, "abc", "No 32-bit integer"},        {0, "2147483648", "No 32-bit integer"},
      {0, "", "No 32-bit integer"},           {1, "1.23456", "No currency amount"},
      {1, "x", "No currency amount"},         {2, "2024-13-01", "Invalid date-time"},
      {2, "2024-02-30T00:00", "Invalid date-time"}, {2, "2024-01-01T24:00", "Invalid date-time"},
      {3, "abcde", "Text longer than the field"}, {4, "12345", "Number too large for the field"},
      {4, "1x", "No number"},                 {5, "2023-02-29", "Invalid date"},
      {5, "31.12.2023", "Invalid date"},      {6, "maybe", "No logical value"},
      {7, "abcd", "Text longer than the field"},
  };
  // One snapshot serves all cases. As no refused text may change the record, every later case
  // still starts from these bytes.
  const std::vector<uint8_t> before(table.RecordImage, table.RecordImage + table.RecordLength);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Cleared for each case, so that the count of one below proves that a refusal is reported
    // exactly once.
    CapturedReports.clear();
    EXPECT_FALSE(PutFieldValueText(table, c.field, c.text));
    ASSERT_EQ(CapturedReports.size(), 1u);
    EXPECT_EQ(CapturedReports[0].code, 13);
    EXPECT_EQ(CapturedReports[0].context,
              std::string(c.what) + " \"" + c.text + "\" for field " +
                  table.Fields[c.field].Name.str() + " in " + Path("r.dbf") + " [FieldPut]");
    EXPECT_EQ(std::vector<uint8_t>(table.RecordImage, table.RecordImage + table.RecordLength),
              before);
  }
  CloseDbf(table);
}

// Text goes in and out as UTF-8, in the table's code page whatever the user's language;
// a character the page lacks is refused by name.
TEST_F(FieldTypesTest, Utf8TextInTheTablesCodePage) {
  // The driver is the byte expected at offset 29 of the header, by which the file itself records
  // its code page.
  struct Case {
    uint16_t code_page;
    uint8_t driver;
    std::vector<std::string> names;
    const char* unmappable;  // a character this page lacks
    const char* shown;       // how the refusal names it
  };
  const Case kCases[] = {
      {1252, 0x03, {"Müller", "Søren", "Zoë Ñúñez"}, "Ж", "\"Ж\" (U+0416)"},
      {866, 0x65, {"Иван Петров", "Ёлка", "Пётр"}, "ñ", "\"ñ\" (U+00F1)"},
      {1251, 0xC9, {"Мария", "Ђорђе"}, "ü", "\"ü\" (U+00FC)"},
      {850, 0x02, {"Müller", "Søren", "Zoë Ñúñez"}, "Ж", "\"Ж\" (U+0416)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code_page);
    // Decides the page written into the header, so it has to be set before the table is created.
    TableCodePage = c.code_page;
    std::vector<std::vector<std::string>> rows;
    for (const std::string& name : c.names) rows.push_back({name});
    TDbfTable table = CreateWithRows("cp.dbf", {MakeField("NAME", 'C', 24)}, rows);
    ASSERT_EQ(DbStatus, 0);
    EXPECT_EQ(table.Header[29], c.driver);
    EXPECT_EQ(table.CodePage, c.code_page);
    for (size_t n = 0; n < c.names.size(); ++n) {
      GetDbfRecord(table, int32_t(n + 1));
      // A C field comes back padded to its 24 characters; the blanks are taken off before the
      // comparison, and none of the names ends in one.
      std::string text = FieldValueText(table, 0);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      EXPECT_EQ(text, c.names[n]);
    }
    CapturedReports.clear();
    // The two letters in front can be mapped, so this also shows that one bad character refuses
    // the whole text.
    EXPECT_FALSE(PutFieldValueText(table, 0, std::string("ab") + c.unmappable));
    ASSERT_EQ(CapturedReports.size(), 1u);
    EXPECT_EQ(CapturedReports[0].code, 13);
    EXPECT_EQ(CapturedReports[0].context,
              std::string("Character ") + c.shown + " has no place in code page " +
                  std::to_string(c.code_page) + " of field NAME in " + Path("cp.dbf") +
                  " [FieldPut]");
    CloseDbf(table);
  }
  // With HostText ANSI the text is the user's ANSI page, as in the typed buffer.
  TableCodePage = 850;
  TDbfTable ansi = CreateWithRows("ansi.dbf", {MakeField("NAME", 'C', 3)}, {{"Zoë"}});
  // Switched only after the row has been stored, because the literal "Zoë" above is UTF-8 and
  // would be misread as ANSI bytes.
  HostText = kHostTextAnsi;
  GetDbfRecord(ansi, 1);
  const TCodePageTable& to_ansi = CodePageTranslation(850, UserAnsiCodePage());
  // 0x89 is ë in code page 850; the expected byte is whatever the user's ANSI page has for it.
  EXPECT_EQ(FieldValueText(ansi, 0), std::string("Zo") + char(to_ansi.Map[0x89]));
  HostText = kHostTextUtf8;
  CloseDbf(ansi);
  // Malformed UTF-8 is refused too, never stored as some other character.
  TableCodePage = 1252;
  TDbfTable table = CreateWithRows("bad.dbf", {MakeField("NAME", 'C', 4)}, {});
  CapturedReports.clear();
  // 0xC3 opens a two-byte UTF-8 sequence, and the text ends before the second byte. The table
  // needs no rows, as the put works on the record image.
  EXPECT_FALSE(PutFieldValueText(table, 0, "a\xC3"));
  EXPECT_EQ(CapturedReports.size(), 1u);
  CloseDbf(table);
}

// The file's bytes of an 866 table are translated to the user's ANSI page for the typed
// buffer; binary fields beside them are never translated.
TEST_F(FieldTypesTest, DeclaredCodePageTranslatesTextFieldsOnly) {
  TableCodePage = 866;
  TDbfTable table = CreateWithRows("b.dbf", {MakeField("NAME", 'C', 4), MakeField("N", 'I', 4)},
                                   {{"Ива", "-2139062144"}});  // 0x80808080: every byte high
  ASSERT_EQ(DbStatus, 0);
  GetDbfRecord(table, 1);
  EXPECT_EQ(FieldValueText(table, 1), "-2139062144");
  // In the record, NAME has bytes 1 to 4 and N bytes 5 to 8. In the typed buffer NAME's length is
  // at 1, its characters at 2 to 5 and N at 6 to 9.
  const std::vector<uint8_t> stored(table.RecordImage, table.RecordImage + table.RecordLength);
  std::vector<uint8_t> buffer(TypedBufferSize(table));
  RecordToBuffer(table, buffer.data());
  const TCodePageTable& to_ansi = CodePageTranslation(866, UserAnsiCodePage());
  EXPECT_EQ(buffer[2], to_ansi.Map[stored[1]]);
  int32_t value;
  std::memcpy(&value, &buffer[6], 4);
  EXPECT_EQ(value, -2139062144);
  BufferToRecord(table, buffer.data());
  // The way back must leave N alone as well: a translation of the high bytes in either direction
  // would change these four.
  EXPECT_EQ(std::vector<uint8_t>(table.RecordImage + 5, table.RecordImage + 9),
            std::vector<uint8_t>(stored.begin() + 5, stored.begin() + 9));
  CloseDbf(table);
}

TEST_F(FieldTypesTest, UnknownFieldTypesAsBinaryKeepTheOtherFieldsReadable) {
  const std::vector<uint8_t> bytes =
      TableBytes(0x03, {{"A", 'C', 3}, {"ODD", 'J', 2}, {"B", 'N', 2}}, {" abc\x01\x02 7"});
  (void)OpenBytes("u.dbf", bytes);
  // Without the setting, one unknown type refuses the whole table.
  EXPECT_EQ(DbStatus, 211);
  UnknownFieldsAs = kUnknownFieldsBinary;
  CapturedReports.clear();
  TDbfTable table = OpenBytes("u.dbf", bytes);
  ASSERT_EQ(DbStatus, 0);
  EXPECT_TRUE(CapturedReports.empty());
  // A field taken as binary has no slot, so B follows A directly and starts at 1 + 4 = 5. Its
  // bytes are reached only through the field text, which gives them back raw.
  EXPECT_EQ(FieldSlot(table, 1).Size, 0);
  EXPECT_EQ(TypedBufferSize(table), 1u + 4 + 4);
  GetDbfRecord(table, 1);
  EXPECT_EQ(FieldValueText(table, 0), "abc");
  EXPECT_EQ(FieldValueText(table, 1), "\x01\x02");
  EXPECT_EQ(FieldValueText(table, 2), "7");
  std::vector<uint8_t> buffer(TypedBufferSize(table));
  RecordToBuffer(table, buffer.data());
  int32_t b;
  std::memcpy(&b, &buffer[5], 4);
  EXPECT_EQ(b, 7);
  CloseDbf(table);
}

// The binary types are read as whole words: a descriptor giving one a narrower width would
// let a read run past the record (a fuzz find), so the open refuses it.
TEST_F(FieldTypesTest, BinaryTypeOfTheWrongWidthIsRefused) {
  // fixed is the width the type needs. The cases go both ways, narrower and wider, and include a
  // width of 0.
  const struct Case {
    uint8_t version;
    char type;
    uint8_t width;
    int fixed;
  } cases[] = {{0x03, '@', 0, 8}, {0x03, '+', 2, 4}, {0x30, 'T', 4, 8},
               {0x30, 'I', 8, 4}, {0x30, 'Y', 1, 8}, {0x30, 'B', 7, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " " + std::to_string(c.width));
    CapturedReports.clear();
    (void)OpenBytes("w.dbf", TableBytes(c.version, {{"F", c.type, c.width}},
                                        {" " + std::string(c.width, '\x01')}));
    EXPECT_EQ(DbStatus, 211);
    ASSERT_FALSE(CapturedReports.empty());
    // The record is as long as the descriptor claims, so the width is the only thing wrong, and
    // the first report has to name both numbers, as in "is 2 bytes wide, not 4".
    EXPECT_THAT(CapturedReports.front().context,
                ::testing::HasSubstr("is " + std::to_string(c.width) + " bytes wide, not " +
                                     std::to_string(c.fixed)));
  }
}

}  // namespace
}  // namespace zorva::testing
