// MemoGet, MemoPut and MemoType on work areas: storing with the record, the statuses and
// their contexts, damaged and missing memo files, code pages, Visual FoxPro pointers, the
// hooks, packing and emptying, and several processes writing memos to one shared file.

#include "dbflow/memo_fields.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <set>
#include <sstream>

#include "tests/common/child.h"
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

namespace fs = std::filesystem;

#pragma pack(push, 1)
// NAME C 10, NOTE M, QTY N 5.0.
struct NoteBuffer {
  uint8_t Deleted = 0;
  uint8_t NameLength = 0;
  char Name[10] = {};
  int32_t Note = 0;
  int32_t Qty = 0;
};
#pragma pack(pop)
static_assert(sizeof(NoteBuffer) == 20);

void CreateNoteTable(const std::string& name, uint8_t version) {
  const uint8_t saved = DefaultDbfVersion;
  DefaultDbfVersion = version;
  TFieldDef fields[] = {MakeField("NAME", 'C', 10), MakeField("NOTE", 'M', 10),
                        MakeField("QTY", 'N', 5)};
  TDbfTable table;
  CreateDbf(table, name, 3, fields);
  DefaultDbfVersion = saved;
}

// NAME C 10, NOTE M, QTY N 5 in a table whose version byte says it has no memo file, with
// one record.
void WriteTableWithoutMemoFile(const std::string& name) {
  std::vector<uint8_t> bytes(129, 0);
  bytes[0] = 0x03;
  PutLe32(&bytes[4], 1);
  PutLe16(&bytes[8], 129);
  PutLe16(&bytes[10], 26);
  const char* names[] = {"NAME", "NOTE", "QTY"};
  const char types[] = {'C', 'M', 'N'};
  const uint8_t widths[] = {10, 10, 5};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(&bytes[size_t(32 + 32 * i)], names[i], std::strlen(names[i]));
    bytes[size_t(32 + 32 * i + 11)] = uint8_t(types[i]);
    bytes[size_t(32 + 32 * i + 16)] = widths[i];
  }
  bytes[128] = 0x0D;
  const std::string record = " x                  1    1";
  bytes.insert(bytes.end(), record.begin(), record.end());
  bytes.push_back(0x1A);
  WriteFileBytes(name, bytes);
}

void SetName(NoteBuffer& buffer, const std::string& name) {
  buffer.NameLength = uint8_t(name.size());
  std::memcpy(buffer.Name, name.data(), name.size());
}

std::string WriterText(const std::string& tag, int i) {
  return tag + "-" + std::to_string(i) + std::string(size_t(i * 7), '.');
}

void CopyFixture(const std::string& table, const std::string& memo) {
  const std::string dir = ZORVA_FIXTURES_DIR;
  fs::copy_file(dir + "/" + table, table);
  fs::copy_file(dir + "/" + memo, memo);
}

// The size of the current area's memo file as the engine sees it (an exclusive open may
// keep a reserved tail on disk).
int64_t AreaMemoSize() {
  uint16_t status = 0;
  std::string problem;
  const TMemoFile* memo = AreaMemoFile(status, problem);
  return memo != nullptr ? memo->Size : -1;
}

class MemoFieldsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    saved_pack_step_ = PackMemoStep;
    InstallMemoHooks();
    AnsiTables = true;
  }
  void TearDown() override {
    CommandTest::TearDown();
    PackMemoStep = saved_pack_step_;
  }
  TPackMemoStep saved_pack_step_ = nullptr;
  std::string Table(const std::string& name) { return fs::current_path().string() + "/" + name; }
};

