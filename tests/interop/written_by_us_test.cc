// Tables the engine creates and fills are read by the other DBF tools with the same field
// definitions and values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/interop/peers.h"

namespace zorva::testing {
namespace {

using ::testing::ElementsAreArray;

class WrittenByUs : public InteropTest {};

const std::vector<std::string> kDbfreadFields = {"field NAME C 10 0", "field BORN D 8 0",
                                                 "field OK L 1 0",    "field QTY N 10 0",
                                                 "field PRICE N 8 2", "field RATE F 12 4"};

// dbfread lists the live records first, then the deleted ones.
const std::vector<std::string> kDbfreadRecords = {
    "record 1 live NAME='ABC' BORN=datetime.date(2024, 1, 31) OK=True QTY=42 PRICE=-1.5 "
    "RATE=3.1416",
    "record 2 live NAME='' BORN=None OK=False QTY=0 PRICE=0.0 RATE=0.0",
    "record 3 deleted NAME='Say \"hi\",' BORN=datetime.date(1999, 12, 31) OK=False "
    "QTY=-999999999 PRICE=12345.67 RATE=-0.0001"};

TEST_F(WrittenByUs, DbfreadReadsTableWithoutMemo) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, false);
  ASSERT_EQ(ReadFileBytes(path)[0], 0x03);

  const ProcessResult result = RunScript("peer_read.py", {"dbfread", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> expected = kDbfreadFields;
  expected.insert(expected.end(), kDbfreadRecords.begin(), kDbfreadRecords.end());
  EXPECT_THAT(Lines(result.out), ElementsAreArray(expected));
}

// A memo field whose block number is 0 points at no memo: dbfread shows None.
TEST_F(WrittenByUs, DbfreadReadsTableWithMemo) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, true);
  ASSERT_EQ(ReadFileBytes(path)[0], 0x8B);
  ASSERT_EQ(FileSize(dir_.File("sample.dbt")), 24);

  const ProcessResult result = RunScript("peer_read.py", {"dbfread", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> expected = kDbfreadFields;
  expected.push_back("field NOTE M 10 0");
  for (const std::string& record : kDbfreadRecords) expected.push_back(record + " NOTE=None");
  EXPECT_THAT(Lines(result.out), ElementsAreArray(expected));
}

// python3-dbf keeps the blanks of character fields and the record order.
TEST_F(WrittenByUs, PythonDbfReadsTableWithoutMemo) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbf"), "python3-dbf");
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, false);

  const ProcessResult result = RunScript("peer_read.py", {"dbf", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> expected = kDbfreadFields;
  expected.insert(expected.end(),
                  {"record 1 live NAME='ABC       ' BORN=datetime.date(2024, 1, 31) OK=True QTY=42 "
                   "PRICE=-1.5 RATE=3.1416",
                   "record 2 deleted NAME='Say \"hi\", ' BORN=datetime.date(1999, 12, 31) OK=False "
                   "QTY=-999999999 PRICE=12345.67 RATE=-0.0001",
                   "record 3 live NAME='          ' BORN=None OK=False QTY=0 PRICE=0.0 RATE=0.0"});
  EXPECT_THAT(Lines(result.out), ElementsAreArray(expected));
}

// python3-dbf has no dBASE IV memo tables, the engine's default for memo fields; it reads
// the dBASE III variant, except a memo field holding block 0, where it fails.
TEST_F(WrittenByUs, PythonDbfReadsDbase3MemoTableButNotDbase4) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbf"), "python3-dbf");
  const std::string dbase4 = dir_.File("dbase4.dbf");
  WriteSampleTable(dbase4, true);
  ProcessResult result = RunScript("peer_read.py", {"dbf", dbase4});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "refused DbfError: Tables of type (139, 'dBase IV w/memos') not supported\n");

  DefaultDbfVersion = 131;
  const std::string dbase3 = dir_.File("dbase3.dbf");
  WriteSampleTable(dbase3, true);
  ASSERT_EQ(ReadFileBytes(dbase3)[0], 0x83);
  ASSERT_EQ(FileSize(dir_.File("dbase3.dbt")), 513);
  result = RunScript("peer_read.py", {"dbf", dbase3});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // F fields are stored as N in the dBASE III variant.
  EXPECT_THAT(Lines(result.out),
              ElementsAreArray(std::vector<std::string>{
                  "field NAME C 10 0", "field BORN D 8 0", "field OK L 1 0", "field QTY N 10 0",
                  "field PRICE N 8 2", "field RATE N 12 4", "field NOTE M 10 0",
                  "record 1 live NAME='ABC       ' BORN=datetime.date(2024, 1, 31) OK=True QTY=42 "
                  "PRICE=-1.5 RATE=3.1416 NOTE=<error TypeError>",
                  "record 2 deleted NAME='Say \"hi\", ' BORN=datetime.date(1999, 12, 31) OK=False "
                  "QTY=-999999999 PRICE=12345.67 RATE=-0.0001 NOTE=<error TypeError>",
                  "record 3 live NAME='          ' BORN=None OK=False QTY=0 PRICE=0.0 RATE=0.0 "
                  "NOTE=<error TypeError>"}));
}

// The field definitions and the values of every feature, as ogrinfo prints them.
std::vector<std::string> OgrinfoFieldsAndValues(const std::string& out) {
  std::vector<std::string> kept;
  bool in_fields = false;
  for (const std::string& line : Lines(out)) {
    if (line == "(unknown)") {
      in_fields = true;  // the field list follows the layer's SRS
    } else if (line.rfind("OGRFeature(", 0) == 0) {
      in_fields = false;
      kept.push_back(line);
    } else if (in_fields || line.find(") = ") != std::string::npos) {
      kept.push_back(line);
    }
  }
  return kept;
}

