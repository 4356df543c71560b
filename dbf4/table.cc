#include "dbf4/table.h"

#include <string>

#include "dbf4/field_plan.h"
#include "dbf4/read_plan.h"
#include "dbf4/formats.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/settings.h"

namespace zorva {
namespace {

constexpr int kYearBase = 1900;
constexpr int kUserAreaOffset = 16;
constexpr int kUserAreaSize = 12;
constexpr int kDbase2PrologSize = 8;

// Every record write has reached the system when it returns, and a failed append is not
// counted. After appends the count is still held to the whole records the file holds, so
// that no count a caller set can put the end marker behind a gap. Appends always extend
// the file, so a sound table is never cut. Returns the status of the size query.
uint16_t PushRecordsBeforeWriteBack(TDbfTable& table, bool appended) {
  const int64_t size = FileSizeOf(table.File);
  const uint16_t deferred = IOResult();
  if (!appended || size < 0 || table.RecordLength == 0) return deferred;
  int64_t whole = (size - table.HeaderLength) / table.RecordLength;
  if (whole < 0) whole = 0;
  if (whole < table.RecordCount) table.RecordCount = int32_t(whole);
  return deferred;
}

bool HeaderWriteDue(uint8_t state) {
  return state == kHeaderDateDue || state == kHeaderAppendsDue || state == kHeaderCountShrunk;
}

// Header, then (after appends or a shrinking count) the end marker: the write-back that
// CommitDbf and CloseDbf share. A shrunk file is cut before the header takes the smaller
// count: records behind a smaller header count that start with a deletion flag are taken
// for a stale header at the next open and counted again (a pack's moved records twice).
// A crash in between leaves a count larger than the file, which the open holds to the
// records present. Leaves the status of the first failing step in DbStatus.
void WriteBackHeader(TDbfTable& table, uint8_t marker) {
  const bool appended = table.HeaderState == kHeaderAppendsDue;
  const bool shrunk = table.HeaderState == kHeaderCountShrunk;
  const uint16_t deferred = PushRecordsBeforeWriteBack(table, appended);
  const int64_t marker_position = RecordPosition(table, int64_t(table.RecordCount) + 1);
  if (shrunk) {
    // The file may only be cut once the moved records are in it, the smaller count only
    // be written once it is cut, and the marker only once the count is: a failure stops
    // before the next. The cut keeps the marker's byte, so the marker is no append.
    DbStatus = deferred;
    if (DbStatus == 0) {
      PushPendingWrites(table.File);
      DbStatus = IOResult();
    }
    if (DbStatus == 0) {
      TruncateFile(table.File, marker_position + 1);
      DbStatus = IOResult();
    }
    if (DbStatus == 0) WriteDbfHeader(table);
    if (DbStatus == 0) {
      PushPendingWrites(table.File);
      DbStatus = IOResult();
    }
  } else {
    WriteDbfHeader(table);
  }
  if (DbStatus == 0 && (appended || shrunk)) {
    SeekFile(table.File, marker_position);
    DbStatus = IOResult();
    if (DbStatus == 0) {
      BlockWrite(table.File, &marker, 1);
      DbStatus = IOResult();
    }
    // The next append goes over the marker; see EndWindow.
    EndWindow(table.File);
  }
  if (DbStatus == 0) DbStatus = deferred;
}

}  // namespace

bool IsKnownDbfVersion(uint8_t version) {
  if (CustomVersion != 0 && version == CustomVersion) return true;
  if (CustomMemoVersion != 0 && version == CustomMemoVersion) return true;
  switch (version) {
    case kVersionDbase2:
    case kVersionDbase3:
    case kVersionDbase7:
    case kVersionVisualFoxPro:
    case kVersionVisualFoxProAutoIncrement:
    case kVersionVisualFoxProVarchar:
    case kVersionDbase3Memo:
    case kVersionDbase4Memo:
    case kVersionDbase7Memo:
    case kVersionFoxProMemo:
      return true;
    default:
      return false;
  }
}

bool IsDbase2Table(const TDbfTable& table) {
  return table.Header[0] == kVersionDbase2 && CustomVersion == 0 && CustomMemoVersion == 0;
}

bool IsDbase7Table(const TDbfTable& table) {
  return (table.Header[0] == kVersionDbase7 || table.Header[0] == kVersionDbase7Memo) &&
         CustomVersion == 0 && CustomMemoVersion == 0 && !table.PlainDescriptors;
}

void WriteDbfHeader(TDbfTable& table) {
  uint16_t year = 0, month = 0, day = 0, day_of_week = 0;
  GetDate(year, month, day, day_of_week);
  const bool dbase2 = IsDbase2Table(table);
  if (dbase2) {
    table.Header[5] = uint8_t(year - kYearBase);
    table.Header[3] = uint8_t(month);
    table.Header[4] = uint8_t(day);
    PutLe16(table.Header + 1, uint16_t(uint32_t(table.RecordCount)));
  } else {
    // Another process may keep its own bytes in the multi-user area: write back what
    // the file holds. A failed read is not reported; the positioning below decides.
    SeekFile(table.File, kUserAreaOffset);
    if (IOResult() == 0) BlockRead(table.File, table.Header + kUserAreaOffset, kUserAreaSize);
    IOResult();
    table.Header[1] = uint8_t(year - kYearBase);
    table.Header[2] = uint8_t(month);
    table.Header[3] = uint8_t(day);
    PutLe32(table.Header + 4, uint32_t(table.RecordCount));
  }
  SeekFile(table.File, 0);
  DbStatus = IOResult();
  if (DbStatus == 0) {
    BlockWrite(table.File, table.Header, dbase2 ? kDbase2PrologSize : kPrologSize);
    DbStatus = IOResult();
  }
  if (DbStatus != 0 && AutoReport) ApplyErrorPolicy();
}

void CommitDbf(TDbfTable& table) {
  DbStatus = 0;
  if (!HeaderWriteDue(table.HeaderState)) return;
  WriteBackHeader(table, kEndOfFileByte);
  table.HeaderState = kHeaderInStep;
  if (DbStatus == 0) FlushFile(table.File);
}

void FlushFile(TFile& file) {
  const uint16_t code = FlushFileToDisk(file);
  if (code != 0) ReportError(code, "Unable to flush file [FlushFile]");
}

void FreeOpenedTable(TDbfTable& table) {
  table.HeaderState = kHeaderClosed;
  if (table.RecordImage != nullptr) FreeMem(table.RecordImage, table.RecordLength);
  table.ImageWithRoom = nullptr;
  FreeFieldPlan(table.Plan);
  FreeReadPlan(table.ReadPlan);
  if (table.Fields != nullptr) {
    FreeMem(table.Fields, uint16_t(table.FieldCount * sizeof(TFieldDef)));
  }
}

void CloseDbf(TDbfTable& table) {
  DbStatus = 0;
  if (table.IsVirtual) {
    table.VirtualOp = 1;
    if (VirtualFileHandler != nullptr) VirtualFileHandler(table);
    return;
  }
  const std::string name = table.FileName.str();
  if (HeaderWriteDue(table.HeaderState)) {
    // The header write would apply the error policy itself, which may throw or halt
    // before the file is closed and the blocks given back; the close reports instead.
    const bool auto_report = AutoReport;
    AutoReport = false;
    WriteBackHeader(table, EofMarker);
    AutoReport = auto_report;
  }
  CloseFile(table.File);
  const uint16_t close_status = IOResult();
  if (DbStatus == 0) DbStatus = close_status;
  FreeOpenedTable(table);
  if (DbStatus != 0) {
    ReportError(DbStatus, "File:  " + name + " [CloseDbf(" + name + ")]");
  }
}

}  // namespace zorva
