// The memo layer on its own: the three layouts byte for byte, replacing memos, memo
// pointers in records, damaged memo files, compaction and emptying.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dbf4/fields.h"
#include "dbf4/memo.h"
#include "support/error_codes.h"
#include "tests/dbf4/table_fixture.h"

namespace zorva::testing {
namespace {

constexpr uint8_t kExclusive = kOpenModeReadWriteExclusive;
constexpr uint8_t kShared = kOpenModeReadWriteShared;

struct Layout {
  const char* name;
  uint8_t version;  // of the table the memo file belongs to
  uint16_t block_size;
  const char* extension;
};
const Layout kLayouts[] = {{"dBASE III", 0x83, 512, "dbt"},
                           {"dBASE IV", 0x8B, 512, "dbt"},
                           {"dBASE IV, 64-byte blocks", 0x8B, 64, "dbt"},
                           {"dBASE 7", 0x8C, 512, "dbt"},
                           {"FoxPro, 64-byte blocks", 0xF5, 64, "fpt"},
                           {"FoxPro, 512-byte blocks", 0xF5, 512, "fpt"},
                           {"Visual FoxPro", 0x30, 64, "fpt"}};

std::string Text(size_t length, char seed = 'a') {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += i % 40 == 39 ? '\n' : char(seed + i % 26);
  return text;
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class MemoTest : public TableTest {
 protected:
  void TearDown() override {
    CloseMemoFile(memo_);
    MemoSizeLimit = saved_limit_;
    TableTest::TearDown();
  }

  // A new, empty memo file of the layout (the one open before is closed), made by the table creation's own routine.
  std::string Make(const Layout& layout) {
    CloseMemoFile(memo_);
    const std::string path = Path(std::string("m.") + layout.extension);
    CreateMemoFile(path, layout.version, layout.block_size, "test");
    EXPECT_EQ(DbStatus, 0);
    return path;
  }

  uint16_t Open(const std::string& path, uint8_t version, uint8_t mode = kExclusive) {
    problem_.clear();
    return OpenMemoFile(memo_, path, version, mode, problem_);
  }

  uint32_t Write(std::string_view bytes, uint32_t old_block = 0, uint32_t type = kMemoTypeText) {
    uint32_t block = 0;
    EXPECT_EQ(WriteMemo(memo_, old_block, bytes, type, block, problem_), 0) << problem_;
    return block;
  }

  TMemoData Read(uint32_t block) {
    TMemoData data;
    EXPECT_EQ(ReadMemo(memo_, block, data, problem_), 0) << problem_;
    return data;
  }

  TMemoFile memo_;
  std::string problem_;
  uint32_t saved_limit_ = MemoSizeLimit;
};

// Every layout keeps memos of every size apart and gives each back as written; blocks are
// taken in order after the header, and the header's next free block follows them.
TEST_F(MemoTest, EveryLayoutRoundTripsMemosOfEverySize) {
  const size_t kLengths[] = {1, 7, 503, 504, 505, 511, 512, 513, 1024, 100000};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::string path = Make(layout);
    ASSERT_EQ(Open(path, layout.version), 0) << problem_;
    EXPECT_EQ(memo_.BlockSize, layout.block_size);
    uint32_t expected_block = memo_.FirstBlock;
    EXPECT_EQ(memo_.NextFree, expected_block);
    std::vector<uint32_t> blocks;
    for (const size_t length : kLengths) {
      const uint32_t block = Write(Text(length, char('a' + blocks.size())));
      EXPECT_EQ(block, expected_block) << length;
      blocks.push_back(block);
      expected_block = memo_.NextFree;
    }
    CloseMemoFile(memo_);
    ASSERT_EQ(Open(path, layout.version), 0) << problem_;
    EXPECT_EQ(memo_.NextFree, expected_block);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const TMemoData data = Read(blocks[i]);
      EXPECT_EQ(data.Bytes, Text(kLengths[i], char('a' + i))) << kLengths[i];
      EXPECT_EQ(data.Type, kMemoTypeText);
    }
    EXPECT_EQ(Read(0).Bytes, "");
  }
}

// The bytes of one memo of each layout and the header pointer after it.
TEST_F(MemoTest, LayoutsOnDiskAreThoseOtherProgramsRead) {
  {
    const std::string path = Make(kLayouts[0]);  // dBASE III
    ASSERT_EQ(Open(path, 0x83), 0);
    EXPECT_EQ(Write("Hi\r\n"), 1u);
    CloseMemoFile(memo_);
    const std::vector<uint8_t> b = ReadFileBytes(path);
    EXPECT_EQ(GetLe32(b.data()), 2u);
    EXPECT_EQ(std::string(b.begin() + 512, b.end()), "Hi\r\n\x1A\x1A");
  }
  {
    const std::string path = Make(kLayouts[1]);  // dBASE IV: the length counts the 8 bytes
    ASSERT_EQ(Open(path, 0x8B), 0);
    EXPECT_EQ(Write("First memo\r\n"), 1u);
    CloseMemoFile(memo_);
    const std::vector<uint8_t> b = ReadFileBytes(path);
    EXPECT_EQ(GetLe32(b.data()), 2u);
    EXPECT_EQ(std::string(b.begin() + 512, b.end()),
              std::string("\xFF\xFF\x08\x00\x14\x00\x00\x00", 8) + "First memo\r\n\x1F");
  }
  {
    const std::string path = Make(kLayouts[4]);  // FPT, 64-byte blocks: big-endian
    ASSERT_EQ(Open(path, 0xF5), 0);
    EXPECT_EQ(Write(std::string("\x00\x1A\xFF", 3), 0, kMemoTypePicture), 8u);
    EXPECT_EQ(Write("text"), 9u);
    CloseMemoFile(memo_);
    const std::vector<uint8_t> b = ReadFileBytes(path);
    EXPECT_EQ(Be32(b, 0), 10u);
    EXPECT_EQ(std::string(b.begin() + 512, b.begin() + 523),
              std::string("\0\0\0\0\0\0\0\3\x00\x1A\xFF", 11));
    EXPECT_EQ(std::string(b.begin() + 576, b.end()), std::string("\0\0\0\1\0\0\0\4text", 12));
  }
}

// FPT memos keep their block type and any byte value.
TEST_F(MemoTest, FptKeepsBlockTypesAndBinaryBytes) {
  const std::string path = Make(kLayouts[4]);
  ASSERT_EQ(Open(path, 0xF5), 0);
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += char(i);
  const uint32_t picture = Write(binary, 0, kMemoTypePicture);
  const uint32_t object = Write(binary, 0, kMemoTypeObject);
  EXPECT_EQ(Read(picture).Type, kMemoTypePicture);
  EXPECT_EQ(Read(object).Type, kMemoTypeObject);
  EXPECT_EQ(Read(object).Bytes, binary);
}

// A dBASE III memo that still fits its blocks is rewritten there; one that outgrows them
// moves to the next free block. dBASE IV and FPT memos always move, so a memo replaced but
// never stored with its record leaves the old one intact.
TEST_F(MemoTest, ReplacingReusesDbase3BlocksOnlyWhenTheNewTextFits) {
  struct Case {
    const Layout& layout;
    size_t old_length, new_length;
    bool in_place;
  };
  const Case kCases[] = {{kLayouts[0], 600, 1000, true},  // 2 blocks held, 1002 bytes fit
                         {kLayouts[0], 600, 1022, true},
                         {kLayouts[0], 600, 1023, false},  // 1025 bytes need 3 blocks
                         {kLayouts[0], 10, 400, true},
                         {kLayouts[1], 600, 10, false},
                         {kLayouts[4], 600, 10, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.layout.name) + " " + std::to_string(c.old_length) + " -> " +
                 std::to_string(c.new_length));
    ASSERT_EQ(Open(Make(c.layout), c.layout.version), 0);
    const uint32_t old_block = Write(Text(c.old_length, 'a'));
    const uint32_t neighbour = Write(Text(50, 'n'));
    const uint32_t next_free = memo_.NextFree;
    const uint32_t block = Write(Text(c.new_length, 'b'), old_block);
    EXPECT_EQ(block == old_block, c.in_place);
    EXPECT_EQ(memo_.NextFree == next_free, c.in_place);
    if (!c.in_place) {
      EXPECT_EQ(block, next_free);
      EXPECT_EQ(Read(old_block).Bytes, Text(c.old_length, 'a'));
    }
    EXPECT_EQ(Read(block).Bytes, Text(c.new_length, 'b'));
    EXPECT_EQ(Read(neighbour).Bytes, Text(50, 'n'));
    CloseMemoFile(memo_);
  }
}

