/*
 * Exercises Use, which closes the current work area and then opens there the table that a command
 * text names, with the caller's record buffer or one it allocates. A test writes table files, sets
 * globals such as CurrentArea or the open mode settings, calls Use, and reads the outcome through
 * Area(), DbStatus and the buffer. Expected refusals run inside Raises, which yields the code and
 * context to compare. Globals must be set before the call they are to affect, and a buffer must
 * outlive the table opened on it. Size calculation and clause removal are tested directly, without
 * opening a file.
 */
#include "dbflow/use.h"

#include <sys/stat.h>

#include <filesystem>

#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

using UseTest = CommandTest;

// Commands give relative names while Use stores and reports full paths, so expected values are
// built from this prefix.
std::string Cwd() { return std::filesystem::current_path().string(); }

// Whether the open descriptor is the file at path.
bool SameFile(int handle, const std::string& path) {
  // Device and inode are compared because names prove nothing here: the area shows an upper-cased
  // name whatever the spelling on disk. The && chain stops at the first failed call, so an invalid
  // handle or an absent path gives false and the unfilled structs are not read.
  struct stat open_file, named_file;
  return fstat(handle, &open_file) == 0 && stat(path.c_str(), &named_file) == 0 &&
         open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
}

TEST_F(UseTest, OpensDemoTableExclusiveUnderFullPathWithAlias) {
  CreateDemoTable("out_dbf.dbf");
  DemoBuffer buffer;
  Use("out_dbf.dbf EXCLUSIVE", &buffer, sizeof buffer);
  ASSERT_NE(Area(), nullptr);
  EXPECT_EQ(DbStatus, 0);
  // The name shown is upper-cased, yet the file opened is the lower-case one on disk; the next
  // check ties the handle to that file.
  EXPECT_EQ(Area()->Table.FileName.str(), Cwd() + "/OUT_DBF.DBF");
  EXPECT_TRUE(SameFile(Area()->Table.File.Handle, "out_dbf.dbf"));
  EXPECT_EQ(Area()->Alias.str(), "OUT_DBF");
  EXPECT_TRUE(Area()->Exclusive);
  EXPECT_FALSE(Area()->OwnsBuffer);
  EXPECT_EQ(Area()->Buffer, &buffer);
  // The size comes from the table's three numeric fields: 1 byte for the record, 4 for the field
  // without decimals and 8 for each of the two with decimals, 1 + 4 + 8 + 8 = 21. sizeof buffer
  // has to be exactly that or Use refuses it.
  EXPECT_EQ(Area()->BufferSize, 21);
  EXPECT_TRUE(Area()->Table.OemTranslate);
  EXPECT_FALSE(Area()->Table.IsVirtual);
  // Empty table: positioned at end of file, buffer blank.
  EXPECT_EQ(RecNo(), 0);
  EXPECT_TRUE(Area()->Table.Eof);
  EXPECT_TRUE(Area()->Table.Bof);
  // The unary plus makes a temporary copy, so that EXPECT_EQ, which takes its arguments by
  // reference, does not bind to a field inside the 21-byte record.
  EXPECT_EQ(+buffer.CId, 0);
  EXPECT_EQ(+buffer.Q, 0.0);
}

// One command and what it must open. Only the file named in the row is created for it, so a
// wrongly parsed name finds nothing to open.
struct ClauseCase {
  const char* name;
  const char* command;
  const char* file;  // the file on disk that must be opened
  const char* alias;
  bool exclusive;
};

// Without an ALIAS clause the alias is the upper-cased file name less directory and extension, so
// "sub/t.dbf" gives T. EXCLUSIVE counts only as a whole word: a letter, digit or underscore right
// after it leaves it in the name, blank included, and the table is then opened shared.
const ClauseCase kClauseCases[] = {
    {"plain", "x", "x.dbf", "X", false},
    {"exclusive", "x EXCLUSIVE", "x.dbf", "X", true},
    {"exclusive in lower case", "x exclusive", "x.dbf", "X", true},
    {"exclusive twice", "x EXCLUSIVE Exclusive", "x.dbf", "X", true},
    {"blanks and extension", "  \tx.dbf   EXCLUSIVE  ", "x.dbf", "X", true},
    {"alias then exclusive", "x ALIAS cust EXCLUSIVE", "x.dbf", "CUST", true},
    {"exclusive then alias", "x EXCLUSIVE alias cust", "x.dbf", "CUST", true},
    {"text after the alias is ignored", "x ALIAS cust extra", "x.dbf", "CUST", false},
    {"alias of 64 characters at most",
     "x ALIAS A234567890123456789012345678901234567890123456789012345678901234567890", "x.dbf",
     "A234567890123456789012345678901234567890123456789012345678901234", false},
    {"EXCLUSIVE1 stays in the name", "x EXCLUSIVE1", "x exclusive1.dbf", "X EXCLUSIVE1", false},
    {"EXCLUSIVE_X stays in the name", "x EXCLUSIVE_X", "x exclusive_x.dbf", "X EXCLUSIVE_X", false},
    {"EXCLUSIVELY stays in the name", "x exclusively", "x exclusively.dbf", "X EXCLUSIVELY", false},
    {"name with blanks", "my table", "my table.dbf", "MY TABLE", false},
    {"name in a subdirectory", "sub/t.dbf exclusive", "sub/t.dbf", "T", true},
    {"odd characters", "o#d$d%(1).dbf", "o#d$d%(1).dbf", "O#D$D%(1)", false},
};

