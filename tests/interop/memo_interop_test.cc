// Memo files between Zorva and the peers: the memos of the fixture tables as dbfread reads
// them, memos Zorva wrote as dbfread and python3-dbf read them, and memos python3-dbf wrote.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/interop/peers.h"

namespace zorva::testing {
namespace {

const std::string kFixtures = ZORVA_FIXTURES_DIR;
constexpr uint8_t kReadShared = 64;
const size_t kLengths[] = {0, 1, 511, 512, 513, 100000};

// The same text the peer script writes: ANSI letters and CR LF inside.
std::string MemoText(size_t length) {
  const std::string base = "Zorva memo \xe9\xe8\xfc\xc4 text\r\n";
  std::string text;
  while (text.size() < length) text += base;
  return text.substr(0, length);
}

std::string Hex(const std::string& bytes) {
  if (bytes.empty()) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The memo file as it is on disk (the fixtures' extensions are in either case).
std::string MemoPathOf(const TDbfTable& table) {
  const std::string name = MemoFileNameOf(table);
  if (FileExists(name)) return name;
  std::string upper = name;
  for (size_t i = upper.size() - 3; i < upper.size(); ++i) upper[i] = char(std::toupper(upper[i]));
  return upper;
}

// dbfread takes the length of a dBASE IV memo for its data alone, reads the 8 bytes after
// the memo with it, and cuts what it read at the first 0x1F.
std::string AsDbfreadReadsDbase4(const TMemoFile& memo, const std::string& path, uint32_t block,
                                 std::string bytes) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(int64_t(block) * memo.BlockSize + 8 + int64_t(bytes.size()));
  char after[8];
  file.read(after, sizeof after);
  bytes.append(after, size_t(file.gcount()));
  return bytes.substr(0, bytes.find('\x1f'));
}

// Every memo of the table through the memo layer, in the script's line format; with
// `as_dbfread` a dBASE IV memo the way dbfread reads it.
std::string ZorvaMemoLines(const std::string& path, bool as_dbfread = false) {
  TDbfTable table;
  table.FileName = path;
  table.OemTranslate = false;
  const uint8_t saved_mode = FileOpenMode;
  FileOpenMode = kReadShared;
  OpenDbf(table);
  FileOpenMode = saved_mode;
  TMemoFile memo;
  std::string problem;
  EXPECT_EQ(OpenMemoFile(memo, MemoFileNameOf(table), table.Header[0], kReadShared, problem), 0)
      << problem;
  std::ostringstream lines;
  for (int32_t r = 1; r <= table.RecordCount; ++r) {
    GetDbfRecord(table, r);
    for (int i = 0; i < table.FieldCount; ++i) {
      const TFieldDef& field = table.Fields[i];
      if (field.FieldType != 'M') continue;
      const int32_t block = MemoBlockFromField(
          table, field,
          std::string_view(reinterpret_cast<const char*>(table.RecordImage + field.Offset),
                           field.Width));
      TMemoData data;
      EXPECT_EQ(ReadMemo(memo, uint32_t(block), data, problem), 0)
          << problem << " record " << r << " block " << block;
      if (as_dbfread && block != 0 && memo.Format == TMemoFormat::Dbase4) {
        data.Bytes = AsDbfreadReadsDbase4(memo, MemoPathOf(table), uint32_t(block), data.Bytes);
      }
      lines << r << ' ' << field.Name.str() << ' ' << Hex(data.Bytes) << '\n';
    }
  }
  CloseMemoFile(memo);
  CloseDbf(table);
  return lines.str();
}

std::string PeerMemoLines(const std::string& tool, const std::string& path) {
  const ProcessResult result = RunScript("memo_peers.py", {"read", tool, path});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

class MemoInterop : public InteropTest {
 protected:
  void SetUp() override {
    InteropTest::SetUp();
    AnsiTables = true;  // the bytes as written, so both sides see the same ones
    saved_host_text_ = HostText;
    HostText = kHostTextAnsi;  // and the commands take and give those very bytes
  }
  void TearDown() override {
    HostText = saved_host_text_;
    InteropTest::TearDown();
  }
  uint8_t saved_host_text_ = kHostTextUtf8;

  // A table NAME C 10, NOTE M with one record per text, written through the commands. The
  // fourth record's memo is first written longer, then replaced, so the peers see the
  // memo that replaced it.
  void WriteMemoTable(const std::string& path, uint8_t version,
                      const std::vector<std::string>& texts) {
    DefaultDbfVersion = version;
    TFieldDef fields[] = {MakeField("NAME", 'C', 10), MakeField("NOTE", 'M', 10)};
    TDbfTable scratch;
    CreateDbf(scratch, path, 2, fields);
    Use(path + " EXCLUSIVE", nullptr, 0);
    for (size_t i = 0; i < texts.size(); ++i) {
      ClearRecord();
      Append();
      if (i == 3) MemoPut(2, MemoText(2000));
      MemoPut(2, texts[i]);
      Replace();
    }
    Use("", nullptr, 0);
  }
};

// Every memo of the fixture tables with memo files, record by record (deleted ones too),
// byte for byte as dbfread gives it.
TEST_F(MemoInterop, FixtureMemosReadAsDbfreadReadsThem) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  enum State { kCompared, kPeerCannotRead };
  struct Fixture {
    const char* table;
    State state;
  };
  // dbfread does not read dBASE 7 tables: that one only has to open.
  const Fixture kTables[] = {
      {"infused-dbf__dbase_83.dbf", kCompared},
      {"infused-dbf__dbase_8b.dbf", kCompared},
      {"infused-dbf__dbase_f5.dbf", kCompared},
      {"infused-dbf__calls.dbf", kCompared},
      {"luads-php-xbase__Foxpro2.dbf", kCompared},
      {"luads-php-xbase__pr90.dbf", kCompared},
      {"olemb-dbfread__memotest.dbf", kCompared},
      {"luads-php-xbase__dBaseVII.dbf", kPeerCannotRead},
      {"yellowfeather-DbfDataReader__client.dbf", kCompared},
      {"majkel89-dbase__test.dbf", kCompared},
  };
  for (const Fixture& f : kTables) {
    SCOPED_TRACE(f.table);
    const std::string path = kFixtures + "/" + f.table;
    if (f.state != kCompared) {
      TDbfTable table;
      table.FileName = path;
      AutoReport = false;
      OpenDbf(table);
      AutoReport = true;
      ASSERT_EQ(DbStatus, 0);
      CloseDbf(table);
      continue;
    }
    const std::string ours = ZorvaMemoLines(path, true);
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, PeerMemoLines("dbfread", path));
  }
}

// dbfread reads all three layouts Zorva writes; python3-dbf has no dBASE IV memo tables and
// reads the other two.
TEST_F(MemoInterop, PeersReadMemosZorvaWrote) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbfread"), "python3-dbfread");
  ZORVA_REQUIRE(PythonModuleAvailable("dbf"), "python3-dbf");
  std::vector<std::string> texts;
  for (const size_t length : kLengths) texts.push_back(MemoText(length));
  struct Layout {
    const char* name;
    uint8_t version;
    bool python_dbf_reads;
  };
  const Layout kLayouts[] = {{"db3", 0x83, true}, {"db4", 0x8B, false}, {"fpt", 0xF5, true}};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::string path = dir_.File(std::string(layout.name) + ".dbf");
    WriteMemoTable(path, layout.version, texts);
    std::ostringstream expected;
    for (size_t i = 0; i < texts.size(); ++i) {
      expected << i + 1 << " NOTE " << Hex(texts[i]) << '\n';
    }
    EXPECT_EQ(PeerMemoLines("dbfread", path), expected.str());
    if (layout.python_dbf_reads) {
      // It fails on the pointer of an empty memo, which is "0" rather than blanks.
      std::string as_python_dbf = expected.str();
      as_python_dbf.replace(as_python_dbf.find("1 NOTE -"), 8, "1 NOTE <error TypeError>");
      EXPECT_EQ(PeerMemoLines("dbf", path), as_python_dbf);
    }
    EXPECT_EQ(ZorvaMemoLines(path), expected.str());
  }
}

// python3-dbf marks no memo in a Visual FoxPro table's flags, so only its dBASE III and
// FoxPro tables are read here.
TEST_F(MemoInterop, ZorvaReadsMemosPythonDbfWrote) {
  ZORVA_REQUIRE(PythonModuleAvailable("dbf"), "python3-dbf");
  for (const char* kind : {"db3", "fp"}) {
    SCOPED_TRACE(kind);
    const std::string path = dir_.File(std::string(kind) + ".dbf");
    const ProcessResult written = RunScript("memo_peers.py", {"write", kind, path});
    ASSERT_EQ(written.exit_code, 0) << written.err;
    std::ostringstream expected;
    int n = 0;
    for (const size_t length : kLengths) {
      expected << ++n << " NOTE " << Hex(MemoText(length)) << '\n';
    }
    EXPECT_EQ(ZorvaMemoLines(path), expected.str());
  }
}

}  // namespace
}  // namespace zorva::testing