// Empty data is the empty memo: nothing is written. Text with 0x1A has no room in a
// dBASE III memo (it would end there) and is refused with the file unchanged.
TEST_F(MemoTest, EmptyMemoIsBlockZeroAndDbase3RefusesItsEndMark) {
  const std::string path = Make(kLayouts[0]);
  ASSERT_EQ(Open(path, 0x83), 0);
  uint32_t block = 99;
  EXPECT_EQ(WriteMemo(memo_, 0, "", kMemoTypeText, block, problem_), 0);
  EXPECT_EQ(block, 0u);
  EXPECT_EQ(WriteMemo(memo_, 0, "a\x1A" "b", kMemoTypeText, block, problem_), kInvalidParameter);
  EXPECT_EQ(problem_, "A dBASE III memo cannot hold the byte 0x1A");
  CloseMemoFile(memo_);
  EXPECT_EQ(FileSize(path), kDbase3MemoHeaderSize);
}

// A new memo never lands below the last whole block of the file, whatever the header says
// (a dBASE IV header may head a chain of freed blocks).
TEST_F(MemoTest, NextFreeInsideTheDataDoesNotOverwriteMemos) {
  const std::string path = Make(kLayouts[1]);
  ASSERT_EQ(Open(path, 0x8B), 0);
  const uint32_t first = Write(Text(2000, 'a'));
  CloseMemoFile(memo_);
  std::vector<uint8_t> b = ReadFileBytes(path);
  PutLe32(b.data(), 2);  // inside the first memo's four blocks
  WriteFileBytes(path, b);
  ASSERT_EQ(Open(path, 0x8B), 0);
  const uint32_t second = Write("second");
  EXPECT_GE(second, 5u);
  EXPECT_EQ(Read(first).Bytes, Text(2000, 'a'));
  EXPECT_EQ(Read(second).Bytes, "second");
}