class UseClauseTest : public UseTest, public ::testing::WithParamInterface<ClauseCase> {};

TEST_P(UseClauseTest, OpensTheNamedFileWithAliasAndMode) {
  const ClauseCase& c = GetParam();
  // Needed by the row that names a file in a subdirectory; the other rows do not use it.
  std::filesystem::create_directory("sub");
  CreateDemoTable(c.file);
  // The global gets a known value first, so that the check after the call shows that the open
  // leaves it as it was found.
  const uint8_t open_mode_before = FileOpenMode = 2;
  DemoBuffer buffer;
  Use(c.command, &buffer, sizeof buffer);
  EXPECT_EQ(FileOpenMode, open_mode_before);
  ASSERT_NE(Area(), nullptr);
  EXPECT_EQ(Area()->Alias.str(), c.alias);
  EXPECT_EQ(Area()->Exclusive, c.exclusive);
  EXPECT_TRUE(SameFile(Area()->Table.File.Handle, c.file));
}

INSTANTIATE_TEST_SUITE_P(Clauses, UseClauseTest, ::testing::ValuesIn(kClauseCases), CaseName());

TEST_F(UseTest, ExclusiveOpenKeepsASecondOpenerOut) {
  CreateDemoTable("x.dbf");
  DemoBuffer first, second;
  Use("x EXCLUSIVE", &first, sizeof first);
  // The first table stays open in area 1, because Use closes only the area it is about to fill.
  CurrentArea = 2;
  // The second opener needs an alias of its own. With the default alias X the call would be
  // refused with 220 for the duplicate name, and the file lock would not be tested.
  auto raised = Raises([&] { Use("x ALIAS other", &second, sizeof second); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 32);
  // The file that exists, as the caller spelled it, is the one named.
  EXPECT_EQ(raised->Context, "Failure to open " + Cwd() + "/x.dbf [USE/OpenDbf]");
  EXPECT_EQ(Area(2), nullptr);
}

TEST_F(UseTest, SharedOpensLetASecondOpenerIn) {
  CreateDemoTable("x.dbf");
  DemoBuffer first, second;
  Use("x", &first, sizeof first);
  CurrentArea = 2;
  Use("x ALIAS other", &second, sizeof second);
  ASSERT_NE(Area(2), nullptr);
  EXPECT_FALSE(Area(2)->Exclusive);
}

// Each setting that makes an open exclusive, shown by a second opener being kept out.
struct ModeCase {
  const char* name;
  bool multi_user;
  uint16_t default_mode;
  // 0xFFFF forces nothing and leaves the choice to the clause, MultiUser and the default mode;
  // another value replaces the mode they would give.
  uint16_t forced_mode;
  const char* command;
  bool exclusive_flag;  // the area's Exclusive
  bool shared_on_disk;  // a second shared open succeeds
};

// Rows with mode 66 in effect let a second opener in and rows with 18 keep it out. The last two
// rows split flag and lock: forced 66 with EXCLUSIVE sets the flag but shares the file, while
// forced 18 without the clause locks the file and leaves the flag false.
const ModeCase kModeCases[] = {
    {"shared by default", true, 66, 0xFFFF, "x", false, true},
    {"EXCLUSIVE clause", true, 66, 0xFFFF, "x EXCLUSIVE", true, false},
    {"default mode 18", true, 18, 0xFFFF, "x", true, false},
    {"MultiUser off", false, 66, 0xFFFF, "x", true, false},
    {"forced shared mode wins over EXCLUSIVE", true, 66, 66, "x EXCLUSIVE", true, true},
    {"forced exclusive mode", true, 66, 18, "x", false, false},
};

class UseModeTest : public UseTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(UseModeTest, ChoosesTheOpenMode) {
  const ModeCase& c = GetParam();
  CreateDemoTable("x.dbf");
  MultiUser = c.multi_user;
  DefaultOpenMode = c.default_mode;
  ForcedOpenMode = c.forced_mode;
  DemoBuffer first, second;
  Use(c.command, &first, sizeof first);
  ASSERT_NE(Area(), nullptr);
  EXPECT_EQ(Area()->Exclusive, c.exclusive_flag);
  EXPECT_EQ(FileOpenMode, kOpenModeReadWriteExclusive);

  // The settings go back to shared before the second open, so its outcome depends only on the mode
  // with which the first table was opened and is still held.
  ForcedOpenMode = 0xFFFF;
  MultiUser = true;
  DefaultOpenMode = 66;
  CurrentArea = 2;
  auto raised = Raises([&] { Use("x ALIAS second", &second, sizeof second); });
  if (c.shared_on_disk) {
    EXPECT_FALSE(raised);
    EXPECT_NE(Area(2), nullptr);
  } else {
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Code, 32);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UseModeTest, ::testing::ValuesIn(kModeCases), CaseName());

TEST_F(UseTest, AnsiTablesTurnsTranslationOff) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  // Has to be set before the open, which settles OemTranslate for the table; the first test
  // expects translation to be on without this setting.
  AnsiTables = true;
  Use("x", &buffer, sizeof buffer);
  ASSERT_NE(Area(), nullptr);
  EXPECT_FALSE(Area()->Table.OemTranslate);
}

