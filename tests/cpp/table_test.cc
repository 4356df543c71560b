/*
 * Exercises the C++ layer's Table class against real files in a scratch directory, from typed
 * reads and navigation to ranges, memos, indexes, code pages and nulls. Many cases start from the
 * fixture's three records, apple, pear and plum, change them through set() and update(), and read
 * the result back through the same table, a reopened one or the raw file bytes. Failures go
 * through ThrownCode, which turns a thrown Error into its code and can hand back its context. A
 * Table holds its work area until it is closed or destroyed, so inner scopes decide when a file
 * can be opened again.
 */
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <ranges>
#include <vector>

#include "tests/cpp/table_fixture.h"

namespace zorva::testing {
namespace {

using ::testing::HasSubstr;

// year_month_day takes its parts unchecked, so Date(2023, 2, 29) builds a day that does not exist;
// a refusal case below depends on that.
year_month_day Date(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

TEST_F(TableTest, CreatesOpensAndReadsBackEveryType) {
  {
    // The inner scope ends the creating table, so the reads after it come from a fresh open of the
    // file.
    Table table = ThreeItems();
    EXPECT_EQ(table.size(), 3);
  }
  Table table("items.dbf");
  table.first();
  EXPECT_EQ(table.get<std::string>("NAME"), "apple");
  EXPECT_EQ(table.get<int64_t>("qty"), 3);  // letter case ignored
  EXPECT_DOUBLE_EQ(table.get<double>("PRICE"), 1.25);
  EXPECT_EQ(table.get<year_month_day>("SOLD"), Date(2024, 2, 29));
  EXPECT_TRUE(table.get<bool>("PAID"));
  EXPECT_EQ(table.get<std::string>("QTY"), "3");  // any field as its text
  table.go(2);
  // Record 2 was appended without SOLD and PAID. Read as std::optional, a blank gives nullopt,
  // which a plain bool cannot tell from a stored false; record 3 has that stored false.
  EXPECT_EQ(table.get<std::optional<year_month_day>>("SOLD"), std::nullopt);
  EXPECT_EQ(table.get<std::optional<bool>>("PAID"), std::nullopt);
  EXPECT_FALSE(table.get<bool>("PAID"));  // blank as a plain bool
  table.go(3);
  EXPECT_EQ(table.get<int64_t>("QTY"), -7);
  EXPECT_DOUBLE_EQ(table.get<double>("PRICE"), 99999.99);
  EXPECT_EQ(table.get<std::optional<bool>>("PAID"), false);
}

TEST_F(TableTest, BlankFieldsReadAsNullOrTheirZero) {
  {
    Table table = Table::create("blank.dbf", {{"NAME", 'C', 5}, {"N", 'N', 4}, {"D", 'D', 8}});
    table.append();
    // The engine stores a number put as blank as 0; another program may leave it blank.
    EXPECT_EQ(table.get<std::optional<int64_t>>("N"), 0);
  }
  // The blank number is made by hand in the file. The word at byte 8 is the header length, 32 + 3
  // * 32 + 1 = 129 here, and the first record starts right there: N begins 6 bytes in, at byte
  // 135, and is 4 wide. The table must be closed by now, hence the scope above.
  std::vector<uint8_t> bytes = ReadFileBytes("blank.dbf");
  const size_t header = GetLe16(bytes.data() + 8);
  std::fill_n(bytes.begin() + std::ptrdiff_t(header + 6), 4, ' ');  // after flag and NAME
  WriteFileBytes("blank.dbf", bytes);
  Table table("blank.dbf");
  table.first();
  EXPECT_EQ(table.get<std::optional<std::string>>("NAME"), std::nullopt);
  EXPECT_EQ(table.get<std::string>("NAME"), "");
  EXPECT_EQ(table.get<std::optional<int64_t>>("N"), std::nullopt);
  EXPECT_EQ(table.get<std::optional<double>>("N"), std::nullopt);
  // Read as plain types, a blank number becomes 0 and a blank text the empty string.
  EXPECT_EQ(table.get<int64_t>("N"), 0);
  EXPECT_EQ(table.get<double>("N"), 0.0);
  EXPECT_EQ(table.get<std::optional<year_month_day>>("D"), std::nullopt);
  // A date has no zero to stand in for a blank, so the plain type throws where the optional one
  // gives nullopt.
  EXPECT_EQ(ThrownCode([&] { table.get<year_month_day>("D"); }), kDataInvalid);
}

TEST_F(TableTest, NavigatesAsTheCommands) {
  Table table = ThreeItems();
  table.first();
  EXPECT_EQ(table.recno(), 1);
  table.next();
  EXPECT_EQ(table.recno(), 2);
  table.last();
  EXPECT_EQ(table.recno(), 3);
  table.prev(2);
  EXPECT_EQ(table.recno(), 1);
  // Stepping back from record 1 raises bof().
  table.prev();
  EXPECT_TRUE(table.bof());
  table.go(3);
  table.next();
  EXPECT_TRUE(table.eof());
  // Past the end, the record number is one more than the record count, 3 + 1 = 4, and a step of -1
  // from there lands on the last record again.
  EXPECT_EQ(table.recno(), 4);
  table.next(-1);
  EXPECT_EQ(table.recno(), 3);
}

TEST_F(TableTest, RangesWalkNaturalFilteredAndUndeletedOrder) {
  Table table = ThreeItems();
  std::vector<std::string> names;
  for (auto rec : table) names.push_back(rec.get<std::string>("NAME"));
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "pear", "plum"}));

