// Replace, Delete, Recall, Deleted, Pack and Zap: fields nobody changed keep their bytes,
// the lock rule of shared areas, the index manager's slots, and what Pack leaves in the file.
#include <unistd.h>

#include <cerrno>
#include <set>

#include "support/code_pages.h"
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

#pragma pack(push, 1)
// NAME C 10, BIG N 12.0, DAY D 8, SMALL N 5.0, PRICE N 8.2, FLAG L 1.
struct WideBuffer {
  uint8_t Deleted = 0;
  uint8_t NameLength = 0;
  char Name[10] = {};
  int32_t Big = 0;
  uint8_t DayLength = 0;
  char Day[10] = {};
  int32_t Small = 0;
  double Price = 0;
  uint8_t Flag = 0;
};
#pragma pack(pop)
static_assert(sizeof(WideBuffer) == 40);

constexpr uint16_t kWideRecordLength = 45;

// A record a read and an unchanged write-back must not alter: a name in the OEM code page
// with characters the ANSI page lacks, a number beyond the 32-bit slot, and a date.
const std::string kWideRecord = std::string(" ") + "\xB0\xB1" "AB\xDB     " + "  5000000000" +
                                "20240229" + "   42" + "    1.50" + "T";
static_assert(sizeof(" ") == 2);

class EditTest : public CommandTest {
 protected:
  // w.dbf with one record holding kWideRecord, opened with `command`.
  void OpenWide(const std::string& command = "w EXCLUSIVE") {
    TFieldDef fields[] = {MakeField("NAME", 'C', 10), MakeField("BIG", 'N', 12),
                          MakeField("DAY", 'D', 8),   MakeField("SMALL", 'N', 5),
                          MakeField("PRICE", 'N', 8, 2), MakeField("FLAG", 'L', 1)};
    TDbfTable table;
    CreateDbf(table, "w.dbf", 6, fields);
    Use("w EXCLUSIVE", &wide_, sizeof wide_);
    Append();
    Use("", nullptr, 0);
    std::vector<uint8_t> bytes = ReadFileBytes("w.dbf");
    header_length_ = GetLe16(bytes.data() + 8);
    ASSERT_EQ(GetLe16(bytes.data() + 10), kWideRecordLength);
    std::memcpy(bytes.data() + header_length_, kWideRecord.data(), kWideRecordLength);
    WriteFileBytes("w.dbf", bytes);
    Use(command, &wide_, sizeof wide_);
  }
  std::string WideRecordInFile() const {
    const std::vector<uint8_t> bytes = ReadFileBytes("w.dbf");
    return std::string(bytes.begin() + header_length_,
                       bytes.begin() + header_length_ + kWideRecordLength);
  }
  // The demo table with `count` records, C_ID 1..count, opened with `command`.
  void OpenDemo(int count, const std::set<int>& deleted = {},
                const std::string& command = "x EXCLUSIVE") {
    CreateDemoTable("x.dbf");
    Use("x EXCLUSIVE", &demo_, sizeof demo_);
    for (int i = 1; i <= count; ++i) {
      demo_ = {uint8_t(deleted.count(i) ? 1 : 0), i, i * 0.5, 0};
      Append();
    }
    if (command != "x EXCLUSIVE") Use(command, &demo_, sizeof demo_);
  }
  WideBuffer wide_;
  DemoBuffer demo_;
  uint16_t header_length_ = 0;
};

TEST_F(EditTest, TheFixtureTextDoesNotSurviveTheCodePages) {
  // Otherwise the next tests could not tell a field kept from a field rewritten.
  uint8_t text[] = {0xB0, 0xB1, 0xDB};
  OemToAnsi(text, sizeof text);
  AnsiToOem(text, sizeof text);
  EXPECT_NE(std::string(reinterpret_cast<char*>(text), 3), "\xB0\xB1\xDB");
}

TEST_F(EditTest, AnUnchangedWriteBackKeepsTheRecordByteForByte) {
  OpenWide();
  ASSERT_EQ(+wide_.Big, INT32_MAX);  // the slot cannot hold the stored value
  Replace();
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(WideRecordInFile(), kWideRecord);
  Use("", nullptr, 0);
  EXPECT_EQ(WideRecordInFile(), kWideRecord);
}

