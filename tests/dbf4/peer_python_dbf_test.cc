// Interchange with python3-dbf: tables it writes open here with the fields it wrote, and
// tables created here are read back by it.
#include <string>
#include <vector>

#include "tests/common/child.h"
#include "tests/dbf4/table_fixture.h"

namespace zorva::testing {
namespace {

// Each test runs the peer as a child process on a one-line program passed with -c, so the two
// libraries meet only through files on disk. One direction lets the child write a table, then
// checks the header, field layout and raw record bytes here. The other fills a record image by
// hand, appends and closes it, then compares the child's printed output as text. Both loop over
// table versions and check the shared DbStatus after the steps that touch a table.
constexpr const char* kPython = "/usr/bin/python3";

bool PythonDbfAvailable() {
  if (!ProgramAvailable(kPython)) return false;
  // An interpreter without the module exits nonzero on the import, so both must be present for
  // true.
  return RunProgram({kPython, "-c", "import dbf"}, 60).exit_code == 0;
}

using PeerPythonDbfTest = TableTest;

TEST_F(PeerPythonDbfTest, TablesWrittenByThePeerOpenWithTheirFields) {
  ZORVA_REQUIRE(PythonDbfAvailable(), "/usr/bin/python3 with the dbf module (python3-dbf)");
  const struct {
    const char* kind;
    uint8_t version;
    const char* memo;
  } cases[] = {{"db3", 0x83, "dbt"}, {"fp", 0xF5, "fpt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Reports outlive a loop round; clearing them makes the first one printed on a failed open
    // belong to this table.
    CapturedReports.clear();
    const std::string base = Path(std::string("peer_") + c.kind);
    const std::string script =
        "import dbf, sys\n"
        "t = dbf.Table(sys.argv[1], 'NAME C(20); AMOUNT N(10,2); BORN D; OK L; NOTE M',"
        " dbf_type=sys.argv[2])\n"
        "t.open(dbf.READ_WRITE)\n"
        "t.append(('Anna', 12.5, dbf.Date(2024, 1, 2), True, 'memo text'))\n"
        "t.append(('Bert', -3, dbf.Date(1999, 12, 31), False, ''))\n"
        "t.close()\n";
    const ProcessResult made = RunProgram({kPython, "-c", script, base, c.kind}, 60);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_TRUE(FileExists(base + "." + c.memo));

    // The base name goes without an extension both to the peer and to Open.
    TDbfTable table = Open(base);
    ASSERT_EQ(DbStatus, 0) << (CapturedReports.empty() ? "" : CapturedReports[0].context);
    EXPECT_EQ(table.Header[0], c.version);
    EXPECT_TRUE(table.HasMemo);
    EXPECT_EQ(table.RecordCount, 2);
    // Offsets count from the record's start, where byte 0 is the deletion mark: NAME at 1, then 1
    // + 20 = 21, 21 + 10 = 31, 31 + 8 = 39, 39 + 1 = 40.
    const struct {
      const char* name;
      char type;
      uint8_t width, decimals;
      uint16_t offset;
    } expected[] = {{"NAME", 'C', 20, 0, 1},
                    {"AMOUNT", 'N', 10, 2, 21},
                    {"BORN", 'D', 8, 0, 31},
                    {"OK", 'L', 1, 0, 39},
                    {"NOTE", 'M', 10, 0, 40}};
    ASSERT_EQ(table.FieldCount, 5);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ(table.Fields[i].Name.str(), expected[i].name);
      EXPECT_EQ(table.Fields[i].FieldType, expected[i].type);
      EXPECT_EQ(table.Fields[i].Width, expected[i].width);
      EXPECT_EQ(table.Fields[i].Decimals, expected[i].decimals);
      EXPECT_EQ(table.Fields[i].Offset, expected[i].offset);
    }
    GetDbfRecord(table, 2);
    ASSERT_EQ(DbStatus, 0);
    // 39 bytes cover offsets 0 to 38, so the copy ends with BORN, just before OK.
    const std::string record(reinterpret_cast<const char*>(table.RecordImage), 39);
    EXPECT_EQ(record.substr(1, 20), "Bert" + std::string(16, ' '));
    EXPECT_EQ(record.substr(31, 8), "19991231");
    CloseDbf(table);
  }
}

TEST_F(PeerPythonDbfTest, TablesCreatedHereAreReadByThePeer) {
  ZORVA_REQUIRE(PythonDbfAvailable(), "/usr/bin/python3 with the dbf module (python3-dbf)");
  for (uint8_t version : {uint8_t(0x83), uint8_t(0x03)}) {
    // Without the cast the uint8_t would be streamed as a character, not a number.
    SCOPED_TRACE(int(version));
    DefaultDbfVersion = version;
    const std::string name = "ours" + std::to_string(version) + ".dbf";
    std::vector<TFieldDef> fields = {MakeField("NAME", 'C', 12), MakeField("QTY", 'N', 8, 2),
                                     MakeField("WHEN", 'D', 8)};
    if (version == 0x83) fields.push_back(MakeField("NOTE", 'M', 10));
    Create(name, fields);
    TDbfTable table = Open(Path(name));
    ASSERT_EQ(DbStatus, 0);
    // NAME padded to 12, QTY right-aligned in 8, the date, a blank memo reference.
    const std::string text = std::string(" Zorva       ") + "    3.50" + "20240229" +
                             std::string(version == 0x83 ? 10 : 0, ' ');
    // The sizes must agree before the copy into the image: 1 + 12 + 8 + 8 = 29, or 39 with the
    // memo reference. FAIL returns from the test, so the table is closed first.
    if (text.size() != table.RecordLength) {
      CloseDbf(table);
      FAIL() << "record length " << table.RecordLength;
    }
    std::memcpy(table.RecordImage, text.data(), text.size());
    AppendDbfRecord(table);
    CloseDbf(table);
    ASSERT_EQ(DbStatus, 0);

    const std::string script =
        "import dbf, sys\n"
        "t = dbf.Table(sys.argv[1]); t.open()\n"
        "print(';'.join(t.structure()))\n"
        "r = t[0]; print(len(t), r.name.strip(), r.qty, r.when)\n"
        "t.close()\n";
    const ProcessResult read = RunProgram({kPython, "-c", script, Path(name)}, 60);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    // The peer lists field names in lower case.
    const std::string memo = version == 0x83 ? ";note M" : "";
    // The second line starts with the record count, 1; QTY comes back as a number, so the stored
    // 3.50 prints as 3.5.
    EXPECT_EQ(read.out, "name C(12);qty N(8,2);when D" + memo + "\n1 Zorva 3.5 2024-02-29\n");
  }
}

}  // namespace
}  // namespace zorva::testing
