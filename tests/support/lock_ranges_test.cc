// The 64-bit lock routines, the lock query and the header mapping of the file routines.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "tests/common/temp_dir.h"

namespace zorva {
namespace {

using ::zorva::testing::ReadFileBytes;
using ::zorva::testing::TempDir;
using ::zorva::testing::WriteFileBytes;

constexpr uint8_t kReadWriteShared = 66;

// Both files are opened on the same 64-byte file, so a range locked through first_ can be queried
// through second_ as another owner's lock.
class LockRangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode is saved before the loop overwrites FileOpenMode, otherwise TearDown would put back
    // 66.
    saved_mode_ = FileOpenMode;
    WriteFileBytes(path_, std::vector<uint8_t>(64, ' '));
    for (TFile* file : {&first_, &second_}) {
      FileOpenMode = kReadWriteShared;
      AssignFile(*file, path_);
      ResetFile(*file);
      ASSERT_EQ(IOResult(), 0);
    }
  }
  void TearDown() override {
    CloseFile(first_);
    CloseFile(second_);
    // The status is read and dropped, so a close that fails does not fail the test.
    IOResult();
    FileOpenMode = saved_mode_;
  }

  TempDir dir_;
  // Initialised from dir_, so dir_ must stay declared above it.
  std::string path_ = dir_.File("t.dbf");
  TFile first_, second_;
  uint8_t saved_mode_ = 0;
};

TEST_F(LockRangesTest, RangesUpToTheLargestOffsetAreLockedAndSeenExactly) {
  struct Case {
    int64_t offset, length;
  } cases[] = {{0x40000001, 1}, {0x7FFFFFFF00000002, 0xFFFFFFFE}, {INT64_MAX, 1}};
  // The second range ends exactly at the top: 0x7FFFFFFF00000002 + 0xFFFFFFFE is 2^63, so its last
  // byte is INT64_MAX. The offsets lie far beyond the 64 bytes of the file, as a lock need not
  // cover existing data.
  for (const Case& c : cases) {
    ASSERT_EQ(LockFileRange64(first_.Handle, c.offset, c.length), 0) << c.offset;
    THeldRange held;
    // One byte is asked for, yet held must describe the whole locked range.
    ASSERT_TRUE(QueryFileRangeLock(second_.Handle, c.offset, 1, held)) << c.offset;
    EXPECT_EQ(held.Offset, c.offset);
    EXPECT_EQ(held.Length, c.length);
    EXPECT_TRUE(held.Write);
    // The byte before is free, and the owner itself meets no lock of its own.
    EXPECT_FALSE(QueryFileRangeLock(second_.Handle, c.offset - 1, 1, held));
    EXPECT_FALSE(QueryFileRangeLock(first_.Handle, c.offset, c.length, held));
    EXPECT_EQ(LockFileRange64(second_.Handle, c.offset, 1), 33);
    ASSERT_EQ(UnlockFileRange64(first_.Handle, c.offset, c.length), 0);
    EXPECT_FALSE(QueryFileRangeLock(second_.Handle, c.offset, 1, held));
  }
}

TEST_F(LockRangesTest, RangesTheSystemCannotNameAreRefused) {
  struct Case {
    int64_t offset, length;
    uint16_t status;
  } cases[] = {{INT64_MAX, 2, 87}, {-1, 1, 87}, {5, -1, 87}, {5, 0, 0}};
  // INT64_MAX with length 2 would end one byte past the largest offset. A length of 0 is accepted
  // with status 0, and unlocking answers with the same status as locking.
  for (const Case& c : cases) {
    EXPECT_EQ(LockFileRange64(first_.Handle, c.offset, c.length), c.status) << c.offset;
    EXPECT_EQ(UnlockFileRange64(first_.Handle, c.offset, c.length), c.status) << c.offset;
  }
  EXPECT_EQ(LockFileRange64(-1, 5, 1), 6);
  THeldRange held;
  EXPECT_FALSE(QueryFileRangeLock(-1, 5, 1, held));
}

TEST_F(LockRangesTest, StoresIntoTheHeaderMappingAreInTheFileAtOnce) {
  uint8_t* head = MapFileHead(first_.Handle, 8);
  ASSERT_NE(head, nullptr);
  head[4] = 0x2A;
  // Read back before the unmapping, so the store itself has to reach the file.
  EXPECT_EQ(ReadFileBytes(path_)[4], 0x2A);
  UnmapFileHead(head, 8);
  // A file shorter than the mapping would fault on a store: no mapping then.
  WriteFileBytes(dir_.File("short"), {1, 2, 3});
  TFile short_file;
  FileOpenMode = kReadWriteShared;
  AssignFile(short_file, dir_.File("short"));
  ResetFile(short_file);
  ASSERT_EQ(IOResult(), 0);
  EXPECT_EQ(MapFileHead(short_file.Handle, 8), nullptr);
  CloseFile(short_file);
}

}  // namespace
}  // namespace zorva