// A next free block far past the end is damage: no memo is written there (the file would
// grow to any size), and the file stays as it was.
TEST_F(MemoTest, NextFreeFarPastTheEndIsRefusedForWriting) {
  const std::string path = Make(kLayouts[4]);
  std::vector<uint8_t> b = ReadFileBytes(path);
  b[0] = 0x7F;  // block 0x7F000008
  WriteFileBytes(path, b);
  ASSERT_EQ(Open(path, 0xF5), 0);
  uint32_t block = 0;
  EXPECT_EQ(WriteMemo(memo_, 0, "x", kMemoTypeText, block, problem_), kDataInvalid);
  EXPECT_EQ(problem_, "Next free memo block 2130706440 lies past the end of the memo file");
  CloseMemoFile(memo_);
  EXPECT_EQ(ReadFileBytes(path), b);
}

// Memo pointers: ten digits of text, except the 4-byte fields of Visual FoxPro tables.
TEST_F(MemoTest, PointersAreTextExceptInVisualFoxProTables) {
  struct Case {
    uint8_t version;
    uint8_t width;
    int32_t block;
    std::string bytes;
  };
  const Case kCases[] = {{0x8B, 10, 12, "        12"},
                         {0x8B, 10, 0, "         0"},
                         {0xF5, 10, 70000, "     70000"},
                         {0x30, 4, 12, std::string("\x0C\0\0\0", 4)},
                         {0x31, 4, 0x01020304, "\x04\x03\x02\x01"},
                         {0x32, 4, 0, std::string(4, '\0')},
                         {0x30, 10, 7, "         7"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.block));
    TDbfTable table;
    table.Header[0] = c.version;
    TFieldDef field = MakeField("NOTE", 'M', c.width);
    char out[10];
    EXPECT_TRUE(MemoBlockToField(table, field, c.block, out, c.width));
    EXPECT_EQ(std::string(out, c.width), c.bytes);
    EXPECT_EQ(MemoBlockFromField(table, field, c.bytes), c.block);
  }
  TDbfTable vfp;
  vfp.Header[0] = 0x30;
  const TFieldDef field = MakeField("NOTE", 'M', 4);
  EXPECT_EQ(MemoBlockFromField(vfp, field, "    "), 0);  // blanks: no memo
  EXPECT_EQ(MemoBlockFromField(vfp, field, "\xFF\xFF\xFF\xFF"), 0);
}