// A command that must be refused, with the exact error. The buffer pointer and the size vary
// independently, so that inconsistent pairs can be passed.
struct FailureCase {
  const char* name;
  const char* command;
  bool pass_buffer;
  uint16_t size;
  uint16_t code;
  const char* context;  // "$" stands for the current directory
};

// The pairing of buffer and size is checked before the file is opened, hence 220 with the whole
// upper-cased command as context. A size that is merely wrong needs the record length from the
// file, hence 266 with the alias. The virtual rows match their keywords even inside a longer word
// and run without this test setting VirtualFileHandler; the row with no buffer still gives 1101,
// so that refusal comes before the buffer check.
const FailureCase kFailureCases[] = {
    {"buffer without size", "x EXCLUSIVE", true, 0, 220,
     "Buffer is NIL or size is zero, attempting to open X EXCLUSIVE  [USE]"},
    {"size without buffer", "x exclusive", false, 21, 220,
     "Buffer is NIL or size is zero, attempting to open X EXCLUSIVE  [USE]"},
    {"buffer one byte short", "x EXCLUSIVE", true, 20, 266,
     "Database record/buffer size mismatch: X [USE()]\n\rRecord Size=21, Buffer Size=20"},
    {"buffer one byte long", "x alias q", true, 22, 266,
     "Database record/buffer size mismatch: X [USE()]\n\rRecord Size=21, Buffer Size=22"},
    {"no such file", "nosuch", true, 21, 2, "Failure to open $/NOSUCH.DBF [USE/OpenDbf]"},
    {"EXCLUSIVE1 is part of the name", "x EXCLUSIVE1", true, 21, 2,
     "Failure to open $/X EXCLUSIVE1.DBF [USE/OpenDbf]"},
    {"virtual file", "list virtual file", true, 21, 1101,
     "[USE(LIST VIRTUAL FILE ,<@Buffer>,<size>)]"},
    {"linked list inside the name", "xlinked listy", true, 21, 1101,
     "[USE(XLINKED LISTY ,<@Buffer>,<size>)]"},
    {"linked list without buffer", "a LINKED LIST", false, 0, 1101,
     "[USE(A LINKED LIST ,<@Buffer>,<size>)]"},
};

class UseFailureTest : public UseTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UseFailureTest, ReportsAndLeavesTheAreaEmpty) {
  const FailureCase& c = GetParam();
  CreateDemoTable("x.dbf");
  CreateDemoTable("y.dbf");
  // Whatever the area held before is closed first, also when the new command fails.
  uint8_t previous[21];
  // Opened exclusive on purpose: if the failing command left this handle open, the exclusive open
  // in area 3 at the end would be kept out.
  Use("y EXCLUSIVE", previous, sizeof previous);
  ASSERT_NE(Area(), nullptr);

