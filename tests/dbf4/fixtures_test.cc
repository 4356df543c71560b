// Tables from other readers' test suites: each opens or is refused as expected, and each
// that opens reads its first record byte for byte.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dbf4/open.h"
#include "tests/dbf4/json_reader.h"
#include "tests/dbf4/table_fixture.h"

namespace zorva::testing {
namespace {

using FixturesTest = TableTest;

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// "refused: ... (211)" -> 211; "opens: N fields" -> 0.
uint16_t ExpectedCode(const std::string& outcome) {
  if (outcome.rfind("opens:", 0) == 0) return 0;
  const size_t open = outcome.rfind('(');
  return uint16_t(std::stoi(outcome.substr(open + 1)));
}

// "refused: field X has type 'Y', not accepted (211)": whether the letter is one of those
// the engine reads now.
bool NowSupportedType(const std::string& outcome) {
  const size_t at = outcome.find("type '");
  return at != std::string::npos && at + 6 < outcome.size() && IsExtendedFieldType(outcome[at + 6]);
}

// Opened and laid out otherwise now: the Visual FoxPro versions with autoincrement and
// varchar, the long character field of pr90 (whose later fields moved), and simple4 (a
// dBASE 7 version byte over 32-byte descriptors).
bool NowReadOtherwise(const std::string& name, const std::string& outcome) {
  return outcome.find("version byte 0x31") != std::string::npos ||
         outcome.find("version byte 0x32") != std::string::npos ||
         name.find("pr90") != std::string::npos || name.find("simple4") != std::string::npos;
}

TEST_F(FixturesTest, EveryTableOpensOrIsRefusedAsExpected) {
  const std::string dir = ZORVA_FIXTURES_DIR;
  ZORVA_REQUIRE(FileExists(dir + "/first_records.json"), "fixture tables in " + dir);
  const std::vector<uint8_t> json_bytes = ReadFileBytes(dir + "/first_records.json");
  const JsonValue all = JsonReader::Parse(
      std::string_view(reinterpret_cast<const char*>(json_bytes.data()), json_bytes.size()));
  ASSERT_EQ(all.members.size(), 31u);
  FileOpenMode = 64;  // read only, deny none: the fixtures are never modified
  int opened = 0;
  for (const auto& [name, facts] : all.members) {
    SCOPED_TRACE(name);
    CapturedReports.clear();
    const std::string path = dir + "/" + name;
    const int64_t size_before = FileSize(path);
    TDbfTable table = Open(path);
    const std::string outcome = facts["outcome"].text;
    uint16_t expected = ExpectedCode(outcome);
    // Tables refused for a field type that is now read open; their values are compared
    // with a peer reader's in the extended-types tests.
    if ((expected == 211 && NowSupportedType(outcome)) || NowReadOtherwise(name, outcome)) {
      EXPECT_EQ(DbStatus, 0) << outcome;
      if (DbStatus == 0) CloseDbf(table);
      if (expected == 0) ++opened;
      continue;
    }
    EXPECT_EQ(DbStatus, expected) << outcome << " / "
                                  << (CapturedReports.empty() ? "" : CapturedReports[0].context);
    if (DbStatus != 0) {
      EXPECT_EQ(table.Fields, nullptr);
      EXPECT_EQ(table.RecordImage, nullptr);
      continue;
    }
    ++opened;
    const JsonValue& fields = facts["engine_fields"];
    ASSERT_EQ(table.FieldCount, fields.items.size());
    EXPECT_EQ(outcome, "opens: " + std::to_string(fields.items.size()) + " fields");
    EXPECT_EQ(table.HeaderLength, int(facts["header_length"].number));
    EXPECT_EQ(table.RecordLength, int(facts["record_length"].number));
    // A header that counts more records than the file holds (one fixture does) counts
    // the whole records that are there.
    const int64_t whole = (size_before - table.HeaderLength) / table.RecordLength;
    EXPECT_EQ(table.RecordCount, std::min<int64_t>(int64_t(facts["record_count"].number), whole));
    EXPECT_EQ(table.HasMemo, facts["engine_has_memo"].boolean);
    for (size_t i = 0; i < fields.items.size(); ++i) {
      const JsonValue& f = fields.items[i];
      EXPECT_EQ(table.Fields[i].Name.str(), f["name"].text) << i;
      EXPECT_EQ(std::string(1, table.Fields[i].FieldType), f["type"].text) << i;
      EXPECT_EQ(table.Fields[i].Width, int(f["width"].number)) << i;
      EXPECT_EQ(table.Fields[i].Decimals, int(f["decimals"].number)) << i;
    }
    if (!facts["first_record"].IsNull()) {
      table.OemTranslate = false;
      GetDbfRecord(table, 1);
      ASSERT_EQ(DbStatus, 0);
      EXPECT_EQ(table.RecordImage[0],
                uint8_t(std::stoul(facts["first_record_deletion_byte"].text, nullptr, 16)));
      for (size_t i = 0; i < fields.items.size(); ++i) {
        const std::vector<uint8_t> want = FromHex(facts["first_record"].items[i]["hex"].text);
        const uint8_t* at = table.RecordImage + table.Fields[i].Offset;
        EXPECT_EQ(std::vector<uint8_t>(at, at + table.Fields[i].Width), want) << i;
      }
    }
    CloseDbf(table);
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(FileSize(path), size_before);
  }
  EXPECT_EQ(opened, 19);
}

}  // namespace
}  // namespace zorva::testing