// The buffer's M slot carries the binary pointer of a Visual FoxPro table both ways.
TEST_F(MemoTest, TypedBufferCarriesVisualFoxProPointers) {
  TDbfTable table;
  table.Header[0] = 0x30;
  TFieldDef fields[] = {MakeField("NOTE", 'M', 4)};
  fields[0].Offset = 1;
  uint8_t image[5] = {' ', 0x2A, 0x01, 0, 0};
  table.Fields = fields;
  table.FieldCount = 1;
  table.RecordImage = image;
  table.RecordLength = 5;
  uint8_t buffer[5] = {};
  RecordToBuffer(table, buffer);
  int32_t block;
  std::memcpy(&block, buffer + 1, 4);
  EXPECT_EQ(block, 0x12A);
  block = 77;
  std::memcpy(buffer + 1, &block, 4);
  EXPECT_TRUE(BufferToRecordReversible(table, buffer));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image + 1), 4), std::string("\x4D\0\0\0", 4));
  table.Fields = nullptr;
  table.RecordImage = nullptr;
}

// A Visual FoxPro table gets the FPT header; the dBASE IV header that earlier releases
// wrote for it is still read and written in its own layout.
TEST_F(MemoTest, VisualFoxProMemoFileOfEitherHeaderOpens) {
  const std::string path = Make(kLayouts[6]);
  EXPECT_EQ(FileSize(path), kFptHeaderSize);
  ASSERT_EQ(Open(path, 0x30), 0);
  EXPECT_EQ(memo_.Format, TMemoFormat::FoxPro);
  CloseMemoFile(memo_);

  const std::string legacy = Path("legacy.fpt");
  CreateMemoFile(legacy, 0x8B, 512, "test");  // the 24-byte dBASE IV header
  ASSERT_EQ(FileSize(legacy), kDbase4MemoHeaderSize);
  ASSERT_EQ(Open(legacy, 0x30), 0) << problem_;
  EXPECT_EQ(memo_.Format, TMemoFormat::Dbase4);
  const uint32_t block = Write("kept");
  EXPECT_EQ(block, 1u);
  CloseMemoFile(memo_);
  ASSERT_EQ(Open(legacy, 0x30), 0) << problem_;  // longer than an FPT header now
  EXPECT_EQ(memo_.Format, TMemoFormat::Dbase4);
  EXPECT_EQ(Read(block).Bytes, "kept");
}

