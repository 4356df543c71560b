#include "dbf4/memo.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "dbf4/create.h"
#include "dbf4/formats.h"
#include "dbf4/number_text.h"
#include "support/error_codes.h"
#include "support/platform.h"
#include "support/strings.h"

namespace zorva {
namespace {

constexpr uint32_t kDbase3BlockSize = 512;
constexpr uint8_t kMemoEnd = 0x1A;
constexpr int kMemoEndLength = 2;  // writers end a dBASE III memo with two of them
constexpr int kBlockHeaderSize = 8;  // dBASE IV signature and length; FPT type and length
constexpr uint8_t kDbase4Signature[4] = {0xFF, 0xFF, 0x08, 0x00};
// Written after a dBASE IV memo, outside its length: readers that scan for the end of the
// text instead of trusting the length stop there.
constexpr char kDbase4Filler = 0x1F;
constexpr int kDbase4BlockSizeOffset = 20;
constexpr int kFptBlockSizeOffset = 6;
constexpr int kDbase4LegacyMarkOffset = 18;  // 0x02 0x01 in headers of the dBASE IV layout
constexpr uint32_t kHeaderLockOffset = 0;
constexpr uint32_t kHeaderLockLength = 4;
constexpr int kHeaderLockAttempts = 2000;  // a millisecond apart
constexpr uint32_t kScanChunk = 4096;

std::string Number(int64_t n) { return std::to_string(n); }

uint32_t BlocksFor(uint64_t bytes, uint32_t block_size) {
  return uint32_t((bytes + block_size - 1) / block_size);
}

int64_t BlockOffset(const TMemoFile& memo, uint32_t block) {
  return int64_t(block) * int64_t(memo.BlockSize);
}

// Reads exactly `count` bytes at `offset`, which the caller has checked lie in the file.
uint16_t ReadAt(TMemoFile& memo, int64_t offset, void* buffer, uint32_t count) {
  SeekFile(memo.File, offset);
  uint32_t transferred = 0;
  if (IOResult() == 0) BlockRead(memo.File, buffer, count, transferred);
  const uint16_t status = IOResult();
  if (status != 0) return status;
  return transferred < count ? kDiskReadError : 0;
}

uint16_t WriteAt(TMemoFile& memo, int64_t offset, const void* buffer, uint32_t count) {
  SeekFile(memo.File, offset);
  if (IOResult() == 0) BlockWrite(memo.File, buffer, count);
  return IOResult();
}

// The size as the file routines know it, and anything they hold handed to the system: a
// memo must be there before the pointer that makes its blocks used, and both before the
// record.
uint16_t RefreshSize(TMemoFile& memo) {
  PushPendingWrites(memo.File);
  if (const uint16_t status = IOResult()) return status;
  const int64_t size = FileSizeOf(memo.File);
  const uint16_t status = IOResult();
  if (status == 0) memo.Size = size;
  return status;
}

// The header's facts: block size, first block and next free block, each checked.
uint16_t ReadHeader(TMemoFile& memo, std::string& problem) {
  if (const uint16_t status = RefreshSize(memo)) {
    problem = "Cannot learn the size of the memo file";
    return status;
  }
  const int64_t needed = memo.Format == TMemoFormat::Dbase4 ? kDbase4MemoHeaderSize : kFptHeaderSize;
  if (memo.Size < needed) {
    problem = "Memo file header is short (" + Number(memo.Size) + " of " + Number(needed) + " bytes)";
    return kDiskReadError;
  }
  uint8_t header[kDbase4MemoHeaderSize];
  if (const uint16_t status = ReadAt(memo, 0, header, sizeof header)) {
    problem = "Cannot read the memo file header";
    return status;
  }
  switch (memo.Format) {
    case TMemoFormat::Dbase3:
      memo.BlockSize = kDbase3BlockSize;
      memo.NextFree = GetLe32(header);
      break;
    case TMemoFormat::Dbase4:
      memo.BlockSize = GetLe16(header + kDbase4BlockSizeOffset);
      memo.NextFree = GetLe32(header);
      break;
    default:
      memo.BlockSize = GetBe16(header + kFptBlockSizeOffset);
      memo.NextFree = GetBe32(header);
      break;
  }
  if (memo.BlockSize == 0) {
    problem = "Memo block size is 0";
    return kDataInvalid;
  }
  const int header_bytes = memo.Format == TMemoFormat::Dbase4 ? kDbase4MemoHeaderSize : kFptHeaderSize;
  memo.FirstBlock = BlocksFor(uint32_t(header_bytes), memo.BlockSize);
  if (memo.Format == TMemoFormat::Dbase3 || memo.Format == TMemoFormat::Dbase4) {
    // Block 0 is the header, whatever the block size.
    memo.FirstBlock = std::max<uint32_t>(memo.FirstBlock, 1);
  }
  if (memo.NextFree < memo.FirstBlock) {
    problem = "Next free memo block " + Number(memo.NextFree) + " lies inside the header";
    return kDataInvalid;
  }
  return 0;
}

// The file was made for a Visual FoxPro table with the dBASE IV header, which an earlier
// release wrote: no FPT block size (an FPT header always has one), the dBASE IV mark and
// a dBASE IV block size.
bool IsLegacyDbase4Header(TMemoFile& memo) {
  const int64_t size = FileSizeOf(memo.File);
  if (IOResult() != 0 || size < kDbase4MemoHeaderSize) return false;
  uint8_t header[kDbase4MemoHeaderSize];
  if (ReadAt(memo, 0, header, sizeof header) != 0) return false;
  return header[kDbase4LegacyMarkOffset] == 0x02 && header[kDbase4LegacyMarkOffset + 1] == 0x01 &&
         GetBe16(header + kFptBlockSizeOffset) == 0 && GetLe16(header + kDbase4BlockSizeOffset) != 0;
}

uint16_t ReadDbase3Memo(TMemoFile& memo, int64_t offset, TMemoData& data, std::string& problem) {
  // No length field: the memo runs to the first 0x1A, or to the end of the file.
  std::string bytes;
  uint8_t chunk[kScanChunk];
  while (offset < memo.Size) {
    const auto count = uint32_t(std::min<int64_t>(kScanChunk, memo.Size - offset));
    if (const uint16_t status = ReadAt(memo, offset, chunk, count)) {
      problem = "Cannot read the memo";
      return status;
    }
    const uint8_t* end = std::find(chunk, chunk + count, kMemoEnd);
    const size_t taken = size_t(end - chunk);
    if (bytes.size() + taken > MemoSizeLimit) {
      problem = "Memo is longer than " + Number(MemoSizeLimit) + " bytes";
      return kDataInvalid;
    }
    bytes.append(reinterpret_cast<const char*>(chunk), taken);
    if (taken < count) break;
    offset += count;
  }
  data.Bytes = std::move(bytes);
  data.Type = kMemoTypeText;
  return 0;
}

// The length of the memo in the block header at `offset` (checked against the file),
// and its type.
uint16_t ReadBlockHeader(TMemoFile& memo, int64_t offset, uint32_t& length, uint32_t& type,
                         std::string& problem) {
  uint8_t header[kBlockHeaderSize];
  if (offset + kBlockHeaderSize > memo.Size) {
    problem = "Memo block header lies past the end of the memo file";
    return kUnexpectedEnd;
  }
  if (const uint16_t status = ReadAt(memo, offset, header, sizeof header)) {
    problem = "Cannot read the memo";
    return status;
  }
  if (memo.Format == TMemoFormat::Dbase4) {
    if (std::memcmp(header, kDbase4Signature, sizeof kDbase4Signature) != 0) {
      problem = "No memo starts at this block";
      return kDataInvalid;
    }
    // The length counts the block header too.
    const uint32_t total = GetLe32(header + 4);
    if (total < uint32_t(kBlockHeaderSize)) {
      problem = "Memo length " + Number(total) + " is shorter than its block header";
      return kDataInvalid;
    }
    length = total - kBlockHeaderSize;
    type = kMemoTypeText;
  } else {
    type = GetBe32(header);
    length = GetBe32(header + 4);
  }
  if (length > MemoSizeLimit) {
    problem = "Memo length " + Number(length) + " is beyond the limit of " + Number(MemoSizeLimit);
    return kDataInvalid;
  }
  if (int64_t(length) > memo.Size - offset - kBlockHeaderSize) {
    problem = "Memo length " + Number(length) + " runs past the end of the memo file";
    return kUnexpectedEnd;
  }
  return 0;
}

// Takes the header lock of a shared file, waiting a bounded time for another writer.
bool LockHeader(TMemoFile& memo) {
  for (int attempt = 0; attempt < kHeaderLockAttempts; ++attempt) {
    if (LockFileRange(memo.File.Handle, kHeaderLockOffset, kHeaderLockLength) == 0) return true;
    SleepMilliseconds(1);
  }
  return false;
}

bool IsShared(const TMemoFile& memo) { return !HeldExclusivelyForWriting(memo.File); }

// The bytes of a new memo in its layout, block header or end marks included.
std::string StoredForm(const TMemoFile& memo, std::string_view bytes, uint32_t type) {
  std::string stored;
  stored.reserve(bytes.size() + kBlockHeaderSize);
  uint8_t header[kBlockHeaderSize];
  switch (memo.Format) {
    case TMemoFormat::Dbase3:
      stored.append(bytes);
      stored.append(kMemoEndLength, char(kMemoEnd));
      return stored;
    case TMemoFormat::Dbase4:
      std::memcpy(header, kDbase4Signature, sizeof kDbase4Signature);
      PutLe32(header + 4, uint32_t(bytes.size() + kBlockHeaderSize));
      break;
    default:
      PutBe32(header, type);
      PutBe32(header + 4, uint32_t(bytes.size()));
      break;
  }
  stored.append(reinterpret_cast<const char*>(header), sizeof header);
  stored.append(bytes);
  if (memo.Format == TMemoFormat::Dbase4) stored.push_back(kDbase4Filler);
  return stored;
}

uint16_t WriteNextFree(TMemoFile& memo, uint32_t next_free) {
  uint8_t pointer[4];
  if (memo.Format == TMemoFormat::FoxPro) {
    PutBe32(pointer, next_free);
  } else {
    PutLe32(pointer, next_free);
  }
  return WriteAt(memo, 0, pointer, sizeof pointer);
}

// Appends the stored form at the next free block. A dBASE IV header may head a chain of
// freed blocks instead of naming the end, so no block that holds a byte of the file is
// ever taken: a damaged pointer cannot make a new memo overwrite an old one. (A new dBASE
// III file ends in one 0x1A after its header block, which is no memo.)
uint16_t AppendStored(TMemoFile& memo, const std::string& stored, uint32_t& block,
                      std::string& problem) {
  // Writers leave the pointer at most a block past the end; one far beyond it is damage,
  // and following it would make a file of any size.
  if (BlockOffset(memo, memo.NextFree) > memo.Size + int64_t(memo.BlockSize)) {
    problem = "Next free memo block " + Number(memo.NextFree) + " lies past the end of the memo file";
    return kDataInvalid;
  }
  int64_t used_blocks = (memo.Size + memo.BlockSize - 1) / memo.BlockSize;
  if (memo.Format == TMemoFormat::Dbase3 && memo.Size == kDbase3MemoHeaderSize) used_blocks = 1;
  const int64_t first = std::max<int64_t>(memo.NextFree, used_blocks);
  const int64_t next = first + BlocksFor(stored.size(), memo.BlockSize);
  if (next > int64_t(UINT32_MAX) || next > int64_t(INT32_MAX)) {
    problem = "Memo file is full (block " + Number(next) + ")";
    return kDiskFull;
  }
  if (const uint16_t status = WriteAt(memo, BlockOffset(memo, uint32_t(first)), stored.data(),
                                      uint32_t(stored.size()))) {
    problem = "Cannot write the memo";
    return status;
  }
  // The memo reaches the system before the pointer that makes its blocks used.
  if (const uint16_t status = RefreshSize(memo)) {
    problem = "Cannot write the memo";
    return status;
  }
  if (const uint16_t status = WriteNextFree(memo, uint32_t(next))) {
    problem = "Cannot write the next free memo block";
    return status;
  }
  if (const uint16_t status = RefreshSize(memo)) {
    problem = "Cannot write the next free memo block";
    return status;
  }
  memo.NextFree = uint32_t(next);
  block = uint32_t(first);
  return 0;
}

// The blocks a dBASE III memo at `block` holds: its text and at least one end mark.
bool Dbase3BlocksHeld(TMemoFile& memo, uint32_t block, uint32_t& blocks) {
  if (block < memo.FirstBlock || BlockOffset(memo, block) >= memo.Size) return false;
  TMemoData old;
  std::string ignored;
  if (ReadDbase3Memo(memo, BlockOffset(memo, block), old, ignored) != 0) return false;
  blocks = BlocksFor(old.Bytes.size() + 1, memo.BlockSize);
  return true;
}

}  // namespace

TMemoFormat MemoFormatOf(uint8_t version) {
  if (version == kVersionDbase3Memo) return TMemoFormat::Dbase3;
  if (version == kVersionFoxProMemo || IsVisualFoxProVersion(version)) return TMemoFormat::FoxPro;
  return TMemoFormat::Dbase4;
}

const char* MemoFormatName(TMemoFormat format) {
  switch (format) {
    case TMemoFormat::Dbase3:
      return "dBASE III DBT";
    case TMemoFormat::Dbase4:
      return "dBASE IV DBT";
    case TMemoFormat::FoxPro:
      return "FPT";
    default:
      return "none";
  }
}

int32_t MemoBlockFromField(const TDbfTable& table, const TFieldDef& field, std::string_view bytes) {
  if (MemoPointerIsBinary(table, field)) {
    if (bytes.size() < 4) return 0;
    const uint32_t block = GetLe32(reinterpret_cast<const uint8_t*>(bytes.data()));
    // Blanks are what a record cleared by hand holds: no memo.
    if (block > uint32_t(INT32_MAX) || block == 0x20202020u) return 0;
    return int32_t(block);
  }
  return ParseFieldInt32(bytes);
}

bool MemoBlockToField(const TDbfTable& table, const TFieldDef& field, int32_t block, char* out,
                      size_t width) {
  if (MemoPointerIsBinary(table, field)) {
    if (width < 4) return false;
    PutLe32(reinterpret_cast<uint8_t*>(out), block < 0 ? 0 : uint32_t(block));
    return block >= 0;
  }
  return FormatMemoBlock(block, out, width);
}

std::vector<char> MemoFieldKinds(TDbfTable& table) {
  std::vector<char> kinds(table.FieldCount, 'M');
  if (table.HeaderLength <= 0) return kinds;
  std::vector<uint8_t> header(size_t(table.HeaderLength));
  SeekFile(table.File, 0);
  uint32_t transferred = 0;
  if (IOResult() == 0) BlockRead(table.File, header.data(), uint32_t(header.size()), transferred);
  if (IOResult() != 0) return kinds;
  const TDescriptorLayout& layout = DescriptorLayout(IsDbase2Table(table), IsDbase7Table(table));
  for (int i = 0; i < table.FieldCount; ++i) {
    const size_t at =
        size_t(layout.First) + size_t(i) * size_t(layout.Size) + size_t(layout.Type);
    if (at < transferred && table.Fields[i].FieldType == 'M') {
      kinds[i] = UpperAscii(char(header[at]));
    }
  }
  return kinds;
}

uint32_t MemoTypeOfKind(char kind) {
  switch (kind) {
    case 'G':
      return kMemoTypeObject;
    case 'P':
    case 'B':
      return kMemoTypePicture;
    default:
      return kMemoTypeText;
  }
}

std::string MemoFileNameOf(const TDbfTable& table) {
  return ReplaceExt(table.FileName.view(), MemoFileExtension(table.Header[0])).str();
}

uint16_t OpenMemoFile(TMemoFile& memo, const std::string& name, uint8_t table_version,
                      uint8_t open_mode, std::string& problem) {
  CloseMemoFile(memo);
  memo = TMemoFile{};
  memo.Format = MemoFormatOf(table_version);
  AssignFile(memo.File, name);
  const uint8_t saved_mode = FileOpenMode;
  FileOpenMode = open_mode;
  ResetFile(memo.File);
  FileOpenMode = saved_mode;
  if (const uint16_t status = IOResult()) {
    problem = "Cannot open the memo file";
    memo.Format = TMemoFormat::None;
    return status;
  }
  if (memo.Format == TMemoFormat::FoxPro && IsLegacyDbase4Header(memo)) {
    memo.Format = TMemoFormat::Dbase4;
  }
  if (const uint16_t status = ReadHeader(memo, problem)) {
    CloseMemoFile(memo);
    return status;
  }
  return 0;
}

void CloseMemoFile(TMemoFile& memo) {
  if (memo.File.Handle >= 0) {
    CloseFile(memo.File);
    IOResult();
  }
  memo.Format = TMemoFormat::None;
}

uint16_t ReadMemo(TMemoFile& memo, uint32_t block, TMemoData& data, std::string& problem) {
  data = TMemoData{};
  if (block == 0) return 0;
  if (memo.File.Handle < 0 || memo.Format == TMemoFormat::None) {
    problem = "Memo file is not open";
    return kFileNotOpen;
  }
  // Another program may have added memos since: the size is learnt anew.
  if (const uint16_t status = RefreshSize(memo)) {
    problem = "Cannot learn the size of the memo file";
    return status;
  }
  if (block < memo.FirstBlock) {
    problem = "Memo block " + Number(block) + " lies inside the header";
    return kDataInvalid;
  }
  const int64_t offset = BlockOffset(memo, block);
  if (offset >= memo.Size) {
    problem = "Memo block " + Number(block) + " lies past the end of the memo file";
    return kUnexpectedEnd;
  }
  if (memo.Format == TMemoFormat::Dbase3) return ReadDbase3Memo(memo, offset, data, problem);
  uint32_t length = 0;
  uint32_t type = 0;
  if (const uint16_t status = ReadBlockHeader(memo, offset, length, type, problem)) return status;
  std::string bytes(length, '\0');
  if (length > 0) {
    if (const uint16_t status = ReadAt(memo, offset + kBlockHeaderSize, bytes.data(), length)) {
      problem = "Cannot read the memo";
      return status;
    }
  }
  data.Bytes = std::move(bytes);
  data.Type = type;
  return 0;
}

uint16_t WriteMemo(TMemoFile& memo, uint32_t old_block, std::string_view bytes, uint32_t type,
                   uint32_t& new_block, std::string& problem) {
  new_block = 0;
  if (bytes.empty()) return 0;
  if (memo.File.Handle < 0 || memo.Format == TMemoFormat::None) {
    problem = "Memo file is not open";
    return kFileNotOpen;
  }
  if (bytes.size() > MemoSizeLimit) {
    problem = "Memo of " + Number(int64_t(bytes.size())) + " bytes is beyond the limit of " +
              Number(MemoSizeLimit);
    return kInvalidParameter;
  }
  if (memo.Format == TMemoFormat::Dbase3 &&
      std::find(bytes.begin(), bytes.end(), char(kMemoEnd)) != bytes.end()) {
    problem = "A dBASE III memo cannot hold the byte 0x1A";
    return kInvalidParameter;
  }
  if ((memo.File.Mode & 0x03) == 0) {
    problem = "Memo file is open for reading only";
    return kAccessDenied;
  }
  const bool shared = IsShared(memo);
  if (shared && !LockHeader(memo)) {
    problem = "The memo file header stays locked by another writer";
    return kLockViolation;
  }
  uint16_t status = 0;
  if (shared) status = ReadHeader(memo, problem);  // another writer may have taken blocks
  if (status == 0) status = RefreshSize(memo);
  if (status == 0) {
    const std::string stored = StoredForm(memo, bytes, type);
    uint32_t held = 0;
    if (memo.Format == TMemoFormat::Dbase3 && old_block != 0 &&
        Dbase3BlocksHeld(memo, old_block, held) &&
        BlocksFor(stored.size(), memo.BlockSize) <= held) {
      status = WriteAt(memo, BlockOffset(memo, old_block), stored.data(), uint32_t(stored.size()));
      if (status == 0) status = RefreshSize(memo);
      if (status == 0) {
        new_block = old_block;
      } else {
        problem = "Cannot write the memo";
      }
    } else {
      status = AppendStored(memo, stored, new_block, problem);
    }
  }
  if (shared) UnlockFileRange(memo.File.Handle, kHeaderLockOffset, kHeaderLockLength);
  return status;
}

namespace {

// Packing or emptying rewrites the whole memo file: it must be open and held exclusively.
// 0, or the status with `problem` said.
uint16_t RewriteRefused(const TMemoFile& memo, const char* doing, std::string& problem) {
  if (memo.File.Handle < 0 || memo.Format == TMemoFormat::None) {
    problem = "Memo file is not open";
    return kFileNotOpen;
  }
  if (IsShared(memo)) {
    problem = std::string(doing) + " the memo file needs it held exclusively";
    return kAccessDenied;
  }
  return 0;
}

// The version byte a new header of the memo file's format carries.
uint8_t MemoVersionOf(const TMemoFile& memo) {
  return memo.Format == TMemoFormat::Dbase3   ? kVersionDbase3Memo
         : memo.Format == TMemoFormat::Dbase4 ? kVersionDbase4Memo
                                              : kVersionFoxProMemo;
}

}  // namespace

uint16_t BuildCompactedMemo(TMemoFile& memo, std::vector<uint32_t>& blocks, TMemoFile& fresh,
                            std::string& problem) {
  if (const uint16_t refused = RewriteRefused(memo, "Packing", problem)) return refused;
  const std::string name = memo.File.Name.str();
  const std::string temporary = CompactedMemoName(memo);
  const uint8_t version = MemoVersionOf(memo);
  fresh = TMemoFile();
  AssignFile(fresh.File, temporary);
  const uint8_t saved_mode = FileOpenMode;
  FileOpenMode = kOpenModeReadWriteExclusive;
  RewriteFile(fresh.File);
  FileOpenMode = saved_mode;
  if (const uint16_t status = IOResult()) {
    problem = "Cannot create " + temporary;
    return status;
  }
  auto give_up = [&](uint16_t status, const std::string& why) {
    CloseFile(fresh.File);
    IOResult();
    EraseFile(temporary);
    IOResult();
    problem = why;
    return status;
  };
  uint8_t image[kDbase3MemoHeaderSize];
  const int header_size =
      BuildMemoHeader(image, version, uint16_t(memo.BlockSize), BaseFileName(name).view());
  fresh.Format = memo.Format;
  if (const uint16_t status = WriteAt(fresh, 0, image, uint32_t(header_size))) {
    return give_up(status, "Cannot write " + temporary);
  }
  if (const uint16_t status = ReadHeader(fresh, problem)) return give_up(status, problem);

  // A memo that several records share stays shared.
  std::map<uint32_t, uint32_t> moved;
  std::vector<uint32_t> renumbered(blocks.size(), 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i] == 0) continue;
    if (const auto found = moved.find(blocks[i]); found != moved.end()) {
      renumbered[i] = found->second;
      continue;
    }
    TMemoData data;
    std::string why;
    if (const uint16_t status = ReadMemo(memo, blocks[i], data, why)) {
      return give_up(status, why + " (block " + Number(blocks[i]) + ")");
    }
    uint32_t block = 0;
    if (const uint16_t status = WriteMemo(fresh, 0, data.Bytes, data.Type, block, why)) {
      return give_up(status, why);
    }
    moved[blocks[i]] = block;
    renumbered[i] = block;
  }
  if (const uint16_t status = FlushFileToDisk(fresh.File)) {
    return give_up(status, "Cannot write " + temporary);
  }
  blocks = std::move(renumbered);
  return 0;
}

