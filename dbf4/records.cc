#include "dbf4/records.h"

#include <charconv>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dbf4/field_plan.h"
#include "dbf4/fields.h"
#include "dbf4/field_types.h"
#include "dbf4/formats.h"
#include "dbf4/read_plan.h"
#include "support/code_pages.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/settings.h"

namespace zorva {
namespace {

constexpr size_t kRecordNumberDigits = 6;
// The record count of a dBASE II header is 16 bits wide: one more record would wrap it.
constexpr int64_t kMaxDbase2Records = 65535;

// The number as the messages show it: its decimal text, sign included, cut to 6 characters.
std::string RecordNumberText(int64_t n) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof(digits), n);
  size_t length = size_t(result.ptr - digits);
  if (length > kRecordNumberDigits) length = kRecordNumberDigits;
  return std::string(digits, length);
}

void ReportInvalidRecordNumber(const TDbfTable& table, int64_t n, const char* tag) {
  ReportError(kInvalidRecordNumber, "Invalid record number = " + RecordNumberText(n) + " (" +
                                        table.FileName.str() + ")  " + tag);
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// HasHighByte of a record's bytes after its deletion byte; records of up to 64 bytes are
// tested here, eight bytes at a time, without the call.
[[gnu::always_inline]] inline bool HasHighByteAfterFlag(const uint8_t* record, uint16_t length) {
  constexpr uint16_t kShortRecord = 64;
  if (length <= 1) return false;
#if defined(__SSE2__)
  // 16 bytes at a time where there are 16 after the flag.
  constexpr uint16_t kLane = 16;
  if (length > kLane && length <= 2 * kLane + 1) {
    // Bytes 1 to 16 and the last 16: a short record in two loads.
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + 1));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + length - kLane));
    return _mm_movemask_epi8(_mm_or_si128(first, last)) != 0;
  }
  if (length > kLane && length <= kShortRecord) {
    __m128i seen = _mm_setzero_si128();
    for (size_t at = 1; at + kLane <= length; at += kLane) {
      seen = _mm_or_si128(seen, _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + at)));
    }
    seen = _mm_or_si128(seen, _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + length - kLane)));
    return _mm_movemask_epi8(seen) != 0;
  }
#endif
  if (length < 9 || length > kShortRecord) return HasHighByte(record + 1, size_t(length) - 1);
  uint64_t seen = 0;
  uint64_t word;
  for (size_t at = 1; at + 8 <= length; at += 8) {
    std::memcpy(&word, record + at, 8);
    seen |= word;
  }
  // The last eight bytes, overlapping what was read.
  std::memcpy(&word, record + length - 8, 8);
  return ((seen | word) & kHighBits) != 0;
}

}  // namespace

void TranslateRecords(bool to_file, bool oem, TRecordHook hook, uint8_t* data,
                      uint16_t record_length, uint16_t total_length) {
  if (hook == nullptr && !oem) return;
  if (record_length == 0) return;
  // Every caller passes one record; the division is for blocks of several.
  const uint16_t count =
      total_length == record_length ? 1 : uint16_t(total_length / record_length);
  const int32_t text_length = record_length - 1;  // the deletion byte stays as it is
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t* text = data + size_t(i) * record_length + 1;
    if (to_file) {
      if (oem) AnsiToOem(text, size_t(text_length));
      if (hook != nullptr) hook(text, text_length);
    } else {
      if (hook != nullptr) hook(text, text_length);
      if (oem) OemToAnsi(text, size_t(text_length));
    }
  }
}