// Damaged memo files: each case spoils one thing; the read is refused with its status and
// reason, and nothing is read past the file or allocated from the bad length.
TEST_F(MemoTest, DamagedMemoFilesAreRefused) {
  struct Case {
    const char* name;
    int layout;
    void (*spoil)(std::vector<uint8_t>&);
    uint32_t block;  // 0: the open is refused
    uint16_t code;
    const char* problem;
  };
  const Case kCases[] = {
      {"block past the end", 1, [](std::vector<uint8_t>&) {}, 40, kUnexpectedEnd,
       "Memo block 40 lies past the end of the memo file"},
      {"block in the header", 4, [](std::vector<uint8_t>&) {}, 3, kDataInvalid,
       "Memo block 3 lies inside the header"},
      {"FPT length past the end", 4, [](std::vector<uint8_t>& b) { b[512 + 6] = 0x10; }, 8,
       kUnexpectedEnd, "Memo length 4100 runs past the end of the memo file"},
      {"FPT length beyond the limit", 4, [](std::vector<uint8_t>& b) { b[512 + 4] = 0xFF; }, 8,
       kDataInvalid, "Memo length 4278190084 is beyond the limit of 67108864"},
      {"dBASE IV length past the end", 1, [](std::vector<uint8_t>& b) { b[512 + 6] = 0x01; },
       1, kUnexpectedEnd, "Memo length 65540 runs past the end of the memo file"},
      {"dBASE IV length below its header", 1, [](std::vector<uint8_t>& b) { b[512 + 4] = 7; },
       1, kDataInvalid, "Memo length 7 is shorter than its block header"},
      {"dBASE IV block without signature", 1, [](std::vector<uint8_t>& b) { b[512] = 'x'; }, 1,
       kDataInvalid, "No memo starts at this block"},
      {"block header cut off", 4, [](std::vector<uint8_t>& b) { b.resize(512 + 5); }, 8,
       kUnexpectedEnd, "Memo block header lies past the end of the memo file"},
      {"dBASE IV block size 0", 1, [](std::vector<uint8_t>& b) { b[20] = b[21] = 0; }, 0,
       kDataInvalid, "Memo block size is 0"},
      {"FPT block size 0", 4, [](std::vector<uint8_t>& b) { b[6] = b[7] = 0; }, 0, kDataInvalid,
       "Memo block size is 0"},
      {"next free block in the header", 4, [](std::vector<uint8_t>& b) { b[3] = 2; }, 0,
       kDataInvalid, "Next free memo block 2 lies inside the header"},
      {"dBASE III next free block 0", 0, [](std::vector<uint8_t>& b) { b[0] = 0; }, 0,
       kDataInvalid, "Next free memo block 0 lies inside the header"},
      {"short FPT header", 4, [](std::vector<uint8_t>& b) { b.resize(100); }, 0, kDiskReadError,
       "Memo file header is short (100 of 512 bytes)"},
      {"short dBASE IV header", 1, [](std::vector<uint8_t>& b) { b.resize(10); }, 0,
       kDiskReadError, "Memo file header is short (10 of 24 bytes)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Layout& layout = kLayouts[c.layout];
    const std::string path = Make(layout);
    ASSERT_EQ(Open(path, layout.version), 0);
    Write("four");
    CloseMemoFile(memo_);
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    c.spoil(bytes);
    WriteFileBytes(path, bytes);
    const uint16_t opened = Open(path, layout.version);
    if (c.block == 0) {
      EXPECT_EQ(opened, c.code);
      EXPECT_EQ(problem_, c.problem);
      EXPECT_LT(memo_.File.Handle, 0);
      continue;
    }
    ASSERT_EQ(opened, 0) << problem_;
    TMemoData data;
    problem_.clear();
    EXPECT_EQ(ReadMemo(memo_, c.block, data, problem_), c.code);
    EXPECT_EQ(problem_, c.problem);
    EXPECT_EQ(data.Bytes, "");
    CloseMemoFile(memo_);
  }
  EXPECT_EQ(Open(Path("missing.dbt"), 0x8B), kFileNotFound);
  EXPECT_EQ(problem_, "Cannot open the memo file");
}

// A dBASE III memo without its end mark runs to the end of the file; one longer than the
// limit is refused rather than read whole.
TEST_F(MemoTest, Dbase3MemoEndsAtTheFileOrTheLimit) {
  const std::string path = Make(kLayouts[0]);
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  bytes.resize(512);
  const std::string text = Text(5000);
  bytes.insert(bytes.end(), text.begin(), text.end());
  WriteFileBytes(path, bytes);
  ASSERT_EQ(Open(path, 0x83), 0);
  EXPECT_EQ(Read(1).Bytes, text);
  MemoSizeLimit = 4096;
  TMemoData data;
  EXPECT_EQ(ReadMemo(memo_, 1, data, problem_), kDataInvalid);
  EXPECT_EQ(problem_, "Memo is longer than 4096 bytes");
  uint32_t block = 0;
  EXPECT_EQ(WriteMemo(memo_, 0, text, kMemoTypeText, block, problem_), kInvalidParameter);
}

int writes_seen = 0;
int failing_write = 0;
long FailNthWrite(int fd, const void* buffer, unsigned long count, long long offset) {
  if (++writes_seen == failing_write) {
    errno = ENOSPC;
    return -1;
  }
  return pwrite(fd, buffer, count, offset);
}

// The memo reaches the file before the pointer that makes its blocks used: when the memo
// cannot be written the header is untouched, and when the pointer cannot be written the
// memo's blocks stay free; either way the call fails and no block number is given.
TEST_F(MemoTest, FailedWritesLeaveTheHeaderAsItWas) {
  for (const int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    const std::string path = Make(kLayouts[1]);
    ASSERT_EQ(Open(path, 0x8B, kShared), 0);
    writes_seen = 0;
    failing_write = failing;
    WriteFunctionForTests = FailNthWrite;
    uint32_t block = 99;
    EXPECT_EQ(WriteMemo(memo_, 0, "lost", kMemoTypeText, block, problem_), kDiskFull);
    WriteFunctionForTests = nullptr;
    EXPECT_EQ(block, 0u);
    CloseMemoFile(memo_);
    const std::vector<uint8_t> b = ReadFileBytes(path);
    EXPECT_EQ(GetLe32(b.data()), 1u);
    EXPECT_EQ(b.size(), failing == 1 ? size_t(kDbase4MemoHeaderSize) : size_t(512 + 13));
  }
}

// Compaction keeps the memos that are still pointed at, shared ones once, and drops the rest.
TEST_F(MemoTest, CompactionKeepsLiveMemosUnderNewNumbers) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::string path = Make(layout);
    ASSERT_EQ(Open(path, layout.version), 0);
    const uint32_t a = Write(Text(3000, 'a'));
    const uint32_t garbage = Write(Text(5000, 'g'));
    const uint32_t c = Write(Text(10, 'c'), 0, kMemoTypeObject);
    const int64_t before = memo_.Size;
    std::vector<uint32_t> blocks = {c, 0, a, c};
    ASSERT_EQ(CompactMemoFile(memo_, blocks, problem_), 0) << problem_;
    EXPECT_FALSE(FileExists(path + ".pack"));
    EXPECT_EQ(blocks[0], memo_.FirstBlock);
    EXPECT_EQ(blocks[1], 0u);
    EXPECT_EQ(blocks[3], blocks[0]);
    EXPECT_EQ(Read(blocks[0]).Bytes, Text(10, 'c'));
    if (layout.version == 0xF5 || layout.version == 0x30) {
      EXPECT_EQ(Read(blocks[0]).Type, kMemoTypeObject);
    }
    EXPECT_EQ(Read(blocks[2]).Bytes, Text(3000, 'a'));
    EXPECT_LT(memo_.Size, before - 4000);
    (void)garbage;
    // The new file is the memo file now, open and writable.
    const uint32_t d = Write("after");
    CloseMemoFile(memo_);
    ASSERT_EQ(Open(path, layout.version), 0);
    EXPECT_EQ(Read(d).Bytes, "after");
    EXPECT_EQ(Read(blocks[2]).Bytes, Text(3000, 'a'));
    CloseMemoFile(memo_);
  }
}