  auto records = table.records();
  // The checks at compile time keep records() usable with the standard algorithms and view
  // adaptors below.
  static_assert(std::ranges::input_range<decltype(records)>);
  static_assert(std::ranges::view<decltype(records)>);
  EXPECT_EQ(std::ranges::count_if(records, [](Record r) { return r.get<int64_t>("QTY") > 0; }),
            2);
  // The range passed here is a temporary. The standard algorithm returns a usable iterator for one
  // only if its type is a borrowed range; otherwise the dereference below would not compile.
  auto found = std::ranges::find_if(table.records(),
                                    [](Record r) { return r.get<std::string>("NAME") == "pear"; });
  EXPECT_EQ((*found).recno(), 2);

  // Plum has QTY -7 and drops out. The take(5) asks for more records than the two that match, so
  // the walk must end by itself at the end of the table.
  table.filter("QTY > 0");
  names.clear();
  for (auto rec : table.records() | std::views::take(5)) {
    names.push_back(rec.get<std::string>("NAME"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "pear"}));
  table.filter("");

  table.go(1);
  // The record is only marked: it stays in the file as record 1, and hide_deleted() makes the walk
  // pass over it, so the numbers start at 2.
  table.remove();
  table.hide_deleted(true);
  std::vector<int32_t> numbers;
  for (auto rec : table) numbers.push_back(rec.recno());
  EXPECT_EQ(numbers, (std::vector<int32_t>{2, 3}));
}

TEST_F(TableTest, EmptyTableRangeHasNoRecords) {
  Table table = Table::create("empty.dbf", {{"A", 'C', 3}});
  int count = 0;
  // The body must not run even once, although an empty table can still be positioned on a blank
  // image after its last record.
  for (auto rec : table) {
    (void)rec;
    ++count;
  }
  EXPECT_EQ(count, 0);
  EXPECT_EQ(table.size(), 0);
}

