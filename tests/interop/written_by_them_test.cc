// Tables written by python3-dbf and by GDAL open in the engine, and the typed buffers
// hold what the writer put in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/interop/peers.h"

namespace zorva::testing {
namespace {

using ::testing::HasSubstr;

struct FieldFacts {
  std::string name;
  char type;
  int width;
  int decimals;
  int offset;
};

bool operator==(const FieldFacts& a, const FieldFacts& b) {
  return a.name == b.name && a.type == b.type && a.width == b.width && a.decimals == b.decimals &&
         a.offset == b.offset;
}

void PrintTo(const FieldFacts& f, std::ostream* os) {
  *os << f.name << " " << f.type << " " << f.width << "." << f.decimals << " @" << f.offset;
}

// What the engine sees in a table: its header facts and every record as a typed buffer.
struct TableContents {
  uint8_t version = 0;
  bool has_memo = false;
  int record_length = 0;
  std::vector<FieldFacts> fields;
  std::vector<std::vector<uint8_t>> buffers;
};

TableContents ReadThroughEngine(const std::string& path, uint16_t buffer_size) {
  TableContents contents;
  TDbfTable table;
  table.FileName = path;
  table.OemTranslate = !AnsiTables;
  OpenDbf(table);
  contents.version = table.Header[0];
  contents.has_memo = table.HasMemo;
  contents.record_length = table.RecordLength;
  for (int i = 0; i < table.FieldCount; ++i) {
    const TFieldDef& f = table.Fields[i];
    contents.fields.push_back({f.Name.str(), f.FieldType, f.Width, f.Decimals, f.Offset});
  }
  for (int32_t n = 1; n <= table.RecordCount; ++n) {
    std::vector<uint8_t> buffer(buffer_size, 0xEE);
    GetDbfRecord(table, n);
    RecordToBuffer(table, buffer.data());
    contents.buffers.push_back(buffer);
  }
  CloseDbf(table);
  return contents;
}

const std::vector<FieldFacts> kCommonFields = {{"NAME", 'C', 10, 0, 1},
                                               {"BORN", 'D', 8, 0, 11},
                                               {"OK", 'L', 1, 0, 19},
                                               {"QTY", 'N', 10, 0, 20},
                                               {"PRICE", 'N', 8, 2, 30}};
constexpr uint16_t kCommonBufferSize = 1 + 11 + 11 + 1 + 4 + 8;

struct CommonValues {
  bool deleted;
  std::string name, born;
  bool ok;
  int32_t qty;
  double price;
};

// python3-dbf's three records: "Zoë" (code page 437), a deleted one, and a blank one
// (blank text, '?' for the logical).
const CommonValues kPythonDbfValues[] = {
    {false, "Zo\xEB       ", "01/31/2024", true, 42, -1.5},
    {true, "Say \"hi\", ", "12/31/1999", false, -999999999, 12345.67},
    {false, "          ", "  /  /    ", false, 0, 0.0},
};

void ExpectCommonValues(BufferReader& r, const CommonValues& v) {
  EXPECT_EQ(TakeFlag(r), v.deleted);
  EXPECT_EQ(TakeText(r, 11), v.name);
  EXPECT_EQ(TakeText(r, 11), v.born);
  EXPECT_EQ(TakeFlag(r), v.ok);
  EXPECT_EQ(TakeInt32(r), v.qty);
  EXPECT_EQ(TakeDouble(r), v.price);
}

class WrittenByThem : public InteropTest {
 protected:
  std::string WriteWithPythonDbf(const std::string& kind) {
    const std::string path = dir_.File(kind + ".dbf");
    const ProcessResult result = RunScript("peer_write.py", {kind, path});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return path;
  }
};

struct PythonDbfCase {
  const char* kind;
  uint8_t version;
  bool has_memo;
  bool with_rate;  // RATE F 12.4 after PRICE
  int memo_block;  // block of the first record's memo; -1: no NOTE field
};

// python3-dbf writes each memo into blocks of its own: dBASE III blocks are 512 bytes
// after a one-block header (first memo in block 1), its FoxPro blocks 128 bytes after a
// 512-byte header (first memo in block 4).
const PythonDbfCase kPythonDbfCases[] = {
    {"db3", 0x03, false, false, -1},
    {"db3memo", 0x83, true, false, 1},
    {"fp", 0xF5, true, true, 4},
    // Visual FoxPro marks memo in the table flags; python3-dbf leaves them 0 here.
    {"vfp", 0x30, false, true, -1},
};

TEST_F(WrittenByThem, PythonDbfTablesOpenWithTheirFieldsAndValues) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbf"), "python3-dbf");
  for (const PythonDbfCase& c : kPythonDbfCases) {
    SCOPED_TRACE(c.kind);
    const std::string path = WriteWithPythonDbf(c.kind);
    std::vector<FieldFacts> fields = kCommonFields;
    uint16_t size = kCommonBufferSize;
    if (c.with_rate) {
      fields.push_back({"RATE", 'F', 12, 4, 38});
      size += 8;
    }
    if (c.memo_block >= 0) {
      fields.push_back({"NOTE", 'M', 10, 0, c.with_rate ? 50 : 38});
      size += 4;
    }
    const TableContents contents = ReadThroughEngine(path, size);
    EXPECT_EQ(contents.version, c.version);
    EXPECT_EQ(contents.has_memo, c.has_memo);
    EXPECT_EQ(contents.fields, fields);
    ASSERT_EQ(contents.buffers.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("record " + std::to_string(i + 1));
      BufferReader r{contents.buffers[i].data()};
      ExpectCommonValues(r, kPythonDbfValues[i]);
      if (c.with_rate) {
        EXPECT_EQ(TakeDouble(r), i < 2 ? 3.1416 : 0.0);
      }
      // The blank record's memo field is blank: block 0.
      if (c.memo_block >= 0) {
        EXPECT_EQ(TakeInt32(r), i < 2 ? c.memo_block + int(i) : 0);
      }
      EXPECT_EQ(r.p, contents.buffers[i].data() + size);
    }
  }
}

// Use accepts a peer's table with a buffer of the size its fields need and hands back the
// first record.
TEST_F(WrittenByThem, UseOpensPythonDbfTableWithMatchingBuffer) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbf"), "python3-dbf");
  const std::string path = WriteWithPythonDbf("db3");
  std::vector<uint8_t> buffer(kCommonBufferSize);
  Use(path, buffer.data(), uint16_t(buffer.size()));
  EXPECT_EQ(RecNo(), 1);
  BufferReader r{buffer.data()};
  ExpectCommonValues(r, kPythonDbfValues[0]);
  Use("", nullptr, 0);
}