// A memo that cannot be read stops the compaction before anything changed; a file open
// for shared use is neither compacted nor emptied.
TEST_F(MemoTest, CompactionFailsWithoutTouchingTheFile) {
  const std::string path = Make(kLayouts[4]);
  ASSERT_EQ(Open(path, 0xF5), 0);
  const uint32_t a = Write("alpha");
  CloseMemoFile(memo_);
  // The file as closed: an exclusive open may keep a reserved tail beyond the data.
  const std::vector<uint8_t> before = ReadFileBytes(path);
  ASSERT_EQ(Open(path, 0xF5), 0);
  std::vector<uint32_t> blocks = {a, 5000};
  EXPECT_EQ(CompactMemoFile(memo_, blocks, problem_), kUnexpectedEnd);
  EXPECT_EQ(problem_, "Memo block 5000 lies past the end of the memo file (block 5000)");
  EXPECT_EQ(blocks, (std::vector<uint32_t>{a, 5000}));
  EXPECT_FALSE(FileExists(path + ".pack"));
  EXPECT_EQ(Read(a).Bytes, "alpha");
  CloseMemoFile(memo_);
  EXPECT_EQ(ReadFileBytes(path), before);

  ASSERT_EQ(Open(path, 0xF5, kShared), 0);
  EXPECT_EQ(CompactMemoFile(memo_, blocks, problem_), kAccessDenied);
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(EmptyMemoFile(memo_, problem_), kAccessDenied);
  EXPECT_EQ(ReadFileBytes(path), before);
}

// Emptying leaves exactly the header a new memo file has, and blocks are taken from the
// start again.
TEST_F(MemoTest, EmptyingLeavesTheNewFileHeader) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::string path = Make(layout);
    const std::vector<uint8_t> fresh = ReadFileBytes(path);
    ASSERT_EQ(Open(path, layout.version), 0);
    Write(Text(2000));
    const uint32_t first = memo_.FirstBlock;
    ASSERT_EQ(EmptyMemoFile(memo_, problem_), 0) << problem_;
    EXPECT_EQ(memo_.NextFree, first);
    EXPECT_EQ(Write("again"), first);
    CloseMemoFile(memo_);
    // The header as new, but for the pointer that the last write advanced.
    std::vector<uint8_t> now = ReadFileBytes(path);
    std::vector<uint8_t> expected = fresh;
    expected.resize(std::min<size_t>(fresh.size(), 512));
    now.resize(expected.size());
    std::memcpy(expected.data(), now.data(), 4);
    EXPECT_EQ(now, expected);
  }
}

}  // namespace
}  // namespace zorva::testing
