// The commands over the new field types: Append's autoincrement counter, FieldIsNull and
// FieldSetNull.
#include <algorithm>

#include "dbf4/create.h"
#include "dbf4/field_types.h"
#include "dbflow/append.h"
#include "dbflow/edit.h"
#include "dbflow/field_access.h"
#include "dbflow/navigation.h"
#include "dbflow/field_nulls.h"
#include "dbflow/memo_fields.h"
#include "dbflow/locks.h"
#include "support/platform.h"
#include "tests/common/child.h"
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

using FieldTypesCommandsTest = CommandTest;

#pragma pack(push, 1)
struct CounterBuffer {
  uint8_t Deleted = 0;
  int32_t Id = 0;
  uint8_t NameLength = 3;
  char Name[3] = {'a', 'b', 'c'};
};
#pragma pack(pop)

// Each Append takes the descriptor's next value, whatever the buffer says, and writes the
// counter back: a later session goes on from there.
TEST_F(FieldTypesCommandsTest, AppendTakesTheAutoIncrementCounter) {
  struct Case {
    uint8_t default_version;
    int32_t first;
    uint8_t step;
    int descriptor_offset;  // of the next value in the file
  };
  const Case kCases[] = {
      {0x8B, 5, 2, 32 + 19},       // Visual FoxPro: I with flags 0x0C, next 19-22, step 23
      {0x8C, 1, 1, 68 + 42},       // dBASE 7: +, next value at 42-45
  };
  const uint8_t saved_version = DefaultDbfVersion;
  for (const Case& c : kCases) {
    SCOPED_TRACE(int(c.default_version));
    DefaultDbfVersion = c.default_version;
    const bool dbase7 = c.default_version == 0x8C;
    TFieldDef fields[] = {MakeField("ID", dbase7 ? '+' : 'I', 4), MakeField("NAME", 'C', 3)};
    TFieldOptions options[2];
    options[0].AutoIncrement = !dbase7;
    options[0].NextValue = c.first;
    options[0].Step = c.step;
    TDbfTable table;
    CreateDbf(table, "auto.dbf", 2, fields, options);
    ASSERT_EQ(DbStatus, 0);
    for (int session = 0; session < 2; ++session) {
      CounterBuffer buffer;
      Use("auto.dbf EXCLUSIVE", &buffer, sizeof buffer);
      ASSERT_EQ(DbStatus, 0);
      for (int i = 0; i < 3; ++i) {
        buffer.Id = 1000;  // not the caller's to choose
        Append();
        ASSERT_EQ(DbStatus, 0);
        EXPECT_EQ(+buffer.Id, c.first + (session * 3 + i) * c.step);
      }
      Use("", nullptr, 0);
    }
    const std::vector<uint8_t> bytes = ReadFileBytes("auto.dbf");
    EXPECT_EQ(int32_t(GetLe32(&bytes[size_t(c.descriptor_offset)])), c.first + 6 * c.step);
    DefaultDbfVersion = saved_version;
  }
}

// Child: opens the table shared and appends `count` records, each under the append lock
// (taken with a bounded wait, released after the record). 0, or the failing status.
int AppendCounterChild(const std::vector<std::string>& args) {
  RaiseOnError = false;
  AutoReport = false;
  CurrentArea = 1;
  MultiUser = true;
  DefaultOpenMode = kOpenModeReadWriteShared;
  const int count = std::stoi(args[1]);
  CounterBuffer buffer;
  Use(args[0], &buffer, sizeof buffer);
  if (DbStatus != 0) return DbStatus;
  for (int i = 0; i < count; ++i) {
    TWorkArea* area = WorkAreas[1];
    const uint32_t start = TickCount();
    while (LockRegion(false, area->Table.File.Handle, LockBase + 1, 1) != 0) {
      if (TickCount() - start > 10000) return 99;
    }
    area->LockState = LockAppendByte;
    Append();
    if (DbStatus != 0) return DbStatus;
    Unlock();
  }
  Use("", nullptr, 0);
  return DbStatus;
}
ZORVA_CHILD_MODE("append-counter", AppendCounterChild);

// Processes appending at once under the append lock never take the same counter value.
TEST_F(FieldTypesCommandsTest, SharedAppendsTakeDistinctCounterValues) {
  TFieldDef fields[] = {MakeField("ID", 'I', 4), MakeField("NAME", 'C', 3)};
  TFieldOptions options[2];
  options[0].AutoIncrement = true;
  TDbfTable table;
  CreateDbf(table, "shared.dbf", 2, fields, options);
  ASSERT_EQ(DbStatus, 0);
  constexpr int kChildren = 4;
  constexpr int kEach = 50;
  std::vector<RunningProcess> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(StartSelf("append-counter", {Path("shared.dbf"), std::to_string(kEach)}));
  }
  for (RunningProcess& child : children) {
    const ProcessResult result = WaitProgram(child, 60);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  const std::vector<uint8_t> bytes = ReadFileBytes("shared.dbf");
  const size_t header_length = GetLe16(&bytes[8]);
  const size_t record_length = GetLe16(&bytes[10]);
  ASSERT_GE(bytes.size(), header_length + kChildren * kEach * record_length);
  std::vector<int> seen;
  for (int n = 0; n < kChildren * kEach; ++n) {
    seen.push_back(int32_t(GetLe32(&bytes[header_length + size_t(n) * record_length + 1])));
  }
  std::sort(seen.begin(), seen.end());
  for (int n = 0; n < kChildren * kEach; ++n) EXPECT_EQ(seen[size_t(n)], n + 1);
  EXPECT_EQ(int32_t(GetLe32(&bytes[32 + 19])), kChildren * kEach + 1);
}