TEST_F(TableTest, SetUpdateWritesTheRecord) {
  {
    Table table = ThreeItems();
    table.go(2);
    table.set("NAME", "quince");
    table.set("QTY", int64_t{9999999999});  // N 10.0 beyond 32 bits
    table.set("PRICE", 12.345);              // rounded to the field's decimals
    table.set("SOLD", Date(1999, 12, 31));
    table.set("PAID", true);
    table.update();
    table.go(3);
    // A bare nullopt and an empty typed optional both blank the field.
    table.set("NAME", std::nullopt);
    table.set("SOLD", std::optional<year_month_day>{});
    table.update();
  }
  // An exclusive open fails while the file is open elsewhere, even in this process, so it also
  // depends on the first table having gone with its scope.
  Table table("items.dbf", {.exclusive = true});
  table.go(2);
  EXPECT_EQ(table.get<std::string>("NAME"), "quince");
  EXPECT_EQ(table.get<int64_t>("QTY"), 9999999999);
  EXPECT_DOUBLE_EQ(table.get<double>("PRICE"), 12.35);  // half away from zero at 2 places
  EXPECT_EQ(table.get<year_month_day>("SOLD"), Date(1999, 12, 31));
  EXPECT_TRUE(table.get<bool>("PAID"));
  table.go(3);
  EXPECT_EQ(table.get<std::optional<std::string>>("NAME"), std::nullopt);
  EXPECT_EQ(table.get<std::optional<year_month_day>>("SOLD"), std::nullopt);
  EXPECT_EQ(table.get<int64_t>("QTY"), -7);  // untouched
}

// The typed buffer holds N fields without decimals as 32-bit numbers; the layer's values
// reach the record through the field text.
TEST_F(TableTest, AppendKeepsWideWholeNumbers) {
  Table table = Table::create("wide.dbf", {{"ID", 'N', 18}});
  // Up to this number a double holds every whole number exactly, so it survives a path through
  // either integer or double.
  table.append({{"ID", int64_t{9007199254740992}}});  // 2^53
  // One below the smallest 32-bit number, -2147483648, so a 32-bit buffer could not hold it.
  table.append({{"ID", -2147483649LL}});
  table.first();
  EXPECT_EQ(table.get<int64_t>("ID"), 9007199254740992);
  table.next();
  EXPECT_EQ(table.get<int64_t>("ID"), -2147483649LL);
  // Digits beyond a double's precision are refused, not rounded.
  EXPECT_EQ(ThrownCode([&] { table.append({{"ID", int64_t{123456789012345678}}}); }),
            kInvalidNumericFormat);
  // The refused append left no half-made record behind.
  EXPECT_EQ(table.size(), 2);
}

// A value the field cannot hold throws, and the field keeps what it had.
TEST_F(TableTest, RefusesValuesThatDoNotFit) {
  Table table = ThreeItems();
  table.go(1);
  // One refused set(): the target field, the value tried and the code it must throw.
  struct Case {
    const char* field;
    FieldValue value;
    uint16_t code;
  };
  // The code tells the kind of misfit. A C++ type the field does not take gives kInvalidFieldType,
  // as with the number 5 for NAME, while a text that cannot be parsed gives the code of the
  // field's own format. Widths count the digits as written: 1e10 has 11 digits for N 10, and
  // 123456.0 becomes 123456.00, 9 characters for a width of 8.
  const Case cases[] = {
      {"NAME", "a name of 13ch", kInvalidParameter},         // C 12
      {"QTY", int64_t{12345678901}, kInvalidNumericFormat},  // 11 digits into N 10
      {"QTY", 1e10, kInvalidNumericFormat},
      {"PRICE", 123456.0, kInvalidNumericFormat},  // N 8.2 holds 99999.99
      {"PRICE", int64_t{1} << 60, kInvalidNumericFormat},
      {"PRICE", std::nan(""), kInvalidNumericFormat},
      {"QTY", "twelve", kInvalidNumericFormat},
      {"SOLD", Date(2023, 2, 29), kDataInvalid},
      {"SOLD", "13/45/2020", kDataInvalid},
      {"PAID", "maybe", kDataInvalid},
      {"QTY", "x", kInvalidNumericFormat},
      {"NAME", 5, kInvalidFieldType},
      {"QTY", true, kInvalidFieldType},
      {"PAID", Date(2020, 1, 1), kInvalidFieldType},
      {"NOPE", 1, kInvalidParameter},
  };
  for (const Case& c : cases) {
    std::string context;
    EXPECT_EQ(ThrownCode([&] { table.set(c.field, c.value); }, &context), c.code) << c.field;
    // For an unknown name there is no field to describe, so its context is left out of these two
    // checks.
    if (std::string(c.field) != "NOPE") {
      EXPECT_THAT(context, HasSubstr(std::string("Field ") + c.field)) << c.field;
      EXPECT_THAT(context, HasSubstr("ITEMS.DBF")) << c.field;
    }
  }
  // No update() or move came in between, so these reads see the values the refused calls worked
  // on.
  EXPECT_EQ(table.get<std::string>("NAME"), "apple");
  EXPECT_EQ(table.get<int64_t>("QTY"), 3);
  EXPECT_DOUBLE_EQ(table.get<double>("PRICE"), 1.25);
  EXPECT_EQ(table.get<year_month_day>("SOLD"), Date(2024, 2, 29));
  EXPECT_TRUE(table.get<bool>("PAID"));
}