namespace {

[[gnu::noinline]] void TranslateImage(TDbfTable& table) {
  TranslateRecords(false, table.OemTranslate, table.ReadHook, table.RecordImage,
                   table.RecordLength, table.RecordLength);
}

// The record at `position`, in the read-ahead block, copied into the image and made
// current. ASCII is the same in both code pages: a record without a byte above 127 needs no
// pass (tested in the block, filled long before, not in the copy just stored), and then the
// block's bytes are returned; else the image after its pass.
[[gnu::always_inline]] inline const uint8_t* TakeRecordFromBlock(TDbfTable& table,
                                                                int64_t position, int32_t n) {
  const uint8_t* source = table.File.ReadBlock + (position - table.File.ReadBlockStart);
  const bool translate = table.ReadHook != nullptr ||
                         (table.OemTranslate && HasHighByteAfterFlag(source, table.RecordLength));
  const uint32_t length = table.RecordLength;
  if (table.RecordImage == table.ImageWithRoom && length > 16 && length <= kImageRoom) {
    // Two 16-byte words that do not overlap (the block has its slack after it): each of the
    // image's words can then be read back from its one store.
    std::memcpy(table.RecordImage, source, 16);
    std::memcpy(table.RecordImage + 16, source + 16, 16);
    table.File.Position = position + length;
  } else {
    ReadFromBlock(table.File, position, table.RecordImage, length);
  }
  table.CurrentRecord = n;
  if (!translate) return source;
  TranslateImage(table);
  return table.RecordImage;
}

// Whether ReadDbfRecord of n takes the usual step of a read loop: the record is in the
// read-ahead block, so it takes no seek and no read.
[[gnu::always_inline]] inline bool InReadBlock(const TDbfTable& table, int32_t n,
                                               int64_t position) {
  return n <= table.RecordCount && n >= 1 && !table.IsVirtual &&
         ReadBlockHolds(table.File, position, table.RecordLength);
}

[[gnu::noinline, gnu::cold]] void ReportPendingReadFailure(TDbfTable& table) {
  table.Eof = true;
  table.Bof = false;
  ReportError(DbStatus, "File:  " + table.FileName.str() + "  [GetDbfRecord]");
}

// The step from the read-ahead block: a failure pending from before is reported as the
// seek would have reported it (false); else the table is on a record, neither Eof nor Bof.
[[gnu::always_inline]] inline bool NothingPending(TDbfTable& table) {
  DbStatus = IOResult();
  if (DbStatus != 0) [[unlikely]] {
    ReportPendingReadFailure(table);
    return false;
  }
  table.Eof = false;
  table.Bof = false;
  return true;
}

// ReadDbfRecord in every case, out of line: the step of a read loop below needs none of its
// frame.
[[gnu::noinline]] const uint8_t* ReadRecordInGeneral(TDbfTable& table, int32_t n) {
  DbStatus = 0;
  if (n > table.RecordCount || n < 1) {
    ReportInvalidRecordNumber(table, n, "[GetDbfRecord]");
    return nullptr;
  }
  table.Eof = false;
  table.Bof = false;
  if (table.IsVirtual) {
    table.VirtualOp = 3;
    table.VirtualRecNo = n;
    if (VirtualFileHandler != nullptr) VirtualFileHandler(table);
    return nullptr;
  }
  const int64_t position = RecordPosition(table, n);
  if (ReadBlockHolds(table.File, position, table.RecordLength)) {
    // The usual step of a read loop: the record is in the read-ahead block, so it takes
    // no seek and no read.
    if (!NothingPending(table)) return nullptr;
    return TakeRecordFromBlock(table, position, n);
  }
  SeekFile(table.File, position);
  DbStatus = IOResult();
  if (DbStatus != 0) {
    table.Eof = true;
  } else {
    uint32_t transferred = 0;
    // Reading on from the record before is a scan, which the read-ahead block serves; a
    // jump (a search, GoTo) would copy a whole block for one record.
    if (n == table.CurrentRecord + 1) {
      BlockReadAhead(table.File, table.RecordImage, table.RecordLength, transferred);
    } else {
      BlockRead(table.File, table.RecordImage, table.RecordLength, transferred);
    }
    DbStatus = IOResult();
    if (DbStatus == 0 && transferred < table.RecordLength) DbStatus = kUnexpectedEnd;
    if (DbStatus == 0) {
      table.CurrentRecord = n;
      TranslateRecords(false, table.OemTranslate, table.ReadHook, table.RecordImage,
                       table.RecordLength, table.RecordLength);
      return table.RecordImage;
    }
  }
  ReportError(DbStatus, "File:  " + table.FileName.str() + "  [GetDbfRecord]");
  return nullptr;
}

}  // namespace

// All three inlined into the read loops of other files (GetDbfRecord's callers, Skip's step) by
// the link-time optimiser; a build without it calls them, which GCC warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] void GetDbfRecord(TDbfTable& table, int32_t n) { ReadDbfRecord(table, n); }

[[gnu::always_inline]] const uint8_t* ReadDbfRecord(TDbfTable& table, int32_t n) {
  // The usual step of a read loop: the record is in the read-ahead block, so it takes no
  // seek and no read.
  const int64_t position = RecordPosition(table, n);
  if (!InReadBlock(table, n, position)) return ReadRecordInGeneral(table, n);
  if (!NothingPending(table)) return nullptr;
  return TakeRecordFromBlock(table, position, n);
}

