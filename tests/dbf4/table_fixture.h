// Shared set-up for the table-file tests: every report is captured (code and context)
// instead of halting, and every setting a test may change is restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbf4/create.h"
#include "dbf4/formats.h"
#include "dbf4/open.h"
#include "dbf4/records.h"
#include "dbf4/table.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/settings.h"
#include "tests/common/field_def.h"
#include "tests/common/saved_state.h"
#include "tests/common/temp_dir.h"

namespace zorva::testing {

struct TReport {
  uint16_t code;
  std::string context;
};

inline std::vector<TReport> CapturedReports;

inline void CaptureReport() { CapturedReports.push_back({DbStatus, ErrorContext}); }

// "C_ID" N 10.0, "MINUTE" N 8.2, "Q" N 9.4: the demo's table.
inline std::vector<TFieldDef> DemoFields() {
  return {MakeField("C_ID", 'N', 10, 0), MakeField("MINUTE", 'N', 8, 2), MakeField("Q", 'N', 9, 4)};
}

// A hand-made field for byte-built tables.
struct TRawField {
  std::string name;
  char type;
  uint8_t width;
  uint8_t decimals = 0;
};

// A table in the 32-byte layout (or the 48-byte one when `dbase7`), with the records
// given as whole record images and the end marker after them.
inline std::vector<uint8_t> TableBytes(uint8_t version, const std::vector<TRawField>& fields,
                                       const std::vector<std::string>& records = {},
                                       bool dbase7 = false) {
  const int fixed = kPrologSize + (dbase7 ? kLanguageDriverSize : 0);
  const int size = dbase7 ? kDbase7DescriptorSize : kDescriptorSize;
  const int header_length = fixed + int(fields.size()) * size + 1;
  std::vector<uint8_t> bytes(size_t(header_length), 0);
  int record_length = 1;
  for (const TRawField& f : fields) record_length += f.width;
  bytes[0] = version;
  PutLe32(&bytes[4], uint32_t(records.size()));
  PutLe16(&bytes[8], uint16_t(header_length));
  PutLe16(&bytes[10], uint16_t(record_length));
  if (dbase7) {
    for (int i = 0; i < kLanguageDriverSize; ++i)
      bytes[size_t(kPrologSize + i)] = LanguageDriverName[size_t(i)];
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    uint8_t* d = &bytes[fixed + i * size];
    for (size_t c = 0; c < fields[i].name.size() && c < 11; ++c) d[c] = uint8_t(fields[i].name[c]);
    d[dbase7 ? 32 : 11] = uint8_t(fields[i].type);
    d[dbase7 ? 33 : 16] = fields[i].width;
    d[dbase7 ? 34 : 17] = fields[i].decimals;
  }
  bytes[size_t(header_length - 1)] = kDescriptorEnd;
  for (const std::string& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
  bytes.push_back(kEndOfFileByte);
  return bytes;
}

// A dBASE II table: fixed 521-byte header, 16-byte slots.
inline std::vector<uint8_t> Dbase2Bytes(const std::vector<TRawField>& fields, uint16_t count,
                                        bool terminate = true) {
  std::vector<uint8_t> bytes(size_t(kDbase2HeaderLength), 0);
  int record_length = 1;
  for (const TRawField& f : fields) record_length += f.width;
  bytes[0] = kVersionDbase2;
  PutLe16(&bytes[1], count);
  PutLe16(&bytes[6], uint16_t(record_length));
  for (size_t i = 0; i < fields.size(); ++i) {
    uint8_t* d = &bytes[8 + i * kDbase2DescriptorSize];
    for (size_t c = 0; c < fields[i].name.size() && c < 11; ++c) d[c] = uint8_t(fields[i].name[c]);
    d[11] = uint8_t(fields[i].type);
    d[12] = fields[i].width;
    d[15] = fields[i].decimals;
  }
  if (terminate && fields.size() < size_t(kDbase2Slots)) {
    bytes[8 + fields.size() * kDbase2DescriptorSize] = kDescriptorEnd;
  }
  bytes[520] = kDescriptorEnd;
  for (uint16_t i = 0; i < count; ++i) {
    bytes.push_back(' ');
    bytes.insert(bytes.end(), size_t(record_length - 1), uint8_t('x'));
  }
  return bytes;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedReports.clear();
    AutoReport = true;
    RaiseOnError = false;
    ErrorHandler = CaptureReport;
    FileOpenMode = kOpenModeReadWriteExclusive;
    DbStatus = 0;
  }
  void TearDown() override {
    DbStatus = 0;
    ErrorContext.clear();
    CapturedReports.clear();
  }

  std::string Path(const std::string& name) const { return dir_.File(name); }

  // Creates `name` in the scratch directory; expects success.
  void Create(const std::string& name, std::vector<TFieldDef> fields) {
    TDbfTable table;
    CreateDbf(table, Path(name), uint16_t(fields.size()), fields.data());
    ASSERT_EQ(DbStatus, 0) << (CapturedReports.empty() ? "" : CapturedReports.back().context);
  }

  // Opens a file; the caller closes it when DbStatus is 0.
  [[nodiscard]] TDbfTable Open(const std::string& path) {
    TDbfTable table;
    table.FileName = path;
    OpenDbf(table);
    return table;
  }

  // Writes bytes to a file and opens it.
  TDbfTable OpenBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    WriteFileBytes(Path(name), bytes);
    return Open(Path(name));
  }

  TempDir dir_;

 private:
  SavedState saved_{DefaultDbfVersion, CustomVersion, CustomMemoVersion, RecountOnOpen,
                    FlushEveryWrite, EofMarker, FileOpenMode, MemoBlockSize, AutoReport,
                    RaiseOnError, ErrorHandler, WriteFunctionForTests, ReadFunctionForTests};
};

}  // namespace zorva::testing
