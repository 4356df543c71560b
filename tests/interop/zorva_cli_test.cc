// The zorva tool through its executable: each subcommand's output, arguments and errors, the
// damaged tables check finds and repair mends, and that the reading commands change no byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/interop/peers.h"

namespace zorva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The macro must expand to a string with the executable's path. Each test starts this program as a
// separate process, so what it checks is the tool's real output streams, exit code and files.
const std::string kTool = ZORVA_TOOL_PATH;

// Puts the tool's path before args, since the first element names the program to run, and returns
// its exit code, standard output and standard error together. LC_ALL=C selects the C locale, so
// text that depends on the locale cannot vary between machines; many tests compare whole outputs
// byte for byte.
ProcessResult RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, 120, {"LC_ALL=C"});
}

// Fixture for tests that work on files in dir_. It adds only the way to put the sample table
// there; tests then change its bytes directly or through the engine before running the tool.
class ZorvaTool : public InteropTest {
 protected:
  // Writes to the same name on each call, so a second call in one test replaces the table and
  // invalidates bytes read earlier. With with_memo the table gains a seventh field, NOTE, and its
  // memo file is sample.dbt beside it.
  std::string Sample(bool with_memo = false) {
    const std::string path = dir_.File("sample.dbf");
    WriteSampleTable(path, with_memo);
    return path;
  }
};

// The sample's rows as zorva csv prints them: the deleted record 2 only where asked for.
const char kCsvHeader[] = "NAME,BORN,OK,QTY,PRICE,RATE\r\n";
// Numbers keep the decimals of their field: PRICE has two, so -1.5 prints as -1.50, and RATE has
// four.
const char kRow1[] = "ABC,2024-01-31,T,42,-1.50,3.1416\r\n";
// The name is Say "hi", with a trailing comma. The comma and the quotes force the field into
// quotes, and each inner quote is doubled.
const char kRow2[] = "\"Say \"\"hi\"\",\",1999-12-31,F,-999999999,12345.67,-0.0001\r\n";
// An empty name and a blank date both print as nothing between the commas, while the zeros print
// as numbers with their decimals. A blank number would print as nothing instead.
const char kRow3[] = ",,F,0,0.00,0.0000\r\n";

// The options go between the subcommand and the table's path; expected is the whole of standard
// output, not a part of it.
struct CsvCase {
  std::vector<std::string> options;
  std::string expected;
};

// Fixes how the options combine. The deleted column appears for include but not for only. Field
// names match in any case, allow a space after the comma and print in the order asked. A limit of
// 0 prints the header alone, so it does not mean "no limit". The last case selects record 3
// because a blank date compares as earlier than 2000; record 2, born in 1999, would match too but
// is deleted.
TEST_F(ZorvaTool, CsvChoosesFieldsAndRecords) {
  const std::string path = Sample();
  const std::string header = kCsvHeader;
  const CsvCase cases[] = {
      {{}, header + kRow1 + kRow3},
      {{"--deleted", "exclude"}, header + kRow1 + kRow3},
      {{"--deleted", "only"}, header + kRow2},
      {{"--deleted", "include"},
       "deleted," + header + "F," + kRow1 + "T," + kRow2 + "F," + kRow3},
      {{"--fields", "qty, name"}, "QTY,NAME\r\n42,ABC\r\n0,\r\n"},
      {{"--offset", "1"}, header + kRow3},
      {{"--limit", "1"}, header + kRow1},
      {{"--limit", "0"}, header},
      {{"--deleted", "include", "--offset", "1", "--limit", "1", "--fields", "QTY"},
       "deleted,QTY\r\nT,-999999999\r\n"},
      {{"--where", "QTY < 0 .OR. PRICE > 0", "--deleted", "include", "--fields", "QTY"},
       "deleted,QTY\r\nT,-999999999\r\n"},
      {{"--where", "OK", "--fields", "NAME"}, "NAME\r\nABC\r\n"},
      {{"--where", "BORN < CTOD(\"01/01/2000\")", "--fields", "QTY"}, "QTY\r\n0\r\n"},
  };
  // Runs every case against the one table written above, which works because csv does not alter
  // it.
  for (const CsvCase& c : cases) {
    std::vector<std::string> args = {"csv"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path);
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult result = RunTool(args);
    // A failed exit code ends the whole test, not just this case, and prints the tool's error
    // text; the trace above tells which arguments were used.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The header's count agrees with the file here, so not even a note may appear on standard
    // error.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.expected);
  }
}