// MemoPut puts the new block into buffer and image; Append stores it with a new record,
// Replace with the current one; the memos are there after reopening.
TEST_F(MemoFieldsTest, MemosStoredWithAppendAndRewriteSurviveReopening) {
  for (const uint8_t version : {0x83, 0x8B, 0xF5}) {
    SCOPED_TRACE(int(version));
    CreateNoteTable("t.dbf", version);
    NoteBuffer buffer;
    Use("t EXCLUSIVE", &buffer, sizeof buffer);
    SetName(buffer, "first");
    Append();
    MemoPut(2, "memo of the first\r\nrecord");
    const int32_t first_block = buffer.Note;
    EXPECT_GT(first_block, 0);
    EXPECT_EQ(Area()->Table.RecordImage[11 + 9], '0' + first_block % 10);
    Replace();
    // Positioned on record 1: the new memo goes with the record Append writes, and record
    // 1 keeps its own.
    SetName(buffer, "second");
    MemoPut(2, "memo of the second");
    EXPECT_GT(buffer.Note, first_block);
    Append();
    EXPECT_EQ(RecNo(), 2);
    EXPECT_EQ(MemoGet(2), "memo of the second");
    Use("", nullptr, 0);

    Use("t EXCLUSIVE", &buffer, sizeof buffer);
    EXPECT_EQ(buffer.Note, first_block);
    EXPECT_EQ(MemoGet(2), "memo of the first\r\nrecord");
    GoTo(2);
    EXPECT_EQ(MemoGet(2), "memo of the second");
    EXPECT_EQ(MemoType(2), kMemoTypeText);
    // An empty memo is block 0.
    MemoPut(2, "");
    EXPECT_EQ(buffer.Note, 0);
    Replace();
    EXPECT_EQ(MemoGet(2), "");
    Use("", nullptr, 0);
  }
}

// The statuses of the memo commands, each with a context naming field and table.
TEST_F(MemoFieldsTest, RefusalsNameFieldAndTable) {
  CreateNoteTable("t.dbf", 0x8B);
  CreateNoteTable("e.dbf", 0x8B);
  WriteTableWithoutMemoFile("nomemo.dbf");
  NoteBuffer buffer;
  struct Case {
    const char* table;  // nullptr: no table in use
    bool append;
    int field;
    bool put;
    uint16_t code;
    std::string context;  // '@' stands for the table's full name
  };
  const Case kCases[] = {
      {nullptr, false, 2, false, 215, "No database in use [MemoGet]  WorkArea = 1"},
      {"t", true, 4, false, 220, "Invalid field number 4 (1 to 3): @, record 1 [MemoGet]"},
      {"t", true, 0, true, 220, "Invalid field number 0 (1 to 3): @, record 2 [MemoPut]"},
      {"t", true, 1, false, 220, "Not a memo field: field NAME of @, record 3 [MemoGet]"},
      {"e", false, 2, true, 212, "No current record: field NOTE of @, record Eof [MemoPut]"},
      {"nomemo", false, 2, false, 220, "Table has no memo file: field NOTE of @, record 1 [MemoGet]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.context);
    std::string expected = c.context;
    if (c.table != nullptr) {
      Use(std::string(c.table) + " EXCLUSIVE", &buffer, sizeof buffer);
      if (c.append) Append();
      expected.replace(expected.find('@'), 1, Area()->Table.FileName.str());
    }
    const auto raised = Raises([&] { c.put ? MemoPut(c.field, "x") : (void)MemoGet(c.field); });
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->Code, c.code);
    EXPECT_EQ(raised->Context, expected);
    Use("", nullptr, 0);
  }
}

// A memo file that is missing or damaged is reported by the memo commands only: the table
// opens and its other fields read as ever.
TEST_F(MemoFieldsTest, MissingOrDamagedMemoFileLeavesTheTableReadable) {
  CreateNoteTable("t.dbf", 0x8B);
  NoteBuffer buffer;
  Use("t EXCLUSIVE", &buffer, sizeof buffer);
  SetName(buffer, "kept");
  buffer.Qty = 7;
  Append();
  MemoPut(2, "a memo");
  Replace();
  Use("", nullptr, 0);
  const std::vector<uint8_t> memo_bytes = ReadFileBytes("t.dbt");

  struct Case {
    const char* name;
    size_t memo_size;  // 0: no memo file
    uint16_t code;
    std::string problem;
  };
  const Case kCases[] = {
      {"missing", 0, 2, "Cannot open the memo file"},
      {"cut after the header", 512, 213, "Memo block 1 lies past the end of the memo file"},
      {"short header", 10, 100, "Memo file header is short (10 of 24 bytes)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove("t.dbt");
    if (c.memo_size > 0) {
      WriteFileBytes("t.dbt", std::vector<uint8_t>(memo_bytes.begin(),
                                                   memo_bytes.begin() + long(c.memo_size)));
    }
    buffer = NoteBuffer();
    Use("t EXCLUSIVE", &buffer, sizeof buffer);
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(std::string(buffer.Name, buffer.NameLength), "kept      ");
    EXPECT_EQ(buffer.Qty, 7);
    const auto raised = Raises([] { MemoGet(2); });
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->Code, c.code);
    const std::string table = Area()->Table.FileName.str();
    EXPECT_EQ(raised->Context, c.problem + " (" + fs::path(table).replace_extension("DBT").string() +
                                   "): field NOTE of " + table + ", record 1 [MemoGet]");
    EXPECT_EQ(RecNo(), 1);
    Use("", nullptr, 0);
  }
}

