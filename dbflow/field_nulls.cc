/*
 * Reads and sets the NULL state of a field in the current area's current record. Both calls
 * resolve the field through TableWithField, which reports a missing area or a number out of range
 * and returns null. Setting checks nullability, position and lock before it changes the image,
 * then writes the record and reloads the typed buffer.
 */
#include "dbflow/field_nulls.h"

#include <string>

#include "dbf4/field_types.h"
#include "dbf4/records.h"
#include "dbflow/areas.h"
#include "dbflow/command_steps.h"
#include "dbflow/locks.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/settings.h"

namespace zorva {
namespace {

// The area's table when field n exists, else reported (naming the command) and null.
TDbfTable* TableWithField(int n, const char* command) {
  if (NoDatabaseInUse(command)) return nullptr;
  TDbfTable& table = CurrentWorkArea()->Table;
  if (n < 1 || n > table.FieldCount) {
    ReportError(kInvalidParameter, "Field number " + std::to_string(n) + " out of range (1 to " +
                                       std::to_string(table.FieldCount) + ") in " +
                                       table.FileName.str() + " [" + command + "]");
    return nullptr;
  }
  return &table;
}

}  // namespace

bool FieldIsNull(int n) {
  DbStatus = 0;
  const TDbfTable* table = TableWithField(n, "FieldIsNull");
  // An area parked after the last record or without a current one answers false, with no error
  // reported.
  if (table == nullptr || table->Eof || table->CurrentRecord < 1) return false;
  return FieldValueIsNull(*table, n - 1);
}

void FieldSetNull(int n) {
  DbStatus = 0;
  TDbfTable* table = TableWithField(n, "FieldSetNull");
  if (table == nullptr) return;
  // Remembered so that, after the write, the area can be compared with the one current then.
  TWorkArea* area = CurrentWorkArea();
  const std::string where = table->Fields[n - 1].Name.str() + " in " + table->FileName.str();
  if (!FieldIsNullable(*table, n - 1)) {
    ReportError(kInvalidParameter, "Field " + where + " cannot hold NULL [FieldSetNull]");
    return;
  }
  if (table->Eof || table->CurrentRecord < 1 || table->CurrentRecord > table->RecordCount) {
    ReportError(kInvalidRecordNumber, "No current record in " + table->FileName.str() +
                                          " [FieldSetNull]");
    return;
  }
  // An exclusive area or single-user mode needs no lock.
  if (!area->Exclusive && MultiUser && area->LockState == LockNone) {
    ReportError(kFileMustBeLocked, "Record must be locked to change it: " +
                                       table->FileName.str() + " [FieldSetNull]");
    return;
  }
  // The image is changed before the write, since the record is written from the table's image.
  SetFieldValueNull(*table, n - 1, true);
  PutDbfRecord(*table, table->CurrentRecord);
  // An error handler may have closed the area meanwhile.
  if (CurrentWorkArea() == area) LoadAreaBuffer();
}

}  // namespace zorva