// Without --lines the records form one array, a record per line with commas between them; with
// --lines each line is an object of its own, with no brackets or commas around it. Numbers keep
// their stored decimals (-1.50), and a blank date becomes null while an empty text stays "".
TEST_F(ZorvaTool, JsonAsOneArrayOrLines) {
  const std::string path = Sample();
  ProcessResult result = RunTool({"json", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "[\n"
            "{\"NAME\":\"ABC\",\"BORN\":\"2024-01-31\",\"OK\":true,\"QTY\":42,\"PRICE\":-1.50,"
            "\"RATE\":3.1416},\n"
            "{\"NAME\":\"\",\"BORN\":null,\"OK\":false,\"QTY\":0,\"PRICE\":0.00,"
            "\"RATE\":0.0000}\n"
            "]\n");
  result = RunTool({"json", "--lines", "--deleted", "only", "--fields", "NAME,QTY", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "{\"NAME\":\"Say \\\"hi\\\",\",\"QTY\":-999999999}\n");
  // With no record to print the output must still be a valid JSON array, so the brackets appear
  // even for a limit of 0.
  result = RunTool({"json", "--limit", "0", path});
  EXPECT_EQ(result.out, "[]\n");
  result = RunTool({"json", "--lines", "--deleted", "include", "--limit", "1", "--fields", "OK",
                    path});
  EXPECT_EQ(result.out, "{\"deleted\":false,\"OK\":true}\n");
}

// Blank, starred and odd numbers; blank and impossible dates; '?' logicals; text with
// control characters. Written as raw bytes, since the engine would not store them.
TEST_F(ZorvaTool, NullsAndOddStoredValues) {
  // Builds the table in two steps: the engine creates an empty one with a correct header, then the
  // records are appended to its bytes by hand. Each record takes 1 + 6 + 8 + 1 + 4 = 20 bytes, the
  // first being the deletion mark.
  const std::string path = dir_.File("odd.dbf");
  std::vector<TFieldDef> fields = {MakeField("N", 'N', 6, 0), MakeField("D", 'D', 8),
                                   MakeField("L", 'L', 1), MakeField("T", 'C', 4)};
  TDbfTable created;
  CreateDbf(created, path, uint16_t(fields.size()), fields.data());
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  // The records must follow the header directly, so the marker of the empty table is taken off
  // here and put back after the last record.
  bytes.pop_back();  // the end marker
  // Each string is N, D, L and T side by side, padded to their widths. The second holds a starred
  // number, an impossible date, a blank logical and text with a tab, a quote and a backslash. In
  // the third, the space after \x01 also ends the hex escape, which would otherwise swallow any
  // hex digits that followed.
  const std::string records[] = {
      "      "
      "        "
      "?"
      "    ",
      " *****20230230 a\t\"\\",
      "   .5 00000000y\x01   ",
      " +007 19991231N    ",
      "  1e3         f    ",
  };
  for (const std::string& record : records) {
    // A record one byte too long or too short would shift all the records behind it, and the
    // failures would then point at the wrong values.
    ASSERT_EQ(record.size(), 6u + 8 + 1 + 4);
    // The leading space marks the record as not deleted; a '*' in that place would make csv skip
    // it by default.
    const std::string with_mark = " " + record;
    bytes.insert(bytes.end(), with_mark.begin(), with_mark.end());
  }
  bytes.push_back(0x1A);
  // The record count is a 32-bit little-endian number at offset 4. Setting its low byte is enough
  // for five records, as the other three are zero in an empty table.
  bytes[4] = uint8_t(std::size(records));
  WriteFileBytes(path, bytes);

  // Values are normalized on the way out: ".5" prints as 0.5, "+007" as 7 and "1e3" as 1000.
  // Blanks, the stars, the zero date, the 30th of February and '?' all print as empty, and 'y' and
  // 'f' read as T and F.
  ProcessResult result = RunTool({"csv", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "N,D,L,T\r\n"
            ",,,\r\n"
            ",,,\"a\t\"\"\\\"\r\n"
            "0.5,,T,\x01\r\n"
            "7,1999-12-31,F,\r\n"
            "1000,,F,\r\n");
  result = RunTool({"json", "--lines", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"N\":null,\"D\":null,\"L\":null,\"T\":\"\"}\n"
            "{\"N\":null,\"D\":null,\"L\":null,\"T\":\"a\\t\\\"\\\\\"}\n"
            "{\"N\":0.5,\"D\":null,\"L\":true,\"T\":\"\\u0001\"}\n"
            "{\"N\":7,\"D\":\"1999-12-31\",\"L\":false,\"T\":\"\"}\n"
            "{\"N\":1000,\"D\":null,\"L\":false,\"T\":\"\"}\n");
  // The starred number and the 30th of February are what check reports.
  result = RunTool({"check", path});
  // Reading such values is no error, so csv and json exit 0 above, but check exits 1. It reports
  // two of them only: blanks, '?', the zero date and the exponent form pass as valid.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out,
            "number: record 2 field N: \" *****\" is no number\n"
            "date: record 2 field D: \"20230230\" is no date\n" +
                path + ": 2 problems found\n");
}

// The expected size follows from the layout: a header of 32 bytes, 32 for each of the 7 fields and
// 1 terminator makes 257; three records of 60 bytes and the end marker bring it to 438.
TEST_F(ZorvaTool, InfoShowsTheFactsAndWhatTheFileHolds) {
  const std::string path = Sample(true);
  const ProcessResult result = RunTool({"info", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  // Guards the indexing below, which would read past the vector if info printed too little. The
  // third line is left uncompared.
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "File:            " + path);
  EXPECT_EQ(lines[1], "Version:         0x8B (dBASE IV with memo)");
  EXPECT_EQ(lines[3], "Records:         3");
  EXPECT_EQ(lines[4], "File holds:      3 whole records in " +
                          std::to_string(257 + 3 * 60 + 1) + " bytes");
  // NOTE is the seventh field, 10 bytes wide with 0 decimals, and starts at offset 50 because the
  // deletion mark and the six other fields fill bytes 0 to 49.
  EXPECT_THAT(result.out, HasSubstr("    7  NOTE        M        10         0      50\n"));
}

// A header whose count is not what the file holds is noted before the records are used.
TEST_F(ZorvaTool, NotesAHeaderCountTheFileDisagreesWith) {
  const std::string path = Sample();
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  // Raises the low byte of the count from 3 to 9 while the file still holds three records.
  bytes[4] = 9;
  WriteFileBytes(path, bytes);
  for (const char* command : {"info", "csv", "json"}) {
    SCOPED_TRACE(command);
    const ProcessResult result = RunTool({command, path});
    // The mismatch is only a note on standard error: the command goes on, exits 0 and leaves
    // standard output free of the message.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, std::string("zorva ") + command +
                              ": the header counts 9 records, the file holds 3 whole records\n");
  }
  // The count on disk must still be 9. Reading commands report the mismatch; putting the count
  // right is left to repair.
  EXPECT_EQ(ReadFileBytes(path), bytes);
}

// args is the full command line after the program name, subcommand included; err is only the start
// of the expected error text, so more lines may follow it.
struct UsageCase {
  std::vector<std::string> args;
  std::string err;
};

// Exit code 2 stands for a command line the tool refuses, as against 1 for work that failed.
// Options may also follow the file name, as the case with a trailing --limit shows. The import
// case names an input that was never written, so the missing --schema or --infer must be noticed
// before the input is opened.
TEST_F(ZorvaTool, BadArgumentsExit2WithTheReason) {
  const std::string path = Sample();
  const UsageCase cases[] = {
      {{"frobnicate", path}, "zorva: unknown command \"frobnicate\"\n"},
      {{"csv"}, "zorva csv: no file name given\nusage: zorva csv [OPTIONS] TABLE\n"},
      {{"csv", path, path},
       "zorva csv: exactly one file name is expected\nusage: zorva csv [OPTIONS] TABLE\n"},
      {{"csv", "--bogus", path}, "zorva csv: unknown option --bogus\nusage: zorva csv [OPTIONS] TABLE\n"},
      {{"csv", path, "--limit"},
       "zorva csv: --limit needs a value (N)\nusage: zorva csv [OPTIONS] TABLE\n"},
      {{"csv", "--limit", "5k", path},
       "zorva csv: --limit needs a whole number of 0 or more, not \"5k\"\n"},
      {{"csv", "--deleted", "maybe", path},
       "zorva csv: --deleted takes include, exclude or only, not \"maybe\"\n"},
      {{"json", "--fields", "NAME,NOPE", path}, "zorva json: no field \"NOPE\" in " + path + "\n"},
      {{"csv", "--encoding", "latin-9", path},
       "zorva csv: --encoding takes utf-8 or table, not \"latin-9\"\n"},
      {{"info", "--quiet=yes", path},
       "zorva info: --quiet takes no value\nusage: zorva info [OPTIONS] TABLE\n"},
      {{"zap", path}, "zorva zap: zap removes every record of " + path + "; give --yes to go ahead\n"},
      {{"import", dir_.File("in.csv"), dir_.File("out.dbf")},
       "zorva import: give either --schema or --infer\n"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult result = RunTool(c.args);
    EXPECT_EQ(result.exit_code, 2);
    // The reason goes to standard error alone, so a script that reads the output never takes an
    // error for data.
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith(c.err));
  }
  // The cases include a zap without --yes on this table, so the rows are counted afterwards: the
  // header and the two records not deleted make three lines.
  EXPECT_EQ(Lines(RunTool({"csv", path}).out).size(), 3u) << "the table is intact";
}

// Checks that the general help, each command's own help and the man page agree. The option text
// for --limit is looked for in both the csv help and the man page, so a change of wording has to
// be made here in both forms.
TEST_F(ZorvaTool, HelpPerCommandAndTheManPageFromTheSameText) {
  ProcessResult result = RunTool({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char* command :
       {"info", "csv", "json", "import", "check", "repair", "pack", "zap", "reindex"}) {
    SCOPED_TRACE(command);
    // The leading line break and two spaces tie the match to the start of a line in the command
    // list, so a command merely mentioned in some sentence does not count.
    EXPECT_THAT(result.out, HasSubstr(std::string("\n  ") + command + " "));
    const ProcessResult help = RunTool({command, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, StartsWith(std::string("usage: zorva ") + command + " "));
    EXPECT_THAT(help.out, HasSubstr("  --quiet"));
  }
  EXPECT_THAT(RunTool({"csv", "--help"}).out,
              HasSubstr("  --limit N           print at most N records\n"));
  result = RunTool({"--man"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.out, StartsWith(".TH ZORVA 1"));
  EXPECT_THAT(result.out, HasSubstr(".SH ZORVA CSV\nprint the records as CSV\n"));
  // The doubled backslashes are C++ escapes: the page holds \-\-limit, which is how roff writes a
  // literal minus rather than a hyphen.
  EXPECT_THAT(result.out, HasSubstr(".TP\n.B \\-\\-limit \" \"\n.I N\nprint at most N records\n"));
  // The installed page is the one the build made with --man.
  const std::string built = std::string(ZORVA_TOOL_MAN_PAGE);
  // Compared byte for byte with what the tool prints now, so a page left from an earlier build
  // fails here.
  const std::vector<uint8_t> page = ReadFileBytes(built);
  EXPECT_EQ(std::string(page.begin(), page.end()), result.out);
}

// The table and its memo file are compared after each command, so a change by one command is
// reported under its own arguments. All five runs must also exit 0, which for check means no
// problem was found.
TEST_F(ZorvaTool, ReadingCommandsChangeNoByte) {
  const std::string path = Sample(true);
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  bytes[1] = 90;  // an old date: a header write-back would put today's there
  WriteFileBytes(path, bytes);
  const std::vector<uint8_t> memo = ReadFileBytes(dir_.File("sample.dbt"));
  // The first list names its type in full because the loop takes its element type from it; the
  // lists after it, in bare braces, then convert to that type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", path}, {"csv", path}, {"json", "--lines", path},
        {"check", path}, {"check", "--json", path}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(RunTool(args).exit_code, 0);
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_EQ(ReadFileBytes(dir_.File("sample.dbt")), memo);
  }
}

// The engine's message passes through unchanged, without the "zorva" prefix. Only the exit code
// differs: check already uses 1 for "problems found", so it returns 2 for a table it cannot open,
// and a script can tell the two apart.
TEST_F(ZorvaTool, EngineErrorsExit1AndCheckCallsThemUnreadable) {
  const std::string missing = dir_.File("missing.dbf");
  const std::string message =
      "Error # 2 (File not found)\nFailure to open " + missing + " [USE/OpenDbf]\n";
  for (const char* command : {"info", "csv", "json"}) {
    SCOPED_TRACE(command);
    const ProcessResult result = RunTool({command, missing});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, message);
  }
  const ProcessResult result = RunTool({"check", missing});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, message);
}

// A table as a crash can leave it, made from the sample by one change of its bytes.
struct DamageCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything. It changes
  // the bytes in memory and may resize them; the test writes them to disk afterwards.
  void (*damage)(std::vector<uint8_t>& bytes);
  // One line per problem, each ending in a line break, because the test counts the breaks to get
  // the number in the summary. Empty means check finds nothing and exits 0.
  std::string report;     // check's lines before the summary
  // False covers two situations: nothing is wrong, or the damage is of a kind repair leaves as it
  // is. In both, the file must stay unchanged and no backup may appear.
  bool mends;             // whether repair writes (after a backup)
  // Compared only when mends is true.
  int32_t records_after;  // what repair leaves counted
  // Empty when repair mends everything, and then it exits 0; otherwise repair exits 1. The test
  // expects the summary "1 problem found" for this text, so it may hold at most one line.
  std::string left;       // check's lines after the repair
};

// 32 bytes, 32 for each of the six fields and 1 terminator. These sizes hold for the sample
// without the memo field; with it the header is 257 bytes and a record 60.
constexpr size_t kSampleHeader = 225;
// Size of the buffer in memory that the engine's Use is given, 44 bytes. It is not the size of a
// record on disk, which is kSampleRecord.
constexpr size_t kSampleBufferSize = 1 + 11 + 11 + 1 + 4 + 8 + 8;
// The deletion mark and 49 bytes of field text. The whole sample is therefore 225 + 3 * 50 + 1 =
// 376 bytes.
constexpr size_t kSampleRecord = 50;

// Writes the four bytes at offsets 4 to 7, so the vector must already hold a header. Nothing else
// is adjusted, which is how the count and the records come to disagree.
void SetCount(std::vector<uint8_t>& bytes, uint32_t count) { PutLe32(&bytes[4], count); }
// Records are numbered from 1, as in the tool's messages: record 2 covers bytes 275 to 324. The
// result includes the deletion mark. The vector must hold the whole record, as no bounds are
// checked.
std::vector<uint8_t> SampleRecordBytes(const std::vector<uint8_t>& bytes, int n) {
  const size_t at = kSampleHeader + size_t(n - 1) * kSampleRecord;
  return {bytes.begin() + long(at), bytes.begin() + long(at + kSampleRecord)};
}

// Each entry changes the 376-byte sample in one way. Cutting a record short, for example, leaves
// 225 + 100 + 25 = 350 bytes: two whole records and half of the third, which repair drops.
const DamageCase kDamage[] = {
    {"appended but not counted",
     [](std::vector<uint8_t>& b) { SetCount(b, 1); },
     "count: table: the header counts 1 records, 2 more whole records follow them, written "
     "but not counted\n",
     true, 3, ""},
    {"count beyond the file",
     [](std::vector<uint8_t>& b) { SetCount(b, 7); },
     "count: table: the header counts 7 records, the file holds 3 whole records\n", true, 3,
     ""},
    {"record cut short",
     [](std::vector<uint8_t>& b) { b.resize(kSampleHeader + 2 * kSampleRecord + 25); },
     "count: table: the header counts 3 records, the file holds 2 whole records\n"
     "partial-record: record 3: 25 bytes of a record cut short at the end\n",
     true, 2, ""},
    {"no end marker",
     [](std::vector<uint8_t>& b) { b.pop_back(); },
     "end-marker: table: no end marker (0x1A) behind the last record\n", true, 3, ""},
    {"space taken, never written",
     [](std::vector<uint8_t>& b) {
       // Imitates a file that was extended before its data arrived: the end marker goes, 100 zero
       // bytes follow record 3, and the count is raised to 5 to match. The count is then
       // consistent, and only the empty contents give the damage away.
       b.pop_back();
       b.resize(b.size() + 2 * kSampleRecord, 0);
       SetCount(b, 5);
     },
     "record-mark: record 4: byte 0 is 0x00, neither ' ' nor '*'\n"
     "record-mark: record 5: byte 0 is 0x00, neither ' ' nor '*'\n"
     "empty-records: record 4: the last 2 records hold nothing but NUL and 0x1A bytes\n"
     "end-marker: table: no end marker (0x1A) behind the last record\n",
     true, 3, ""},
    {"end marker over a record's mark",
     [](std::vector<uint8_t>& b) { b[kSampleHeader + kSampleRecord] = 0x1A; },
     "record-mark: record 2: byte 0 is 0x1A, neither ' ' nor '*'\n", false, 3,
     "record-mark: record 2: byte 0 is 0x1A, neither ' ' nor '*'\n"},
    {"stale records behind the end marker",
     [](std::vector<uint8_t>& b) {
       // The counterpart of "appended but not counted": here an end marker stands right behind the
       // last counted record, at offset 325. What follows it counts as leftover, so check reports
       // nothing and repair does not bring record 3 back.
       SetCount(b, 2);
       b[kSampleHeader + 2 * kSampleRecord] = 0x1A;
     },
     "", false, 2, ""},
};

// Each case goes through check, repair and check again. The three byte vectors have separate
// roles: original is the undamaged sample, bytes the damaged file, and mended what repair leaves.
TEST_F(ZorvaTool, CheckFindsCrashDamageAndRepairMendsIt) {
  for (const DamageCase& c : kDamage) {
    SCOPED_TRACE(c.name);
    const std::string path = Sample();
    const std::vector<uint8_t> original = ReadFileBytes(path);
    std::vector<uint8_t> bytes = original;
    c.damage(bytes);
    WriteFileBytes(path, bytes);
    // The cases share one path, so a backup of the previous case would still be there: repair
    // would then pick another name for its own, and the cases expecting no backup would fail.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(path + ".bak");

    ProcessResult result = RunTool({"check", path});
    const bool clean = c.report.empty();
    EXPECT_EQ(result.exit_code, clean ? 0 : 1) << result.err;
    // The summary needs the number of problems, and each report line is one; "space taken, never
    // written" has four.
    const size_t problems = size_t(std::count(c.report.begin(), c.report.end(), '\n'));
    EXPECT_EQ(result.out, c.report + path +
                              (clean           ? ": no problems found\n"
                               : problems == 1 ? ": 1 problem found\n"
                                               : ": " + std::to_string(problems) +
                                                     " problems found\n"));
    EXPECT_EQ(ReadFileBytes(path), bytes) << "check changed the file";

    result = RunTool({"repair", path});
    EXPECT_EQ(result.exit_code, c.left.empty() ? 0 : 1) << result.out << result.err;
    const std::vector<uint8_t> mended = ReadFileBytes(path);
    // Here bytes and mended must be equal, whether the table had no problem or one that repair
    // cannot decide, such as an end marker over a record's mark.
    if (!c.mends) {
      EXPECT_THAT(result.out, HasSubstr("nothing to repair"));
      EXPECT_FALSE(FileExists(path + ".bak"));
      EXPECT_EQ(mended, bytes);
    } else {
      EXPECT_THAT(result.out, StartsWith("backup: " + path + ".bak\n"));
      EXPECT_EQ(ReadFileBytes(path + ".bak"), bytes) << "the backup is the damaged table";
      // The count is read from bytes 4 to 7 next, so a file shorter than that has to stop the test
      // first.
      ASSERT_GE(mended.size(), 8u);
      EXPECT_EQ(GetLe32(&mended[4]), uint32_t(c.records_after));
      // An exact size, so no remains of a cut or empty record may stay: 376 bytes for three
      // records, 326 for two, each with the end marker as the last byte.
      EXPECT_EQ(mended.size(), kSampleHeader + size_t(c.records_after) * kSampleRecord + 1);
      EXPECT_EQ(mended.back(), 0x1A);
      // Mending must not cost or alter data: every record still counted is compared with the
      // undamaged sample, deletion marks included.
      for (int n = 1; n <= c.records_after; ++n) {
        EXPECT_EQ(SampleRecordBytes(mended, n), SampleRecordBytes(original, n)) << n;
      }
    }
    result = RunTool({"check", path});
    EXPECT_EQ(result.out, c.left + path + (c.left.empty() ? ": no problems found\n"
                                                          : ": 1 problem found\n"));
  }
}

// The whole object is compared, so the order of keys and the line breaks are part of what scripts
// can rely on. The count of 1 is set beside the 3 whole records found and the file size of 225 + 3
// * 50 + 1 = 376. The exit code is 1, as in the text form.
TEST_F(ZorvaTool, CheckJsonForScripts) {
  const std::string path = Sample();
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  SetCount(bytes, 1);
  WriteFileBytes(path, bytes);
  const ProcessResult result = RunTool({"check", "--json", path});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "{\"table\":\"" + path +
                            "\",\"header_count\":1,\"file_size\":376,\"whole_records\":3,"
                            "\"problem_count\":1,\"problems\":[\n"
                            "{\"kind\":\"count\",\"text\":\"the header counts 1 records, 2 more "
                            "whole records follow them, written but not counted\"}\n"
                            "]}\n");
}

// A second repair never overwrites the first one's backup; a table open elsewhere is
// left alone.
TEST_F(ZorvaTool, RepairKeepsEveryBackupAndNeedsTheTableAlone) {
  const std::string path = Sample();
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  SetCount(bytes, 1);
  WriteFileBytes(path, bytes);
  // Stands in for the backup of an earlier repair; its single byte makes it easy to see whether it
  // was overwritten.
  WriteFileBytes(path + ".bak", {'x'});

  std::vector<uint8_t> buffer(kSampleBufferSize);
  // The test process itself is the other program here: it holds the table open while the tool runs
  // as a separate process.
  Use(path, buffer.data(), uint16_t(buffer.size()));
  ProcessResult result = RunTool({"repair", path});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "zorva repair: the table is open in another program; repair needs it alone (close "
            "it there first)\n");
  // The refusal must come before any writing, so the damaged count is still there.
  EXPECT_EQ(ReadFileBytes(path), bytes);
  // An empty name closes the table. Without this, the repair below would be refused again.
  Use("", nullptr, 0);

  result = RunTool({"repair", path});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Since .bak is taken, the backup goes to the next name, .bak.1; the checks below make sure the
  // old file is intact and the new one holds the damaged table.
  EXPECT_THAT(result.out, StartsWith("backup: " + path + ".bak.1\n"));
  EXPECT_EQ(ReadFileBytes(path + ".bak"), std::vector<uint8_t>{'x'});
  EXPECT_EQ(ReadFileBytes(path + ".bak.1"), bytes);
}

