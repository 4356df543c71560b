// A table file made of arbitrary bytes: opening it and reading every record (up to a bound)
// through RecordToBuffer must end in a clean open or a clean error.
#include <vector>

#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva;
  fuzzing::StartOnce();
  if (!fuzzing::WriteScratch(data, size)) return 0;
  TDbfTable table;
  table.FileName = fuzzing::ScratchPath();
  table.OemTranslate = size > 0 && (data[0] & 1);
  FileOpenMode = 64;
  try {
    OpenDbf(table);
  } catch (const EZorvaError&) {
    return 0;
  } catch (const EInOutError&) {
    return 0;
  }
  if (DbStatus != 0) return 0;
  std::vector<uint8_t> buffer(fuzzing::TypedBufferSize(table));
  const int32_t last = table.RecordCount < 2000 ? table.RecordCount : 2000;
  for (int32_t n = 1; n <= last; ++n) {
    try {
      GetDbfRecord(table, n);
    } catch (const EZorvaError&) {
      break;
    }
    RecordToBuffer(table, buffer.data());
    // A value read from a hostile field may be refused when written back (a date text).
    try {
      BufferToRecord(table, buffer.data());
    } catch (const EZorvaError&) {
      break;
    }
  }
  try {
    CloseDbf(table);
  } catch (const EZorvaError&) {
  }
  return 0;
}