TEST_F(TableTest, ReadsOfTheWrongTypeThrow) {
  Table table = ThreeItems();
  table.first();
  EXPECT_EQ(ThrownCode([&] { table.get<int64_t>("NAME"); }), kInvalidFieldType);
  EXPECT_EQ(ThrownCode([&] { table.get<double>("SOLD"); }), kInvalidFieldType);
  EXPECT_EQ(ThrownCode([&] { table.get<year_month_day>("QTY"); }), kInvalidFieldType);
  EXPECT_EQ(ThrownCode([&] { table.get<bool>("NAME"); }), kInvalidFieldType);
  // A number with a fraction is refused as a whole number, not cut to 1; the type fits but the
  // value does not.
  EXPECT_EQ(ThrownCode([&] { table.get<int64_t>("PRICE"); }), kInvalidNumericFormat);  // 1.25
  std::string context;
  EXPECT_EQ(ThrownCode([&] { table.get<std::string>("MISSING"); }, &context), kInvalidParameter);
  EXPECT_THAT(context, HasSubstr("No field \"MISSING\" in "));
  // The context ends with the name of the Table method that failed, in brackets.
  EXPECT_THAT(context, HasSubstr("ITEMS.DBF [get]"));
}

TEST_F(TableTest, DeletesRecallsPacksAndZaps) {
  Table table = ThreeItems();
  table.go(2);
  table.remove();
  EXPECT_TRUE(table.deleted());
  table.undelete();
  EXPECT_FALSE(table.deleted());
  // undelete() cleared the mark, so the record has to be marked again for pack() to drop it.
  // pack() and zap() need exclusive use, which the table returned by create() has here; a shared
  // one throws kExclusiveUseRequired.
  table.remove();
  table.pack();
  EXPECT_EQ(table.size(), 2);
  std::vector<std::string> names;
  for (auto rec : table) names.push_back(rec.get<std::string>("NAME"));
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "plum"}));
  table.zap();
  EXPECT_EQ(table.size(), 0);
}

TEST_F(TableTest, MemoTextReadsAndWrites) {
  Table table = Table::create("notes.dbf", {{"NAME", 'C', 8}, {"NOTE", 'M', 10}},
                              {.version = 0x83});
  table.append({{"NAME", "a"}, {"NOTE", "first line\r\nsecond line"}});
  table.append({{"NAME", "b"}});
  table.first();
  EXPECT_EQ(table.get<std::string>("NOTE"), "first line\r\nsecond line");
  // The new text is far longer than the 23 characters it replaces, so the memo cannot simply be
  // overwritten in its old space.
  table.set("NOTE", std::string(2000, 'x'));
  table.update();
  table.next();
  // Record 2 was appended without a memo and must not show the text of its neighbour.
  EXPECT_EQ(table.get<std::optional<std::string>>("NOTE"), std::nullopt);
  table.first();
  EXPECT_EQ(table.get<std::string>("NOTE"), std::string(2000, 'x'));
  EXPECT_EQ(table.field("NOTE").type, 'M');
  // A memo appended to a table that has records goes with the new record only.
  table.append({{"NAME", "c"}, {"NOTE", "third"}});
  // append() leaves the table on the new record, which is why the read below needs no move.
  EXPECT_EQ(table.recno(), 3);
  EXPECT_EQ(table.get<std::string>("NOTE"), "third");
  table.go(2);
  EXPECT_EQ(table.get<std::optional<std::string>>("NOTE"), std::nullopt);
  table.first();
  EXPECT_EQ(table.get<std::string>("NOTE"), std::string(2000, 'x'));
}