// Text memos are translated like record text; binary kinds never are.
TEST_F(MemoFieldsTest, TextMemosFollowTheTablesCodePage) {
  AnsiTables = false;  // tables hold OEM text
  CreateNoteTable("t.dbf", 0x83);
  NoteBuffer buffer;
  Use("t EXCLUSIVE", &buffer, sizeof buffer);
  Append();
  MemoPut(2, "caf\xc3\xa9");  // UTF-8, the host's text
  Replace();
  EXPECT_EQ(MemoGet(2), "caf\xc3\xa9");
  Use("", nullptr, 0);
  const std::vector<uint8_t> bytes = ReadFileBytes("t.dbt");
  EXPECT_EQ(std::string(bytes.begin() + 512, bytes.begin() + 516), "caf\x82");  // OEM 437

  CopyFixture("luads-php-xbase__Foxpro2.dbf", "luads-php-xbase__Foxpro2.fpt");
  Use("luads-php-xbase__Foxpro2 EXCLUSIVE", nullptr, 0);
  const std::string binary = "\xe9\x00\xff\x1a";
  MemoPut(8, std::string(binary.data(), 4));  // GENERAL: an object, stored as given
  Replace();
  EXPECT_EQ(MemoType(8), kMemoTypeObject);
  EXPECT_EQ(MemoGet(8), std::string(binary.data(), 4));
  EXPECT_EQ(MemoType(4), kMemoTypeText);  // BIO as the file has it
  EXPECT_EQ(MemoGet(4).substr(0, 10), "Groot (/?r");
  Use("", nullptr, 0);
}

// Visual FoxPro keeps 4-byte binary pointers; MemoPut writes one, and the buffer holds it.
TEST_F(MemoFieldsTest, VisualFoxProPointersAreBinary) {
  CopyFixture("olemb-dbfread__memotest.dbf", "olemb-dbfread__memotest.FPT");
  Use("olemb-dbfread__memotest EXCLUSIVE", nullptr, 0);
  EXPECT_EQ(MemoGet(3), "Alice memo");
  MemoPut(3, "Alice's new memo");
  int32_t slot;
  std::memcpy(&slot, static_cast<uint8_t*>(Area()->Buffer) + 1 + 17 + 11, 4);
  Replace();
  Use("", nullptr, 0);
  const std::vector<uint8_t> bytes = ReadFileBytes("olemb-dbfread__memotest.dbf");
  const size_t field = GetLe16(&bytes[8]) + 1 + 16 + 8;
  EXPECT_EQ(GetLe32(&bytes[field]), uint32_t(slot));
  EXPECT_GE(slot, 5);  // after the blocks the file had
  Use("olemb-dbfread__memotest EXCLUSIVE", nullptr, 0);
  EXPECT_EQ(MemoGet(3), "Alice's new memo");
  // FieldPut of a block number writes it in the binary form too.
  FieldPut(3, "4");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Area()->Table.RecordImage + 25), 4),
            std::string("\x04\0\0\0", 4));
  Replace();
  EXPECT_EQ(MemoGet(3), "Deleted Guy memo");  // the memo the file keeps in block 4
}

// A Visual FoxPro B field is a double, not a memo, even where opening reads it as one.
TEST_F(MemoFieldsTest, VisualFoxProDoubleIsNoMemoField) {
  std::vector<uint8_t> bytes(32 + 2 * 32 + 1, 0);
  bytes[0] = 0x30;
  bytes[28] = 0x02;  // has a memo file
  PutLe32(&bytes[4], 1);
  PutLe16(&bytes[8], uint16_t(bytes.size()));
  PutLe16(&bytes[10], 1 + 8 + 4);
  std::memcpy(&bytes[32], "AMOUNT", 6);
  bytes[32 + 11] = 'B';
  bytes[32 + 16] = 8;
  std::memcpy(&bytes[64], "NOTE", 4);
  bytes[64 + 11] = 'M';
  bytes[64 + 16] = 4;
  bytes[96] = 0x0D;
  const double amount = 2.5;
  bytes.push_back(' ');
  bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&amount),
               reinterpret_cast<const uint8_t*>(&amount) + 8);
  bytes.insert(bytes.end(), 4, 0);
  WriteFileBytes("v.dbf", bytes);
  CreateMemoFile("v.fpt", 0x30, 64, "test");
  Use("v EXCLUSIVE", nullptr, 0);
  const auto raised = Raises([] { MemoGet(1); });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->Code, kInvalidParameter);
  EXPECT_EQ(raised->Context, "Not a memo field: field AMOUNT of " + Area()->Table.FileName.str() +
                                 ", record 1 [MemoGet]");
  EXPECT_EQ(MemoGet(2), "");
  MemoPut(2, "a memo");
  EXPECT_EQ(MemoGet(2), "a memo");
  Use("", nullptr, 0);
}

