// The demo table writer in this process, on small tables.
#include "demo/out_dbf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "dbindex/engine.h"
#include "demo/timing.h"
#include "support/errors.h"
#include "tests/common/temp_dir.h"
#include "tests/demo/demo_table.h"

namespace zorva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The members' order matters: in_dir_ is built from dir_'s path, so dir_ must be declared first.
// Each test gets its own directory, which lets the table be named without a path.
class OutDbfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartEngine();
    // A failure fails the test instead of halting the test program.
    RaiseOnError = true;
  }
  // DbStatus is shared by the whole program, and the failing-create test leaves it nonzero, so it
  // is cleared before each test.
  void SetUp() override { DbStatus = 0; }

  TempDir dir_;
  ScopedChdir in_dir_{dir_.path()};
};

TEST_F(OutDbfTest, CreateOutTableMakesTheEmptyThreeFieldTable) {
  CreateOutTable();
  const std::vector<uint8_t> bytes = ReadWholeFile(dir_.File("out_dbf.dbf"));
  // An empty table is the 129-byte header and the end-of-file byte.
  ASSERT_EQ(bytes.size(), 130u);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(GetLe32(bytes, 4), 0u);
  EXPECT_EQ(GetLe16(bytes, 8), 129);
  EXPECT_EQ(GetLe16(bytes, 10), 28);
  // The length 11 is given on both sides because a string built from a plain char pointer would
  // stop at the first zero byte and leave the padding unchecked.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[32]), 11),
            std::string("C_ID\0\0\0\0\0\0\0", 11));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[64]), 11),
            std::string("MINUTE\0\0\0\0\0", 11));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[96]), 11),
            std::string("Q\0\0\0\0\0\0\0\0\0\0", 11));
  EXPECT_EQ(bytes[128], 0x0D);
  EXPECT_EQ(bytes[129], 0x1A);
}

TEST_F(OutDbfTest, AppendOutRecordFillsTheBufferAndAppends) {
  CreateOutTable();
  OpenOutTable();
  // These are the largest values MINUTE and Q reach in the demo, and each fills its field's width.
  AppendOutRecord(65535, 65535.0, 4095.0);

  // The buffer is packed: a flag byte, a 4-byte integer at 1, and doubles at 5 and 13. Those
  // offsets are not aligned, so the values are copied out with memcpy instead of being read
  // through typed pointers.
  const auto* raw = reinterpret_cast<const uint8_t*>(&OutRecord);
  int32_t id = 0;
  double minute = 0, q = 0;
  std::memcpy(&id, raw + 1, 4);
  std::memcpy(&minute, raw + 5, 8);
  std::memcpy(&q, raw + 13, 8);
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(id, 65535);
  EXPECT_EQ(minute, 65535.0);
  EXPECT_EQ(q, 4095.0);

  // The second record has shorter values, so characters left over from the first would show up in
  // its text.
  AppendOutRecord(4096, 4096.0, 0.0);
  // The file is read only after the close, when the header count and the end byte are expected to
  // be in place.
  CloseOutTable();
  EXPECT_EQ(DbStatus, 0);

  const std::vector<uint8_t> bytes = ReadWholeFile(dir_.File("out_dbf.dbf"));
  ASSERT_EQ(bytes.size(), 129u + 2 * 28 + 1);
  EXPECT_EQ(GetLe32(bytes, 4), 2u);
  EXPECT_EQ(RecordText(bytes, 1), "      6553565535.004095.0000");
  EXPECT_EQ(RecordText(bytes, 2), "       4096 4096.00   0.0000");
  EXPECT_EQ(bytes.back(), 0x1A);
}

TEST_F(OutDbfTest, CreateOutTableReplacesAFilledTable) {
  CreateOutTable();
  OpenOutTable();
  AppendOutRecord(1, 1.0, 1.0);
  CloseOutTable();
  // This proves the table held a record (129 + 28 + 1 = 158 bytes) before it is created again.
  ASSERT_EQ(ReadWholeFile(dir_.File("out_dbf.dbf")).size(), 129u + 28 + 1);

  CreateOutTable();
  const std::vector<uint8_t> bytes = ReadWholeFile(dir_.File("out_dbf.dbf"));
  ASSERT_EQ(bytes.size(), 130u);
  EXPECT_EQ(GetLe32(bytes, 4), 0u);
}

TEST_F(OutDbfTest, UncreatableTableRaisesThroughCreateOutTable) {
  ASSERT_EQ(mkdir(dir_.File("out_dbf.dbf").c_str(), 0755), 0);
  try {
    CreateOutTable();
    // Reached only if nothing was raised; without it a silent success would skip the checks in the
    // handler.
    FAIL() << "CreateOutTable returned";
  } catch (const EZorvaError& error) {
    // The field array is given back on this way out too (the sanitizer build checks).
    EXPECT_THAT(error.what(), StartsWith("Error # "));
    EXPECT_THAT(error.what(), HasSubstr(")\r\nError writing out_dbf.dbf. [CreateDbf]"));
  }
  // The status stays set after the exception has been caught, so code that tests DbStatus sees the
  // failure too.
  EXPECT_NE(DbStatus, 0);
}

TEST(DemoTiming, ElapsedTicksSurvivesACounterWrap) {
  EXPECT_EQ(ElapsedTicks(1000, 4500), 3500u);
  // Unsigned subtraction works modulo 2^32: 0x100 ticks up to the wrap and 0x100 after it make
  // 0x200.
  EXPECT_EQ(ElapsedTicks(0xFFFFFF00u, 0x00000100u), 0x200u);
  EXPECT_EQ(ElapsedTicks(0xFFFFFFFFu, 0), 1u);
  EXPECT_EQ(ElapsedTicks(77, 77), 0u);
}

TEST(DemoTiming, TimingTextHasNoPadding) {
  EXPECT_EQ(TimingText(0), "It took 0 milliseconds");
  EXPECT_EQ(TimingText(1234), "It took 1234 milliseconds");
  // The largest 32-bit value must print as unsigned; read as signed it would come out as -1.
  EXPECT_EQ(TimingText(4294967295u), "It took 4294967295 milliseconds");
}

}  // namespace
}  // namespace zorva::testing
