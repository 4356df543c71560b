// zorva csv and zorva json of a table, read by python's csv and json modules, hold the
// values dbfread reads from the same file.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/interop/peers.h"

namespace zorva::testing {
namespace {

const std::string kTool = ZORVA_TOOL_PATH;

class ExportVsDbfread : public InteropTest {
 protected:
  static std::string Compare(const std::string& table, const std::string& encoding = "cp1252") {
    const ProcessResult compared = RunScript("export_vs_dbfread.py", {kTool, table, encoding});
    EXPECT_EQ(compared.exit_code, 0) << compared.err;
    return compared.out;
  }
};

TEST_F(ExportVsDbfread, TablesOfOtherWriters) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  // The code page dbfread is to decode with: the one the engine takes (the language-driver
  // byte, else the user's OEM page, 437 under LC_ALL=C).
  const struct {
    const char* file;
    int records;
    const char* encoding;
  } kFixtures[] = {
      {"infused-dbf__dbase_03.dbf", 14, "cp437"},
      {"infused-dbf__dbase_83.dbf", 67, "cp437"},
      {"infused-dbf__dbase_8b.dbf", 10, "cp437"},
      {"infused-dbf__dbase_f5.dbf", 975, "cp437"},
      {"infused-dbf__dbase_31.dbf", 77, "cp1252"},
      {"infused-dbf__dbase_32.dbf", 1, "cp1252"},
      {"infused-dbf__calls.dbf", 16, "cp1252"},
      {"incubus-DBD-XBase__rooms.dbf", 42, "cp437"},
      {"incubus-DBD-XBase__types.dbf", 4, "cp437"},
      {"luads-php-xbase__pr90.dbf", 5, "cp1252"},
      {"majkel89-dbase__test.dbf", 49, "cp437"},
      {"olemb-dbfread__memotest.dbf", 3, "cp437"},
      {"yellowfeather-DbfDataReader__client.dbf", 8, "cp437"},
  };
  for (const auto& fixture : kFixtures) {
    SCOPED_TRACE(fixture.file);
    const std::string path = std::string(ZORVA_FIXTURES_DIR) + "/" + fixture.file;
    ZORVA_REQUIRE(FileExists(path), path);
    EXPECT_EQ(Compare(path, fixture.encoding),
              "agree: " + std::to_string(fixture.records) + " records\n");
  }
}

// Every plain type, deleted records among them, text that needs CSV quoting and JSON
// escapes, blank dates and numbers, negative and fractional numbers.
TEST_F(ExportVsDbfread, MixedTypesWithDeletedRecords) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  const std::string path = dir_.File("mixed.dbf");
  std::vector<std::vector<uint8_t>> records;
  const char* const kTexts[] = {"plain", "a,b", "say \"x\"", "", "  lead", "back\\slash",
                                "tab\there"};
  for (int i = 1; i <= 3000; ++i) {
    char born[16] = "";
    if (i % 5 != 0) {
      std::snprintf(born, sizeof born, "%02d/%02d/%04d", 1 + i % 12, 1 + i % 28, 1901 + i % 199);
    }
    BufferWriter w;
    PutFlag(w, i % 7 == 0);
    PutText(w, std::string(kTexts[i % 7]) + std::to_string(i % 100), 13);
    PutText(w, born, 11);
    PutFlag(w, i % 3 == 0);
    PutInt32(w, i * (i % 2 ? 1 : -1));
    PutDouble(w, i / 8.0 - 100);
    PutDouble(w, std::sin(i) * 1e6);
    records.push_back(w.bytes);
  }
  WriteTable(path,
             {MakeField("TEXT", 'C', 12), MakeField("BORN", 'D', 8), MakeField("FLAG", 'L', 1),
              MakeField("COUNT", 'N', 6), MakeField("EIGHTHS", 'N', 10, 3),
              MakeField("WAVE", 'F', 20, 9)},
             records);
  EXPECT_EQ(Compare(path), "agree: 3000 records\n");
}

// What import writes is what dbfread reads, and zorva csv of it is the input again.
TEST_F(ExportVsDbfread, ImportedTableReadsBackAsTheInput) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  std::string csv = "NAME,QTY,WHEN,OK\r\n";
  for (int i = 1; i <= 500; ++i) {
    char row[96];
    std::snprintf(row, sizeof row, "\"n%d, \"\"x\"\"\",%d.%02d,%04d-%02d-%02d,%s\r\n", i, i - 250,
                  i % 100, 1900 + i % 200, 1 + i % 12, 1 + i % 28, i % 3 ? "T" : "F");
    csv += row;
  }
  const std::string input = dir_.File("in.csv");
  WriteFileBytes(input, std::vector<uint8_t>(csv.begin(), csv.end()));
  const std::string table = dir_.File("out.dbf");
  const ProcessResult imported =
      RunProgram({kTool, "import", "--infer", input, table}, 120, {"LC_ALL=C"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(Compare(table), "agree: 500 records\n");
  const ProcessResult exported = RunProgram({kTool, "csv", table}, 120, {"LC_ALL=C"});
  EXPECT_EQ(exported.out, csv);
}

}  // namespace
}  // namespace zorva::testing