[[gnu::always_inline]] bool ReadDbfRecordToBuffer(TDbfTable& table, int32_t n, void* buffer) {
  const TReadPlan* const plan = ReadPlanOf(table);
  const int64_t position = RecordPosition(table, n);
  if (plan == nullptr || !plan->Gather || table.RecordImage != table.ImageWithRoom ||
      table.ReadHook != nullptr || !InReadBlock(table, n, position)) {
    const uint8_t* const record = ReadDbfRecord(table, n);
    if (record == nullptr) return false;
    RecordBytesToBuffer(table, record, buffer);
    return true;
  }
  if (!NothingPending(table)) return false;
  // A gathered plan's record has 16 to 32 bytes: two 16-byte words that do not overlap fill
  // the image's room (the block has its slack after it), and the decoder reads each back
  // from its one store.
  uint8_t* const image = table.RecordImage;
  const uint8_t* const source = table.File.ReadBlock + (position - table.File.ReadBlockStart);
  std::memcpy(image, source, 16);
  std::memcpy(image + 16, source + 16, 16);
  table.File.Position = position + table.RecordLength;
  table.CurrentRecord = n;
  // A record the decoder takes is in the plain form, all ASCII: it needs no code-page pass,
  // so the test for one waits until the decoder declines a record.
  if (GatheredRecordToBuffer(*plan, image, static_cast<uint8_t*>(buffer))) return true;
  if (table.OemTranslate && HasHighByteAfterFlag(image, table.RecordLength)) TranslateImage(table);
  RecordToBuffer(table, buffer);
  return true;
}
#pragma GCC diagnostic pop

uint32_t ReadDbfRecords(TDbfTable& table, int32_t first, uint32_t count, uint8_t* block) {
  const uint32_t length = table.RecordLength;
  if (table.IsVirtual || length == 0 || first < 1 || first > table.RecordCount) return 0;
  const int64_t available = int64_t(table.RecordCount) - first + 1;
  if (int64_t(count) > available) count = uint32_t(available);
  const uint64_t bytes = uint64_t(count) * length;
  if (count == 0 || bytes > UINT32_MAX) return 0;
  SeekFile(table.File, RecordPosition(table, first));
  uint32_t transferred = 0;
  if (IOResult() == 0) BlockRead(table.File, block, uint32_t(bytes), transferred);
  if (IOResult() != 0) return 0;
  const uint32_t complete = transferred / length;
  // Records of number fields only hold ASCII wherever their numbers are valid: a code-page
  // pass would change none of them.
  if (table.ReadHook == nullptr && FieldsAreNumbersOnly(table.Fields, table.FieldCount, length)) {
    return complete;
  }
  // TranslateRecords counts in 16 bits: hand it as many records as fit.
  const uint32_t per_call = 65535 / length > 0 ? 65535 / length : 1;
  for (uint32_t done = 0; done < complete && (table.OemTranslate || table.ReadHook);) {
    const uint32_t now = complete - done < per_call ? complete - done : per_call;
    TranslateRecords(false, table.OemTranslate, table.ReadHook, block + size_t(done) * length,
                     uint16_t(length), uint16_t(now * length));
    done += now;
  }
  return complete;
}