// With the hooks the memo file is open exactly while its table is; without them the
// commands open it themselves and notice when the area holds another table.
TEST_F(MemoFieldsTest, MemoFileOpensAndClosesWithItsTable) {
  CreateNoteTable("a.dbf", 0x8B);
  CreateNoteTable("b.dbf", 0x8B);
  for (const char* name : {"a", "b"}) {
    Use(std::string(name) + " EXCLUSIVE", nullptr, 0);
    Append();
    MemoPut(2, std::string("memo of ") + name);
    Replace();
    // The memo file is held as the table is: nobody else opens it exclusively.
    TMemoFile other;
    std::string problem;
    EXPECT_EQ(OpenMemoFile(other, std::string(name) + ".dbt", 0x8B, kOpenModeReadWriteExclusive,
                           problem),
              kSharingViolation);
    Use("", nullptr, 0);
    EXPECT_EQ(OpenMemoFile(other, std::string(name) + ".dbt", 0x8B, kOpenModeReadWriteExclusive,
                           problem),
              0);
    CloseMemoFile(other);
  }
  // Without the hooks the memo commands open the file themselves; the area's close still
  // closes it.
  MemoOpenHook = nullptr;
  MemoCloseHook = nullptr;
  Use("a EXCLUSIVE", nullptr, 0);
  EXPECT_EQ(MemoGet(2), "memo of a");
  Use("b", nullptr, 0);
  EXPECT_EQ(MemoGet(2), "memo of b");
  Use("", nullptr, 0);
  for (const char* name : {"a", "b"}) {
    TMemoFile other;
    std::string problem;
    EXPECT_EQ(OpenMemoFile(other, std::string(name) + ".dbt", 0x8B, kOpenModeReadWriteExclusive,
                           problem),
              0)
        << name;
    CloseMemoFile(other);
  }
}

// Compaction through the area: only the memos records point at are kept, under new
// numbers the records then hold; emptying leaves a memo file with nothing in it.
TEST_F(MemoFieldsTest, CompactionAndEmptyingOfTheAreasMemoFile) {
  for (const uint8_t version : {0x83, 0x8B, 0xF5}) {
    SCOPED_TRACE(int(version));
    CreateNoteTable("t.dbf", version);
    const std::string memo = version == 0xF5 ? "t.fpt" : "t.dbt";
    NoteBuffer buffer;
    Use("t EXCLUSIVE", &buffer, sizeof buffer);
    for (int r = 1; r <= 3; ++r) {
      ClearRecord();
      Append();
      for (int version_of_memo = 0; version_of_memo < 4; ++version_of_memo) {
        MemoPut(2, std::string(size_t(600 * (version_of_memo + 1)), char('a' + r)));
      }
      if (r == 2) MemoPut(2, "");
      Replace();
    }
    const int64_t before = AreaMemoSize();
    CompactAreaMemo("Pack");
    EXPECT_EQ(DbStatus, 0);
    EXPECT_LT(AreaMemoSize(), before / 3);
    EXPECT_EQ(RecNo(), 3);
    EXPECT_EQ(MemoGet(2), std::string(2400, 'd'));
    GoTo(1);
    EXPECT_EQ(MemoGet(2), std::string(2400, 'b'));
    GoTo(2);
    EXPECT_EQ(buffer.Note, 0);
    EmptyAreaMemo("Zap");
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(AreaMemoSize(), version == 0x83 ? 513 : version == 0x8B ? 24 : 512);
    Use("", nullptr, 0);
    fs::remove("t.dbf");
  }
}