// Starts from three records, of which record 2 is deleted. Pack leaves two, zap then removes
// those, and the messages count accordingly, so the order of the steps matters.
TEST_F(ZorvaTool, PackRemovesDeletedRecordsAndZapNeedsYes) {
  const std::string path = Sample();
  ProcessResult result = RunTool({"pack", path});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, path + ": 2 records kept, 1 removed\n");
  result = RunTool({"csv", "--deleted", "include", path});
  // Asking for deleted records too shows that record 2 is really gone and not merely hidden by the
  // default.
  EXPECT_EQ(result.out, std::string("deleted,") + kCsvHeader + "F," + kRow1 + "F," + kRow3);

  const std::vector<uint8_t> packed = ReadFileBytes(path);
  // Without --yes zap refuses the command line, and the byte comparison below shows that it had
  // not touched the table.
  EXPECT_EQ(RunTool({"zap", path}).exit_code, 2);
  EXPECT_EQ(ReadFileBytes(path), packed);
  result = RunTool({"zap", "--yes", path});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, path + ": 2 records removed\n");
  // An emptied table keeps its structure: the header line still prints, and check accepts the
  // table.
  EXPECT_EQ(RunTool({"csv", path}).out, kCsvHeader);
  EXPECT_EQ(RunTool({"check", path}).exit_code, 0);

  // Both take the exclusive open.
  std::vector<uint8_t> buffer(kSampleBufferSize);
  Use(path, buffer.data(), uint16_t(buffer.size()));
  result = RunTool({"pack", path});
  EXPECT_EQ(result.exit_code, 1);
  // Here the engine's own message comes through, unlike repair, which explains an open table in
  // its own words.
  EXPECT_THAT(result.err, StartsWith("Error # 32 (File sharing violation)\n"));
  Use("", nullptr, 0);
}

