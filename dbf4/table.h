// TFieldDef and TDbfTable, the version tests, and keeping the file header in step:
// WriteDbfHeader, CommitDbf, FlushFile, CloseDbf.
#pragma once

#include <cstdint>
#include <utility>

#include "support/files.h"
#include "support/short_string.h"

namespace zorva {

struct TCodePageTable;

#pragma pack(push, 1)
struct TFieldDef {
  ShortString<10> Name;
  char FieldType = 0;
  uint8_t Width = 0;
  uint8_t Decimals = 0;
  uint16_t Offset = 0;  // from 1; the deletion byte is position 0
};
#pragma pack(pop)
static_assert(sizeof(TFieldDef) == 16);

struct TFieldPlan;  // dbf4/field_plan.h
struct TReadPlan;   // dbf4/read_plan.h

// What a field descriptor says beyond TFieldDef (which keeps its documented 16 bytes). All
// zero for a field of the plain kinds, so a descriptor built by hand needs none of it.
struct TFieldExtra {
  char StoredType = 0;    // the descriptor's letter where FieldType names it otherwise
                          // (memo kinds read as 'M'); 0 = as FieldType
  uint8_t Flags = 0;      // Visual FoxPro field flags (kFieldFlag...)
  uint8_t NullBit = 0;    // 1 + the bit of the field's NULL in _NullFlags; 0 = not nullable
  uint8_t LengthBit = 0;  // 1 + the bit that marks a V/Q value shorter than the field
  uint8_t WidthHigh = 0;  // long character field: the width is Width + 256 * WidthHigh
  bool Binary = false;    // bytes, not text: never translated between code pages
};

// Transforms `length` bytes of record text in place.
using TRecordHook = void (*)(uint8_t* data, int32_t length);

// The least size of the record image the open allocates: a record of 16 to 32 bytes is
// copied in two 16-byte words that do not overlap, so that later 16-byte reads of the image
// each come from one store.
constexpr uint16_t kImageRoom = 32;

// HeaderState values.
constexpr uint8_t kHeaderClosed = 0;
constexpr uint8_t kHeaderInStep = 1;
constexpr uint8_t kHeaderDateDue = 2;     // records rewritten
constexpr uint8_t kHeaderAppendsDue = 3;  // records appended: count and end marker due
// Records removed (a pack or zap has just set the smaller count): count and end marker
// due, then the file is cut behind the marker. Set only right before CommitDbf.
constexpr uint8_t kHeaderCountShrunk = 4;

// What the descriptor of one table file holds; TDbfTable below adds how it changes hands.
struct TDbfTableState {
  ShortString<255> FileName;
  uint8_t Header[32] = {};
  // Set at open: the version byte says dBASE 7 but the header is laid out with 32-byte
  // descriptors (a terminator only that layout explains), so the table reads as that
  // layout in every respect; the version byte stays as stored.
  bool PlainDescriptors = false;
  bool HasMemo = false;
  bool SkipDeleted = false;
  int16_t HeaderLength = 0;
  uint16_t RecordLength = 0;
  uint8_t FieldCount = 0;
  TFieldDef* Fields = nullptr;  // FieldCount entries, from GetMem
  uint8_t HeaderState = kHeaderClosed;
  uint8_t* RecordImage = nullptr;  // RecordLength bytes, from GetMem
  // The image the open allocated, with room for at least kImageRoom bytes; while
  // RecordImage is it, a short record is copied into it and read back in whole 16-byte
  // words. A caller that points RecordImage elsewhere leaves it behind; one that gives
  // the image back (FreeMem) sets it to null with RecordImage.
  const uint8_t* ImageWithRoom = nullptr;
  int32_t RecordCount = 0;
  int32_t CurrentRecord = 0;
  bool Eof = false;
  bool Bof = false;
  bool OemTranslate = false;
  // Set at open: the fields are all numbers (N, F) and fill the record, so a record the
  // engine formatted holds ASCII only and needs no code-page scan before it is written.
  bool NumbersOnly = false;
  // Set at open: the per-record conversions worked out once (dbf4/field_plan.h); owned,
  // freed by CloseDbf. Null for a descriptor made by hand: the general conversion serves.
  TFieldPlan* Plan = nullptr;
  // Set at open: the record-to-buffer conversion worked out once (dbf4/read_plan.h); owned,
  // freed by CloseDbf. Null for a descriptor made by hand.
  TReadPlan* ReadPlan = nullptr;
  TRecordHook WriteHook = nullptr;
  TRecordHook ReadHook = nullptr;
  TFile File;
  bool IsVirtual = false;
  uint8_t VirtualOp = 0;  // 1 close, 3 read a record, 4 open, 8 write a record
  int32_t VirtualRecNo = 0;
  uint8_t VirtualOrder = 0;
  uint8_t VirtualMedium = 0;
  // The field types beyond the plain ones. With ExtendedFields false (every table of the
  // plain types) nothing below is looked at.
  bool ExtendedFields = false;
  TFieldExtra FieldExtras[255] = {};
  int16_t NullFlagsField = -1;  // index of the hidden _NullFlags field
  // The code page of the text in the file: from the language-driver byte, else the user's
  // rule. Where TextToAnsi is set, the record image holds the file's bytes and text fields
  // are translated one by one (binary fields must never be); else OemTranslate works on
  // the whole record, as for the plain tables.
  uint16_t CodePage = 0;
  const TCodePageTable* TextToAnsi = nullptr;
  const TCodePageTable* AnsiToText = nullptr;
};

// The descriptor of one table file. After OpenDbf it owns the open file and the two blocks
// (Fields, RecordImage), so it is moved, never copied: the move hands all of them over and
// leaves the source as a new descriptor that owns nothing, so that closing or dropping the
// source cannot touch what the target now holds. A move target must own nothing itself.
struct TDbfTable : TDbfTableState {
  TDbfTable() = default;
  TDbfTable(const TDbfTable&) = delete;
  TDbfTable& operator=(const TDbfTable&) = delete;
  TDbfTable(TDbfTable&& other) noexcept : TDbfTableState(std::move(other)) { other.Forget(); }
  TDbfTable& operator=(TDbfTable&& other) noexcept {
    if (this != &other) {
      TDbfTableState::operator=(std::move(other));
      other.Forget();
    }
    return *this;
  }
  // A second descriptor over the same file and blocks, for work on another record image
  // (a conversion into a scratch image): it owns nothing and is never closed or moved into
  // an owner.
  static TDbfTable ViewOf(const TDbfTable& table) {
    TDbfTable view;
    static_cast<TDbfTableState&>(view) = table;
    return view;
  }

 private:
  void Forget() { static_cast<TDbfTableState&>(*this) = TDbfTableState{}; }
};

bool IsKnownDbfVersion(uint8_t version);
bool IsDbase2Table(const TDbfTable& table);
bool IsDbase7Table(const TDbfTable& table);

// Byte offset of record n (1-based), in 64 bits so no count read from a file can wrap it.
inline int64_t RecordPosition(const TDbfTable& table, int64_t n) {
  return int64_t(table.HeaderLength) + (n - 1) * int64_t(table.RecordLength);
}

void WriteDbfHeader(TDbfTable& table);
void CommitDbf(TDbfTable& table);
void FlushFile(TFile& file);
void CloseDbf(TDbfTable& table);
// Gives back what an open took (image, plans, fields) once its file is closed, and marks
// the table closed; writes nothing.
void FreeOpenedTable(TDbfTable& table);

}  // namespace zorva