  // Set after the successful open and compared after the failing one, since an error must not
  // leave the global changed either.
  FileOpenMode = 2;
  // At 32 bytes it is larger than the largest size passed, 22, so the wrong sizes never claim more
  // memory than there is.
  uint8_t buffer[32] = {};
  auto raised = Raises([&] { Use(c.command, c.pass_buffer ? buffer : nullptr, c.size); });
  EXPECT_EQ(FileOpenMode, 2);
  ASSERT_TRUE(raised);
  std::string context = c.context;
  // The directory is known only at run time, so it replaces the single placeholder; contexts
  // without a "$" are compared as they stand.
  if (const size_t dollar = context.find('$'); dollar != std::string::npos) {
    context.replace(dollar, 1, Cwd());
  }
  EXPECT_EQ(raised->Code, c.code);
  EXPECT_EQ(raised->Message, ErrorMessage(c.code));
  EXPECT_EQ(raised->Context, context);
  EXPECT_EQ(Area(), nullptr);
  // The previous table was closed: an exclusive open of it succeeds elsewhere.
  CurrentArea = 3;
  // This needs both the file and the alias Y to be free again. A table left behind in the previous
  // area would make the call raise, which fails the test.
  Use("y EXCLUSIVE", previous, sizeof previous);
  EXPECT_NE(Area(3), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Failures, UseFailureTest, ::testing::ValuesIn(kFailureCases), CaseName());

TEST_F(UseTest, EmptyCommandOnlyCloses) {
  CreateDemoTable("x.dbf");
  for (const char* command : {"", "   ", " \t\r\n "}) {
    DemoBuffer buffer;
    Use("x EXCLUSIVE", &buffer, sizeof buffer);
    ASSERT_NE(Area(), nullptr);
    // A stale value, so that the 0 expected below can only come from Use resetting the status. The
    // size 5 passed next would be refused with 266 for this table if it were compared.
    DbStatus = 7;
    Use(command, &buffer, 5);  // the buffer is not looked at
    EXPECT_EQ(DbStatus, 0) << '"' << command << '"';
    EXPECT_EQ(Area(), nullptr);
  }
}

TEST_F(UseTest, NullBufferMakesUseAllocateOne) {
  CreateDemoTable("x.dbf");
  // Null together with size 0 is the one accepted form without a buffer; null with a size, or a
  // buffer with size 0, is refused with 220. The size allocated is then taken from the table's
  // fields.
  Use("x", nullptr, 0);
  ASSERT_NE(Area(), nullptr);
  EXPECT_TRUE(Area()->OwnsBuffer);
  EXPECT_NE(Area()->Buffer, nullptr);
  EXPECT_EQ(Area()->BufferSize, 21);
  // The sanitizer build reports the block if closing does not free it.
  Use("", nullptr, 0);
  EXPECT_EQ(Area(), nullptr);
}

TEST_F(UseTest, DuplicateAliasInAnotherAreaIsRefused) {
  CreateDemoTable("x.dbf");
  CreateDemoTable("y.dbf");
  DemoBuffer first, second;
  Use("x", &first, sizeof first);
  CurrentArea = 2;
  // The alias clashes once through the default taken from the file name and once through an ALIAS
  // clause on another file. Area 1 holds x shared, so the first refusal is not caused by a lock.
  for (const char* command : {"x", "y ALIAS x EXCLUSIVE"}) {
    auto raised = Raises([&] { Use(command, &second, sizeof second); });
    ASSERT_TRUE(raised) << command;
    EXPECT_EQ(raised->Code, 220);
    EXPECT_EQ(raised->Context, "Alias name \"X\" already in use. [USE]");
    EXPECT_EQ(Area(2), nullptr);
  }
  // The same table again in area 1 is fine: the area is closed first.
  CurrentArea = 1;
  // EXCLUSIVE makes this stricter: it succeeds only if area 1's own shared handle is gone and the
  // refused attempts in area 2 left none open.
  Use("x EXCLUSIVE", &first, sizeof first);
  EXPECT_NE(Area(1), nullptr);
}

TEST_F(UseTest, AliasCheckLeavesAreas34And35Out) {
  CreateDemoTable("x.dbf");
  CreateDemoTable("y.dbf");
  DemoBuffer first, second, third;
  CurrentArea = 34;
  Use("x", &first, sizeof first);
  CurrentArea = 1;
  // Alias X is now held by areas 34 and 1 at once. Area 34 is not searched, so the refusal seen
  // from area 35 below must come from area 1.
  Use("y ALIAS x", &second, sizeof second);
  EXPECT_NE(Area(1), nullptr);
  // An area 34 or 35 is still checked against the ordinary ones.
  CurrentArea = 35;
  auto raised = Raises([&] { Use("y ALIAS x", &third, sizeof third); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Context, "Alias name \"X\" already in use. [USE]");
}

TEST_F(UseTest, TableWithRecordsIsPositionedOnTheFirst) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  Use("x EXCLUSIVE", &buffer, sizeof buffer);
  for (int i = 1; i <= 3; ++i) {
    // The records are 10 with 1.5, 20 with 2.5 and 30 with 3.5, so the values read back later tell
    // which record was loaded.
    buffer = {0, i * 10, i + 0.5, 0};
    Append();
  }
  Use("", nullptr, 0);
  // The buffer still holds the third record; clearing it makes sure that the 10 and 1.5 below are
  // loaded by the open.
  buffer = {};
  Use("x", &buffer, sizeof buffer);
  EXPECT_EQ(RecNo(), 1);
  EXPECT_FALSE(Area()->Table.Eof);
  EXPECT_EQ(+buffer.CId, 10);
  EXPECT_EQ(+buffer.Minute, 1.5);
}

TEST_F(UseTest, OverlongFileNameIsRefusedNotCut) {
  // Cut to 255 characters the name would open another file; refuse it instead.
  const std::string name(300, 'a');
  DemoBuffer buffer;
  auto raised = Raises([&] { Use(name, &buffer, sizeof buffer); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 3);
  // The context carries all 300 letters, so the name is not cut in the message either.
  EXPECT_EQ(raised->Context, "File name too long: " + std::string(300, 'A') + " [USE]");
  EXPECT_EQ(Area(), nullptr);
}

// The table's name fits, but its memo name (the extension replaced by three letters) would
// pass the limit: refused with 3 before the memo hook is asked to open a cut name.
TEST_F(UseTest, MemoNameLongerThanTheLimitIsRefused) {
  TFieldDef fields[] = {MakeField("NAME", 'C', 5), MakeField("NOTES", 'M', 10)};
  TDbfTable created;
  CreateDbf(created, "m.dbf", 2, fields);
  // Makes the full path exactly 254 characters. With a directory of 20 characters, component is
  // 254 - 21 = 233: 231 letters plus ".d". Replacing the one-letter extension by three letters
  // gives 256, one more than a ShortString<255> holds. The directory must be well below 254
  // characters, or the unsigned subtraction wraps.
  const size_t component = 254 - (Cwd().size() + 1);
  const std::string name = std::string(component - 2, 'a') + ".d";
  std::filesystem::rename("m.dbf", name);
  // A static can be used in the hook without a capture. It keeps its value if the test is repeated
  // in one process, hence the reset that follows.
  static int hook_calls;
  hook_calls = 0;
  MemoOpenHook = [](const ShortString<255>&) { ++hook_calls; };
  // 1 byte for the record, 1 + 5 for the character field and 4 for the memo field make 11; another
  // size would be refused for the mismatch.
  uint8_t buffer[11];
  auto raised = Raises([&] { Use(name, buffer, sizeof buffer); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 3);
  EXPECT_EQ(raised->Context, "File name too long: " + UpperText(name) + " [USE]");
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(Area(), nullptr);
}

// Names that differ only in case: the caller's own spelling wins, then the upper-cased
// form, then any match ignoring case. The area keeps showing the upper-cased name.
TEST_F(UseTest, NameSpelledExactlyOpensThatFile) {
  // The two directories, like the file pairs below, can exist side by side only on a
  // case-sensitive file system.
  std::filesystem::create_directory("data");
  std::filesystem::create_directory("DATA");
  struct Case {
    const char* name;
    std::vector<const char*> files;  // created in this order, each with its own C_ID
    const char* command;
    const char* opened;
  };
  const Case kCases[] = {
      {"lower beside upper", {"a.dbf", "A.DBF"}, "a.dbf", "a.dbf"},
      {"upper beside lower", {"a.dbf", "A.DBF"}, "A.DBF", "A.DBF"},
      {"default extension lower", {"a.dbf", "A.DBF"}, "a", "a.dbf"},
      {"default extension upper", {"a.dbf", "A.DBF"}, "A", "A.DBF"},
      {"directory as written", {"data/t.dbf", "DATA/t.dbf"}, "data/t.dbf", "data/t.dbf"},
      {"directory upper", {"data/t.dbf", "DATA/t.dbf"}, "DATA/t.dbf", "DATA/t.dbf"},
      {"mixed case finds upper", {"b.dbf", "B.DBF"}, "b.Dbf", "B.DBF"},
      {"no exact match", {"MiXeD.dbf"}, "mixed exclusive", "MiXeD.dbf"},
      {"keyword before the name", {"k.dbf", "K.DBF"}, "k.dbf exclusive", "k.dbf"},
  };
  // A create would replace a file of the same name in another case; copies stand side by side.
  CreateDemoTable("template.dbf");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* file : c.files) std::filesystem::copy_file("template.dbf", file);
    int32_t id = 0;
    // Gives each copy one record whose C_ID is 100 times its position in the list. That marks the
    // files, which are otherwise identical copies, so the value loaded later tells which one was
    // opened. The count read from the header confirms that the record reached the file intended.
    for (const char* file : c.files) {
      DemoBuffer buffer;
      Use(std::string(file) + " exclusive", &buffer, sizeof buffer);
      buffer.CId = ++id * 100;
      Append();
      Use("", nullptr, 0);
      ASSERT_EQ(HeaderRecordCount(file), 1u) << file;
    }
    DemoBuffer buffer;
    Use(c.command, &buffer, sizeof buffer);
    ASSERT_NE(Area(), nullptr);
    // For the files a.dbf and A.DBF with A.DBF to be opened, the match is at index 1 and 200 is
    // expected. If no name matched, 0 would remain, which no file carries.
    int32_t expected = 0;
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (std::string(c.files[i]) == c.opened) expected = int32_t(i + 1) * 100;
    }
    EXPECT_EQ(int32_t(buffer.CId), expected);
    // Takes the text before the first blank. Without a blank, find returns npos and substr keeps
    // the whole command.
    const std::string name = std::string(c.command).substr(0, std::string(c.command).find(' '));
    EXPECT_EQ(Area()->Table.FileName.str(), Cwd() + "/" + UpperText(AddDefaultExt(name, "DBF").view()));
    // Records appended go to the file opened.
    Area()->LockState = LockAppendByte;
    buffer.CId = 7;
    Append();
    Use("", nullptr, 0);
    // Two records are the one that marked the file and the one just appended; had the append gone
    // to the other file, this would still be 1.
    EXPECT_EQ(HeaderRecordCount(c.opened), 2u);
    // The next row may copy to the same names, and copy_file fails on an existing target. A
    // leftover would also take part in the search for a matching name.
    for (const char* file : c.files) std::filesystem::remove(file);
  }
}