// Memo text in csv and json; check and csv say which memo cannot be read.
TEST_F(ZorvaTool, MemoTextAndMemoDamage) {
  const std::string path = Sample(true);
  // Four bytes more than for the sample without a memo field: the memo's block number, a 32-bit
  // integer.
  std::vector<uint8_t> buffer(kSampleBufferSize + 4);
  Use(path + " EXCLUSIVE", buffer.data(), uint16_t(buffer.size()));
  GoTo(1);
  // Field 7 is NOTE. Going to the record, setting the memo and then calling Replace is the order
  // for both records. The text has a comma, quotes and a line break to exercise the quoting of csv
  // and the escapes of json.
  MemoPut(7, "first, \"quoted\"\r\nsecond line");
  Replace();
  GoTo(3);
  MemoPut(7, std::string(700, 'x'));
  Replace();
  Use("", nullptr, 0);

  ProcessResult result = RunTool({"csv", "--fields", "NAME,NOTE", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The line break inside the first memo is kept as it is within the quotes. Record 3 has no name,
  // so its line begins with the comma.
  EXPECT_EQ(result.out, "NAME,NOTE\r\nABC,\"first, \"\"quoted\"\"\r\nsecond line\"\r\n,"
                        + std::string(700, 'x') + "\r\n");
  result = RunTool({"json", "--lines", "--fields", "NOTE", "--limit", "1", path});
  EXPECT_EQ(result.out, "{\"NOTE\":\"first, \\\"quoted\\\"\\r\\nsecond line\"}\n");
  EXPECT_EQ(RunTool({"check", path}).exit_code, 0);

  // The memo file cut inside the second memo: its record's pointer names a memo no longer
  // there.
  const std::string memo = dir_.File("sample.dbt");
  std::vector<uint8_t> bytes = ReadFileBytes(memo);
  // The second memo was written last and has 700 bytes of text, so taking off 300 cuts into it and
  // leaves the first memo whole.
  bytes.resize(bytes.size() - 300);
  WriteFileBytes(memo, bytes);
  result = RunTool({"check", path});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.out, HasSubstr("memo: record 3 field NOTE: block "));
  result = RunTool({"csv", "--fields", "NAME,NOTE", path});
  EXPECT_EQ(result.exit_code, 1);
  // The record with the lost memo is still printed, with NOTE empty, so the output is complete in
  // rows; the exit code of 1 and the message naming record and field tell that a value is missing.
  EXPECT_THAT(result.out, HasSubstr("\r\n,\r\n"));
  EXPECT_THAT(result.err, StartsWith("zorva csv: record 3 field NOTE: the memo cannot be read ("));
}

// A dBASE III memo file whose next-free pointer lies behind its last memo: another
// program would store its next memo over it. Repair points it past the used blocks.
TEST_F(ZorvaTool, RepairMendsAMemoNextFreePointer) {
  const std::string path = dir_.File("notes.dbf");
  // Set before CreateDbf, which has no argument for the version.
  DefaultDbfVersion = kVersionDbase3Memo;
  std::vector<TFieldDef> fields = {MakeField("NOTE", 'M', 10)};
  TDbfTable created;
  CreateDbf(created, path, 1, fields.data());
  // The record buffer: the deletion mark, then the memo's block number. It has to be packed, since
  // the compiler would otherwise align block to offset 4 and put it where the engine does not
  // expect it.
  struct {
    uint8_t deleted;
    int32_t block;
  } __attribute__((packed)) buffer = {};
  Use(path + " EXCLUSIVE", &buffer, sizeof buffer);
  for (int i = 0; i < 3; ++i) {
    Append();
    // Six characters and 600 dots make 606 bytes, more than one 512-byte block and less than two,
    // so each memo takes two blocks.
    MemoPut(1, "memo " + std::to_string(i) + std::string(600, '.'));
    Replace();
  }
  Use("", nullptr, 0);
  const std::string memo = dir_.File("notes.dbt");
  std::vector<uint8_t> bytes = ReadFileBytes(memo);
  const uint32_t next_free = GetLe32(bytes.data());
  // Pins the layout the literals below depend on: block 0 is the header, the memos take 1-2, 3-4
  // and 5-6, and 7 is the first free one.
  ASSERT_EQ(next_free, 7u);  // the header block, then two blocks per memo
  // Block 3 is where the second memo starts, so the next memo stored by this pointer would land on
  // it.
  PutLe32(bytes.data(), 3);
  WriteFileBytes(memo, bytes);

  ProcessResult result = RunTool({"check", path});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out,
            "memo-next-free: table: the memo file's next free block is 3, its blocks end at 7\n" +
                path + ": 1 problem found\n");
  result = RunTool({"repair", path});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Both files are backed up before the pointer changes, although only the memo file was wrong.
  EXPECT_EQ(result.out, "backup: " + path + ".bak\nbackup: " + memo + ".bak\n"
                        "memo next free: 3 -> 7\n");
  EXPECT_EQ(ReadFileBytes(memo + ".bak"), bytes);
  EXPECT_EQ(GetLe32(ReadFileBytes(memo).data()), 7u);
  EXPECT_EQ(RunTool({"check", path}).exit_code, 0);
  // The last memo still reads back after the repair, so moving the pointer has not disturbed the
  // text.
  EXPECT_THAT(RunTool({"csv", path}).out, HasSubstr("memo 2...."));
}