void DropCompactedMemo(TMemoFile& fresh) {
  const std::string temporary = fresh.File.Name.str();
  CloseFile(fresh.File);
  IOResult();
  EraseFile(temporary);
  IOResult();
}

uint16_t InstallCompactedMemo(TMemoFile& memo, TMemoFile& fresh, std::string& problem) {
  const std::string name = memo.File.Name.str();
  const std::string temporary = fresh.File.Name.str();
  RenameFile(temporary, name);
  if (const uint16_t status = IOResult()) {
    problem = "Cannot rename " + temporary + " to " + name;
    return status;
  }
  // The old file is gone from its name; the new one, still held exclusively, takes its place.
  CloseFile(memo.File);
  IOResult();
  AssignFile(fresh.File, name);
  memo = fresh;
  return 0;
}

std::string CompactedMemoName(const TMemoFile& memo) { return memo.File.Name.str() + ".pack"; }

uint16_t CompactMemoFile(TMemoFile& memo, std::vector<uint32_t>& blocks, std::string& problem) {
  TMemoFile fresh;
  std::vector<uint32_t> renumbered = blocks;
  if (const uint16_t status = BuildCompactedMemo(memo, renumbered, fresh, problem)) return status;
  if (const uint16_t status = InstallCompactedMemo(memo, fresh, problem)) {
    DropCompactedMemo(fresh);
    return status;
  }
  blocks = std::move(renumbered);
  return 0;
}