// The memo file goes with the table opened: the hook gets that file's name, spelled as it is,
// so a.dbf finds a.dbt and A.DBF finds A.DBT.
TEST_F(UseTest, MemoHookGetsTheNameOfTheFileOpened) {
  TFieldDef fields[] = {MakeField("NOTES", 'M', 10)};
  TDbfTable created;
  CreateDbf(created, "template.dbf", 1, fields);
  std::filesystem::copy_file("template.dbf", "m.dbf");
  std::filesystem::copy_file("template.dbf", "M.DBF");
  static std::string seen_name;
  MemoOpenHook = [](const ShortString<255>& name) { seen_name = name.str(); };
  uint8_t buffer[5];
  for (const char* spelled : {"m", "M", "m.dbf", "M.DBF"}) {
    SCOPED_TRACE(spelled);
    Use(spelled, buffer, sizeof buffer);
    ASSERT_NE(Area(), nullptr);
    // The hook gets the path without an extension, so "M.DBF" and "M" both give the directory
    // followed by "/M".
    EXPECT_EQ(seen_name, Cwd() + "/" + std::string(spelled).substr(0, 1));
    Use("", nullptr, 0);
  }
}

// A name whose last component is empty names a directory; adding the extension to it would
// open a hidden ".dbf" file the caller never named.
TEST_F(UseTest, NameOfADirectoryIsRefused) {
  std::filesystem::create_directory("sub");
  // These files are the bait: if the extension were added to an empty last component, "." or
  // "sub/" would find one of them and open it instead of failing.
  CreateDemoTable(".dbf");
  CreateDemoTable("sub/.dbf");
  struct Case {
    const char* command;
    const char* context;
  } cases[] = {{".", "No file name in . [USE]"},
               {"sub/", "No file name in SUB/ [USE]"},
               {"sub/.", "No file name in SUB/. [USE]"},
               {"sub/..", "No file name in SUB/.. [USE]"},
               {"sub// exclusive", "No file name in SUB// [USE]"}};
  for (const Case& c : cases) {
    DemoBuffer buffer;
    auto raised = Raises([&] { Use(c.command, &buffer, sizeof buffer); });
    ASSERT_TRUE(raised) << c.command;
    EXPECT_EQ(raised->Code, 2) << c.command;
    EXPECT_EQ(raised->Context, c.context);
    EXPECT_EQ(Area(), nullptr) << c.command;
  }
  // A file that is really called ".dbf" is named, and opens.
  DemoBuffer buffer;
  Use("sub/.dbf", &buffer, sizeof buffer);
  ASSERT_NE(Area(), nullptr);
  EXPECT_TRUE(SameFile(Area()->Table.File.Handle, "sub/.dbf"));
}

