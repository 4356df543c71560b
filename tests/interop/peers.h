// Shared pieces of the interop suites: engine start-up and settings for a test, typed
// record buffers built and read field by field, and running the peer tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/child.h"
#include "tests/common/field_def.h"
#include "tests/common/saved_state.h"
#include "tests/common/temp_dir.h"
#include "zorva.h"

namespace zorva::testing {

inline const std::string kPython = "/usr/bin/python3";
inline const std::string kScriptDir = std::string(ZORVA_SOURCE_DIR) + "/tests/interop/";

// The engine starts once per process. The C locale makes the user's language English
// (US), so dates are month first and the OEM code page is 437 in every environment.
inline void StartEngineOnce() {
  static const bool started = [] {
    setenv("LC_ALL", "C", 1);
    StartEngine();
    return true;
  }();
  (void)started;
}

// Every test runs with exceptions for errors and four-digit years in month/day/year
// order; the process-wide settings it touches are put back afterwards.
class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartEngineOnce(); }

  void SetUp() override {
    RaiseOnError = true;
    DateFormat = 0;
    Century = true;
  }

  void TearDown() override {
    CloseAllAreas();
    DbStatus = 0;
    TakeErrorContext();
  }

  TempDir dir_;

 private:
  SavedState saved_{RaiseOnError, DateFormat, Century, AnsiTables, DefaultDbfVersion};
};

// A typed record buffer filled slot by slot, in field order.
struct BufferWriter {
  std::vector<uint8_t> bytes;
};

inline void PutBytes(BufferWriter& w, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  w.bytes.insert(w.bytes.end(), p, p + size);
}
inline void PutFlag(BufferWriter& w, bool value) { w.bytes.push_back(value ? 1 : 0); }
inline void PutInt32(BufferWriter& w, int32_t value) { PutBytes(w, &value, 4); }
inline void PutDouble(BufferWriter& w, double value) { PutBytes(w, &value, 8); }
// A counted string in a slot of `slot_size` bytes (length byte included).
inline void PutText(BufferWriter& w, std::string_view text, size_t slot_size) {
  std::vector<uint8_t> slot(slot_size, 0);
  slot[0] = uint8_t(text.size());
  std::memcpy(slot.data() + 1, text.data(), text.size());
  PutBytes(w, slot.data(), slot.size());
}

// Reads a typed record buffer slot by slot.
struct BufferReader {
  const uint8_t* p;
};

inline bool TakeFlag(BufferReader& r) { return *r.p++ != 0; }
inline int32_t TakeInt32(BufferReader& r) {
  int32_t value;
  std::memcpy(&value, r.p, 4);
  r.p += 4;
  return value;
}
inline double TakeDouble(BufferReader& r) {
  double value;
  std::memcpy(&value, r.p, 8);
  r.p += 8;
  return value;
}
inline std::string TakeText(BufferReader& r, size_t slot_size) {
  std::string text(reinterpret_cast<const char*>(r.p + 1), r.p[0]);
  r.p += slot_size;
  return text;
}

// Runs one of the helper scripts with the Debian interpreter that has the peer modules.
inline ProcessResult RunScript(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), {kPython, kScriptDir + script});
  return RunProgram(args);
}

inline bool PythonModuleAvailable(const std::string& module) {
  if (!ProgramAvailable(kPython)) return false;
  return RunProgram({kPython, "-c", "import " + module}).exit_code == 0;
}

// The lines of a text, without their line ends and trailing blanks.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace zorva::testing

namespace zorva::testing {

// The sample table: NAME C 10, BORN D, OK L, QTY N 10.0, PRICE N 8.2, RATE F 12.4, and
// NOTE M when asked for. Its typed buffer: 1 + 11 + 11 + 1 + 4 + 8 + 8 (+ 4) bytes.
struct SampleRecord {
  bool deleted;
  const char* name;
  const char* born;  // month/day/four-digit year, or empty
  bool ok;
  int32_t qty;
  double price;
  double rate;
};

inline const SampleRecord kSampleRecords[] = {
    {false, "ABC", "01/31/2024", true, 42, -1.5, 3.14159},
    {true, "Say \"hi\",", "12/31/1999", false, -999999999, 12345.67, -0.0001},
    {false, "", "", false, 0, 0.0, 0.0},
};

inline std::vector<TFieldDef> SampleFields(bool with_memo) {
  std::vector<TFieldDef> fields = {MakeField("NAME", 'C', 10),    MakeField("BORN", 'D', 8),
                                   MakeField("OK", 'L', 1),       MakeField("QTY", 'N', 10, 0),
                                   MakeField("PRICE", 'N', 8, 2), MakeField("RATE", 'F', 12, 4)};
  if (with_memo) fields.push_back(MakeField("NOTE", 'M', 10));
  return fields;
}

inline std::vector<uint8_t> SampleBuffer(const SampleRecord& record, bool with_memo) {
  BufferWriter w;
  PutFlag(w, record.deleted);
  PutText(w, record.name, 11);
  PutText(w, record.born, 11);
  PutFlag(w, record.ok);
  PutInt32(w, record.qty);
  PutDouble(w, record.price);
  PutDouble(w, record.rate);
  if (with_memo) PutInt32(w, 0);
  return w.bytes;
}

// Creates `path` and appends the given records through Use and Append, exclusive.
inline void WriteTable(const std::string& path, std::vector<TFieldDef> fields,
                       const std::vector<std::vector<uint8_t>>& records) {
  TDbfTable created;
  CreateDbf(created, path, uint16_t(fields.size()), fields.data());
  std::vector<uint8_t> buffer(records.empty() ? 1 : records[0].size());
  Use(path + " EXCLUSIVE", buffer.data(), uint16_t(buffer.size()));
  for (const auto& record : records) {
    std::memcpy(buffer.data(), record.data(), buffer.size());
    Append();
  }
  Use("", nullptr, 0);
}

inline void WriteSampleTable(const std::string& path, bool with_memo) {
  std::vector<std::vector<uint8_t>> records;
  for (const SampleRecord& record : kSampleRecords) {
    records.push_back(SampleBuffer(record, with_memo));
  }
  WriteTable(path, SampleFields(with_memo), records);
}

}  // namespace zorva::testing
