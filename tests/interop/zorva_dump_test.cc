// zorva-dump: its header view, its CSV, its arguments and errors, and that it leaves the
// table's bytes as they were.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/interop/peers.h"

namespace zorva::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const std::string kDump = ZORVA_DUMP_PATH;

// The dump runs in the C locale: English (US), month/day/year dates.
ProcessResult RunDump(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kDump};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, 120, {"LC_ALL=C"});
}

class ZorvaDump : public InteropTest {};

std::string TwoDigits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

// A header that counts more records than the file holds is worth a line on stderr, with
// both counts; a table whose count is right says nothing.
TEST_F(ZorvaDump, SaysWhenTheHeaderCountDisagreesWithTheFile) {
  const std::string fixture =
      std::string(ZORVA_FIXTURES_DIR) + "/infused-dbf__dbase_8b_incorrect_record_count.dbf";
  ZORVA_REQUIRE(FileExists(fixture), "fixture tables");
  const ProcessResult wrong = RunDump({fixture});
  EXPECT_EQ(wrong.exit_code, 0) << wrong.err;
  EXPECT_EQ(wrong.err,
            "zorva-dump: the header counts 15 records, the file holds 10 whole records\n");
  const std::string right =
      std::string(ZORVA_FIXTURES_DIR) + "/infused-dbf__dbase_8b.dbf";
  EXPECT_EQ(RunDump({right}).err, "");
}

TEST_F(ZorvaDump, ShowsHeaderFactsAndFields) {
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, true);
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  const std::string updated =
      std::to_string(1900 + bytes[1]) + "-" + TwoDigits(bytes[2]) + "-" + TwoDigits(bytes[3]);

  const ProcessResult result = RunDump({path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "File:            " + path +
                            "\n"
                            "Version:         0x8B (dBASE IV with memo)\n"
                            "Last update:     " +
                            updated +
                            "\n"
                            "Records:         3\n"
                            "Header length:   257\n"
                            "Record length:   60\n"
                            "Memo:            yes\n"
                            "Memo file:       " +
                            dir_.File("sample.dbt") +
                            "\n"
                            "Memo format:     dBASE IV DBT\n"
                            "Memo block size: 512\n"
                            "Language driver: 0x00\n"
                            "Fields:          7\n"
                            "\n"
                            "    #  Name        Type  Width  Decimals  Offset\n"
                            "    1  NAME        C        10         0       1\n"
                            "    2  BORN        D         8         0      11\n"
                            "    3  OK          L         1         0      19\n"
                            "    4  QTY         N        10         0      20\n"
                            "    5  PRICE       N         8         2      30\n"
                            "    6  RATE        F        12         4      38\n"
                            "    7  NOTE        M        10         0      50\n");
}