namespace {

// Whether a write runs the record image through a translation and back (record hooks, or
// the code pages for text with bytes above 127). Plain ASCII text is the same in both code
// pages: without hooks nothing changes it.
// An image the engine has just formatted from a typed buffer of a numbers-only table is
// ASCII and is not scanned.
bool WriteTranslates(const TDbfTable& table, bool formatted) {
  return table.WriteHook != nullptr || table.ReadHook != nullptr ||
         (table.OemTranslate && table.RecordLength > 1 && !(formatted && table.NumbersOnly) &&
          HasHighByte(table.RecordImage + 1, size_t(table.RecordLength) - 1));
}

// Seeks and writes record n, translated for the file when `translate` says so (and back
// afterwards, so the image keeps the engine's text); the status is left in DbStatus.
void WriteThroughTheSystem(TDbfTable& table, int32_t n, bool& translate) {
  SeekFile(table.File, RecordPosition(table, n));
  DbStatus = IOResult();
  if (DbStatus != 0) {
    translate = false;
    return;
  }
  if (translate) {
    TranslateRecords(true, table.OemTranslate, table.WriteHook, table.RecordImage,
                     table.RecordLength, table.RecordLength);
  }
  BlockWrite(table.File, table.RecordImage, table.RecordLength);
  DbStatus = IOResult();
  if (translate) {
    TranslateRecords(false, table.OemTranslate, table.ReadHook, table.RecordImage,
                     table.RecordLength, table.RecordLength);
  }
}

// Record numbers are taken wide: a count read from a hostile file may be INT32_MAX or
// negative, and the next number must neither wrap nor land in the header. Returns whether
// the record was written without an error and without anything changing the image.
bool PutRecord(TDbfTable& table, int64_t requested, bool formatted = false) {
  DbStatus = 0;
  const bool appending = requested > table.RecordCount;
  const int64_t number = appending ? int64_t(table.RecordCount) + 1 : requested;
  if (number < 1 || number > INT32_MAX ||
      (appending && number > kMaxDbase2Records && table.Header[0] == kVersionDbase2 &&
       IsDbase2Table(table))) {
    ReportInvalidRecordNumber(table, appending ? number : requested,
                              "[Replace/Append/PutDbfRecord]");
    return false;
  }
  const int32_t n = int32_t(number);
  if (table.IsVirtual) {
    table.VirtualOp = 8;
    table.VirtualRecNo = n;
    if (VirtualFileHandler != nullptr) VirtualFileHandler(table);
    return false;
  }
  const int32_t count_before = table.RecordCount;
  const int32_t current_before = table.CurrentRecord;
  const uint8_t state_before = table.HeaderState;
  // Autoincrement fields take their counters' next values; the caller holds the append
  // lock of a shared table, so no other process takes the same ones.
  if (appending && !TakeAutoIncrementValues(table)) return false;
  if (appending) {
    table.RecordCount = n;
    table.CurrentRecord = n;
  }
  // The common case, a record that needs no translation and lies in the file's window,
  // is stored at once: that store cannot fail.
  bool translate = WriteTranslates(table, formatted);
  if (translate || !StoreInWindow(table.File, RecordPosition(table, n), table.RecordImage,
                                  table.RecordLength)) {
    WriteThroughTheSystem(table, n, translate);
  }
  const bool written = DbStatus == 0;
  if (appending) {
    table.HeaderState = kHeaderAppendsDue;
    if (FlushEveryWrite && DbStatus == 0) CommitDbf(table);
  } else {
    if (table.HeaderState != kHeaderAppendsDue) table.HeaderState = kHeaderDateDue;
    if (FlushEveryWrite && DbStatus == 0) FlushFile(table.File);
  }
  if (DbStatus != 0) {
    // A record that did not reach the file is not counted: the next append takes its
    // place, so no gap and no half-written record is ever counted.
    if (appending && !written) {
      table.RecordCount = count_before;
      table.CurrentRecord = current_before;
      table.HeaderState = state_before;
    }
    ReportError(DbStatus, "File:  " + table.FileName.str() + " [Replace/Append/PutDbfRecord]");
    return false;
  }
  return !translate;
}

}  // namespace