// Pack keeps the memos of the live records under new numbers and drops the rest; the
// renumbering rewrites only the pointers (a byte without ANSI equivalent stays). Zap
// leaves an empty memo file.
TEST_F(MemoFieldsTest, PackCompactsAndZapEmptiesTheMemoFile) {
  for (const uint8_t version : {0x83, 0x8B, 0xF5}) {
    SCOPED_TRACE(int(version));
    AnsiTables = false;
    CreateNoteTable("p.dbf", version);
    const std::string memo = version == 0xF5 ? "p.fpt" : "p.dbt";
    NoteBuffer buffer;
    Use("p EXCLUSIVE", &buffer, sizeof buffer);
    for (int r = 1; r <= 6; ++r) {
      ClearRecord();
      SetName(buffer, "r" + std::to_string(r));
      Append();
      MemoPut(2, std::string(700, 'x'));  // replaced at once: garbage for Pack
      MemoPut(2, std::string(size_t(100 * r), char('a' + r)));
      Replace();
      if (r % 2 == 0) Delete();
    }
    Use("", nullptr, 0);
    std::vector<uint8_t> table = ReadFileBytes("p.dbf");
    const size_t first_name = GetLe16(&table[8]) + 1;
    table[first_name + 2] = 0xB0;  // a shade block: no Windows-1252 letter
    WriteFileBytes("p.dbf", table);
    const int64_t before = FileSize(memo);  // closed: its size on disk

    Use("p EXCLUSIVE", &buffer, sizeof buffer);
    Pack();
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(Area()->Table.RecordCount, 3);
    EXPECT_LT(AreaMemoSize(), before / 3);
    for (int32_t r = 1; r <= 3; ++r) {
      GoTo(r);
      const int original = 2 * r - 1;
      EXPECT_EQ(MemoGet(2), std::string(size_t(100 * original), char('a' + original)));
    }
    Use("", nullptr, 0);
    EXPECT_EQ(ReadFileBytes("p.dbf")[first_name + 2], 0xB0);

    Use("p EXCLUSIVE", &buffer, sizeof buffer);
    Zap();
    EXPECT_EQ(DbStatus, 0);
    EXPECT_EQ(AreaMemoSize(), version == 0x83 ? 513 : version == 0x8B ? 24 : 512);
    Use("", nullptr, 0);
  }
}

// A memo that cannot be read stops Pack before it writes the new count: the memo file
// and every record's memo are as they were.
TEST_F(MemoFieldsTest, PackStopsAtAnUnreadableMemo) {
  CreateNoteTable("p.dbf", 0xF5);
  NoteBuffer buffer;
  Use("p EXCLUSIVE", &buffer, sizeof buffer);
  for (int r = 1; r <= 3; ++r) {
    ClearRecord();
    Append();
    MemoPut(2, "memo " + std::to_string(r));
    Replace();
  }
  GoTo(2);
  Delete();
  GoTo(3);
  buffer.Note = 900;  // past the end of the memo file
  Replace();
  const std::vector<uint8_t> memo = ReadFileBytes("p.fpt");
  const auto raised = Raises([] { Pack(); });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->Code, kUnexpectedEnd);
  EXPECT_EQ(raised->Context.rfind("Memo block 900 lies past the end of the memo file (block 900): ",
                                  0),
            0u)
      << raised->Context;
  EXPECT_EQ(ReadFileBytes("p.fpt"), memo);
  AutoReport = false;
  GoTo(1);
  EXPECT_EQ(MemoGet(2), "memo 1");
  Use("", nullptr, 0);
}

// Writers in several processes share one memo file: every memo gets blocks of its own.
int MemoWriter(const std::vector<std::string>& args) {
  StartEngine();
  AutoReport = false;
  AnsiTables = true;
  Use(args[0], nullptr, 0);
  if (DbStatus != 0) return 10;
  std::ostringstream blocks;
  for (int i = 0; i < 100; ++i) {
    const std::string text = WriterText(args[1], i);
    MemoPut(2, text);
    if (DbStatus != 0) return 11;
    if (MemoGet(2) != text) return 12;
    int32_t block;
    std::memcpy(&block, static_cast<uint8_t*>(WorkAreas[CurrentArea]->Buffer) + 12, 4);
    blocks << block << ' ' << i << '\n';
  }
  Use("", nullptr, 0);
  std::fputs(blocks.str().c_str(), stdout);
  return 0;
}
ZORVA_CHILD_MODE("memo-writer", MemoWriter);

