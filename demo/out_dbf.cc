#include "demo/out_dbf.h"

#include <cstring>

#include "dbf4/create.h"
#include "dbf4/table.h"
#include "dbflow/append.h"
#include "dbflow/use.h"
#include "support/settings.h"
#include "support/short_string.h"

namespace zorva {

namespace {

// Room for the most fields a table may have, as the engine's callers traditionally give.
constexpr uint16_t kMaxFieldCount = 255;
constexpr uint16_t kFieldArraySize = kMaxFieldCount * sizeof(TFieldDef);
static_assert(kFieldArraySize == 4080);

constexpr uint16_t kOutRecordSize = sizeof(TOutRecord);

// Gives the field array back on every way out of CreateOutTable, including an
// EZorvaError raised by CreateDbf under the exception policy.
struct FieldArrayGuard {
  TFieldDef*& fields;
  ~FieldArrayGuard() {
    if (fields != nullptr) FreeMem(fields, kFieldArraySize);
  }
};

void SetField(TFieldDef& field, const char* name, char type, uint8_t width, uint8_t decimals) {
  field = TFieldDef{};
  field.Name = name;
  field.FieldType = type;
  field.Width = width;
  field.Decimals = decimals;
}

}  // namespace

void CreateOutTable() {
  TFieldDef* fields = nullptr;
  GetMem(fields, kFieldArraySize);
  // Only reachable when the policy let a failed allocation return; it has been reported.
  if (fields == nullptr) return;
  FieldArrayGuard guard{fields};

  SetField(fields[0], "C_ID", 'N', 10, 0);
  SetField(fields[1], "MINUTE", 'N', 8, 2);
  SetField(fields[2], "Q", 'N', 9, 4);

  const ShortString<255> file_name = OutFileName;
  TDbfTable table;
  CreateDbf(table, file_name.str(), 3, fields);
}

void OpenOutTable() { Use(OutFileName + " EXCLUSIVE", &OutRecord, kOutRecordSize); }

void AppendOutRecord(int32_t id, double minute, double q) {
  // Byte copies: the packed members are not aligned for their types.
  auto* record = reinterpret_cast<uint8_t*>(&OutRecord);
  std::memcpy(record + offsetof(TOutRecord, C_ID), &id, sizeof id);
  std::memcpy(record + offsetof(TOutRecord, MINUTE), &minute, sizeof minute);
  std::memcpy(record + offsetof(TOutRecord, Q), &q, sizeof q);
  Append();
}

void CloseOutTable() { Use("", nullptr, 0); }

void RunDemo() {
  CreateOutTable();
  OpenOutTable();
  for (int32_t i = 1; i <= kDemoRecordCount; ++i) {
    AppendOutRecord(i, double(i % 65536), double(i % 4096));
  }
  CloseOutTable();
}

}  // namespace zorva