TEST_F(EditTest, ReplaceWritesOnlyTheChangedFields) {
  OpenWide();
  wide_.Small = 43;
  wide_.Price = 3.14159;
  Replace();
  EXPECT_EQ(DbStatus, 0);
  std::string expected = kWideRecord;
  expected.replace(1 + 10 + 12 + 8, 5 + 8, "   43    3.14");
  EXPECT_EQ(WideRecordInFile(), expected);
  // The buffer holds the values as stored.
  EXPECT_DOUBLE_EQ(+wide_.Price, 3.14);
  EXPECT_EQ(+wide_.Small, 43);
  EXPECT_EQ(RecNo(), 1);
}

TEST_F(EditTest, ReplaceWritesAChangedTextDateAndFlag) {
  OpenWide();
  wide_.NameLength = 3;
  std::memcpy(wide_.Name, "Bob", 3);
  Century = true;
  wide_.DayLength = 10;
  std::memcpy(wide_.Day, "12/31/1999", 10);
  wide_.Flag = 0;
  wide_.Deleted = 1;
  Replace();
  EXPECT_EQ(DbStatus, 0);
  const std::string expected = std::string("*") + "Bob       " + "  5000000000" + "19991231" +
                               "   42" + "    1.50" + "F";
  EXPECT_EQ(WideRecordInFile(), expected);
  EXPECT_EQ(+wide_.NameLength, 10);
  EXPECT_TRUE(Deleted());
}