uint32_t UsedMemoBlocks(const TMemoFile& memo) {
  if (memo.BlockSize == 0) return 0;
  if (memo.Format == TMemoFormat::Dbase3 && memo.Size == kDbase3MemoHeaderSize) return 1;
  const int64_t blocks = (memo.Size + memo.BlockSize - 1) / memo.BlockSize;
  return blocks > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(blocks);
}

bool MemoNextFreeSound(const TMemoFile& memo) {
  const int64_t used = UsedMemoBlocks(memo);
  if (memo.Format == TMemoFormat::Dbase4) return int64_t(memo.NextFree) <= used + 1;
  return int64_t(memo.NextFree) >= used && int64_t(memo.NextFree) <= used + 1;
}

uint16_t SetMemoNextFree(TMemoFile& memo, uint32_t next_free) {
  if (const uint16_t status = WriteNextFree(memo, next_free)) return status;
  if (const uint16_t status = RefreshSize(memo)) return status;
  memo.NextFree = next_free;
  return 0;
}

uint16_t EmptyMemoFile(TMemoFile& memo, std::string& problem) {
  if (const uint16_t refused = RewriteRefused(memo, "Emptying", problem)) return refused;
  const uint8_t version = MemoVersionOf(memo);
  uint8_t image[kDbase3MemoHeaderSize];
  const int header_size = BuildMemoHeader(image, version, uint16_t(memo.BlockSize),
                                          BaseFileName(memo.File.Name.view()).view());
  TruncateFile(memo.File, 0);
  uint16_t status = IOResult();
  if (status == 0) status = WriteAt(memo, 0, image, uint32_t(header_size));
  if (status == 0) status = ReadHeader(memo, problem);
  if (status != 0 && problem.empty()) problem = "Cannot empty the memo file";
  return status;
}

}  // namespace zorva
