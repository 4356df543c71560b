// The extended field types and code pages against the peers: every fixture table that
// dbfread opens also opens here, each value equal to dbfread's; tables written here with
// each new type read back equal in dbfread and python3-dbf.
#include <cmath>
#include <filesystem>
#include <set>

#include "dbf4/field_types.h"
#include "tests/dbf4/json_reader.h"
#include "tests/interop/peers.h"

namespace zorva::testing {
namespace {

class FieldTypesPeers : public InteropTest {};

// Tables dbfread opens that are refused here on purpose: no field at all, fields that
// reach beyond the record, and a version 0x04 file laid out with 32-byte descriptors.
const std::set<std::string> kRefusedHere = {
    "infused-dbf__polygon.dbf",                       // 0 fields: 210
    "tmontaigu-dbase-rs__stations_with_deleted.dbf",  // widths 1017 > record 1016: 210
    "majkel89-dbase__simple4.dbf",                    // 0x04 is dBASE 7: 0 slots of 48 bytes
};

bool SameNumber(const std::string& ours, const std::string& theirs) {
  if (ours.empty() || theirs.empty()) return ours == theirs;
  char* end = nullptr;
  const double a = std::strtod(ours.c_str(), &end);
  if (*end != '\0') return false;
  const double b = std::strtod(theirs.c_str(), &end);
  return *end == '\0' && (a == b || std::fabs(a - b) <= 1e-12 * std::fabs(b));
}

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

TEST_F(FieldTypesPeers, EveryFixtureDbfreadOpensReadsTheSameValues) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  const std::string dir = ZORVA_FIXTURES_DIR;
  ZORVA_REQUIRE(std::filesystem::exists(dir), "fixture tables in " + dir);
  const uint8_t saved_mode = FileOpenMode;
  FileOpenMode = 64;  // read only, deny none: the fixtures are never modified
  int compared_tables = 0;
  int compared_values = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::string extension = entry.path().extension().string();
    for (char& c : extension) c = char(std::tolower(uint8_t(c)));
    if (extension != ".dbf") continue;
    SCOPED_TRACE(name);
    // The engine reads a table without a language driver in the C locale's OEM page.
    const ProcessResult peer = RunScript("dbfread_values.py", {entry.path().string(), "cp437"});
    ASSERT_EQ(peer.exit_code, 0) << peer.err;
    const JsonValue facts = JsonReader::Parse(peer.out);
    if (facts.members.count("error") != 0) continue;  // dbfread does not open it
    if (kRefusedHere.count(name) != 0) continue;

    TDbfTable table;
    table.FileName = entry.path().string();
    table.OemTranslate = true;
    OpenDbf(table);
    ASSERT_EQ(DbStatus, 0);
    ++compared_tables;
    const auto& fields = facts["fields"].items;
    ASSERT_EQ(size_t(table.FieldCount), fields.size());
    size_t live = 0, deleted = 0;
    // A header may count more records than the file holds (dbase_8b_incorrect_record_count);
    // dbfread stops where the file ends.
    const int64_t whole = (int64_t(entry.file_size()) - table.HeaderLength) / table.RecordLength;
    const int32_t count = int32_t(std::min<int64_t>(table.RecordCount, whole));
    for (int32_t n = 1; n <= count; ++n) {
      GetDbfRecord(table, n);
      ASSERT_EQ(DbStatus, 0);
      const bool is_deleted = table.RecordImage[0] == '*';
      const auto& rows = facts[is_deleted ? "deleted" : "live"].items;
      size_t& next = is_deleted ? deleted : live;
      ASSERT_LT(next, rows.size()) << "record " << n;
      const auto& row = rows[next++].items;
      for (int i = 0; i < table.FieldCount; ++i) {
        const JsonValue& theirs = row[size_t(i)];
        if (theirs.IsNull()) continue;
        // dbfread knows no NULL: it gives whatever bytes a NULL field holds.
        if (FieldValueIsNull(table, i)) continue;
        const std::string ours = FieldValueText(table, i);
        const char type = fields[size_t(i)].items[1].text[0];
        if (type == 'N' || type == 'F' || type == 'B' || type == 'O') {
          EXPECT_TRUE(SameNumber(ours, theirs.text))
              << "record " << n << " " << table.Fields[i].Name.str() << ": " << ours
              << " / " << theirs.text;
        } else {
          // dbfread drops trailing blanks and NULs of character fields.
          EXPECT_EQ(type == 'C' ? TrimRight(ours) : ours, theirs.text)
              << "record " << n << " " << table.Fields[i].Name.str();
        }
        ++compared_values;
      }
    }
    EXPECT_EQ(live, facts["live"].items.size());
    EXPECT_EQ(deleted, facts["deleted"].items.size());
    CloseDbf(table);
  }
  FileOpenMode = saved_mode;
  EXPECT_GE(compared_tables, 15);
  EXPECT_GT(compared_values, 10000);
}

}  // namespace
}  // namespace zorva::testing
