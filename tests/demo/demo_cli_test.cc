// The headless demo program, run as a child process in a scratch directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "tests/common/child.h"
#include "tests/common/temp_dir.h"
#include "tests/demo/demo_table.h"

namespace zorva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Each run of the demo writes this many records, so the exact file size can be worked out
// beforehand.
constexpr int64_t kRecordCount = 1000000;
// The added 1 is the end-of-file byte 0x1A after the last record: 129 + 1000000 * 28 + 1 =
// 28000130.
constexpr int64_t kTableSize = kDemoHeaderLength + kRecordCount * kDemoRecordLength + 1;
static_assert(kTableSize == 28000130);

// Sanitizer builds append a million records several times slower.
constexpr int kRunTimeoutSeconds = 600;

// The shell receives the directory as $0 and the program as $1, so neither path is parsed as shell
// text. Since exec replaces the shell, the exit code and signal in the result are the demo's own;
// if cd fails, && keeps the demo from running at all.
ProcessResult RunDemoCliIn(const std::string& dir) {
  return RunProgram({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", dir, ZORVA_DEMO_CLI},
                    kRunTimeoutSeconds);
}

void ExpectFinishedRun(const ProcessResult& run) {
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // MatchesRegex has to match the whole output, so a second line or a missing line end fails here.
  EXPECT_THAT(run.out, MatchesRegex("It took [0-9]+ milliseconds\n"));
  EXPECT_EQ(run.err, "");
}

// The caller takes one date before the run and one after it. The stamped date may equal either, so
// a run that crosses midnight still passes.
void ExpectMillionRecordTable(const std::vector<uint8_t>& bytes, const HeaderDate& before,
                              const HeaderDate& after) {
  // The size comes first because the fixed offsets below index the vector without bounds checks. A
  // failed ASSERT returns only from this helper, so a caller that goes on to read records must
  // test the size itself.
  ASSERT_EQ(int64_t(bytes.size()), kTableSize);
  EXPECT_EQ(bytes[0], 3);  // dBASE III, no memo
  const HeaderDate stamped{bytes[1], bytes[2], bytes[3]};
  EXPECT_TRUE(stamped == before || stamped == after)
      << "header date " << stamped.year << "-" << stamped.month << "-" << stamped.day;
  EXPECT_EQ(GetLe32(bytes, 4), uint32_t(kRecordCount));
  EXPECT_EQ(GetLe16(bytes, 8), kDemoHeaderLength);
  EXPECT_EQ(GetLe16(bytes, 10), kDemoRecordLength);
  // Byte 128 follows the 32-byte file header and three 32-byte field descriptors: 32 + 3 * 32 =
  // 128. It ends the descriptor list, which makes the header 129 bytes long.
  EXPECT_EQ(bytes[128], 0x0D);
  EXPECT_EQ(bytes.back(), 0x1A);
}

TEST(DemoCli, WritesOneMillionRecordTable) {
  TempDir dir;
  const HeaderDate before = LocalHeaderDate(std::time(nullptr));
  const ProcessResult run = RunDemoCliIn(dir.path());
  const HeaderDate after = LocalHeaderDate(std::time(nullptr));
  ExpectFinishedRun(run);

  const std::vector<uint8_t> bytes = ReadWholeFile(dir.File("out_dbf.dbf"));
  ExpectMillionRecordTable(bytes, before, after);
  // The helper's ASSERT does not stop this test, so the size is tested again before descriptors
  // and records are read.
  ASSERT_EQ(int64_t(bytes.size()), kTableSize);

  struct Descriptor {
    size_t at;
    const char* name;
    char type;
    uint8_t width, decimals;
  };
  const Descriptor descriptors[] = {
      {32, "C_ID", 'N', 10, 0}, {64, "MINUTE", 'N', 8, 2}, {96, "Q", 'N', 9, 4}};
  for (const Descriptor& d : descriptors) {
    SCOPED_TRACE(d.name);
    // The name field takes 11 bytes padded with zeros, so the expected name is padded the same way
    // and stray bytes after it would show.
    std::string name = d.name;
    name.resize(11, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[d.at]), 11), name);
    EXPECT_EQ(char(bytes[d.at + 11]), d.type);
    EXPECT_EQ(bytes[d.at + 16], d.width);
    EXPECT_EQ(bytes[d.at + 17], d.decimals);
  }

  // The edges: MINUTE and Q back to 0, and the widest values filling their fields.
  EXPECT_EQ(RecordText(bytes, 1), "          1    1.00   1.0000");
  // 4095.0000 is nine characters and fills Q completely, so no space separates it from MINUTE. One
  // record later Q wraps to 0 while MINUTE goes on.
  EXPECT_EQ(RecordText(bytes, 4095), "       4095 4095.004095.0000");
  EXPECT_EQ(RecordText(bytes, 4096), "       4096 4096.00   0.0000");
  EXPECT_EQ(RecordText(bytes, 65535), "      6553565535.004095.0000");
  EXPECT_EQ(RecordText(bytes, 65536), "      65536    0.00   0.0000");
  // 1000000 - 15 * 65536 = 16960 and 1000000 - 244 * 4096 = 576.
  EXPECT_EQ(RecordText(bytes, 1000000), "    100000016960.00 576.0000");

  int64_t wrong = 0;
  for (int64_t n = 1; n <= kRecordCount; ++n) {
    const std::string actual = RecordText(bytes, n);
    // The count goes up only on a mismatch. Every mismatch is counted, but only the first five are
    // printed, so a systematic error does not flood the log with a million lines.
    if (actual != ExpectedDemoRecord(n) && ++wrong <= 5) {
      ADD_FAILURE() << "record " << n << " is \"" << actual << "\"";
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(DemoCli, SecondRunRecreatesTheTable) {
  TempDir dir;
  ExpectFinishedRun(RunDemoCliIn(dir.path()));
  const HeaderDate before = LocalHeaderDate(std::time(nullptr));
  ExpectFinishedRun(RunDemoCliIn(dir.path()));
  const HeaderDate after = LocalHeaderDate(std::time(nullptr));

  const std::vector<uint8_t> bytes = ReadWholeFile(dir.File("out_dbf.dbf"));
  ExpectMillionRecordTable(bytes, before, after);
  // The last record is at its usual place only if the second run started from an empty table
  // instead of adding to the first run's records.
  EXPECT_EQ(RecordText(bytes, 1000000), "    100000016960.00 576.0000");
}

TEST(DemoCli, UncreatableTableHaltsWithTheErrorCode) {
  TempDir dir;
  // A directory in the table's place: even root cannot create a file there.
  ASSERT_EQ(mkdir(dir.File("out_dbf.dbf").c_str(), 0755), 0);
  const ProcessResult run = RunDemoCliIn(dir.path());

  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("Program halted."));
  EXPECT_THAT(run.err, HasSubstr("Error writing out_dbf.dbf. [CreateDbf]"));
  // "Error # <code> (<message>)" CR LF, then the context.
  const size_t at = run.err.find("Error # ");
  ASSERT_NE(at, std::string::npos) << run.err;
  // "Error # " is eight characters long, so the code's digits start at at + 8.
  size_t digits_end = at + 8;
  while (digits_end < run.err.size() && std::isdigit(uint8_t(run.err[digits_end]))) ++digits_end;
  ASSERT_GT(digits_end, at + 8) << run.err;
  const int code = std::stoi(run.err.substr(at + 8, digits_end - at - 8));
  // The search takes in the line break and the start of the context, so a closing parenthesis
  // inside the message itself does not cut it short.
  const size_t message_end = run.err.find(")\r\nError writing", digits_end);
  ASSERT_NE(message_end, std::string::npos) << run.err;
  ASSERT_EQ(run.err.substr(digits_end, 2), " (");
  const std::string message = run.err.substr(digits_end + 2, message_end - digits_end - 2);
  EXPECT_NE(code, 0);
  EXPECT_FALSE(message.empty());
  EXPECT_NE(message, "Undefined error");
  // A process's exit status keeps only the low eight bits, so a code of 300 would be seen as 44.
  EXPECT_EQ(run.exit_code, code & 0xFF);
}

// A run that reaches the file-size limit halts with 101 (it is not killed by SIGXFSZ), and
// the shutdown leaves a header that counts exactly the whole records on disk.
TEST(DemoCli, FileSizeLimitHaltsWithARightHeader) {
  TempDir dir;
  // The limit is in blocks of the shell's unit; either way it stops the run early.
  const ProcessResult run = RunProgram(
      {"/bin/sh", "-c", "ulimit -f 2000 && cd \"$0\" && exec \"$1\"", dir.path(),
       ZORVA_DEMO_CLI},
      kRunTimeoutSeconds);
  EXPECT_FALSE(run.timed_out);
  ASSERT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Program halted."));
  EXPECT_THAT(run.err, HasSubstr("Error # 101"));

  const std::vector<uint8_t> bytes = ReadWholeFile(dir.File("out_dbf.dbf"));
  ASSERT_GT(bytes.size(), size_t(kDemoHeaderLength));
  // Integer division drops a record cut short by the limit. A file of 1024000 bytes, for example,
  // has 1023871 after the header: 36566 whole records and 23 bytes left over.
  const int64_t whole = (int64_t(bytes.size()) - kDemoHeaderLength) / kDemoRecordLength;
  ASSERT_GT(whole, 0);
  // Fewer records than a full run shows that the limit really was reached.
  ASSERT_LT(whole, kRecordCount);
  EXPECT_EQ(int64_t(GetLe32(bytes, 4)), whole);
  int64_t wrong = 0;
  for (int64_t n = 1; n <= whole; ++n) {
    if (RecordText(bytes, n) != ExpectedDemoRecord(n) && ++wrong <= 5) {
      ADD_FAILURE() << "record " << n << " is \"" << RecordText(bytes, n) << "\"";
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zorva::testing