// GDAL hides deleted records, reads a blank character field as null and leaves a blank
// date unset; memo fields show their block number.
TEST_F(WrittenByUs, OgrinfoReadsFieldsAndValues) {
  ZORVA_REQUIRE(ProgramAvailable("ogrinfo"), "gdal-bin (ogrinfo)");
  for (const bool with_memo : {false, true}) {
    SCOPED_TRACE(with_memo ? "with memo" : "without memo");
    const std::string path = dir_.File(with_memo ? "memo.dbf" : "plain.dbf");
    WriteSampleTable(path, with_memo);
    const ProcessResult result = RunProgram({"ogrinfo", "-ro", "-al", path});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string layer = with_memo ? "memo" : "plain";
    std::vector<std::string> expected = {"NAME: String (10.0)", "BORN: Date (10.0)",
                                         "OK: String (1.0)",    "QTY: Integer64 (10.0)",
                                         "PRICE: Real (8.2)",   "RATE: Real (12.4)"};
    if (with_memo) expected.push_back("NOTE: String (10.0)");
    const std::vector<std::vector<std::string>> features = {
        {"OGRFeature(" + layer + "):0", "  NAME (String) = ABC", "  BORN (Date) = 2024/01/31",
         "  OK (String) = T", "  QTY (Integer64) = 42", "  PRICE (Real) = -1.50",
         "  RATE (Real) = 3.1416"},
        {"OGRFeature(" + layer + "):2", "  NAME (String) = (null)", "  OK (String) = F",
         "  QTY (Integer64) = 0", "  PRICE (Real) = 0.00", "  RATE (Real) = 0.0000"}};
    for (const auto& feature : features) {
      expected.insert(expected.end(), feature.begin(), feature.end());
      if (with_memo) expected.push_back("  NOTE (String) = 0");
    }
    EXPECT_THAT(OgrinfoFieldsAndValues(result.out), ElementsAreArray(expected));
  }
}

// shapelib's dbfdump shows every record, a deleted one followed by "(DELETED)"; -r keeps
// the field text as stored (trimmed here at the right). Without -r it prints nothing for
// D and L fields.
TEST_F(WrittenByUs, DbfdumpReadsFieldsAndValues) {
  ZORVA_REQUIRE(ProgramAvailable("dbfdump"), "shapelib (dbfdump)");
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, true);
  const ProcessResult result = RunProgram({"dbfdump", "-h", "-r", "-m", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines = Lines(result.out);
  EXPECT_THAT(lines, ElementsAreArray(std::vector<std::string>{
                         "Field 0: Type=C/String, Title=`NAME', Width=10, Decimals=0",
                         "Field 1: Type=D/String, Title=`BORN', Width=8, Decimals=0",
                         "Field 2: Type=L/String, Title=`OK', Width=1, Decimals=0",
                         "Field 3: Type=N/Double, Title=`QTY', Width=10, Decimals=0",
                         "Field 4: Type=N/Double, Title=`PRICE', Width=8, Decimals=2",
                         "Field 5: Type=F/Double, Title=`RATE', Width=12, Decimals=4",
                         "Field 6: Type=M/String, Title=`NOTE', Width=10, Decimals=0",
                         "",
                         "Record: 0",
                         "NAME: ABC",
                         "BORN: 20240131",
                         "OK: T",
                         "QTY: 42",
                         "PRICE: -1.50",
                         "RATE: 3.1416",
                         "NOTE: 0",
                         "",
                         "Record: 1",
                         "NAME: Say \"hi\",",
                         "BORN: 19991231",
                         "OK: F",
                         "QTY: -999999999",
                         "PRICE: 12345.67",
                         "RATE: -0.0001",
                         "NOTE: 0",
                         "(DELETED)",
                         "Record: 2",
                         "NAME:",
                         "BORN:",
                         "OK: F",
                         "QTY: 0",
                         "PRICE: 0.00",
                         "RATE: 0.0000",
                         "NOTE: 0",
                         ""}));
}

// Text is stored in the OEM code page (437 for English (US)) and the header names no
// code page, so a peer has to be told: dbfread then reads the letters back.
TEST_F(WrittenByUs, DbfreadReadsOemTextWhenToldTheCodePage) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  const std::string path = dir_.File("oem.dbf");
  BufferWriter w;
  PutFlag(w, false);
  PutText(w, "Zo\xEB K\xF6ln", 13);  // Windows-1252: e with diaeresis, o with diaeresis
  WriteTable(path, {MakeField("CITY", 'C', 12)}, {w.bytes});
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  ASSERT_EQ(bytes[29], 0x00);                   // no language driver code
  EXPECT_EQ(bytes[32 + 32 + 1 + 1 + 2], 0x89);  // 437: e with diaeresis
  EXPECT_EQ(bytes[32 + 32 + 1 + 1 + 5], 0x94);  // 437: o with diaeresis

  const ProcessResult result = RunScript("peer_read.py", {"dbfread", path, "cp437"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(Lines(result.out), ElementsAreArray(std::vector<std::string>{
                                     "field CITY C 12 0", "record 1 live CITY='Zoë Köln'"}));
}

}  // namespace
}  // namespace zorva::testing