// The CSV holds each memo's text as MemoGet gives it; binary kinds are described, or given
// in hex on request, and a memo that cannot be read says why in its cell only.
TEST_F(ZorvaDump, CsvShowsMemoTextAndDescribesBinaryMemos) {
  const std::string path = dir_.File("memos.dbf");
  DefaultDbfVersion = 0x8B;
  TFieldDef fields[] = {MakeField("NOTE", 'M', 10), MakeField("PIC", 'G', 10)};
  TDbfTable scratch;
  CreateDbf(scratch, path, 2, fields);
  AnsiTables = true;
  Use(path + " EXCLUSIVE", nullptr, 0);
  for (const char* note : {"first, with \"quotes\"\r\nand lines", "", "third"}) {
    ClearRecord();
    Append();
    MemoPut(1, note);
    MemoPut(2, std::string("\x00\x01\xfe", 3));
    Replace();
  }
  Use("", nullptr, 0);
  ProcessResult result = RunDump({"--csv", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "deleted,NOTE,PIC\n"
            "F,\"first, with \"\"quotes\"\"\r\nand lines\",<binary 3 bytes>\n"
            "F,,<binary 3 bytes>\n"
            "F,third,<binary 3 bytes>\n");
  result = RunDump({"--csv", "--memo-hex", "--limit", "1", path});
  EXPECT_EQ(Lines(result.out).at(1), "F,\"first, with \"\"quotes\"\"");
  EXPECT_NE(result.out.find(",0001fe\n"), std::string::npos);

  // The memo file cut after its first memo: the later ones are reported in their cells.
  std::vector<uint8_t> memo = ReadFileBytes(dir_.File("memos.dbt"));
  memo.resize(1024);
  WriteFileBytes(dir_.File("memos.dbt"), memo);
  result = RunDump({"--csv", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(Lines(result.out).at(4),  // the first memo's line break makes two lines
            "F,<memo error 213: Memo block 4 lies past the end of the memo file>,"
            "<memo error 213: Memo block 5 lies past the end of the memo file>");

  std::remove(dir_.File("memos.dbt").c_str());
  result = RunDump({path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(Lines(result.out).at(7),
            "Memo file:       " + dir_.File("memos.dbt") +
                " (Cannot open the memo file: Error # 2 (File not found))");
}

TEST_F(ZorvaDump, NamesTheVariantOfTheVersionByte) {
  const std::string path = dir_.File("plain.dbf");
  WriteSampleTable(path, false);
  const ProcessResult result = RunDump({path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[1], "Version:         0x03 (dBASE III/IV or FoxPro, no memo)");
  EXPECT_EQ(lines[6], "Memo:            no");
}

const char kSampleCsvHeader[] = "deleted,NAME,BORN,OK,QTY,PRICE,RATE,NOTE";
const std::vector<std::string> kSampleCsvRows = {
    "F,ABC       ,01/31/24,T,42,-1.50,3.1416,",
    "T,\"Say \"\"hi\"\", \",12/31/99,F,-999999999,12345.67,-0.0001,",
    "F,          ,  /  /  ,F,0,0.00,0.0000,"};

TEST_F(ZorvaDump, CsvHoldsTheTypedBufferValues) {
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, true);
  const ProcessResult result = RunDump({"--csv", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::string expected = std::string(kSampleCsvHeader) + "\n";
  for (const std::string& row : kSampleCsvRows) expected += row + "\n";
  EXPECT_EQ(result.out, expected);
}

// Rows of numbers, text and logicals print straight from the stored bytes; a table with a
// date field prints every row the general way. The same records in both tables, the second
// with a blank date field last, must give the same rows once that column is cut off.
TEST_F(ZorvaDump, RowsFromStoredBytesMatchTheGeneralRows) {
  // Each record's bytes after the flag: I N(6), P N(7,2), F F(8,3), C C(4), L L(1), W N(18,2)
  // (wider than one 16-byte test).
  struct StoredCase {
    const char* record;
    char flag;
  };
  // Decimals not the field's, a blank number, negative zeros, a sign, no leading digit, a
  // tab, a leading zero, a high byte, a blank logical, more digits than a double holds.
  // clang-format off
  const StoredCase cases[] = {
      {"    42" "   1.50" "   0.125" "ab  "     "T" "          12345.67", ' '},
      {"   -42" "  -1.50" "  -0.125" "ab  "     "F" "         -12345.67", '*'},
      {"     0" "   0.00" "   0.000" "    "     "t" "              0.00", ' '},
      {"   1.5" "    1.5" "     1.5" "a,b "     "Y" "                  ", ' '},
      {"      " "  -0.00" "  -0.000" "\"q\" "   "y" "  1234567890123.45", ' '},
      {"   +42" "    .50" "  00.125" "a\tb "    "N" " 12345678901234.56", ' '},
      {"  0042" " 999.99" "9999.999" "\xe9t  "  "?" "         012345.67", ' '},
      {"999999" "1234.56" "12345.67" "ab  "     " " "           1.5    ", '*'},
      {"******" "  -0.01" "  -0.001" "    "     "F" "             -0.00", ' '},
      {"-99999" "-999.99" "-999.999" "zzzz"     "n" "-99999999999999.99", ' '},
  };
  // clang-format on
  std::vector<TFieldDef> fields = {MakeField("I", 'N', 6, 0), MakeField("P", 'N', 7, 2),
                                   MakeField("F", 'F', 8, 3), MakeField("C", 'C', 4),
                                   MakeField("L", 'L', 1),    MakeField("W", 'N', 18, 2)};
  std::vector<TFieldDef> dated = fields;
  dated.push_back(MakeField("D", 'D', 8));
  auto write = [&](const std::string& path, std::vector<TFieldDef> defs, const char* tail) {
    TDbfTable scratch;
    CreateDbf(scratch, path, int(defs.size()), defs.data());
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    bytes.pop_back();  // the end marker
    for (const StoredCase& c : cases) {
      bytes.push_back(uint8_t(c.flag));
      bytes.insert(bytes.end(), c.record, c.record + 44);
      bytes.insert(bytes.end(), tail, tail + std::strlen(tail));
    }
    bytes.push_back(0x1A);
    bytes[4] = uint8_t(std::size(cases));
    WriteFileBytes(path, bytes);
  };
  const std::string plain = dir_.File("plain.dbf");
  const std::string with_date = dir_.File("dated.dbf");
  write(plain, fields, "");
  write(with_date, dated, "        ");
  const ProcessResult stored = RunDump({"--csv", plain});
  const ProcessResult general = RunDump({"--csv", with_date});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  ASSERT_EQ(general.exit_code, 0) << general.err;
  std::vector<std::string> general_rows;
  size_t start = 0;
  while (start < general.out.size()) {
    const size_t end = general.out.find('\n', start);
    const std::string line = general.out.substr(start, end - start);
    general_rows.push_back(line.substr(0, line.rfind(',')));
    start = end + 1;
  }
  std::vector<std::string> stored_rows;
  start = 0;
  while (start < stored.out.size()) {
    const size_t end = stored.out.find('\n', start);
    stored_rows.push_back(stored.out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(stored_rows.size(), std::size(cases) + 1);
  EXPECT_THAT(stored_rows, ElementsAreArray(general_rows));
  // And what those rows say, for the plain ones.
  EXPECT_EQ(stored_rows[1], "F,42,1.50,0.125,ab  ,T,12345.67");
  EXPECT_EQ(stored_rows[2], "T,-42,-1.50,-0.125,ab  ,F,-12345.67");
  EXPECT_EQ(stored_rows[4], "F,1,1.50,1.500,\"a,b \",T,0.00");
}

TEST_F(ZorvaDump, CenturyShowsFourDigitYears) {
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, false);
  const ProcessResult result = RunDump({"--csv", "--century", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(
      Lines(result.out),
      ElementsAreArray(std::vector<std::string>{
          "deleted,NAME,BORN,OK,QTY,PRICE,RATE", "F,ABC       ,01/31/2024,T,42,-1.50,3.1416",
          "T,\"Say \"\"hi\"\", \",12/31/1999,F,-999999999,12345.67,-0.0001",
          // Lines() trims the blanks at the end of a line; the date keeps its own.
          "F,          ,  /  /    ,F,0,0.00,0.0000"}));
}

struct WindowCase {
  std::vector<std::string> options;
  std::vector<int> rows;  // indexes into kSampleCsvRows
};

TEST_F(ZorvaDump, OffsetAndLimitChooseTheRecords) {
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, true);
  const WindowCase cases[] = {
      {{"--limit", "1"}, {0}},
      {{"--offset", "1"}, {1, 2}},
      {{"--offset", "1", "--limit", "1"}, {1}},
      {{"--limit", "0"}, {}},
      {{"--offset", "3"}, {}},
      {{"--offset", "99", "--limit", "5"}, {}},
      {{"--limit", "99"}, {0, 1, 2}},
      {{"--limit", "9223372036854775807", "--offset", "2"}, {2}},
      {{"--offset", "9223372036854775807"}, {}},
  };
  for (const WindowCase& c : cases) {
    std::vector<std::string> args = {"--csv"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path);
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult result = RunDump(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::string expected = std::string(kSampleCsvHeader) + "\n";
    for (int row : c.rows) expected += kSampleCsvRows[row] + "\n";
    EXPECT_EQ(result.out, expected);
  }
}

TEST_F(ZorvaDump, QuotesCommasQuotesAndLineBreaks) {
  const std::string path = dir_.File("quotes.dbf");
  const std::vector<std::string> values = {"plain",        "a,b", "say \"x\"",
                                           "two\r\nlines", "\"",  "lf\nonly"};
  std::vector<std::vector<uint8_t>> records;
  for (const std::string& value : values) {
    BufferWriter w;
    PutFlag(w, false);
    PutText(w, value, 11);
    records.push_back(w.bytes);
  }
  WriteTable(path, {MakeField("TEXT", 'C', 10)}, records);
  const ProcessResult result = RunDump({"--csv", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "deleted,TEXT\n"
            "F,plain     \n"
            "F,\"a,b       \"\n"
            "F,\"say \"\"x\"\"   \"\n"
            "F,\"two\r\nlines\"\n"
            "F,\"\"\"         \"\n"
            "F,\"lf\nonly   \"\n");
}

struct UsageCase {
  std::vector<std::string> args;
  const char* problem;
};

TEST_F(ZorvaDump, BadArgumentsPrintUsageAndExit2) {
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, false);
  const UsageCase cases[] = {
      {{}, "no file name given"},
      {{"--csv"}, "no file name given"},
      {{"--csv", path, path}, "exactly one file name is expected"},
      {{"--bogus", path}, "unknown option --bogus"},
      {{"--csv", "--limit"}, "--limit needs a number"},
      {{"--csv", "--limit", "x", path}, "--limit needs a whole number of 0 or more, not \"x\""},
      {{"--csv", "--offset", "-1", path}, "--offset needs a whole number of 0 or more, not \"-1\""},
      {{"--csv", "--limit", "5k", path}, "--limit needs a whole number of 0 or more, not \"5k\""},
      {{"--limit", "3", path}, "--offset and --limit go with --csv"},
      {{"--memo-hex", path}, "--memo-hex goes with --csv"},
      {{std::string(300, 'a')}, "the file name is longer than 255 characters"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult result = RunDump(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zorva-dump: " + std::string(c.problem) +
                              "\n"
                              "usage: zorva-dump [--century] FILE\n"
                              "       zorva-dump --csv [--century] [--memo-hex] [--offset N] "
                              "[--limit N] FILE\n"
                              "       zorva-dump --help | --version\n");
  }
}

TEST_F(ZorvaDump, HelpAndVersion) {
  ProcessResult result = RunDump({"--version"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.out, MatchesRegex("zorva-dump [0-9]+\\.[0-9]+\\.[0-9]+\n"));

  result = RunDump({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.out, StartsWith("usage: zorva-dump [--century] FILE\n"));
  EXPECT_NE(result.out.find("  --limit N    print at most N records (with --csv)\n"),
            std::string::npos);
  EXPECT_EQ(result.err, "");
}

// Each failure shows the engine's message and context, the CR LF between them as LF.
TEST_F(ZorvaDump, EngineErrorsGoToStderrWithExit1) {
  const std::string missing = dir_.File("missing.dbf");
  const std::string short_file = dir_.File("short.dbf");
  WriteFileBytes(short_file, std::vector<uint8_t>(31, 0x03));
  // One field of type I: prolog, one descriptor, terminator.
  std::vector<uint8_t> integer_table(32 + 32 + 1 + 1, 0);
  integer_table[0] = 0x03;
  PutLe16(&integer_table[8], 65);
  PutLe16(&integer_table[10], 5);
  integer_table[32] = 'I';
  integer_table[33] = 'D';
  integer_table[32 + 11] = 'J';  // no type of any variant
  integer_table[32 + 16] = 4;
  integer_table[64] = kDescriptorEnd;
  integer_table[65] = 0x1A;
  const std::string integer_path = dir_.File("integer.dbf");
  WriteFileBytes(integer_path, integer_table);

  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {missing, "Error # 2 (File not found)\nFailure to open " + missing + " [USE/OpenDbf]\n"},
      {short_file, "Error # 210 (Not a dBASE data file)\n" + short_file +
                       " is not a dBASE database. (Prolog is less than 32 bytes) "
                       "[USE/OpenDBF]\n"},
      {integer_path, "Error # 211 (Invalid database field type encountered)\nField: ID [J] in " +
                         integer_path + " is not a valid field type\n"},
  };
  for (const auto& c : cases) {
    for (const bool csv : {false, true}) {
      SCOPED_TRACE(c.file + (csv ? " --csv" : ""));
      const ProcessResult result = csv ? RunDump({"--csv", c.file}) : RunDump({c.file});
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.message);
    }
  }
}

// The header promises three records, the file holds two: the table counts the two whole
// records it holds, and both are printed.
TEST_F(ZorvaDump, TruncatedTablePrintsTheRecordsThatAreThere) {
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, true);
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  bytes.resize(257 + 2 * 60);
  WriteFileBytes(path, bytes);

  const ProcessResult result = RunDump({"--csv", path});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, std::string(kSampleCsvHeader) + "\n" + kSampleCsvRows[0] + "\n" +
                            kSampleCsvRows[1] + "\n");
  // The count is reconciled at open; the dump still says what the header claimed.
  EXPECT_EQ(result.err,
            "zorva-dump: the header counts 3 records, the file holds 2 whole records\n");
}

// Records are read many at a time; a table cut inside record 3000 of 5000 gives exactly
// the 2999 whole records before the cut.
TEST_F(ZorvaDump, TableCutInsideALaterBlockStopsAtTheCut) {
  const std::string path = dir_.File("demo.dbf");
  std::vector<std::vector<uint8_t>> records;
  for (int i = 1; i <= 5000; ++i) {
    BufferWriter w;
    PutFlag(w, false);
    PutInt32(w, i);
    PutDouble(w, i / 4.0);
    PutDouble(w, -i / 16.0);
    records.push_back(w.bytes);
  }
  WriteTable(
      path,
      {MakeField("C_ID", 'N', 10, 0), MakeField("MINUTE", 'N', 8, 2), MakeField("Q", 'N', 9, 4)},
      records);
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  bytes.resize(129 + 2999 * 28 + 5);
  WriteFileBytes(path, bytes);

  const ProcessResult result = RunDump({"--csv", "--offset", "2990", path});
  EXPECT_EQ(result.exit_code, 0);
  std::string expected = "deleted,C_ID,MINUTE,Q\n";
  for (int i = 2991; i <= 2999; ++i) {
    char row[64];
    std::snprintf(row, sizeof row, "F,%d,%.2f,%.4f\n", i, i / 4.0, -i / 16.0);
    expected += row;
  }
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err,
            "zorva-dump: the header counts 5000 records, the file holds 2999 whole records\n");
  EXPECT_EQ(Lines(RunDump({"--csv", path}).out).size(), 3000u);
}

TEST_F(ZorvaDump, LeavesTheFileByteForByte) {
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, true);
  // An old date in the header: a write-back would put today's there.
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  bytes[1] = 90;
  bytes[2] = 1;
  bytes[3] = 2;
  WriteFileBytes(path, bytes);
  const std::vector<uint8_t> memo = ReadFileBytes(dir_.File("sample.dbt"));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{path}, std::vector<std::string>{"--csv", path},
        std::vector<std::string>{"--csv", "--limit", "1", path}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult result = RunDump(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_EQ(ReadFileBytes(dir_.File("sample.dbt")), memo);
  }
  EXPECT_THAT(Lines(RunDump({path}).out)[2], "Last update:     1990-01-02");
}

// The dump opens for reading with sharing allowed: a table another program uses shared
// can be dumped, one it holds exclusively cannot.
TEST_F(ZorvaDump, SharesWithOtherOpenersButNotWithExclusiveUse) {
  const std::string path = dir_.File("sample.dbf");
  WriteSampleTable(path, false);
  const size_t size = 1 + 11 + 11 + 1 + 4 + 8 + 8;
  std::vector<uint8_t> buffer(size);

  Use(path, buffer.data(), uint16_t(size));
  ProcessResult result = RunDump({"--csv", "--limit", "1", path});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(Lines(result.out)[1], "F,ABC       ,01/31/24,T,42,-1.50,3.1416");

  Use(path + " EXCLUSIVE", buffer.data(), uint16_t(size));
  result = RunDump({"--csv", path});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error # 32 (File sharing violation)\nFailure to open " + path + " [USE/OpenDbf]\n");
  Use("", nullptr, 0);
}

}  // namespace
}  // namespace zorva::testing