TEST_F(EditTest, OnlyAChangedDateIsChecked) {
  OpenWide();
  // Another program left text that is no date in the DAY field.
  Use("", nullptr, 0);
  std::vector<uint8_t> bytes = ReadFileBytes("w.dbf");
  std::memcpy(bytes.data() + header_length_ + 23, "NODATE!!", 8);
  WriteFileBytes("w.dbf", bytes);
  Use("w EXCLUSIVE", &wide_, sizeof wide_);
  std::string expected = kWideRecord;
  expected.replace(23, 8, "NODATE!!");
  wide_.Small = 5;
  Replace();
  EXPECT_EQ(DbStatus, 0);
  expected.replace(31, 5, "    5");
  EXPECT_EQ(WideRecordInFile(), expected);
  // A date the caller gives must be one; refused, nothing is written.
  wide_.DayLength = 8;
  std::memcpy(wide_.Day, "13/45/99", 8);
  wide_.Small = 6;
  auto raised = Raises([] { Replace(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 13);
  EXPECT_THAT(raised->Context, ::testing::HasSubstr("DAY"));
  EXPECT_EQ(WideRecordInFile(), expected);
}

TEST_F(EditTest, ReplaceAtTheEndOrOnAnEmptyTableReports212AndWritesNothing) {
  OpenWide();
  GoTop();
  Skip();
  ASSERT_TRUE(Eof());
  wide_.Small = 7;
  auto raised = Raises([] { Replace(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 212);
  EXPECT_EQ(raised->Context,
            "Invalid record number = 2 (" + Area()->Table.FileName.str() + ")  [Replace]");
  EXPECT_EQ(WideRecordInFile(), kWideRecord);
  EXPECT_EQ(Area()->Table.RecordCount, 1);

  OpenDemo(0);
  for (auto command : {+[] { Replace(); }, +[] { Delete(); }, +[] { Recall(); }}) {
    raised = Raises(command);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Code, 212);
  }
  EXPECT_EQ(FileSize("x.dbf"), kDemoHeaderLength + 1);
}

TEST_F(EditTest, DeleteAndRecallRewriteOnlyTheMark) {
  OpenWide();
  wide_.Small = 99;  // a change not written yet
  Delete();
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(WideRecordInFile(), "*" + kWideRecord.substr(1));
  EXPECT_TRUE(Deleted());
  EXPECT_EQ(+wide_.Deleted, 1);
  EXPECT_EQ(+wide_.Small, 99);
  Recall();
  EXPECT_EQ(WideRecordInFile(), kWideRecord);
  EXPECT_FALSE(Deleted());
  EXPECT_EQ(+wide_.Deleted, 0);
  // The pending change is written by the next Replace, the mark stays recalled.
  Replace();
  std::string expected = kWideRecord;
  expected.replace(1 + 10 + 12 + 8, 5, "   99");
  EXPECT_EQ(WideRecordInFile(), expected);
}

TEST_F(EditTest, ASharedAreaChangesOnlyALockedRecordAndWritesThrough) {
  struct Case {
    const char* name;
    uint8_t lock_state;
    std::vector<int32_t> locked_records;
    bool allowed;
  } cases[] = {{"no lock", LockNone, {}, false},
               {"append lock", LockAppendByte, {}, false},
               {"another record", LockRecords, {3, 1}, false},
               {"this record", LockRecords, {1, 2}, true},
               {"whole file", LockWholeFile, {}, true}};
  struct Command {
    const char* tag;
    void (*run)();
    std::set<int> deleted;  // so that the command changes record 2
  } commands[] = {{"REPLACE", [] { Replace(); }, {}},
                  {"DELETE", [] { Delete(); }, {}},
                  {"RECALL", [] { Recall(); }, {2}}};
  for (const Case& c : cases) {
    for (const Command& command : commands) {
      OpenDemo(3, command.deleted, "x");
      ASSERT_FALSE(Area()->Exclusive);
      GoTo(2);
      Area()->LockState = c.lock_state;
      for (int32_t record : c.locked_records) {
        TLockNode* node = nullptr;
        GetMem(node, sizeof(TLockNode));
        *node = {record, 0, Area()->LockList};
        Area()->LockList = node;
        ++Area()->LockCount;
      }
      demo_.Q = 8.5;
      const std::string before = DemoRecordText("x.dbf", 2);
      auto raised = Raises(command.run);
      if (c.allowed) {
        EXPECT_FALSE(raised) << c.name << " " << command.tag;
        // Written through at once: the file shows it before any close.
        EXPECT_NE(DemoRecordText("x.dbf", 2), before) << c.name << " " << command.tag;
      } else {
        ASSERT_TRUE(raised) << c.name << " " << command.tag;
        EXPECT_EQ(raised->Code, 5);
        EXPECT_EQ(raised->Context, "Record must be locked: " + Area()->Table.FileName.str() +
                                       " [" + command.tag + "]");
        EXPECT_EQ(DemoRecordText("x.dbf", 2), before);
      }
      Unlock();  // frees the nodes; releasing ranges never taken is harmless
      Use("", nullptr, 0);
    }
  }
}

TEST_F(EditTest, RecordChangesTellTheIndexManager) {
  OpenDemo(3);
  static std::vector<std::string> calls;
  static std::string file_at_rewrite, image_at_rewrite;
  calls.clear();
  IndexManagerLinked = true;
  IndexManagerHooks = {};
  IndexManagerHooks[kIndexSlotActive - 1] = reinterpret_cast<THookSlot>(+[] { return true; });
  IndexManagerHooks[kIndexSlotRewriting - 1] = reinterpret_cast<THookSlot>(+[](bool before) {
    calls.push_back(before ? "rewriting" : "rewritten");
    if (before) {
      file_at_rewrite = DemoRecordText("x.dbf", 2);
      image_at_rewrite.assign(reinterpret_cast<char*>(CurrentWorkArea()->Table.RecordImage),
                              kDemoRecordLength);
    }
  });
  IndexManagerHooks[kIndexSlotPositioned - 1] =
      reinterpret_cast<THookSlot>(+[] { calls.push_back("positioned"); });
  IndexManagerHooks[kIndexSlotRecordsRenumbered - 1] =
      reinterpret_cast<THookSlot>(+[] { calls.push_back("renumbered"); });
  // What the GoTop after the pack asks for.
  IndexManagerHooks[kIndexSlotFirstRecord - 1] = reinterpret_cast<THookSlot>(+[] { return 1; });
  IndexManagerHooks[kIndexSlotNavigating - 1] = reinterpret_cast<THookSlot>(+[](bool) {});
  IndexManagerHooks[kIndexSlotMoveDone - 1] = reinterpret_cast<THookSlot>(+[] {});

  GoTo(2);
  const std::string old_record = DemoRecordText("x.dbf", 2);
  calls.clear();
  demo_.CId = 77;
  Replace();
  EXPECT_EQ(calls, (std::vector<std::string>{"rewriting", "rewritten", "positioned"}));
  EXPECT_EQ(file_at_rewrite, old_record);  // the file still held the old record
  EXPECT_EQ(image_at_rewrite.substr(1, 10), "        77");  // the image the new one
  calls.clear();
  Delete();
  EXPECT_EQ(calls, (std::vector<std::string>{"rewriting", "rewritten", "positioned"}));
  EXPECT_EQ(image_at_rewrite[0], '*');
  calls.clear();
  Pack();
  EXPECT_EQ(calls, (std::vector<std::string>{"renumbered"}));
  IndexManagerLinked = false;
}

struct PackCase {
  const char* name;
  int count;
  std::set<int> deleted;
};

class PackTable : public EditTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(PackTable, KeepsTheLiveRecordsInOrderAndCutsTheFile) {
  const PackCase& c = GetParam();
  OpenDemo(c.count, c.deleted);
  // Half the records written before the pack reach the file only now.
  Pack();
  EXPECT_EQ(DbStatus, 0);
  const int live = c.count - int(c.deleted.size());
  EXPECT_EQ(RecCount(), live);
  EXPECT_EQ(FileSize("x.dbf"), kDemoHeaderLength + int64_t(live) * kDemoRecordLength + 1);
  EXPECT_EQ(HeaderRecordCount("x.dbf"), uint32_t(live));
  EXPECT_EQ(ReadFileBytes("x.dbf").back(), 0x1A);
  if (live == 0) {
    EXPECT_TRUE(Eof());
  } else {
    EXPECT_EQ(RecNo(), 1);
  }
  std::vector<int32_t> ids;
  for (GoTop(); !Eof(); Skip()) {
    EXPECT_FALSE(Deleted());
    EXPECT_DOUBLE_EQ(+demo_.Minute, demo_.CId * 0.5);
    ids.push_back(+demo_.CId);
  }
  std::vector<int32_t> expected;
  for (int i = 1; i <= c.count; ++i) {
    if (!c.deleted.count(i)) expected.push_back(i);
  }
  EXPECT_EQ(ids, expected);
  // The table stays usable: an append lands behind the packed records.
  demo_ = {0, 9999, 1, 1};
  Append();
  Use("", nullptr, 0);
  EXPECT_EQ(HeaderRecordCount("x.dbf"), uint32_t(live + 1));
  EXPECT_EQ(DemoRecordText("x.dbf", live + 1).substr(1, 10), "      9999");
}

std::set<int> EveryThird(int count) {
  std::set<int> result;
  for (int i = 3; i <= count; i += 3) result.insert(i);
  return result;
}

const PackCase kPacks[] = {
    {"nothing deleted", 5, {}},
    {"first and last deleted", 6, {1, 6}},
    {"a run in the middle", 8, {3, 4, 5}},
    {"all deleted", 4, {1, 2, 3, 4}},
    {"empty table", 0, {}},
    // More than one block of records read at a time.
    {"every third of many", 7000, EveryThird(7000)},
};
INSTANTIATE_TEST_SUITE_P(Packs, PackTable, ::testing::ValuesIn(kPacks), CaseName());

TEST_F(EditTest, APackWhoseWritesFailLosesNothingAndReports) {
  OpenDemo(6, {1, 4});
  Use("", nullptr, 0);
  const std::vector<uint8_t> before = ReadFileBytes("x.dbf");
  Use("x EXCLUSIVE", &demo_, sizeof demo_);
  std::optional<Raised> raised;
  {
    FailingWrites failing;
    raised = Raises([] { Pack(); });
  }
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 101);
  EXPECT_EQ(raised->Context, "File:  " + Area()->Table.FileName.str() + " [PACK]");
  EXPECT_EQ(RecCount(), 6);
  Use("", nullptr, 0);
  const std::vector<uint8_t> after = ReadFileBytes("x.dbf");
  EXPECT_EQ(after.size(), before.size());
  for (size_t i = 0; i < std::min(after.size(), before.size()); ++i) {
    EXPECT_EQ(after[i], before[i]) << "byte " << i;
  }
}

// Fails the n-th write to the system (counting from 1) and passes every other one.
struct NthWriteFails {
  static inline int n = 0, seen = 0;
  static long Write(int fd, const void* data, unsigned long count, long long offset) {
    if (++seen == n) {
      errno = EIO;
      return -1;
    }
    return long(pwrite(fd, data, count, off_t(offset)));
  }
};

TEST_F(EditTest, APackFailingAtAnyWriteKeepsEveryLiveRecordCounted) {
  // The moves, the header, the marker: a pack of a small table makes three writes.
  for (int failing = 1; failing <= 4; ++failing) {
    OpenDemo(6, {1, 4}, "x");  // closed and opened again: the records are in the file
    Use("x EXCLUSIVE", &demo_, sizeof demo_);
    NthWriteFails::n = failing;
    NthWriteFails::seen = 0;
    WriteFunctionForTests = NthWriteFails::Write;
    auto raised = Raises([] { Pack(); });
    WriteFunctionForTests = nullptr;
    const bool failed = NthWriteFails::seen >= failing;
    EXPECT_EQ(bool(raised), failed) << failing;
    Use("", nullptr, 0);
    // Whatever the header now counts holds every live record.
    const std::vector<uint8_t> bytes = ReadFileBytes("x.dbf");
    std::set<int32_t> ids;
    for (uint32_t n = 1; n <= GetLe32(bytes.data() + 4); ++n) {
      const std::string record = DemoRecordText("x.dbf", int32_t(n));
      ASSERT_EQ(record.size(), kDemoRecordLength) << failing << " record " << n;
      if (record[0] != '*') ids.insert(std::stoi(record.substr(1, 10)));
    }
    EXPECT_EQ(ids, (std::set<int32_t>{2, 3, 5, 6})) << failing;
    // And a pack that runs through ends with them alone.
    Use("x EXCLUSIVE", &demo_, sizeof demo_);
    Pack();
    std::set<int32_t> packed;
    for (GoTop(); !Eof(); Skip()) {
      EXPECT_FALSE(Deleted());
      packed.insert(+demo_.CId);
    }
    EXPECT_EQ(packed, ids) << failing;
    Use("", nullptr, 0);
  }
}

TEST_F(EditTest, PackAndZapNeedAnExclusiveArea) {
  OpenDemo(3, {2}, "x");
  for (auto [tag, command] : {std::pair{"PACK", +[] { Pack(); }}, std::pair{"ZAP", +[] { Zap(); }}}) {
    auto raised = Raises(command);
    ASSERT_TRUE(raised) << tag;
    EXPECT_EQ(raised->Code, 225);
    EXPECT_EQ(raised->Message, "Error # 225 (Exclusive Use() required)");
    EXPECT_EQ(raised->Context, Area()->Table.FileName.str() + " [" + tag + "]");
  }
  EXPECT_EQ(RecCount(), 3);
  EXPECT_EQ(FileSize("x.dbf"), kDemoHeaderLength + 3 * kDemoRecordLength + 1);
}

TEST_F(EditTest, ZapLeavesTheHeaderOnly) {
  OpenDemo(5, {2});
  Zap();
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(RecCount(), 0);
  EXPECT_TRUE(Eof());
  EXPECT_TRUE(Bof());
  EXPECT_EQ(FileSize("x.dbf"), kDemoHeaderLength + 1);
  EXPECT_EQ(HeaderRecordCount("x.dbf"), 0u);
  demo_ = {0, 42, 1, 1};
  Append();
  EXPECT_EQ(RecNo(), 1);
  Use("", nullptr, 0);
  EXPECT_EQ(HeaderRecordCount("x.dbf"), 1u);
  EXPECT_EQ(DemoRecordText("x.dbf", 1).substr(1, 10), "        42");
}

TEST_F(EditTest, PackGivesTheMemoStepTheNewCountBeforeTheHeaderIsWritten) {
  OpenDemo(4, {1, 3});
  static int32_t seen_count = -1;
  static uint32_t header_count_then = 0;
  PackMemoStep = [](TDbfTable&, int32_t count) {
    seen_count = count;
    header_count_then = HeaderRecordCount("x.dbf");
  };
  Pack();
  PackMemoStep = nullptr;
  EXPECT_EQ(seen_count, 2);
  EXPECT_EQ(header_count_then, 0u);  // still the count the table was created with
  EXPECT_EQ(HeaderRecordCount("x.dbf"), 2u);
}

}  // namespace
}  // namespace zorva::testing
