// CreateDbf: normalisation of the definitions, the header of every variant, the memo
// files, and the refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/dbf4/table_fixture.h"

namespace zorva::testing {
namespace {

using CreateDbfTest = TableTest;

// The date as a table header stores it: three bytes, the year counted from 1900, so 2024 is 124.
std::vector<uint8_t> Today() {
  uint16_t year, month, day, dow;
  GetDate(year, month, day, dow);
  return {uint8_t(year - 1900), uint8_t(month), uint8_t(day)};
}

// Builds the expected file by hand, so any byte that CreateDbf writes differently shows, including
// the ones that must stay zero.
TEST_F(CreateDbfTest, DemoTableIsWrittenByteForByte) {
  Create("out_dbf.dbf", DemoFields());
  // 32 bytes of prolog, three descriptors of 32, the header end mark and the end-of-file mark: 32
  // + 96 + 1 + 1 = 130.
  std::vector<uint8_t> expected(130, 0);
  expected[0] = 0x03;
  const std::vector<uint8_t> today = Today();
  std::copy(today.begin(), today.end(), expected.begin() + 1);
  // Header length and record length are 16-bit, low byte first; both fit one byte here. The record
  // is the deletion flag plus the widths: 1 + 10 + 8 + 9 = 28.
  expected[8] = 129;
  expected[10] = 28;
  const struct {
    const char* name;
    uint8_t width, decimals;
  } descriptors[] = {{"C_ID", 10, 0}, {"MINUTE", 8, 2}, {"Q", 9, 4}};
  for (int i = 0; i < 3; ++i) {
    // Descriptors start at 32, 64 and 96. The name sits at the front, the type at 11, the width at
    // 16 and the decimals at 17.
    const size_t at = 32 + size_t(i) * 32;
    for (size_t c = 0; descriptors[i].name[c]; ++c)
      expected[at + c] = uint8_t(descriptors[i].name[c]);
    expected[at + 11] = 'N';
    expected[at + 16] = descriptors[i].width;
    expected[at + 17] = descriptors[i].decimals;
  }
  expected[128] = 0x0D;
  expected[129] = 0x1A;
  EXPECT_EQ(ReadFileBytes(Path("out_dbf.dbf")), expected);
  EXPECT_FALSE(FileExists(Path("out_dbf.dbt")));
  EXPECT_TRUE(CapturedReports.empty());
}

TEST_F(CreateDbfTest, DescriptorDescribesTheClosedNewFile) {
  std::vector<TFieldDef> fields = DemoFields();
  TDbfTable table;
  // The name has no extension, so CreateDbf adds one; the descriptor must show the full name.
  CreateDbf(table, Path("demo"), 3, fields.data());
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(table.FileName.str(), Path("demo.dbf"));
  // CreateDbf closes the file again: the field array and record image are gone, but the lengths
  // and the copied header still describe what was written.
  EXPECT_EQ(table.HeaderState, kHeaderClosed);
  EXPECT_EQ(table.Fields, nullptr);
  EXPECT_EQ(table.RecordImage, nullptr);
  EXPECT_EQ(table.HeaderLength, 129);
  EXPECT_EQ(table.RecordLength, 28);
  EXPECT_EQ(table.FieldCount, 3);
  EXPECT_FALSE(table.HasMemo);
  EXPECT_EQ(table.Header[0], 3);
  EXPECT_TRUE(FileExists(Path("demo.dbf")));
}

// A definition as passed in, and the name, type, width and decimals it must have afterwards, both
// in the caller's array and in the file.
struct NormaliseCase {
  const char* label;
  uint8_t version;
  TFieldDef in;
  const char* name;
  char type;
  uint8_t width, decimals;
};

TEST_F(CreateDbfTest, NormalisesDefinitionsInPlace) {
  // The labels give the versions in decimal: 131 is 0x83 and 139 is 0x8B. Date, logical and memo
  // fields have a fixed width, so whatever was asked for is replaced and the decimals become 0.
  const NormaliseCase cases[] = {
      {"blanks and lower case", 0x8B, MakeField("  abc ", 'c', 5), "ABC", 'C', 5, 0},
      {"date width forced", 0x8B, MakeField("d", 'd', 3, 2), "D", 'D', 8, 0},
      {"logical width forced", 0x8B, MakeField("l", 'L', 7, 3), "L", 'L', 1, 0},
      {"memo width forced", 0x8B, MakeField("m", 'm', 3, 1), "M", 'M', 10, 0},
      {"float kept", 0x8B, MakeField("f", 'f', 12, 3), "F", 'F', 12, 3},
      {"float under 131 stored as N", 0x83, MakeField("f", 'F', 12, 3), "F", 'N', 12, 3},
      {"binary under 139", 0x8B, MakeField("b", 'b', 1), "B", 'B', 10, 0},
      {"long name cut", 0x8B, MakeField("abcdefghij", 'C', 1), "ABCDEFGHIJ", 'C', 1, 0},
  };
  for (const NormaliseCase& c : cases) {
    SCOPED_TRACE(c.label);
    DefaultDbfVersion = c.version;
    // CreateDbf rewrites the array it is given, so it gets a copy and the case keeps its input.
    std::vector<TFieldDef> fields = {c.in};
    TDbfTable table;
    CreateDbf(table, Path("norm.dbf"), 1, fields.data());
    ASSERT_EQ(DbStatus, 0);
    EXPECT_EQ(fields[0].Name.str(), c.name);
    EXPECT_EQ(fields[0].FieldType, c.type);
    EXPECT_EQ(fields[0].Width, c.width);
    EXPECT_EQ(fields[0].Decimals, c.decimals);
    const std::vector<uint8_t> bytes = ReadFileBytes(Path("norm.dbf"));
    // The name has 11 bytes in the descriptor, so even the ten letters of the longest case are
    // followed by a zero that ends the string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[32])), c.name);
    EXPECT_EQ(bytes[32 + 11], uint8_t(c.type));
    EXPECT_EQ(bytes[32 + 16], c.width);
    EXPECT_EQ(bytes[32 + 17], c.decimals);
    // The record is the deletion flag and the single field, so a date gives 1 + 8 = 9 whatever
    // width was passed.
    EXPECT_EQ(GetLe16(&bytes[10]), 1 + c.width);
  }
}

// A definition that the given version must refuse, for its name, its width or a type the version
// does not have.
struct RefusalCase {
  const char* label;
  uint8_t version;
  TFieldDef field;
};

TEST_F(CreateDbfTest, InvalidDefinitionIsRefusedBeforeAnyFile) {
  const RefusalCase cases[] = {
      {"empty name", 0x8B, MakeField("   ", 'C', 5)},
      {"character width 0", 0x8B, MakeField("A", 'C', 0)},
      {"numeric width 0", 0x8B, MakeField("A", 'N', 0)},
      {"float width 0", 0x8B, MakeField("A", 'F', 0)},
      {"unknown type", 0x8B, MakeField("A", 'X', 4)},
      {"binary under 131", 0x83, MakeField("A", 'B', 10)},
      {"general under 245", 0xF5, MakeField("A", 'G', 10)},
      {"picture under 3", 0x03, MakeField("A", 'P', 10)},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    CapturedReports.clear();
    DefaultDbfVersion = c.version;
    // A good field comes first, so the check has to go past it, and the whole table is refused for
    // the second one alone.
    std::vector<TFieldDef> fields = {MakeField("OK", 'C', 3), c.field};
    TDbfTable table;
    CreateDbf(table, Path("bad.dbf"), 2, fields.data());
    EXPECT_EQ(DbStatus, 211);
    // One failure makes one report, and since the definitions are checked before the file is
    // created, nothing is left on disk.
    ASSERT_EQ(CapturedReports.size(), 1u);
    EXPECT_EQ(CapturedReports[0].code, 211);
    EXPECT_EQ(CapturedReports[0].context, "Invalid dBASE field definition [CreateDBF]");
    EXPECT_FALSE(FileExists(Path("bad.dbf")));
  }
}

TEST_F(CreateDbfTest, FieldsAfterTheFailingOneKeepTheirValues) {
  // The first field fails for its width 0, after its name was already trimmed and put in capitals.
  // The second is not reached, so it keeps its blanks, and its date width stays 3 instead of
  // becoming 8.
  std::vector<TFieldDef> fields = {MakeField(" a ", 'c', 0), MakeField(" b ", 'd', 3, 2)};
  TDbfTable table;
  CreateDbf(table, Path("bad.dbf"), 2, fields.data());
  EXPECT_EQ(DbStatus, 211);
  EXPECT_EQ(fields[0].Name.str(), "A");
  EXPECT_EQ(fields[1].Name.str(), " b ");
  EXPECT_EQ(fields[1].FieldType, 'D');  // type letters are upper-cased up front
  EXPECT_EQ(fields[1].Width, 3);
  EXPECT_EQ(fields[1].Decimals, 2);
}

// Names at the length limit: a name whose table or memo name would pass 255 characters is
// refused with 3 before any file is touched; cut, it would create or empty another file
// (with a memo, the table itself).
TEST_F(CreateDbfTest, NameLongerThanTheLimitOnceExtendedIsRefusedBeforeAnyFile) {
  // Working in the directory itself keeps the names relative, so their length is that of the file
  // name alone.
  ScopedChdir in_dir(dir_.path());
  struct Case {
    std::string name;
    bool memo;
    bool refused;
  };
  // The limit is checked on the finished names. 251 letters and .dbf make exactly 255 and pass,
  // 252 make 256 and fail. With an extension given, the table name stays as it is, but the memo
  // swaps it for three letters: 252 + .d is 254, its memo 256.
  const Case kCases[] = {
      {std::string(251, 'n'), false, false},         // n...n.dbf: 255
      {std::string(252, 'n'), false, true},          // 256, cut it would be n...n.db
      {std::string(251, 'm'), true, false},          // both 255
      {std::string(252, 'm'), true, true},           // the memo name cut is the table's
      {std::string(252, 'd') + ".d", true, true},    // the table fits, its memo does not
      {std::string(250, 'e') + ".d", true, false},   // e...e.d and e...e.dbt (254)
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name.substr(248) + (c.memo ? " memo" : ""));
    // What a cut name would have hit: it must stay as it is.
    const std::string cut = (c.name + ".dbf").substr(0, 255);
    // A marker file under the cut name. In a refused case it must keep its four bytes; where the
    // full name is exactly 255 long, it is the table itself and gets replaced.
    WriteFileBytes(cut, {'k', 'e', 'e', 'p'});
    std::vector<TFieldDef> fields = {MakeField("NAME", 'C', 5)};
    if (c.memo) fields.push_back(MakeField("NOTES", 'M', 10));
    CapturedReports.clear();
    TDbfTable table;
    CreateDbf(table, c.name, uint16_t(fields.size()), fields.data());
    if (c.refused) {
      EXPECT_EQ(DbStatus, 3);
      ASSERT_EQ(CapturedReports.size(), 1u);
      EXPECT_EQ(CapturedReports[0].context, "File name too long: " + c.name + " [CreateDbf]");
      EXPECT_EQ(ReadFileBytes(cut), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    } else {
      EXPECT_EQ(DbStatus, 0);
      const std::string table_name = c.name.find('.') == std::string::npos ? c.name + ".dbf" : c.name;
      // Prolog, 32 bytes for each field, header end mark and end-of-file mark: 98 bytes with the
      // memo field, 66 without.
      EXPECT_EQ(FileSize(table_name), c.memo ? 32 + 64 + 1 + 1 : 32 + 32 + 1 + 1);
      if (c.memo) {
        const std::string stem = table_name.substr(0, table_name.rfind('.'));
        EXPECT_EQ(FileSize(stem + ".dbt"), 24);
      }
    }
    // Removes the marker, so that it does not stay behind for the next case.
    std::remove(cut.c_str());
  }
  // The memo file alone: its name must fit too.
  CapturedReports.clear();
  // The extension is added inside CreateMemoFile: 252 + 4 = 256, one too many. Cut to 255, the
  // name would end in .db, the file looked for below.
  CreateMemoFile(std::string(252, 'z'), kVersionDbase4Memo, 512, "test");
  EXPECT_EQ(DbStatus, 3);
  EXPECT_FALSE(FileExists(std::string(252, 'z') + ".db"));
}

// A name without a file name (a directory) would become a hidden ".dbf" in it.
TEST_F(CreateDbfTest, NameWithoutAFileNameIsRefused) {
  ScopedChdir in_dir(dir_.path());
  ASSERT_EQ(mkdir("dir", 0755), 0);
  // Each of these has nothing that names a file after the last slash: a blank is trimmed away, and
  // the point and double point are directories.
  for (const std::string name : {"dir/", "dir/ ", "dir/.", "dir/..", ""}) {
    SCOPED_TRACE("\"" + name + "\"");
    CapturedReports.clear();
    TDbfTable table;
    std::vector<TFieldDef> fields = DemoFields();
    CreateDbf(table, name, 3, fields.data());
    EXPECT_EQ(DbStatus, 2);
    ASSERT_EQ(CapturedReports.size(), 1u);
    // The message quotes the name as it was passed, blank included.
    EXPECT_EQ(CapturedReports[0].context, "No file name in " + name + " [CreateDbf]");
  }
  EXPECT_FALSE(FileExists("dir/.dbf"));
  EXPECT_FALSE(FileExists(".dbf"));
  // A file whose name starts with the point is still a file name.
  Create("dir/.dbf", DemoFields());
  EXPECT_TRUE(FileExists("dir/.dbf"));
}

TEST_F(CreateDbfTest, RefusesMoreThan255FieldsBeforeAnyFile) {
  // All fields share one name, which creation accepts, as the second half shows; just the count
  // decides here.
  std::vector<TFieldDef> fields(256, MakeField("F", 'C', 1));
  TDbfTable table;
  CreateDbf(table, Path("wide.dbf"), 256, fields.data());
  EXPECT_EQ(DbStatus, 220);
  ASSERT_EQ(CapturedReports.size(), 1u);
  EXPECT_EQ(CapturedReports[0].context,
            "Too many fields (256, at most 255) CreateDBF[" + Path("wide.dbf") + "]");
  EXPECT_FALSE(FileExists(Path("wide.dbf")));

  // The largest allowed count works: 255 * 32 + 33 = 8193 bytes of header, which still fits its
  // 16-bit length, and the end-of-file mark.
  fields.resize(255);
  CreateDbf(table, Path("wide.dbf"), 255, fields.data());
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(FileSize(Path("wide.dbf")), 255 * 32 + 33 + 1);
}

TEST_F(CreateDbfTest, RefusesMemoTableWithBlockSizeZero) {
  MemoBlockSize = 0;
  std::vector<TFieldDef> fields = {MakeField("NOTE", 'M', 10)};
  TDbfTable table;
  CreateDbf(table, Path("memo.dbf"), 1, fields.data());
  EXPECT_EQ(DbStatus, 220);
  ASSERT_EQ(CapturedReports.size(), 1u);
  EXPECT_EQ(CapturedReports[0].context,
            "Memo block size 0 for memo fields CreateDBF[" + Path("memo.dbf") + "]");
  // The refusal comes before either file is created, so no table is left without its memo.
  EXPECT_FALSE(FileExists(Path("memo.dbf")));
  EXPECT_FALSE(FileExists(Path("memo.dbt")));
}

TEST_F(CreateDbfTest, CountZeroMakesAFileThatOpenRefuses) {
  TDbfTable table;
  CreateDbf(table, Path("none.dbf"), 0, nullptr);
  ASSERT_EQ(DbStatus, 0);
  const std::vector<uint8_t> bytes = ReadFileBytes(Path("none.dbf"));
  // Prolog, header end mark and end-of-file mark: 32 + 1 + 1. The record length is 1, the deletion
  // flag alone.
  ASSERT_EQ(bytes.size(), 34u);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(GetLe16(&bytes[8]), 33);
  EXPECT_EQ(GetLe16(&bytes[10]), 1);
  EXPECT_EQ(bytes[32], 0x0D);
  EXPECT_EQ(bytes[33], 0x1A);
  (void)Open(Path("none.dbf"));
  // Creating takes a count of zero, but opening wants at least one field. The message names the
  // file without its directory.
  EXPECT_EQ(DbStatus, 210);
  EXPECT_EQ(CapturedReports.back().context,
            "none.dbf is not a dBASE database. (Number of fields is out of range) [Use/OpenDbf]");
}

// One combination of default version and memo field, the files it must produce, and whether the
// table counts as a memo table once opened again.
struct VariantCase {
  uint8_t default_version;
  bool memo;
  uint8_t version_byte;
  int descriptor_size;
  const char* memo_extension;  // nullptr: no memo file
  int64_t memo_size;
  bool opens_with_memo;
};

TEST_F(CreateDbfTest, EveryVariantRoundTrips) {
  // Without a memo field the versions fall back to 0x03, or to 0x04 for 0x8C. With 0x03 a memo
  // field still gets its memo file, but the version byte does not announce it, so the opened table
  // has HasMemo false.
  const VariantCase cases[] = {
      {0x03, false, 0x03, 32, nullptr, 0, false}, {0x03, true, 0x03, 32, "dbt", 24, false},
      {0x83, false, 0x03, 32, nullptr, 0, false}, {0x83, true, 0x83, 32, "dbt", 513, true},
      {0x8B, false, 0x03, 32, nullptr, 0, false}, {0x8B, true, 0x8B, 32, "dbt", 24, true},
      {0x8C, false, 0x04, 48, nullptr, 0, false}, {0x8C, true, 0x8C, 48, "dbt", 24, true},
      {0xF5, false, 0x03, 32, nullptr, 0, false}, {0xF5, true, 0xF5, 32, "fpt", 512, true},
      // A Visual FoxPro memo needs the real layout: memo flag, FPT header, backlink.
      {0x30, false, 0x03, 32, nullptr, 0, false}, {0x30, true, 0x30, 32, "fpt", 512, true},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "version " << int(c.default_version) << " memo " << c.memo);
    DefaultDbfVersion = c.default_version;
    const std::string name = "v" + std::to_string(c.default_version) + (c.memo ? "m" : "");
    std::vector<TFieldDef> fields = {MakeField("NAME", 'C', 12), MakeField("WHEN", 'D', 8)};
    if (c.memo) fields.push_back(MakeField("NOTE", 'M', 10));
    Create(name + ".dbf", fields);
    const std::vector<uint8_t> bytes = ReadFileBytes(Path(name + ".dbf"));
    const int n = int(fields.size());
    const bool foxpro = c.version_byte == 0x30;
    // The end mark is counted in. With three fields that is 48 * 3 + 69 = 213 bytes in the long
    // layout, 32 * 3 + 33 = 129 in the short one, and 129 + 263 = 392 for 0x30.
    const int header_length =
        c.descriptor_size == 48 ? 48 * n + 69 : 32 * n + 33 + (foxpro ? 263 : 0);
    ASSERT_EQ(bytes.size(), size_t(header_length + 1));
    EXPECT_EQ(bytes[0], c.version_byte);
    EXPECT_EQ(GetLe16(&bytes[8]), header_length);
    if (c.descriptor_size == 48) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[32])), "DBWINWE0");
      // In the 48-byte layout the descriptors start at 68 and the name takes 32 bytes, so the
      // first type letter is at 100.
      EXPECT_EQ(bytes[68 + 32], 'C');
    }
    // Both extensions are looked for, so a memo file of the wrong family is caught too.
    for (const char* ext : {"dbt", "fpt"}) {
      const bool expected = c.memo_extension != nullptr && std::string(ext) == c.memo_extension;
      EXPECT_EQ(FileExists(Path(name + "." + ext)), expected) << ext;
    }
    if (c.memo_extension != nullptr) {
      EXPECT_EQ(FileSize(Path(name + "." + c.memo_extension)), c.memo_size);
    }

    TDbfTable table = Open(Path(name + ".dbf"));
    ASSERT_EQ(DbStatus, 0) << CapturedReports.back().context;
    EXPECT_EQ(table.FieldCount, n);
    EXPECT_EQ(table.HasMemo, c.opens_with_memo);
    EXPECT_EQ(table.Fields[1].Name.str(), "WHEN");
    // The deletion flag takes byte 0 and NAME the next 12, so WHEN starts at 13.
    EXPECT_EQ(table.Fields[1].Offset, 13);
    CloseDbf(table);
  }
}