// A production index whose keys no longer match the records (a record rewritten by a
// program that left the index alone): check names the records, repair and reindex rebuild.
TEST_F(ZorvaTool, IndexKeysTheRecordsDisagreeWith) {
  const std::string path = Sample();
  std::vector<uint8_t> buffer(kSampleBufferSize);
  Use(path + " EXCLUSIVE", buffer.data(), uint16_t(buffer.size()));
  // Makes two tags in sample.cdx, one on the name and one on a number. Only the first is put out
  // of step below, so a report on QTY would be a false alarm.
  IndexOn("UPPER(NAME)", "NAME", "", false, false);
  IndexOn("QTY", "QTY", "", false, false);
  Use("", nullptr, 0);
  const std::string index = dir_.File("sample.cdx");
  ASSERT_TRUE(FileExists(index));
  ProcessResult result = RunTool({"check", path});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_THAT(RunTool({"info", path}).out,
              HasSubstr("Index tags:      NAME: UPPER(NAME), QTY: QTY\n"));

  // Record 1's name changes behind the index's back.
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  // Skips the deletion mark, so this is the first byte of NAME: ABC becomes XBC on disk while the
  // tag still holds ABC.
  bytes[kSampleHeader + 1] = 'X';
  WriteFileBytes(path, bytes);
  const std::vector<uint8_t> stale = ReadFileBytes(index);
  result = RunTool({"check", path});
  EXPECT_EQ(result.exit_code, 1);
  // One changed value gives two problems, seen from both sides: the old key in the tag belongs to
  // no record, and the new key is not in the tag. The QTY tag still agrees and is not mentioned.
  EXPECT_EQ(result.out,
            "index: record 1 tag NAME: the tag holds a key the record does not have\n"
            "index: record 1 tag NAME: the record's key is missing from the tag\n" +
                path + ": 2 problems found\n");
  EXPECT_EQ(ReadFileBytes(index), stale) << "check changed the index";

  result = RunTool({"repair", path});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // The index is rebuilt from the records, not the records from the index; both files are backed
  // up first.
  EXPECT_EQ(result.out, "backup: " + path + ".bak\nbackup: " + index + ".bak\nindex: " +
                            index + " rebuilt\n");
  EXPECT_EQ(ReadFileBytes(index + ".bak"), stale);
  EXPECT_EQ(RunTool({"check", path}).exit_code, 0);

  bytes = ReadFileBytes(path);
  // Puts the name out of step again, so that reindex has something to rebuild and the passing
  // check after it proves that it did.
  bytes[kSampleHeader + 1] = 'Y';
  WriteFileBytes(path, bytes);
  EXPECT_EQ(RunTool({"check", path}).exit_code, 1);
  result = RunTool({"reindex", path});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, path + ": 2 tags rebuilt in " + index + "\n");
  EXPECT_EQ(RunTool({"check", path}).exit_code, 0);
  // Sample() writes a new table without an index over the indexed one; reindex reports that there
  // is nothing to do.
  EXPECT_EQ(RunTool({"reindex", Sample()}).out, dir_.File("sample.dbf") + ": no index to rebuild\n");
}