// python3-dbf's Visual FoxPro integer, datetime and double fields read back with their
// values in the typed buffer (int32, Julian day + milliseconds, double).
TEST_F(WrittenByThem, VisualFoxProIntegerDateTimeAndDoubleReadBack) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbf"), "python3-dbf");
  {
    const std::string path = WriteWithPythonDbf("vfp_integer");
    const TableContents contents = ReadThroughEngine(path, 1 + 4 + 6);
    EXPECT_EQ(contents.fields,
              (std::vector<FieldFacts>{{"ID", 'I', 4, 0, 1}, {"NAME", 'C', 5, 0, 5}}));
    ASSERT_EQ(contents.buffers.size(), 1u);
    BufferReader r{contents.buffers[0].data() + 1};
    EXPECT_EQ(TakeInt32(r), 7);
    EXPECT_EQ(TakeText(r, 6), "x    ");
  }
  {
    const std::string path = WriteWithPythonDbf("vfp_datetime");
    const TableContents contents = ReadThroughEngine(path, 1 + 8 + 6);
    ASSERT_EQ(contents.buffers.size(), 1u);
    BufferReader r{contents.buffers[0].data() + 1};
    EXPECT_EQ(TakeInt32(r), 2460312);  // 2024-01-02
    EXPECT_EQ(TakeInt32(r), ((3 * 60 + 4) * 60 + 5) * 1000);
    EXPECT_EQ(TakeText(r, 6), "x    ");
  }
  {
    const std::string path = WriteWithPythonDbf("vfp_double");
    const TableContents contents = ReadThroughEngine(path, 1 + 8 + 6);
    EXPECT_EQ(contents.fields,
              (std::vector<FieldFacts>{{"AMOUNT", 'B', 8, 0, 1}, {"NAME", 'C', 5, 0, 9}}));
    ASSERT_EQ(contents.buffers.size(), 1u);
    BufferReader r{contents.buffers[0].data() + 1};
    EXPECT_EQ(TakeDouble(r), 2.5);
    EXPECT_EQ(TakeText(r, 6), "x    ");
  }
}