TEST_F(CreateDbfTest, CustomVersionBytesUseTheDbase4Rules) {
  // The custom bytes replace the version byte that would follow from DefaultDbfVersion: one for
  // tables with a memo field, one for those without.
  CustomVersion = 0x40;
  CustomMemoVersion = 0x41;
  DefaultDbfVersion = 0x8C;  // the 48-byte layout is not used with custom bytes
  Create("plain.dbf", {MakeField("A", 'C', 4), MakeField("B", 'G', 1)});
  Create("plainc.dbf", {MakeField("A", 'C', 4)});
  const std::vector<uint8_t> memo = ReadFileBytes(Path("plain.dbf"));
  const std::vector<uint8_t> plain = ReadFileBytes(Path("plainc.dbf"));
  EXPECT_EQ(memo[0], 0x41);
  EXPECT_EQ(plain[0], 0x40);
  // 32 + 32 + 1 for one field in the short layout; the 48-byte layout would give 48 + 69 = 117.
  EXPECT_EQ(GetLe16(&plain[8]), 65);
  // The memo file still follows DefaultDbfVersion.
  EXPECT_EQ(FileSize(Path("plain.dbt")), 24);

  TDbfTable table = Open(Path("plain.dbf"));
  ASSERT_EQ(DbStatus, 0);
  EXPECT_TRUE(table.HasMemo);
  // The field was defined as G and comes back as M.
  EXPECT_EQ(table.Fields[1].FieldType, 'M');
  CloseDbf(table);
  table = Open(Path("plainc.dbf"));
  ASSERT_EQ(DbStatus, 0);
  EXPECT_FALSE(table.HasMemo);
  CloseDbf(table);
}