// Adds to the table fixture an input file and the check that a failed import left no table behind.
class ZorvaImport : public ZorvaTool {
 protected:
  // Always writes in.csv, so each call replaces the input of the one before. The bytes go out
  // exactly as given, without a change of line endings, which the quoting and line-count tests
  // depend on.
  std::string Csv(const std::string& text) {
    const std::string path = dir_.File("in.csv");
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    return path;
  }
  // Nothing of the table, finished or not, is left.
  void ExpectNothingWritten(const std::string& table) {
    // An import works under the table's name with ".importing" added, so both names must be free
    // after a failure. It cannot be used where the test itself has put a file of that name there.
    EXPECT_FALSE(FileExists(table));
    EXPECT_FALSE(FileExists(table + ".importing"));
  }
};

// The same input goes through inference and then through a schema, to show where they differ:
// inferred, zip stays text and keeps 00123; declared as N(5), it is stored as 123.
TEST_F(ZorvaImport, SchemaAndInferredFieldsWithRfc4180Quoting) {
  // Quoted commas, doubled quotes, a line break inside a field, a UTF-8 mark, LF and CR LF.
  const std::string input = Csv(
      "\xEF\xBB\xBFname,qty,when,ok,zip\r\n"
      "\"Smith, J\",12.5,2024-01-31,T,00123\r\n"
      "\"two\r\nlines \"\"q\"\"\",-3,,f,12345\n"
      "plain,0.25,19991231,,99999\r\n");
  ProcessResult result = RunTool({"import", "--infer", "--dry-run", input, dir_.File("t.dbf")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The name is 14 wide for its longest value, whose line break counts as two bytes and whose
  // doubled quotes count once each. Both date forms make a D, empty values do not spoil a type,
  // and the mark at the start is not taken into the first column's name.
  EXPECT_EQ(result.out,
            "--schema \"NAME C(14), QTY N(6,2), WHEN D, OK L, ZIP C(5)\"\n"
            "3 records would be imported\n");
  ExpectNothingWritten(dir_.File("t.dbf"));

  const std::string table = dir_.File("t.dbf");
  // Lists the fields in another order than the file does, so the columns must be matched by name,
  // in any case. The table takes the schema's order.
  result = RunTool({"import", "--schema", "ok L, name C(20), zip N(5), qty N(8,3), when D",
                    input, table});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, table + ": 3 records, fields OK L, NAME C(20), ZIP N(5), QTY N(8,3), "
                                "WHEN D\n");
  EXPECT_FALSE(FileExists(table + ".importing"));
  result = RunTool({"csv", table});
  // The empty logical and the empty date come back empty instead of turning into F or some date.
  EXPECT_EQ(result.out,
            "OK,NAME,ZIP,QTY,WHEN\r\n"
            "T,\"Smith, J\",123,12.500,2024-01-31\r\n"
            "F,\"two\r\nlines \"\"q\"\"\",12345,-3.000,\r\n"
            ",plain,99999,0.250,1999-12-31\r\n");
  EXPECT_EQ(RunTool({"check", table}).exit_code, 0);
  const std::vector<uint8_t> bytes = ReadFileBytes(table);
  EXPECT_EQ(bytes[0], 0x03) << "a table without memo fields";
}

// Besides long and multi-line memos, row b leaves every other field empty, and these must come
// back empty, the number included, not as 0.00.
TEST_F(ZorvaImport, MemoFieldsGoToTheMemoFile) {
  const std::string input = Csv(
      "NAME,QTY,WHEN,OK,NOTE\r\n"
      "a,1.5,2024-01-31,T,\"first memo\r\nline two\"\r\n"
      "b,,,,\r\n"
      "c,-2,1999-12-31,F," + std::string(1500, 'm') + "\r\n");
  const std::string table = dir_.File("m.dbf");
  ProcessResult result = RunTool(
      {"import", "--schema", "NAME C(20), QTY N(8,2), WHEN D, OK L, NOTE M", input, table});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(FileExists(dir_.File("m.dbt")));
  EXPECT_FALSE(FileExists(table + ".importing"));
  result = RunTool({"csv", table});
  EXPECT_EQ(result.out,
            "NAME,QTY,WHEN,OK,NOTE\r\n"
            "a,1.50,2024-01-31,T,\"first memo\r\nline two\"\r\n"
            "b,,,,\r\n"
            "c,-2.00,1999-12-31,F," + std::string(1500, 'm') + "\r\n");
  EXPECT_EQ(RunTool({"check", table}).exit_code, 0);

  // A memo file of the final name is someone's: the import stops before writing anything.
  const std::string other = dir_.File("n.dbf");
  // A file of one byte under the name the memo file would take; its contents are compared at the
  // end to prove it was not touched.
  WriteFileBytes(dir_.File("n.dbt"), {'x'});
  result = RunTool({"import", "--schema", "NAME C(20), QTY N(8,2), WHEN D, OK L, NOTE M",
                    input, other});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("n.dbt exists already"));
  ExpectNothingWritten(other);
  EXPECT_EQ(ReadFileBytes(dir_.File("n.dbt")), std::vector<uint8_t>{'x'});
}