// FieldGet and FieldPut speak UTF-8 whatever the table's code page; a character the page
// cannot hold is refused by name and nothing changes.
TEST_F(FieldTypesCommandsTest, FieldGetAndFieldPutInUtf8) {
  const uint16_t saved_page = TableCodePage;
  struct Case {
    uint16_t code_page;
    std::vector<std::string> names;
    const char* unmappable;
  };
  const Case kCases[] = {
      {1252, {"Müller", "Søren", "Zoë Ñúñez"}, "Ж"},
      {866, {"Иван Петров", "Ёлка"}, "ñ"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code_page);
    TableCodePage = c.code_page;
    TFieldDef fields[] = {MakeField("NAME", 'C', 20)};
    TDbfTable table;
    CreateDbf(table, "u.dbf", 1, fields);
    TableCodePage = saved_page;
    ASSERT_EQ(DbStatus, 0);
    Use("u.dbf EXCLUSIVE", nullptr, 0);
    for (const std::string& name : c.names) {
      Append();
      FieldPut(1, name);
      ASSERT_EQ(DbStatus, 0);
      Replace();
      ASSERT_EQ(DbStatus, 0);
    }
    Use("", nullptr, 0);
    Use("u.dbf EXCLUSIVE", nullptr, 0);
    for (size_t n = 0; n < c.names.size(); ++n) {
      GoTo(int32_t(n + 1));
      std::string text = FieldGet(1);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      EXPECT_EQ(text, c.names[n]);
    }
    const std::string before = FieldGet(1);
    auto raised = Raises([&] { FieldPut(1, std::string("x") + c.unmappable); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Code, 13);
    EXPECT_THAT(raised->Context, ::testing::HasSubstr(std::string("Character \"") +
                                                      c.unmappable + "\""));
    EXPECT_THAT(raised->Context, ::testing::HasSubstr("of field NAME in "));
    EXPECT_EQ(FieldGet(1), before);
    Use("", nullptr, 0);
  }
}

// Text memos in UTF-8 too, in the table's code page; an unmappable character is refused.
TEST_F(FieldTypesCommandsTest, MemoGetAndMemoPutInUtf8) {
  const uint16_t saved_page = TableCodePage;
  TableCodePage = 866;
  TFieldDef fields[] = {MakeField("NAME", 'C', 4), MakeField("NOTE", 'M', 10)};
  TDbfTable table;
  CreateDbf(table, "m.dbf", 2, fields);
  TableCodePage = saved_page;
  ASSERT_EQ(DbStatus, 0);
  Use("m.dbf EXCLUSIVE", nullptr, 0);
  Append();
  MemoPut(2, "Привет, мир");
  ASSERT_EQ(DbStatus, 0);
  Replace();
  EXPECT_EQ(MemoGet(2), "Привет, мир");
  auto raised = Raises([] { MemoPut(2, "año"); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 13);
  EXPECT_THAT(raised->Context, ::testing::HasSubstr("Character \"ñ\" (U+00F1) has no place in "
                                                    "code page 866 of field NOTE in "));
  EXPECT_THAT(raised->Context, ::testing::EndsWith("[MemoPut]"));
  EXPECT_EQ(MemoGet(2), "Привет, мир");
  Use("", nullptr, 0);
  // The memo file holds the 866 bytes: "П" is 0x8F there.
  const std::vector<uint8_t> memo = ReadFileBytes("m.dbt");
  const std::string bytes(memo.begin(), memo.end());
  EXPECT_NE(bytes.find("\x8F\xE0\xA8\xA2\xA5\xE2"), std::string::npos);
}

TEST_F(FieldTypesCommandsTest, FieldSetNullMakesANullableFieldNull) {
  TFieldDef fields[] = {MakeField("ID", 'I', 4), MakeField("NAME", 'C', 3)};
  TFieldOptions options[2];
  options[1].Nullable = true;
  TDbfTable table;
  CreateDbf(table, "n.dbf", 2, fields, options);
  ASSERT_EQ(DbStatus, 0);
  CounterBuffer buffer;
  Use("n.dbf EXCLUSIVE", &buffer, sizeof buffer);
  buffer.Id = 4;
  Append();
  ASSERT_EQ(DbStatus, 0);
  EXPECT_FALSE(FieldIsNull(2));
  FieldSetNull(2);
  ASSERT_EQ(DbStatus, 0);
  EXPECT_TRUE(FieldIsNull(2));
  EXPECT_EQ(+buffer.Id, 4);
  EXPECT_EQ(std::string(buffer.Name, 3), "   ");  // the typed buffer knows no NULL
  auto raised = Raises([] { FieldSetNull(1); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 220);
  EXPECT_EQ(raised->Context, "Field ID in " + Area()->Table.FileName.str() +
                                 " cannot hold NULL [FieldSetNull]");
  raised = Raises([] { FieldIsNull(4); });  // ID, NAME, _NullFlags
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 220);
  // The NULL is on disk: a new session sees it, and a value stored through the buffer
  // clears it.
  Use("n.dbf EXCLUSIVE", &buffer, sizeof buffer);
  EXPECT_TRUE(FieldIsNull(2));
  Append();
  EXPECT_FALSE(FieldIsNull(2));
  Use("", nullptr, 0);
  raised = Raises([] { FieldIsNull(1); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 215);
}

}  // namespace
}  // namespace zorva::testing
