// zorva-dump --csv of a table is, record for record, what dbfread reads from the same file.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/interop/peers.h"

namespace zorva::testing {
namespace {

const std::string kDump = ZORVA_DUMP_PATH;

class DumpVsDbfread : public InteropTest {
 protected:
  // Dumps `table` to a CSV file and lets the comparison script read both.
  std::string CompareWithDbfread(const std::string& table) {
    const ProcessResult dump = RunProgram({kDump, "--csv", "--century", table}, 120, {"LC_ALL=C"});
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    const std::string csv = dir_.File("dump.csv");
    WriteFileBytes(csv, std::vector<uint8_t>(dump.out.begin(), dump.out.end()));
    const ProcessResult compared = RunScript("csv_vs_dbfread.py", {csv, table});
    EXPECT_EQ(compared.exit_code, 0) << compared.err;
    return compared.out;
  }
};

// The demo's fields: C_ID N 10.0, MINUTE N 8.2, Q N 9.4 (a 21-byte typed buffer).
TEST_F(DumpVsDbfread, DemoTableOfTenThousandRecords) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  const std::string path = dir_.File("demo.dbf");
  std::vector<std::vector<uint8_t>> records;
  for (int i = 1; i <= 10000; ++i) {
    BufferWriter w;
    PutFlag(w, false);
    PutInt32(w, i % 2 ? i : -i * 9973);
    PutDouble(w, (i % 60000) / 7.0 - 1000.0);
    PutDouble(w, std::sin(i) * 999.0);
    records.push_back(w.bytes);
  }
  WriteTable(
      path,
      {MakeField("C_ID", 'N', 10, 0), MakeField("MINUTE", 'N', 8, 2), MakeField("Q", 'N', 9, 4)},
      records);
  EXPECT_EQ(CompareWithDbfread(path), "agree: 10000 live, 0 deleted\n");
}

// Every field type, deleted records among them, text that needs CSV quoting, blank dates.
TEST_F(DumpVsDbfread, MixedTypesWithDeletedRecords) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  const std::string path = dir_.File("mixed.dbf");
  std::vector<std::vector<uint8_t>> records;
  const char* const kTexts[] = {"plain", "a,b", "say \"x\"", "", "  lead", "x"};
  int deleted = 0;
  for (int i = 1; i <= 2000; ++i) {
    const bool is_deleted = i % 7 == 0;
    deleted += is_deleted;
    char born[16] = "";
    if (i % 5 != 0) {
      std::snprintf(born, sizeof born, "%02d/%02d/%04d", 1 + i % 12, 1 + i % 28, 1901 + i % 199);
    }
    BufferWriter w;
    PutFlag(w, is_deleted);
    PutText(w, std::string(kTexts[i % 6]) + std::to_string(i % 100), 13);
    PutText(w, born, 11);
    PutFlag(w, i % 3 == 0);
    PutInt32(w, i * (i % 2 ? 1 : -1));
    PutDouble(w, i / 8.0);
    PutDouble(w, -i / 1024.0);
    PutInt32(w, 0);
    records.push_back(w.bytes);
  }
  WriteTable(path,
             {MakeField("TEXT", 'C', 12), MakeField("BORN", 'D', 8), MakeField("FLAG", 'L', 1),
              MakeField("COUNT", 'N', 6), MakeField("EIGHTHS", 'N', 10, 3),
              MakeField("RATIO", 'F', 14, 6), MakeField("NOTE", 'M', 10)},
             records);
  EXPECT_EQ(CompareWithDbfread(path), "agree: " + std::to_string(2000 - deleted) + " live, " +
                                          std::to_string(deleted) + " deleted\n");
}

}  // namespace
}  // namespace zorva::testing