// ogr2ogr from a CSV: lower-case names (read upper case), numbers right-aligned with 15
// decimals for reals, and a blank date written as eight zeros.
TEST_F(WrittenByThem, Ogr2ogrTableFromCsvOpensWithItsValues) {
  ZORVA_REQUIRE(ProgramAvailable("ogr2ogr"), "gdal-bin (ogr2ogr)");
  const std::string csv = dir_.File("in.csv");
  const std::string text = "name,qty,price,born\nAlpha,1,2.5,2024-01-31\n\"Be, ta\",-7,-0.125,\n";
  WriteFileBytes(csv, std::vector<uint8_t>(text.begin(), text.end()));
  const std::string path = dir_.File("gdal.dbf");
  const ProcessResult result =
      RunProgram({"ogr2ogr", "-f", "ESRI Shapefile", path, csv, "-oo", "AUTODETECT_TYPE=YES"});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const TableContents contents = ReadThroughEngine(path, 1 + 81 + 4 + 8 + 11);
  EXPECT_EQ(contents.version, 0x03);
  EXPECT_EQ(contents.fields, (std::vector<FieldFacts>{{"NAME", 'C', 80, 0, 1},
                                                      {"QTY", 'N', 9, 0, 81},
                                                      {"PRICE", 'N', 24, 15, 90},
                                                      {"BORN", 'D', 8, 0, 114}}));
  ASSERT_EQ(contents.buffers.size(), 2u);
  const struct {
    const char* name;
    int32_t qty;
    double price;
    const char* born;
  } expected[] = {{"Alpha", 1, 2.5, "01/31/2024"}, {"Be, ta", -7, -0.125, "00/00/0000"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    BufferReader r{contents.buffers[i].data()};
    EXPECT_FALSE(TakeFlag(r));
    EXPECT_EQ(TakeText(r, 81),
              std::string(expected[i].name).append(80 - std::strlen(expected[i].name), ' '));
    EXPECT_EQ(TakeInt32(r), expected[i].qty);
    EXPECT_EQ(TakeDouble(r), expected[i].price);
    EXPECT_EQ(TakeText(r, 11), expected[i].born);
  }
}

// GDAL writes Windows-1252 text and says so in the language driver byte (0x57): the byte
// decides, whether or not the user's tables are ANSI.
TEST_F(WrittenByThem, Ogr2ogrAnsiTextIsReadByItsLanguageDriver) {
  ZORVA_REQUIRE(ProgramAvailable("ogr2ogr"), "gdal-bin (ogr2ogr)");
  const std::string csv = dir_.File("in.csv");
  const std::string text = "name,code\nZo\xC3\xAB,x\n";  // UTF-8; GDAL wants two columns
  WriteFileBytes(csv, std::vector<uint8_t>(text.begin(), text.end()));
  const std::string path = dir_.File("gdal.dbf");
  const ProcessResult result = RunProgram({"ogr2ogr", "-f", "ESRI Shapefile", path, csv});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  ASSERT_EQ(ReadFileBytes(path)[29], 0x57);

  AnsiTables = true;
  const TableContents ansi = ReadThroughEngine(path, 1 + 81 + 81);
  ASSERT_EQ(ansi.buffers.size(), 1u);
  BufferReader r{ansi.buffers[0].data() + 1};
  EXPECT_EQ(TakeText(r, 81), "Zo\xEB" + std::string(77, ' '));

  AnsiTables = false;
  const TableContents oem = ReadThroughEngine(path, 1 + 81 + 81);
  BufferReader o{oem.buffers[0].data() + 1};
  EXPECT_EQ(TakeText(o, 81), "Zo\xEB" + std::string(77, ' '));
}

}  // namespace
}  // namespace zorva::testing