TEST_F(TableTest, FieldMetadata) {
  Table table = ThreeItems();
  EXPECT_EQ(table.field_count(), 5);
  const std::vector<FieldInfo> fields = table.fields();
  ASSERT_EQ(fields.size(), 5u);
  // The vector counts from 0, the field numbers from 1.
  EXPECT_EQ(fields[2].number, 3);
  EXPECT_EQ(fields[2].name, "PRICE");
  EXPECT_EQ(fields[2].type, 'N');
  EXPECT_EQ(fields[2].width, 8);
  EXPECT_EQ(fields[2].decimals, 2);
  EXPECT_EQ(table.field("sold").width, 8);
}

// The version is the creation's DefaultDbfVersion: a table without memo fields gets its
// family's plain version byte.
TEST_F(TableTest, CreateTakesTheVersion) {
  // A creation request and its outcome: the version asked for, the type of field B, the first byte
  // of the file, and the memo file, null when none is checked.
  struct Case {
    uint8_t version;
    char second_type;
    uint8_t byte;
    const char* memo_file;
  };
  // With a memo field the version is written as asked. Without one, 0x8C becomes 0x04 and 0x8B
  // becomes 0x03.
  const Case cases[] = {{0x83, 'M', 0x83, "t.dbt"}, {0xF5, 'M', 0xF5, "t.fpt"},
                        {0x8C, 'C', 0x04, nullptr}, {0x8B, 'C', 0x03, nullptr}};
  for (const Case& c : cases) {
    { Table table = Table::create("t.dbf", {{"A", 'C', 3}, {"B", c.second_type, 10}},
                                  {.version = c.version}); }
    EXPECT_EQ(ReadFileBytes("t.dbf")[0], c.byte) << int(c.version);
    if (c.memo_file != nullptr) {
      EXPECT_TRUE(FileExists(c.memo_file)) << int(c.version);
    }
    EXPECT_EQ(DefaultDbfVersion, 0x8B);  // the setting is back
  }
}

TEST_F(TableTest, TablesCoexistWithTheCommandLayer) {
  Table a = ThreeItems("a.dbf");
  Table b = ThreeItems("b.dbf");
  EXPECT_NE(a.area(), b.area());
  // The host's own area stays current around every call of the layer.
  CreateDbf(*std::make_unique<TDbfTable>(), "host.dbf", 1,
            std::vector<TFieldDef>{{"X", 'C', 2, 0, 0}}.data());
  // The command layer works on whichever area is current, so area 30 is selected before Use opens
  // the host's table in it.
  CurrentArea = 30;
  Use("host.dbf EXCLUSIVE", nullptr, 0);
  a.go(2);
  b.go(3);
  EXPECT_EQ(CurrentArea, 30);
  // Answered from the current area: 0 is the empty host.dbf, where a.dbf or b.dbf would give 3.
  EXPECT_EQ(RecCount(), 0);
  EXPECT_EQ(a.get<std::string>("NAME"), "pear");
  EXPECT_EQ(b.get<std::string>("NAME"), "plum");
  Use("", nullptr, 0);
}