TEST_F(ZorvaImport, ALargeFileImportsWholeAcrossBlocksAndABadLastValueLeavesNothing) {
  // Over 5 MB of CSV and of records: several blocks of the reader and of the appends, and
  // several background syncs. Values in the stored form and others, in turns.
  const int count = 200000;
  std::string csv = "ID,QTY,NAME\r\n";
  std::string expected = "ID,QTY,NAME\r\n";
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    // The form changes with the remainder of i by 4: 4 gives "4.25", 1 gives "+1.5", 2 gives " 2 "
    // and 3 gives "-3.75". The array stored lists what they become with two decimals; -199999.75
    // fills the ten bytes of QTY exactly.
    const std::string qty[] = {n + ".25", "+" + n + ".5", " " + n + " ", "-" + n + ".75"};
    const std::string stored[] = {n + ".25", n + ".50", n + ".00", "-" + n + ".75"};
    csv += n + "," + qty[i % 4] + ",\"n" + n + "\"\r\n";
    expected += n + "," + stored[i % 4] + ",n" + n + "\r\n";
  }
  const std::string schema = "ID N(7), QTY N(10,2), NAME C(8)";
  const std::string table = dir_.File("big.dbf");
  ProcessResult result = RunTool({"import", "--schema", schema, Csv(csv), table});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, table + ": 200000 records, fields ID N(7), QTY N(10,2), NAME C(8)\n");
  EXPECT_EQ(RunTool({"csv", table}).out, expected);
  EXPECT_EQ(RunTool({"check", table}).exit_code, 0);

  const std::string other = dir_.File("bad.dbf");
  result = RunTool({"import", "--schema", schema, Csv(csv + "1,12345678.5,x\r\n"), other});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "zorva import: line " + std::to_string(count + 2) +
                            ", field QTY: \"12345678.5\" does not fit N(10,2)\n");
  ExpectNothingWritten(other);
}

TEST_F(ZorvaImport, ANumbersOnlyFileImportsWholeAndStopsAtTheLineOfABadRecord) {
  // Every field a number: most records go the plain way, straight from the reader's block,
  // among records in CR LF, quotes and other forms of the numbers, which go the general way.
  const int count = 100000;
  std::string csv = "ID,QTY,Q\n";
  std::string expected = "ID,QTY,Q\r\n";
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    // Four spellings of the same record: as stored, with CR LF, with a quoted ID and a decimal
    // fewer, and with a plus sign and extra zeros. All must give the same row. The ".250" is
    // accepted by two decimals because its last digit is zero.
    const std::string rows[] = {n + "," + n + ".25,-" + n + ".1250\n",
                                n + "," + n + ".25,-" + n + ".1250\r\n",
                                "\"" + n + "\"," + n + ".25,-" + n + ".125\n",
                                "+" + n + ",0" + n + ".250,-" + n + ".1250\n"};
    csv += rows[i % 4];
    expected += n + "," + n + ".25,-" + n + ".1250\r\n";
  }
  const std::string schema = "ID N(7), QTY N(10,2), Q N(12,4)";
  const std::string table = dir_.File("numbers.dbf");
  ProcessResult result = RunTool({"import", "--schema", schema, Csv(csv), table});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, table + ": 100000 records, fields ID N(7), QTY N(10,2), Q N(12,4)\n");
  EXPECT_EQ(RunTool({"csv", table}).out, expected);

  // The start of each message, with program and line number, is the same and is added below; err
  // is the rest. 2.005 is refused because its third decimal would be lost, unlike the .250 above.
  const struct {
    std::string tail;
    std::string err;
  } failures[] = {
      {"1,2.00\n", ": 2 fields, the header has 3\n"},
      {"1,2.00,3.0000,4\n", ": 4 fields, the header has 3\n"},
      {"1,2.00,x\n", ", field Q: \"x\" is no number\n"},
      {"1,2.005,3.0000\n", ", field QTY: \"2.005\" has more decimals than N(10,2) holds\n"},
      {"12345678,2.00,3.0000\n", ", field ID: \"12345678\" does not fit N(7)\n"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.tail);
    const std::string other = dir_.File("bad.dbf");
    // A good record follows the bad one, so the import must stop at the right line and not merely
    // at the end of the input.
    result = RunTool({"import", "--schema", schema, Csv(csv + failure.tail + "1,2.00,3.0000\n"),
                      other});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "zorva import: line " + std::to_string(count + 2) + failure.err);
    ExpectNothingWritten(other);
  }
}

// As in UsageCase, err is compared only with the start of the message; the case of the empty file
// relies on that.
struct ImportFailure {
  const char* name;
  std::vector<std::string> options;
  std::string csv;
  std::string err;
};

