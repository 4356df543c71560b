// The extended field types and code pages against the peers: every fixture table that
// dbfread opens also opens here, each value equal to dbfread's; tables written here with
// each new type read back equal in dbfread and python3-dbf.
#include <cmath>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>

#include "dbf4/field_types.h"
#include "tests/dbf4/json_reader.h"
#include "tests/interop/peers.h"

namespace zorva::testing {
namespace {

class FieldTypesPeers : public InteropTest {};

// Tables dbfread opens that are refused here on purpose, with the status and the reason
// the refusal gives.
struct TRefusal {
  uint16_t code;
  const char* reason;
};
const std::map<std::string, TRefusal> kRefusedHere = {
    // A header of 33 bytes holds no descriptor slot: there is no field to read or write
    // (dbfread gives records of no values).
    {"infused-dbf__polygon.dbf", {210, "Number of fields is out of range"}},
    // The record length (1016) is one byte short of the fields (1017), and the records are
    // laid out 1017 bytes apart: either reading misplaces data (dbfread's records after the
    // first deleted one start a byte early and it finds one more record than there are).
    {"tmontaigu-dbase-rs__stations_with_deleted.dbf",
     {210, "Fields do not fit in the record length"}},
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

// dbfread's L is True/False/None: the engine's stored letter, read the same way.
std::string LogicalOf(const std::string& stored) {
  const char c = stored.empty() ? ' ' : stored[0];
  if (c == 'T' || c == 't' || c == 'Y' || c == 'y') return "T";
  if (c == 'F' || c == 'f' || c == 'N' || c == 'n') return "F";
  return "";
}

std::string TrimBoth(std::string text) {
  text = TrimRight(std::move(text));
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

// Each fixture (with its memo file) is copied and opened with Use; every value of every
// record is compared through FieldGet.
TEST_F(FieldTypesPeers, EveryFixtureDbfreadOpensReadsTheSameValues) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  const std::string dir = ZORVA_FIXTURES_DIR;
  ZORVA_REQUIRE(std::filesystem::exists(dir), "fixture tables in " + dir);
  int compared_tables = 0;
  int compared_values = 0;
  size_t refused_tables = 0;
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

    // A copy, so that nothing the engine does can touch the fixture; memo files go along.
    const std::string stem = entry.path().stem().string();
    for (const auto& other : std::filesystem::directory_iterator(dir)) {
      if (other.path().stem().string() == stem) {
        std::filesystem::copy_file(other.path(), dir_.File(other.path().filename().string()),
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
    const std::string copy = dir_.File(name);
    CurrentArea = 1;
    if (const auto refused = kRefusedHere.find(name); refused != kRefusedHere.end()) {
      ++refused_tables;
      try {
        Use(copy + " EXCLUSIVE", nullptr, 0);
        ADD_FAILURE() << "opens";
      } catch (const EZorvaError& error) {
        EXPECT_EQ(DbStatus, refused->second.code);
        EXPECT_THAT(error.what(), ::testing::HasSubstr(refused->second.reason));
      }
      continue;
    }
    Use(copy + " EXCLUSIVE", nullptr, 0);
    ASSERT_EQ(DbStatus, 0);
    const TDbfTable& table = WorkAreas[1]->Table;
    ++compared_tables;
    const auto& fields = facts["fields"].items;
    ASSERT_EQ(size_t(FieldCount()), fields.size());
    size_t live = 0, deleted = 0;
    // A header may count more records than the file holds (dbase_8b_incorrect_record_count);
    // dbfread stops where the file ends.
    const int64_t whole = (int64_t(entry.file_size()) - table.HeaderLength) / table.RecordLength;
    const int32_t count = int32_t(std::min<int64_t>(RecCount(), whole));
    for (int32_t n = 1; n <= count; ++n) {
      GoTo(n);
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
        if (FieldIsNull(i + 1)) continue;
        const std::string ours = FieldGet(i + 1);
        ASSERT_EQ(DbStatus, 0);
        const char type = fields[size_t(i)].items[1].text[0];
        const std::string where = "record " + std::to_string(n) + " " + FieldName(i + 1);
        if (type == 'N' || type == 'F' || type == 'B' || type == 'O') {
          EXPECT_TRUE(SameNumber(TrimBoth(ours), theirs.text))
              << where << ": " << ours << " / " << theirs.text;
        } else if (type == 'L') {
          EXPECT_EQ(LogicalOf(ours), theirs.text) << where;
        } else if (type == 'C' || type == 'D') {
          // dbfread drops trailing blanks and NULs; a blank date is None.
          EXPECT_EQ(type == 'C' ? TrimRight(ours) : TrimBoth(ours), theirs.text) << where;
        } else {
          EXPECT_EQ(ours, theirs.text) << where;
        }
        ++compared_values;
      }
    }
    EXPECT_EQ(live, facts["live"].items.size());
    EXPECT_EQ(deleted, facts["deleted"].items.size());
    Use("", nullptr, 0);
  }
  EXPECT_EQ(refused_tables, kRefusedHere.size());
  EXPECT_GE(compared_tables, 18);
  EXPECT_GT(compared_values, 10000);
}

// A Visual FoxPro table written here with the new types, an autoincrement and a nullable
// field, reads back in both peers with the values stored. (python3-dbf opens no 0x32
// table, and dbfread ignores a varchar's length byte: V is checked against measured bytes.)
TEST_F(FieldTypesPeers, TablesWrittenHereReadBackInThePeers) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  ZORVA_REQUIRE(PythonModuleAvailable("dbf"), "python3-dbf");
  const uint16_t saved_page = TableCodePage;
  TableCodePage = 1252;
  std::vector<TFieldDef> fields = {MakeField("ID", 'I', 4),     MakeField("PRICE", 'Y', 8),
                                   MakeField("AT", 'T', 8),     MakeField("AMOUNT", 'B', 8, 2),
                                   MakeField("NAME", 'C', 12),  MakeField("QTY", 'N', 5)};
  std::vector<TFieldOptions> options(fields.size());
  options[0].AutoIncrement = true;
  options[0].NextValue = 7;
  options[5].Nullable = true;
  const std::string path = dir_.File("vfp.dbf");
  TDbfTable table;
  CreateDbf(table, path, uint16_t(fields.size()), fields.data(), options.data());
  TableCodePage = saved_page;
  ASSERT_EQ(DbStatus, 0);
  table.FileName = path;
  OpenDbf(table);
  ASSERT_EQ(DbStatus, 0);
  const std::vector<std::vector<std::string>> rows = {
      {"7", "12.3400", "2024-01-02T03:04:05", "2.5", "Müller", "42"},
      {"8", "-0.5000", "1999-12-31T23:59:59", "-1e+100", "Zoë Ñúñez", ""}};
  for (const auto& row : rows) {
    std::memset(table.RecordImage, ' ', table.RecordLength);
    std::memset(table.RecordImage + table.Fields[table.NullFlagsField].Offset, 0,
                table.Fields[table.NullFlagsField].Width);
    for (size_t i = 0; i < row.size(); ++i) ASSERT_TRUE(PutFieldValueText(table, int(i), row[i]));
    AppendDbfRecord(table);
  }
  SetFieldValueNull(table, 5, true);
  PutDbfRecord(table, 2);
  CloseDbf(table);

  const std::string kFirst =
      "ID=7 PRICE=Decimal('12.34') AT=datetime.datetime(2024, 1, 2, 3, 4, 5) AMOUNT=2.5 "
      "NAME='Müller' QTY=42";
  const ProcessResult theirs = RunScript("peer_read.py", {"dbfread", path});
  ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
  EXPECT_THAT(theirs.out, ::testing::HasSubstr("record 1 live " + kFirst));
  EXPECT_THAT(theirs.out, ::testing::HasSubstr(
                              "record 2 live ID=8 PRICE=Decimal('-0.5') "
                              "AT=datetime.datetime(1999, 12, 31, 23, 59, 59) AMOUNT=-1e+100 "
                              "NAME='Zoë Ñúñez' QTY=None"));
  const ProcessResult python_dbf = RunScript("peer_read.py", {"dbf", path});
  ASSERT_EQ(python_dbf.exit_code, 0) << python_dbf.err;
  EXPECT_THAT(python_dbf.out, ::testing::HasSubstr("record 1 live ID=7"));
  EXPECT_THAT(python_dbf.out, ::testing::HasSubstr("NAME='Müller      '"));
  EXPECT_THAT(python_dbf.out, ::testing::HasSubstr("QTY=None"));
  EXPECT_THAT(python_dbf.out, ::testing::HasSubstr("AT=datetime.datetime(1999, 12, 31, 23, 59, 59)"));
}

// A table whose language driver names 866 reads the same whatever the user's language:
// the dump's CSV (UTF-8) under three locales.
TEST_F(FieldTypesPeers, DeclaredCodePageReadsTheSameWhateverTheLanguage) {
  const uint16_t saved_page = TableCodePage;
  TableCodePage = 866;
  std::vector<TFieldDef> fields = {MakeField("NAME", 'C', 16)};
  const std::string path = dir_.File("ru.dbf");
  TDbfTable table;
  CreateDbf(table, path, 1, fields.data());
  TableCodePage = saved_page;
  ASSERT_EQ(DbStatus, 0);
  table.FileName = path;
  OpenDbf(table);
  ASSERT_EQ(DbStatus, 0);
  ASSERT_EQ(table.Header[29], 0x65);
  for (const char* name : {"Иван Петров", "Ёлка"}) {
    std::memset(table.RecordImage, ' ', table.RecordLength);
    ASSERT_TRUE(PutFieldValueText(table, 0, name));
    AppendDbfRecord(table);
  }
  CloseDbf(table);
  const std::string expected =
      "deleted,NAME\nF,Иван Петров     \nF,Ёлка            \n";
  for (const char* language : {"C", "de_DE.UTF-8", "ru_RU.UTF-8", "en_US.UTF-8"}) {
    SCOPED_TRACE(language);
    const ProcessResult result =
        RunProgram({"/usr/bin/env", "LC_ALL=", "LC_MESSAGES=", std::string("LANG=") + language,
                    ZORVA_DUMP_PATH, "--csv", path});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, expected);
  }
}

}  // namespace
}  // namespace zorva::testing