TEST_F(TableTest, MovesAndClosesItsArea) {
  Table a = ThreeItems();
  // Noted before the move, since the area then belongs to b.
  const uint8_t area = a.area();
  Table b = std::move(a);
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.area(), area);
  // A moved-from table throws instead of acting on the area it gave away.
  EXPECT_EQ(ThrownCode([&] { a.first(); }), kNoDatabaseInUse);
  Table c = Table::create("other.dbf", {{"A", 'C', 1}});
  c = std::move(b);  // c's own table is closed
  EXPECT_EQ(c.size(), 3);
  c.close();
  // The area went from a through b to c with the same number, so closing c must empty that slot.
  EXPECT_EQ(WorkAreas[area], nullptr);
  // The file is free again: an exclusive open succeeds.
  Table again("items.dbf", {.exclusive = true});
  EXPECT_EQ(again.size(), 3);
}

TEST_F(TableTest, AreaClosedBehindTheTableIsReported) {
  Table table = ThreeItems();
  // Closes the area through the command layer, so the Table object is not told. Its next call has
  // to notice, and the message names the file it had open.
  CurrentArea = table.area();
  CloseArea();
  std::string context;
  EXPECT_EQ(ThrownCode([&] { table.first(); }, &context), kNoDatabaseInUse);
  EXPECT_THAT(context, HasSubstr("no longer holds items.dbf [first]"));
}

// Every failure is a zorva::Error with the engine's code, under every policy, and the
// policy is as it was afterwards. The default policy would end the process.
TEST_F(TableTest, ErrorsThrowUnderEveryPolicy) {
  // Static, so the lambda can count without a capture and still convert to the plain handler
  // pointer.
  static int handler_calls = 0;
  const TErrorHandler handler = [] { ++handler_calls; };
  struct Policy {
    bool auto_report;
    bool raise;
    TErrorHandler handler;
  };
  const Policy policies[] = {{true, false, nullptr}, {true, true, nullptr},
                             {true, false, handler}, {false, false, nullptr}};
  for (const Policy& policy : policies) {
    // These are process-wide settings; the fixture's saved_ member puts them back after the test.
    AutoReport = policy.auto_report;
    RaiseOnError = policy.raise;
    ErrorHandler = policy.handler;
    std::string context;
    EXPECT_EQ(ThrownCode([] { Table("missing.dbf"); }, &context), kFileNotFound);
    EXPECT_THAT(context, HasSubstr("MISSING.DBF"));
    EXPECT_EQ(AutoReport, policy.auto_report);
    EXPECT_EQ(RaiseOnError, policy.raise);
    EXPECT_EQ(ErrorHandler, policy.handler);
  }
  // The layer throws in place of calling the host's handler, even where the policy names one.
  EXPECT_EQ(handler_calls, 0);
}