TEST_F(ZorvaImport, AValueThatDoesNotFitStopsTheImportAndLeavesNothing) {
  const std::string schema = "NAME C(5), QTY N(6,2), WHEN D, OK L";
  const std::string header = "NAME,QTY,WHEN,OK\r\n";
  const std::string good = "abc,1.5,2024-02-29,T\r\n";
  const ImportFailure cases[] = {
      {"text too long", {"--schema", schema}, header + good + "abcdef,1,,\r\n",
       "zorva import: line 3, field NAME: \"abcdef\" is 6 bytes, the field holds 5\n"},
      {"number too wide", {"--schema", schema}, header + good + good + "a,1234.5,,\r\n",
       "zorva import: line 4, field QTY: \"1234.5\" does not fit N(6,2)\n"},
      {"too many decimals", {"--schema", schema}, header + "a,1.125,,\r\n",
       "zorva import: line 2, field QTY: \"1.125\" has more decimals than N(6,2) holds\n"},
      {"no number", {"--schema", schema}, header + "a,12a,,\r\n",
       "zorva import: line 2, field QTY: \"12a\" is no number\n"},
      {"no date", {"--schema", schema}, header + "a,,2023-02-29,\r\n",
       "zorva import: line 2, field WHEN: \"2023-02-29\" is no date (YYYY-MM-DD)\n"},
      {"no logical", {"--schema", schema}, header + "a,,,maybe\r\n",
       "zorva import: line 2, field OK: \"maybe\" is no logical value (T or F)\n"},
      {"line numbers count the breaks inside quotes", {"--schema", schema},
       header + "\"a\r\nb\",1,,\r\nabcdef,,,\r\n",
       "zorva import: line 4, field NAME: \"abcdef\" is 6 bytes, the field holds 5\n"},
      {"a row with too few fields", {"--schema", schema}, header + good + "a,1\r\n",
       "zorva import: line 3: 2 fields, the header has 4\n"},
      {"a quote never closed", {"--infer"}, header + "\"abc,1,,\r\n",
       "zorva import: line 2: a quoted field is never closed\n"},
      {"a column the schema lacks", {"--schema", "NAME C(5)"}, header + good,
       "zorva import: line 1: the column \"QTY\" is in no field of the schema\n"},
      {"a field the file lacks", {"--schema", schema + ", NOTE C(9)"}, header + good,
       "zorva import: line 1: no column NOTE for the schema's field\n"},
      {"a bad schema", {"--schema", "NAME X(5)"}, header,
       "zorva import: --schema: \"NAME X(5)\": the type is C(width), N(width,decimals), "
       "F(width,decimals), D, L or M\n"},
      {"a column name no field can have", {"--infer"}, "NAME,TOO_LONG_NAME\r\na,b\r\n",
       "zorva import: line 1, column 2: \"TOO_LONG_NAME\" is no field name (1 to 10 letters, "
       "digits or _, starting with a letter); give --schema\n"},
      {"an empty file", {"--infer"}, "", "zorva import: "},
  };
  for (const ImportFailure& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = Csv(c.csv);
    const std::string table = dir_.File("t.dbf");
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(input);
    args.push_back(table);
    const ProcessResult result = RunTool(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith(c.err));
    ExpectNothingWritten(table);
  }
}

// UTF-8 input is stored in the table's code page, named by its language-driver byte, and
// reads back as the same text; a character the page lacks stops the import, named.
TEST_F(ZorvaImport, TextInTheCodePageItsLanguageDriverNames) {
  // The text is UTF-8, where the e and o with accents take two bytes each; in both pages below
  // they take one, so the first name fills exactly 10 bytes.
  const std::string input = Csv("NAME\r\nbarcelon\xC3\xA8s\r\n\xC3\x80 bient\xC3\xB4t\r\n");
  const struct {
    const char* page;
    uint8_t driver;
    std::vector<uint8_t> stored;  // "barcelonès" in that page
  } kPages[] = {{"1252", 0x03, {'b', 'a', 'r', 'c', 'e', 'l', 'o', 'n', 0xE8, 's'}},
                {"850", 0x02, {'b', 'a', 'r', 'c', 'e', 'l', 'o', 'n', 0x8A, 's'}}};
  for (const auto& page : kPages) {
    SCOPED_TRACE(page.page);
    const std::string table = dir_.File(std::string("t") + page.page + ".dbf");
    std::vector<std::string> args = {"import", "--infer", input, table};
    // Page 1252 is left to the default, so that case also proves what import chooses without
    // --codepage.
    if (std::string(page.page) != "1252") args.insert(args.begin() + 1, {"--codepage", page.page});
    ProcessResult result = RunTool(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<uint8_t> bytes = ReadFileBytes(table);
    // Byte 29 of the header is the language driver, from which a reader learns the code page of
    // the text.
    EXPECT_EQ(bytes[29], page.driver);
    // The header states its own length at offset 8. The record begins there, and one more byte
    // skips its deletion mark.
    const size_t first_record = GetLe16(&bytes[8]) + 1;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(first_record),
                                   bytes.begin() + long(first_record + 10)),
              page.stored);
    result = RunTool({"csv", table});
    EXPECT_EQ(result.out, "NAME\r\nbarcelon\xC3\xA8s\r\n\xC3\x80 bient\xC3\xB4t\r\n");
  }

  const std::string table = dir_.File("t.dbf");
  // Code page 1250 has no e with a grave accent. The import has to stop and name the character
  // instead of storing a substitute.
  ProcessResult result = RunTool({"import", "--infer", "--codepage", "1250", input, table});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "zorva import: line 2, field NAME: the character \xC3\xA8, which code page 1250 "
            "cannot hold\n");
  ExpectNothingWritten(table);
  result = RunTool({"import", "--infer", "--codepage", "12", input, table});
  // An unknown page is a bad argument, hence 2, while the character above is a failure in the
  // data, hence 1.
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, StartsWith("zorva import: --codepage: no language-driver byte names "
                                     "code page \"12\""));
}

// Covers the two names an import needs, the final one and the temporary one; a file under either
// stops it and keeps its contents.
TEST_F(ZorvaImport, NeverReplacesAFile) {
  const std::string input = Csv("A\r\n1\r\n");
  const std::string table = Sample();
  const std::vector<uint8_t> bytes = ReadFileBytes(table);
  ProcessResult result = RunTool({"import", "--infer", input, table});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "zorva import: " + table + " exists already; import writes new tables only\n");
  EXPECT_EQ(ReadFileBytes(table), bytes);

  // Someone else's file of the temporary name stays too.
  const std::string other = dir_.File("new.dbf");
  WriteFileBytes(other + ".importing", {'x'});
  result = RunTool({"import", "--infer", input, other});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("new.dbf.importing exists"));
  EXPECT_EQ(ReadFileBytes(other + ".importing"), std::vector<uint8_t>{'x'});
  // Tested on its own because ExpectNothingWritten would fail on the temporary file this test has
  // placed.
  EXPECT_FALSE(FileExists(other));
}

}  // namespace
}  // namespace zorva::testing