TEST_F(MemoFieldsTest, SharedWritersNeverShareABlock) {
  for (const uint8_t version : {0x83, 0xF5}) {
    SCOPED_TRACE(int(version));
    CreateNoteTable("s.dbf", version);
    Use("s EXCLUSIVE", nullptr, 0);
    Append();
    Use("", nullptr, 0);
    const std::string path = Table("s.dbf");
    RunningProcess children[] = {StartSelf("memo-writer", {path, "one"}),
                                 StartSelf("memo-writer", {path, "two"}),
                                 StartSelf("memo-writer", {path, "three"})};
    const char* tags[] = {"one", "two", "three"};
    std::set<int32_t> blocks;
    std::vector<std::pair<int32_t, std::string>> written;
    size_t memos = 0;
    for (size_t c = 0; c < 3; ++c) {
      const ProcessResult result = WaitProgram(children[c], 60);
      ASSERT_EQ(result.exit_code, 0) << result.err;
      std::istringstream lines(result.out);
      int32_t block;
      int i;
      while (lines >> block >> i) {
        blocks.insert(block);
        written.push_back({block, WriterText(tags[c], i)});
        ++memos;
      }
    }
    EXPECT_EQ(memos, 300u);
    EXPECT_EQ(blocks.size(), 300u);
    // Each memo still holds what its writer put there.
    TMemoFile memo;
    std::string problem;
    ASSERT_EQ(OpenMemoFile(memo, version == 0xF5 ? "s.fpt" : "s.dbt", version,
                           kOpenModeReadWriteShared, problem),
              0);
    for (const auto& [block, text] : written) {
      TMemoData data;
      EXPECT_EQ(ReadMemo(memo, uint32_t(block), data, problem), 0) << problem;
      EXPECT_EQ(data.Bytes, text);
    }
    CloseMemoFile(memo);
    fs::remove("s.dbf");
  }
}

// Appends records with memos until it is killed; each record's NAME says which memo it
// should point at. args: table.
int MemoAppendForever(const std::vector<std::string>& args) {
  StartEngine();
  AnsiTables = true;
  NoteBuffer buffer;
  Use(args[0] + " EXCLUSIVE", &buffer, sizeof buffer);
  Append();  // a first record to stand on; MemoPut needs a current record
  for (int i = 1; i < 100000000; ++i) {
    MemoPut(2, WriterText("memo", i % 300));
    SetName(buffer, std::to_string(i % 300));
    Append();
    // Tells the parent that records are being written (its file sizes say nothing while
    // space is reserved ahead).
    if (i == 100) WriteFileBytes(fs::path(args[0]).replace_extension("started").string(), {});
  }
  return 1;
}
ZORVA_CHILD_MODE("memo-append-forever", MemoAppendForever);

// A process killed at any moment leaves no record pointing at a memo that is not whole:
// the memo and the next free block reach the file before the record does.
TEST_F(MemoFieldsTest, KilledWriterLeavesNoRecordPointingAtAPartMemo) {
  std::srand(unsigned(::getpid()));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    CreateNoteTable("k.dbf", round % 2 == 0 ? 0x8B : 0xF5);
    std::remove("k.started");
    RunningProcess child = StartSelf("memo-append-forever", {Table("k.dbf")});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!FileExists("k.started") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 200));
    kill(child.pid, SIGKILL);
    const ProcessResult result = WaitProgram(child, 30);
    ASSERT_EQ(result.signal, SIGKILL) << result.err;

    const bool saved_recount = RecountOnOpen;
    RecountOnOpen = true;  // the killed writer never wrote its count back
    NoteBuffer buffer;
    Use("k", &buffer, sizeof buffer);
    RecountOnOpen = saved_recount;
    const int32_t count = Area()->Table.RecordCount;
    EXPECT_GT(count, 10);
    for (int32_t r = 2; r <= count; ++r) {
      GoTo(r);
      const std::string name(buffer.Name, buffer.NameLength);
      ASSERT_EQ(MemoGet(2), WriterText("memo", std::stoi(name))) << "record " << r;
    }
    Use("", nullptr, 0);
  }
}

// The engine's start-up installs the hooks, so a host gets memo files opened and closed
// with their tables without doing anything.
int EngineMemoHooks(const std::vector<std::string>&) {
  StartEngine();
  return MemoOpenHook == OpenAreaMemo && MemoCloseHook == CloseAreaMemo ? 0 : 1;
}
ZORVA_CHILD_MODE("engine-memo-hooks", EngineMemoHooks);

TEST(MemoHooks, StartEngineInstallsThem) {
  EXPECT_EQ(RunSelf("engine-memo-hooks", {}, 30).exit_code, 0);
}

}  // namespace
}  // namespace zorva::testing