// The engine's failures of each operation, as the layer throws them.
TEST_F(TableTest, EngineStatusesBecomeErrors) {
  WriteFileBytes("garbage.dbf", std::vector<uint8_t>(100, 0x41));
  EXPECT_EQ(ThrownCode([] { Table("garbage.dbf"); }), kNotADatabase);
  std::filesystem::create_directory("folder.dbf");  // the system refuses to read it
  std::string open_context;
  // Which code comes back depends on the system, so the test asks just for a failure that names
  // the file.
  EXPECT_NE(ThrownCode([] { Table("folder.dbf"); }, &open_context), 0);
  EXPECT_THAT(open_context, HasSubstr("folder.dbf"));
  EXPECT_EQ(ThrownCode([] { Table::create("bad.dbf", {{"X", 'Z', 3}}); }), kInvalidFieldType);
  EXPECT_EQ(ThrownCode([] { Table::create("bad.dbf", {}); }), kInvalidParameter);
  // Eleven characters, one more than a dBASE field name can have. The layer refuses it before the
  // table is made.
  EXPECT_EQ(ThrownCode([] { Table::create("bad.dbf", {{"TOOLONGNAME", 'C', 3}}); }),
            kInvalidParameter);

  Table table = ThreeItems();
  std::string context;
  // Record numbers run from 1 to the record count, 3 here, so 4 and 0 lie just outside on either
  // side.
  EXPECT_EQ(ThrownCode([&] { table.go(4); }, &context), kInvalidRecordNumber);
  EXPECT_EQ(ThrownCode([&] { table.go(0); }), kInvalidRecordNumber);
  EXPECT_EQ(ThrownCode([&] { table.filter("QTY +"); }), kInvalidParameter);
  EXPECT_EQ(ThrownCode([&] { table.filter("QTY"); }), kInvalidParameter);  // not logical
  table.last();
  table.next();  // parked after the last record
  EXPECT_EQ(ThrownCode([&] { table.update(); }), kInvalidRecordNumber);
  EXPECT_EQ(ThrownCode([&] { table.remove(); }), kInvalidRecordNumber);
  // Reading after the last record is allowed and gives blanks, while changing or deleting there is
  // refused above. An unknown field still throws.
  EXPECT_EQ(ThrownCode([&] { table.get<std::string>("NAME"); }), 0);  // the blank image
  EXPECT_EQ(ThrownCode([&] { table.get<std::string>("NOPE"); }), kInvalidParameter);
  table.close();
  EXPECT_EQ(ThrownCode([&] { table.size(); }), kNoDatabaseInUse);

  Table shared("items.dbf");
  EXPECT_EQ(ThrownCode([&] { shared.pack(); }), kExclusiveUseRequired);
  EXPECT_EQ(ThrownCode([&] { shared.zap(); }), kExclusiveUseRequired);
  // The shared table is still open at this point, and it blocks an exclusive open from the same
  // process too.
  EXPECT_EQ(ThrownCode([] { Table("items.dbf", {.exclusive = true}); }), kSharingViolation);
}

TEST_F(TableTest, ReadOnlyTablesReadAndRefuseWrites) {
  { Table table = ThreeItems(); }
  // The whole file is compared, so a refused write that touched even a header byte would show.
  const std::vector<uint8_t> before = ReadFileBytes("items.dbf");
  {
    Table table("items.dbf", {.read_only = true});
    table.go(2);
    EXPECT_EQ(table.get<std::string>("NAME"), "pear");
    // set() changes just the record in memory and succeeds; the refusal comes when update() tries
    // to write it.
    table.set("NAME", "changed");
    EXPECT_NE(ThrownCode([&] { table.update(); }), 0);
    EXPECT_NE(ThrownCode([&] { table.append(); }), 0);
  }
  EXPECT_EQ(ReadFileBytes("items.dbf"), before);
}

TEST_F(TableTest, NoFreeWorkAreaIsAnError) {
  std::vector<Table> tables;
  // The returned table is dropped at the end of the statement, which closes the file and frees its
  // area for the loop.
  ThreeItems();
  for (int i = 0; i < UserAreaCount; ++i) {
    // Each open gets an alias of its own, so the same file can fill every user area. The vector
    // moves its tables as it grows, and they must keep their areas through that.
    tables.emplace_back("items.dbf", OpenOptions{.alias = "T" + std::to_string(i)});
  }
  std::string context;
  EXPECT_EQ(ThrownCode([] { Table("items.dbf", {.alias = "LAST"}); }, &context),
            kTooManyOpenFiles);
  EXPECT_EQ(context, "No free work area for items.dbf [Table]");
}

