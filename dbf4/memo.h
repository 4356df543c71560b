// Memo files: the contents behind memo fields, in the three layouts: dBASE III DBT
// (512-byte blocks, a memo ends at 0x1A), dBASE IV/7 DBT (a block header with the length)
// and FPT (big-endian header, typed blocks). Also the memo pointer of a record, which is
// text except in Visual FoxPro tables, and the compaction that packing a table needs.
//
// A memo file is outside input: every block number, length and block size read from it is
// compared with the file's size and with MemoSizeLimit before it positions or sizes
// anything. The functions here return 0 or a status and say why in `problem`; the commands
// that call them name table, field and record when they report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf4/formats.h"  // IsVisualFoxProVersion
#include "dbf4/table.h"
#include "support/files.h"

namespace zorva {

// The largest memo the engine reads or writes. A length beyond it in a file is taken as
// damage rather than allocated.
inline uint32_t MemoSizeLimit = 64u << 20;

enum class TMemoFormat : uint8_t { None = 0, Dbase3 = 1, Dbase4 = 2, FoxPro = 3 };

// FPT block types; a DBT memo has none, its field's kind stands for it.
constexpr uint32_t kMemoTypePicture = 0;  // binary: pictures, blobs
constexpr uint32_t kMemoTypeText = 1;
constexpr uint32_t kMemoTypeObject = 2;  // OLE objects of general fields

constexpr int kDbase3MemoHeaderSize = 513;  // the block and the 0x1A that new files carry
constexpr int kDbase4MemoHeaderSize = 24;
constexpr int kFptHeaderSize = 512;

struct TMemoFile {
  TFile File;
  TMemoFormat Format = TMemoFormat::None;
  uint32_t BlockSize = 0;
  uint32_t FirstBlock = 0;  // the first block after the header
  uint32_t NextFree = 0;    // as the header said when last read or written
  int64_t Size = 0;         // file size when last learnt
};

// One memo as stored: its bytes and its FPT block type (kMemoTypeText for DBT memos).
struct TMemoData {
  std::string Bytes;
  uint32_t Type = kMemoTypeText;
};

// The memo layout a table of this version byte uses (the FPT of a Visual FoxPro table that
// an earlier release gave a dBASE IV header is recognised when the file is opened).
TMemoFormat MemoFormatOf(uint8_t version);
const char* MemoFormatName(TMemoFormat format);

// Visual FoxPro keeps a memo pointer of 4 bytes as a little-endian number; every other
// table (and a Visual FoxPro field of another width) keeps it as decimal text.
inline bool MemoPointerIsBinary(const TDbfTable& table, const TFieldDef& field) {
  return field.Width == 4 && IsVisualFoxProVersion(table.Header[0]);
}
// The block number a memo field's bytes hold; 0 for blanks. Binary pointers above the
// int32 range read as 0 (no memo), since no buffer slot can hold them.
int32_t MemoBlockFromField(const TDbfTable& table, const TFieldDef& field, std::string_view bytes);
// Writes the block number into the field's `width` bytes; returns whether it reads back
// as the same number.
bool MemoBlockToField(const TDbfTable& table, const TFieldDef& field, int32_t block, char* out,
                      size_t width);

// The type letter of each field as its descriptor holds it ('B', 'G', 'M', 'P' for memo
// fields, 'M' where the header cannot be read): opening maps the memo kinds to 'M', but
// they decide a memo's block type and whether it is text.
std::vector<char> MemoFieldKinds(TDbfTable& table);
// The FPT block type of a memo field of this kind: object for G, picture for P and B.
uint32_t MemoTypeOfKind(char kind);

// The memo file name of a table file: its extension replaced by DBT or FPT.
std::string MemoFileNameOf(const TDbfTable& table);

// Opens the memo file under `open_mode` and reads its header.
uint16_t OpenMemoFile(TMemoFile& memo, const std::string& name, uint8_t table_version,
                      uint8_t open_mode, std::string& problem);
void CloseMemoFile(TMemoFile& memo);

// Reads the memo at `block` (block 0: the empty memo). Nothing is read past the file's end
// and nothing is allocated before the length has been checked.
uint16_t ReadMemo(TMemoFile& memo, uint32_t block, TMemoData& data, std::string& problem);

// Stores `bytes` as the memo that replaces the one at `old_block` (0: none) and gives its
// block in `new_block` (0 for empty bytes: nothing is written). A dBASE III memo that still
// fits its old blocks is rewritten there; every other memo goes to the next free block.
// The memo reaches the operating system before the next-free pointer, and both before the
// call returns, so a record written afterwards never points at a half-written memo. On a
// file open for shared use the header is locked, and re-read, while a block is taken.
uint16_t WriteMemo(TMemoFile& memo, uint32_t old_block, std::string_view bytes, uint32_t type,
                   uint32_t& new_block, std::string& problem);

// Copies the memos at `blocks` (0 entries stay 0) into a new file beside the memo file and,
// once it is complete and on disk, renames it over the old one; `blocks` then holds the
// new numbers. The file must be held exclusively. On failure the old file is untouched and
// still open, and `blocks` unchanged.
uint16_t CompactMemoFile(TMemoFile& memo, std::vector<uint32_t>& blocks, std::string& problem);
// CompactMemoFile in two steps, for a caller that notes the new numbers in between: the new
// file complete and on disk under CompactedMemoName (`blocks` then the new numbers; on
// failure nothing is left of it), then the rename over the old one, which `memo` then is
// (on failure both stay as they are, the old one still open).
uint16_t BuildCompactedMemo(TMemoFile& memo, std::vector<uint32_t>& blocks, TMemoFile& fresh,
                            std::string& problem);
uint16_t InstallCompactedMemo(TMemoFile& memo, TMemoFile& fresh, std::string& problem);
// Closes and removes a new file BuildCompactedMemo made.
void DropCompactedMemo(TMemoFile& fresh);
// The name of the new file beside the memo file: its name and ".pack".
std::string CompactedMemoName(const TMemoFile& memo);

// The next free block that the memo file's size bears out: the first block behind every
// byte of the file (a new dBASE III file's single 0x1A behind its header is no memo).
uint32_t UsedMemoBlocks(const TMemoFile& memo);
// Whether the header's next-free pointer is one a reader or writer can rely on: in dBASE III
// and FPT files it names the end of the used blocks (a writer may leave it one block past
// it); a dBASE IV header may name a chain of freed blocks instead, so there any pointer
// inside the file or at its end holds.
bool MemoNextFreeSound(const TMemoFile& memo);
// Writes `next_free` as the header's next-free pointer (the file held exclusively).
uint16_t SetMemoNextFree(TMemoFile& memo, uint32_t next_free);

// Leaves the memo file as a new one of its layout: only the header, next free block first.
// The file must be held exclusively.
uint16_t EmptyMemoFile(TMemoFile& memo, std::string& problem);

}  // namespace zorva