bool AppendPlainRecord(TDbfTable& table, const void* buffer, bool& reversible) {
  const TFieldPlan* const plan = table.Plan;
  if (plan == nullptr) return false;
  // Anything beyond the record's own bytes (hooks, translation, memo blocks, a flush, a
  // plan that no longer describes the fields) is the general path's. The conditions are
  // gathered into one word and tested once: each is a load and an or, where a branch of
  // its own would cost a compare and a jump. (IntoWindow is only set on a Fast plan, and
  // the rest is what FastPlanOf checks.)
  const uint64_t other =
      (reinterpret_cast<uintptr_t>(plan->Fields) ^ reinterpret_cast<uintptr_t>(table.Fields)) |
      uint64_t(plan->FieldCount ^ table.FieldCount) |
      uint64_t(plan->RecordLength ^ table.RecordLength) | uint64_t(!plan->IntoWindow) |
      uint64_t(table.RecordImage == nullptr) | uint64_t(table.ExtendedFields) |
      reinterpret_cast<uintptr_t>(table.AnsiToText) | uint64_t(table.IsVirtual) |
      uint64_t(table.HasMemo) | reinterpret_cast<uintptr_t>(table.WriteHook) |
      reinterpret_cast<uintptr_t>(table.ReadHook) | uint64_t(FlushEveryWrite);
  if (other != 0) return false;
  // A code-page pass changes only bytes above 127, which only text can hold.
  if ((table.OemTranslate & !table.NumbersOnly & plan->HasText) &&
      PlannedTextHasHighByte(*plan, static_cast<const uint8_t*>(buffer))) {
    return false;
  }
  // A count at a limit (negative from a hostile file, the largest record number, a
  // version 2 table's last record) is the general path's to report.
  const int32_t count = table.RecordCount;
  if (uint32_t(count) >= uint32_t(INT32_MAX) ||
      (count >= kMaxDbase2Records && table.Header[0] == kVersionDbase2)) {
    return false;
  }
  TFile& file = table.File;
  const int64_t at = RecordPosition(table, int64_t(count) + 1);
  const int64_t end = at + table.RecordLength;
  // Only past the data: the window's bytes there are the reserved tail, which a record cut
  // short by a kill leaves with a zero deletion byte.
  if (at < file.WindowStart || end > file.WindowEnd || at < file.DataEnd) return false;
  uint8_t* const window_record = file.Window + (at - file.WindowStart);
  // Counted first: nothing below can fail, and the conversion then has the registers to
  // itself. The new record is current.
  file.Position = end;
  file.DataEnd = end;
  table.RecordCount = count + 1;
  table.CurrentRecord = count + 1;
  table.HeaderState = kHeaderAppendsDue;
  table.Eof = false;
  table.Bof = false;
  DbStatus = 0;
  reversible = PlannedBufferToRecordAndWindow(*plan, table, static_cast<const uint8_t*>(buffer),
                                              window_record);
  return true;
}

void PutDbfRecord(TDbfTable& table, int32_t n) { PutRecord(table, n); }

void AppendDbfRecord(TDbfTable& table) { PutRecord(table, int64_t(table.RecordCount) + 1); }

bool AppendDbfRecordKeepingImage(TDbfTable& table) {
  return PutRecord(table, int64_t(table.RecordCount) + 1, true);
}

void AppendDbfRecords(TDbfTable& table, const uint8_t* records, uint32_t count) {
  DbStatus = 0;
  const uint32_t length = table.RecordLength;
  const bool one_by_one = table.IsVirtual || table.ExtendedFields || table.OemTranslate ||
                          table.WriteHook != nullptr || table.ReadHook != nullptr ||
                          table.Header[0] == kVersionDbase2 ||
                          !HeldExclusivelyForWriting(table.File) || length == 0 ||
                          uint64_t(count) * length > UINT32_MAX;
  if (one_by_one) {
    for (uint32_t i = 0; i < count; ++i) {
      std::memcpy(table.RecordImage, records + size_t(i) * length, length);
      AppendDbfRecord(table);
      if (DbStatus != 0) return;
    }
    return;
  }
  if (count == 0) return;
  const int64_t first = int64_t(table.RecordCount) + 1;
  const int64_t last = first + int64_t(count) - 1;
  if (first < 1 || last > INT32_MAX) {
    ReportInvalidRecordNumber(table, first < 1 ? first : last, "[Replace/Append/PutDbfRecord]");
    return;
  }
  SeekFile(table.File, RecordPosition(table, first));
  DbStatus = IOResult();
  if (DbStatus == 0) {
    BlockWrite(table.File, records, count * length);
    DbStatus = IOResult();
  }
  if (DbStatus != 0) {
    // Nothing is counted: the bytes of a write cut short are no records, and the close
    // cuts them off.
    ReportError(DbStatus, "File:  " + table.FileName.str() + " [Replace/Append/PutDbfRecord]");
    return;
  }
  table.RecordCount = int32_t(last);
  table.CurrentRecord = int32_t(last);
  table.HeaderState = kHeaderAppendsDue;
  if (FlushEveryWrite) CommitDbf(table);
}

bool FieldsAreNumbersOnly(const TFieldDef* fields, int count, uint16_t record_length) {
  uint32_t end = 1;
  for (int i = 0; i < count; ++i) {
    if ((fields[i].FieldType != 'N' && fields[i].FieldType != 'F') || fields[i].Offset != end) {
      return false;
    }
    end += fields[i].Width;
  }
  return count > 0 && end == record_length;
}

}  // namespace zorva