TEST_F(TableTest, IndexOrderSeekAndReindex) {
  Table table = ThreeItems();
  // A new index becomes the current order at once, and the later append must enter it: banana is
  // record 4 but is walked second.
  table.index_on("NAME", "BYNAME");
  table.append({{"NAME", "banana"}, {"QTY", 1}});
  std::vector<std::string> names;
  for (auto rec : table) names.push_back(rec.get<std::string>("NAME"));
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "banana", "pear", "plum"}));
  // The start of a key is enough to match: pe finds pear, record 2. A failed search leaves the
  // table at the end of the file.
  EXPECT_TRUE(table.seek("pe"));
  EXPECT_EQ(table.recno(), 2);
  EXPECT_FALSE(table.seek("zz"));
  EXPECT_TRUE(table.eof());
  table.index_on("QTY", "BYQTY");
  // The same range follows the newest index, so the records now come as plum, banana, apple, pear.
  auto by_qty = table.records() | std::views::transform([](Record r) {
                  return r.get<int64_t>("QTY");
                });
  std::vector<int64_t> quantities;
  std::ranges::copy(by_qty, std::back_inserter(quantities));
  EXPECT_EQ(quantities, (std::vector<int64_t>{-7, 1, 3, 10}));
  table.reindex();
  // Tag names ignore letter case, as field names do.
  table.order("byname");
  table.last();
  EXPECT_EQ(table.get<std::string>("NAME"), "plum");
  table.order("");
  table.last();
  // In file order the last record is banana, number 4; under BYNAME it was plum.
  EXPECT_EQ(table.get<std::string>("NAME"), "banana");
  EXPECT_NE(ThrownCode([&] { table.order("NOSUCHTAG"); }), 0);
  EXPECT_EQ(ThrownCode([&] { table.index_on("NOFIELD", "BAD"); }), kInvalidParameter);
}

// Text is UTF-8 on the host side, in the table's code page in the file; a text fits when
// its characters fit, whatever its bytes.
TEST_F(TableTest, TextIsUtf8AndFitsByCharacters) {
  Table table = Table::create("text.dbf", {{"NAME", 'C', 4}}, {.version = 0x03, .code_page = 1252});
  EXPECT_EQ(ReadFileBytes("text.dbf")[29], 0x03);  // the driver byte of 1252
  table.append({{"NAME", "Äöüß"}});                 // 8 bytes of UTF-8, 4 characters
  EXPECT_EQ(table.get<std::string>("NAME"), "Äöüß");
  HostText = kHostTextAnsi;  // the host's own setting does not change the layer's text
  EXPECT_EQ(table.get<std::string>("NAME"), "Äöüß");
  EXPECT_EQ(HostText, kHostTextAnsi);
  HostText = kHostTextUtf8;
  // Five characters for a width of 4.
  EXPECT_EQ(ThrownCode([&] { table.set("NAME", "Äöüßx"); }), kInvalidParameter);
  std::string context;
  // One character would fit the width, but the code page has no byte for it, so the code differs
  // from that of a text too long.
  EXPECT_EQ(ThrownCode([&] { table.set("NAME", "Ж"); }, &context), kDataInvalid);  // not in 1252
  EXPECT_EQ(table.get<std::string>("NAME"), "Äöüß");
  const std::vector<uint8_t> bytes = ReadFileBytes("text.dbf");
  const size_t header = GetLe16(bytes.data() + 8);
  // The first byte of the record is its deletion flag, so NAME starts one further on, with one
  // byte for each character.
  EXPECT_EQ(bytes[header + 1], 0xC4);  // Ä in 1252
}

TEST_F(TableTest, NullableFieldsReadAndWriteNull) {
  // The last two values of each definition are the decimals and whether the field may be null.
  Table table = Table::create("nulls.dbf", {{"NAME", 'C', 6, 0, true}, {"QTY", 'N', 5, 0, true}});
  EXPECT_TRUE(table.field("QTY").nullable);
  table.append({{"NAME", "a"}, {"QTY", std::nullopt}});
  EXPECT_EQ(table.get<std::optional<int64_t>>("QTY"), std::nullopt);
  EXPECT_EQ(table.get<std::string>("NAME"), "a");
  // Storing a value must also clear the null mark, or the read below would still give nullopt.
  table.set("QTY", 4);
  table.update();
  EXPECT_EQ(table.get<std::optional<int64_t>>("QTY"), 4);
  table.set("NAME", std::nullopt);  // written at once
  table.first();
  EXPECT_EQ(table.get<std::optional<std::string>>("NAME"), std::nullopt);
  EXPECT_EQ(table.get<int64_t>("QTY"), 4);
}

}  // namespace
}  // namespace zorva::testing