TEST_F(CreateDbfTest, MemoFileNameFollowsTheCaseOfTheTableName) {
  const struct {
    const char* given;
    const char* table;
    // The added extension takes the letter case of the name, and the memo extension that of the
    // table's, so the pair still belongs together on a file system that tells cases apart.
    const char* memo;
  } cases[] = {{"t.dbf", "t.dbf", "t.dbt"},
               {"U.DBF", "U.DBF", "U.DBT"},
               {"lower", "lower.dbf", "lower.dbt"},
               {"UPPER", "UPPER.DBF", "UPPER.DBT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    Create(c.given, {MakeField("NOTE", 'M', 10)});
    EXPECT_TRUE(FileExists(Path(c.table)));
    EXPECT_TRUE(FileExists(Path(c.memo)));
  }
}

TEST_F(CreateDbfTest, MemoHeadersHoldTheirFields) {
  DefaultDbfVersion = 0x8B;
  Create("LongMemoName.dbf", {MakeField("NOTE", 'M', 10)});
  std::vector<uint8_t> dbt = ReadFileBytes(Path("LongMemoName.dbt"));
  // The next free block, 1, comes first, low byte first. From byte 8 follow the first eight
  // letters of the table's name, without its extension, and at byte 20 the block size 0x0200,
  // which is 512.
  const std::vector<uint8_t> expected_dbt = {1,   0,   0,   0,   0, 0, 0, 0, 'L',  'o',  'n', 'g',
                                             'M', 'e', 'm', 'o', 0, 0, 2, 1, 0x00, 0x02, 0,   0};
  EXPECT_EQ(dbt, expected_dbt);

  DefaultDbfVersion = 0x83;
  Create("three.dbf", {MakeField("NOTE", 'M', 10)});
  dbt = ReadFileBytes(Path("three.dbt"));
  // One full block of 512 bytes for the header, then a single end mark.
  ASSERT_EQ(dbt.size(), 513u);
  EXPECT_EQ(GetLe32(&dbt[0]), 1u);
  EXPECT_EQ(dbt[512], 0x1A);
  // Everything between the 4-byte block number and the end mark is zero: 512 - 4 = 508.
  EXPECT_EQ(std::count(dbt.begin() + 4, dbt.begin() + 512, 0), 508);

  DefaultDbfVersion = 0xF5;
  const struct {
    uint16_t block_size;
    uint8_t next_free;
  } fpt_cases[] = {{512, 1}, {64, 8}, {100, 6}, {1, 512 % 256}};
  for (const auto& c : fpt_cases) {
    SCOPED_TRACE(c.block_size);
    MemoBlockSize = c.block_size;
    Create("fox.dbf", {MakeField("NOTE", 'M', 10)});
    const std::vector<uint8_t> fpt = ReadFileBytes(Path("fox.fpt"));
    ASSERT_EQ(fpt.size(), 512u);
    // FoxPro memo headers store their numbers high byte first, unlike the table header, so the
    // value is put together by hand.
    const uint32_t next_free = uint32_t(fpt[0]) << 24 | fpt[1] << 16 | fpt[2] << 8 | fpt[3];
    // The header takes 512 bytes, rounded up to whole blocks, and the first block after it is
    // free. For size 100 that is 511 / 100 + 1 = 6, since blocks 0 to 5 cover bytes 0 to 599.
    EXPECT_EQ(next_free, 511u / c.block_size + 1);
    EXPECT_EQ(fpt[6] << 8 | fpt[7], c.block_size);
    EXPECT_EQ(std::count(fpt.begin() + 8, fpt.end(), 0), 504);
  }
}

TEST_F(CreateDbfTest, NameIsTrimmedButMessagesQuoteItAsPassed) {
  std::vector<TFieldDef> demo = DemoFields();
  TDbfTable created;
  // Blanks on both sides are dropped before the extension is added, so it does not land after a
  // blank.
  CreateDbf(created, "  " + Path("spaced") + " ", 3, demo.data());
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(created.FileName.str(), Path("spaced.dbf"));
  EXPECT_EQ(FileSize(Path("spaced.dbf")), 130);

  // The trailing blank shows which form the message uses: it must still be there in the context,
  // although the file name itself is trimmed.
  const std::string missing = dir_.path() + "/no/such/dir/t.dbf ";
  std::vector<TFieldDef> fields = DemoFields();
  TDbfTable table;
  CreateDbf(table, missing, 3, fields.data());
  EXPECT_NE(DbStatus, 0);
  ASSERT_EQ(CapturedReports.size(), 1u);
  EXPECT_EQ(CapturedReports[0].context, "Error writing " + missing + ". [CreateDbf]");
}

TEST_F(CreateDbfTest, MemoFileThatCannotBeCreatedIsReported) {
  // A directory under the memo's name makes the creation of that file fail, whatever rights the
  // test runs with.
  ASSERT_EQ(mkdir(Path("blocked.dbt").c_str(), 0700), 0);
  std::vector<TFieldDef> fields = {MakeField("NOTE", 'M', 10)};
  TDbfTable table;
  CreateDbf(table, Path("blocked.dbf"), 1, fields.data());
  EXPECT_NE(DbStatus, 0);
  ASSERT_EQ(CapturedReports.size(), 1u);
  EXPECT_EQ(CapturedReports[0].context,
            "Cannot create memo file " + Path("blocked.dbt") + " [CreateDbf()]");
  // The table was already complete when its memo failed, and it stays: 65 bytes of header and the
  // end mark.
  EXPECT_EQ(FileSize(Path("blocked.dbf")), 32 + 33 + 1);
}

// Write seam: every write of exactly FailingSize bytes fails with a full disk.
unsigned long FailingSize = 0;
// Stands in for the positioned write and picks its victim by size alone, so one chosen step of the
// creation fails while the others reach the disk. It reports the failure as the system call does,
// with -1 and errno set.
long FailSizedWrite(int fd, const void* buffer, unsigned long count, long long offset) {
  if (count == FailingSize) {
    errno = ENOSPC;
    return -1;
  }
  return long(pwrite(fd, buffer, count, offset));
}

TEST_F(CreateDbfTest, FailedCloseOrMemoWriteIsReportedWithItsContext) {
  // Each case names one write by its size and gives the report and the memo file that must be
  // there afterwards.
  const struct {
    const char* label;
    unsigned long failing_size;  // 32: the prolog written by the close; 24: the DBT header
    const char* context;         // "@" the table name, "%" the memo name
    int64_t memo_size;           // -1: no memo file
  } cases[] = {
      {"close of the table", 32, "File:  @ [CloseDbf(@)]", -1},
      {"memo header", 24, "% [CreateDbf()]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CapturedReports.clear();
    // A memo file from an earlier pass would spoil the check that none exists.
    std::remove(Path("t.dbt").c_str());
    FailingSize = c.failing_size;
    // The failing write is in place for this one call and is taken out again before the checks.
    WriteFunctionForTests = FailSizedWrite;
    std::vector<TFieldDef> fields = {MakeField("NOTE", 'M', 10)};
    TDbfTable table;
    CreateDbf(table, Path("t.dbf"), 1, fields.data());
    WriteFunctionForTests = nullptr;
    EXPECT_EQ(DbStatus, 101);
    ASSERT_EQ(CapturedReports.size(), 1u);
    std::string context = c.context;
    // Fills in one mark on each pass until none is left; the first context has two.
    for (size_t at; (at = context.find('@')) != std::string::npos;)
      context.replace(at, 1, Path("t.dbf"));
    for (size_t at; (at = context.find('%')) != std::string::npos;)
      context.replace(at, 1, Path("t.dbt"));
    EXPECT_EQ(CapturedReports[0].context, context);
    // Even after a failed write the table must end up closed.
    EXPECT_EQ(table.HeaderState, kHeaderClosed);
    EXPECT_TRUE(FileExists(Path("t.dbf")));
    // The close of the table comes before the memo file, so its failure means no memo at all. When
    // the memo header fails, the file already exists, with 0 bytes.
    EXPECT_EQ(FileExists(Path("t.dbt")), c.memo_size >= 0);
    if (c.memo_size >= 0) {
      EXPECT_EQ(FileSize(Path("t.dbt")), c.memo_size);
    }
  }
}

TEST(SwapBytes, ReversesByteOrder) {
  EXPECT_EQ(SwapBytes32(0x01020304u), 0x04030201u);
  EXPECT_EQ(SwapBytes16(0x0102), 0x0201);
  EXPECT_EQ(MemoFileExtension(0xF5), "FPT");
  EXPECT_EQ(MemoFileExtension(0x30), "FPT");
  EXPECT_EQ(MemoFileExtension(0x83), "DBT");
  // There is no fixture here to put the setting back, so the test does it by hand.
  const uint8_t saved = DefaultDbfVersion;
  DefaultDbfVersion = 0xF5;
  EXPECT_EQ(MemoFileExtension(0x99), "FPT");  // unknown bytes follow the default
  DefaultDbfVersion = saved;
  // The point in the directory name must not be taken for the start of the extension.
  EXPECT_EQ(BaseFileName("/a/b.c/name.dbf").str(), "name");
}

}  // namespace
}  // namespace zorva::testing