TEST_F(UseTest, NulInsideTheNameNeverOpensTheShorterName) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  // The explicit length keeps the NUL and the y; built from the literal alone the string would end
  // at x. Since x.dbf exists, a name cut at the NUL would open without an error.
  auto raised = Raises([&] { Use(std::string("x\0y", 3), &buffer, sizeof buffer); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 3);
  EXPECT_EQ(Area(), nullptr);
}

TEST_F(UseTest, WorkAreaOutsideTheTableIsRefused) {
  CreateDemoTable("x.dbf");
  DemoBuffer buffer;
  // Valid areas are 1 to 35, so 0 and 36 are the nearest values outside and 255 is the largest the
  // type holds.
  for (uint8_t area : {uint8_t(0), uint8_t(36), uint8_t(255)}) {
    CurrentArea = area;
    auto raised = Raises([&] { Use("x", &buffer, sizeof buffer); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Code, 220);
    EXPECT_EQ(raised->Context,
              "Invalid work area " + IntToText(area) + ", attempting to open X  [USE]");
  }
}

// A header whose fields need more than 65535 bytes of typed buffer: 255 D fields of
// width 254 need 1 + 255 * 257 = 65536, which a 16-bit size would wrap to 0.
std::vector<uint8_t> HugeDateTableBytes() {
  constexpr int kFields = 255;
  constexpr int kWidth = 254;
  // 32 + 255 * 32 + 1 = 8193, and the record length below is 1 + 255 * 254 = 64771. Both fit in 16
  // bits, so the header itself is consistent and only the typed buffer size exceeds the range.
  const uint16_t header_length = uint16_t(32 + kFields * 32 + 1);
  const uint16_t record_length = uint16_t(1 + kFields * kWidth);
  std::vector<uint8_t> bytes(header_length + 1, 0);
  bytes[0] = 0x03;
  PutLe16(&bytes[8], header_length);
  PutLe16(&bytes[10], record_length);
  for (int i = 0; i < kFields; ++i) {
    uint8_t* d = &bytes[32 + i * 32];
    d[0] = 'D';
    // The three digits give the fields distinct names, D000 to D254; the zero bytes that follow
    // end the name.
    d[1] = uint8_t('0' + i / 100);
    d[2] = uint8_t('0' + i / 10 % 10);
    d[3] = uint8_t('0' + i % 10);
    d[11] = 'D';
    d[16] = kWidth;
  }
  bytes[header_length - 1] = kDescriptorEnd;
  bytes[header_length] = kEndOfFileByte;
  return bytes;
}

TEST_F(UseTest, TypedBufferBeyond16BitsIsRefused) {
  WriteFileBytes("huge.dbf", HugeDateTableBytes());
  std::vector<uint8_t> buffer(65535);
  struct Case {
    void* buffer;
    uint16_t size;
    const char* sizes;
  } cases[] = {{nullptr, 0, "Record Size=65536, Buffer Size=0"},
               {buffer.data(), 65535, "Record Size=65536, Buffer Size=65535"}};
  // In the first case a size wrapped to 0 would equal the size passed, and Use would go on with a
  // buffer far too small. The second passes the largest size a uint16_t can hold, still one byte
  // short.
  for (const Case& c : cases) {
    auto raised = Raises([&] { Use("huge", c.buffer, c.size); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Code, 266);
    EXPECT_EQ(raised->Context,
              std::string("Database record/buffer size mismatch: HUGE [USE()]\n\r") + c.sizes);
    EXPECT_EQ(Area(), nullptr);
  }
}

// The total starts at 1 and adds a slot per field: width + 1 for C, width + 3 for D, 4 for N and F
// without decimals and 8 with them, 4 for M and 1 for L. An unknown type adds nothing, so X gives
// 1. For C of width 10 that is 1 + 11 = 12.
TEST(ExpectedBufferSize, CountsEachFieldTypeBySlotSize) {
  struct Case {
    char type;
    uint8_t width, decimals;
    uint32_t size;
  } cases[] = {{'C', 10, 0, 12}, {'C', 255, 0, 257}, {'D', 8, 0, 12}, {'N', 10, 0, 5},
               {'N', 8, 2, 9},   {'F', 5, 0, 5},     {'F', 12, 3, 9}, {'M', 10, 0, 5},
               {'L', 1, 0, 2},   {'X', 40, 0, 1}};
  for (const Case& c : cases) {
    TFieldDef field;
    field.FieldType = c.type;
    field.Width = c.width;
    field.Decimals = c.decimals;
    TDbfTable table;
    table.FieldCount = 1;
    table.Fields = &field;
    EXPECT_EQ(ExpectedBufferSize(table), c.size) << c.type;
  }
  // The widths are not set because the slot of a numeric field depends only on whether it has
  // decimals.
  TFieldDef demo[3];
  demo[0].FieldType = demo[1].FieldType = demo[2].FieldType = 'N';
  demo[1].Decimals = 2;
  demo[2].Decimals = 4;
  TDbfTable table;
  table.FieldCount = 3;
  table.Fields = demo;
  EXPECT_EQ(ExpectedBufferSize(table), 21u);
}

// The leading blank belongs to the clause, so "ALIFOB" is left alone, and it is removed with the
// word. In the last row the first 13 characters, a blank and A to L, are cut out, which joins X to
// MNOP.
TEST(RemoveClause, DeletesOnlyTheFirstOccurrence) {
  struct Case {
    const char* command;
    const char* clause;
    const char* result;
  } cases[] = {
      {"A LIFO B LIFO ", " LIFO", "A B LIFO "},
      {"A TO EMS ", " TO EMS", "A "},
      {"A ", " FIFO", "A "},
      {"ALIFOB", " LIFO", "ALIFOB"},
      // A clause is at most 13 characters: the rest of a longer one is not looked for.
      {"X ABCDEFGHIJKLMNOP", " ABCDEFGHIJKLMN", "XMNOP"},
  };
  for (const Case& c : cases) {
    std::string command = c.command;
    RemoveClause(command, c.clause);
    EXPECT_EQ(command, c.result) << c.command;
  }
}

TEST_F(UseTest, MemoOpenHookFailureClosesAndReports) {
  TFieldDef fields[] = {MakeField("NAME", 'C', 5), MakeField("NOTES", 'M', 10)};
  TDbfTable created;
  CreateDbf(created, "memo.dbf", 2, fields);
  static std::string seen_name;
  static uint16_t status_to_leave;
  // The hook returns nothing and reports failure through DbStatus, which Use looks at after the
  // call; status_to_leave lets the test choose the outcome for each open.
  MemoOpenHook = [](const ShortString<255>& name) {
    seen_name = name.str();
    DbStatus = status_to_leave;
  };
  uint8_t buffer[11];

  status_to_leave = 0;
  Use("memo", buffer, sizeof buffer);
  ASSERT_NE(Area(), nullptr);
  EXPECT_TRUE(Area()->Table.HasMemo);
  EXPECT_EQ(seen_name, Cwd() + "/memo");  // the file opened, as it is spelled

  status_to_leave = 1017;
  // The area still holds the table from the first open. It is closed before the new attempt, and
  // the failing hook must leave the area empty.
  auto raised = Raises([&] { Use("memo", buffer, sizeof buffer); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 1017);
  EXPECT_EQ(raised->Context, "Problem opening memo file [USE(MEMO,<@Buffer>,11)]");
  EXPECT_EQ(Area(), nullptr);
}

// A fake virtual file manager that records its requests.
struct VirtualRequests {
  std::vector<uint8_t> ops;
  uint8_t medium_at_open = 0;
  uint8_t order_at_open = 0;
  std::string name_at_open;
  uint8_t first_byte_at_open = 0;
};
VirtualRequests virtual_requests;
void RecordVirtualRequest(TDbfTable& table) {
  virtual_requests.ops.push_back(table.VirtualOp);
  // Request 4 is the one sent on opening and 1 the one sent on closing; only the open is worth a
  // snapshot.
  if (table.VirtualOp != 4) return;
  // The medium is settled before the open request; the order and the name only after it.
  virtual_requests.medium_at_open = table.VirtualMedium;
  virtual_requests.order_at_open = table.VirtualOrder;
  virtual_requests.name_at_open = table.FileName.str();
  virtual_requests.first_byte_at_open = table.RecordImage[0];
}

TEST_F(UseTest, VirtualTableGoesToTheVirtualFileManager) {
  // The recorder is a global, so requests from an earlier run have to be cleared first.
  virtual_requests = {};
  VirtualFileHandler = RecordVirtualRequest;
  uint8_t buffer[16];
  // A non-zero fill, so that the zeros found later show that Use cleared the buffer, and did so
  // before the open request.
  std::memset(buffer, 0x55, sizeof buffer);
  Use("list1.tmp virtual file to ems to biggest lifo", buffer, sizeof buffer);
  ASSERT_NE(Area(), nullptr);
  const TDbfTable& table = Area()->Table;
  EXPECT_TRUE(table.IsVirtual);
  EXPECT_TRUE(Area()->Exclusive);
  EXPECT_EQ(Area()->Alias.str(), "LIST1");
  // There is no file header to take a length from, so the size passed becomes the record length.
  EXPECT_EQ(table.RecordLength, 16);
  EXPECT_EQ(table.RecordImage, buffer);
  EXPECT_EQ(table.VirtualMedium, 5);  // " TO BIGGEST" is looked up after " TO EMS"
  EXPECT_EQ(virtual_requests.medium_at_open, 5);
  EXPECT_EQ(virtual_requests.order_at_open, 0);
  EXPECT_EQ(virtual_requests.name_at_open, "");
  EXPECT_EQ(virtual_requests.first_byte_at_open, 0);  // zero-filled before
  EXPECT_EQ(table.VirtualOrder, 1);
  EXPECT_EQ(table.FileName.str(), "LIST1.TMP");
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[15], 0);
  EXPECT_THAT(virtual_requests.ops, ::testing::ElementsAre(4));

  // The same alias in another area is refused; nothing is closed for it.
  CurrentArea = 2;
  uint8_t other[16];
  auto taken = Raises([&] { Use("list1 linked list", other, sizeof other); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Code, 220);
  EXPECT_EQ(taken->Context, "Alias name \"LIST1\" already in use. [USE]");
  EXPECT_EQ(Area(2), nullptr);
  EXPECT_THAT(virtual_requests.ops, ::testing::ElementsAre(4));
  // Back to the area that holds the virtual table, so that the empty command closes it and sends
  // request 1.
  CurrentArea = 1;

  Use("", nullptr, 0);
  EXPECT_EQ(Area(), nullptr);
  EXPECT_THAT(virtual_requests.ops, ::testing::ElementsAre(4, 1));

  // Unlike a table on disk, a virtual one gets no buffer allocated for it: null with size 0 is an
  // error. With a handler assigned the check reaches the buffer and gives 220 instead of 1101.
  auto raised = Raises([&] { Use("q linked list", nullptr, 0); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 220);
  EXPECT_EQ(raised->Context, "NIL buffer pointer [USE(Q LINKED LIST ,Nil,<size>)]");
}

}  // namespace
}  // namespace zorva::testing
