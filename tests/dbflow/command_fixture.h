// Shared set-up of the command-layer tests: a scratch current directory, the exception
// policy, every setting a test may change restored afterwards, and every area closed.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/field_def.h"
#include "tests/common/saved_state.h"
#include "tests/common/temp_dir.h"
#include "zorva.h"

namespace zorva::testing {

#pragma pack(push, 1)
// The typed buffer of the demo table: C_ID N 10.0, MINUTE N 8.2, Q N 9.4.
struct DemoBuffer {
  uint8_t Deleted = 0;
  int32_t CId = 0;
  double Minute = 0;
  double Q = 0;
};
#pragma pack(pop)
static_assert(sizeof(DemoBuffer) == 21);

constexpr int16_t kDemoHeaderLength = 129;
constexpr uint16_t kDemoRecordLength = 28;

// What an EZorvaError carried: the code left in DbStatus and the context after CR LF.
struct Raised {
  uint16_t Code = 0;
  std::string Message;  // "Error # n (text)"
  std::string Context;
};

template <typename F>
std::optional<Raised> Raises(F&& operation) {
  try {
    operation();
  } catch (const EZorvaError& error) {
    const std::string text = error.what();
    const size_t line_end = text.find("\r\n");
    Raised raised;
    raised.Code = DbStatus;
    raised.Message = text.substr(0, line_end);
    raised.Context = line_end == std::string::npos ? std::string() : text.substr(line_end + 2);
    return raised;
  }
  return std::nullopt;
}

// Creates the demo table `name` (empty) in the current directory.
inline void CreateDemoTable(const std::string& name) {
  TFieldDef fields[] = {MakeField("C_ID", 'N', 10), MakeField("MINUTE", 'N', 8, 2),
                        MakeField("Q", 'N', 9, 4)};
  TDbfTable table;
  CreateDbf(table, name, 3, fields);
}

// The record count in bytes 4 to 7 of a table file's header.
inline uint32_t HeaderRecordCount(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return bytes.size() < 8 ? 0 : GetLe32(bytes.data() + 4);
}

// The text of record n of a demo-layout file (deletion byte included).
inline std::string DemoRecordText(const std::string& path, int32_t n) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  const size_t start = size_t(kDemoHeaderLength) + size_t(n - 1) * kDemoRecordLength;
  if (bytes.size() < start + kDemoRecordLength) return {};
  return std::string(bytes.begin() + start, bytes.begin() + start + kDemoRecordLength);
}

// Makes every write to the operating system fail, as a full disk would, while it lives.
class FailingWrites {
 public:
  FailingWrites() { WriteFunctionForTests = FailWrite; }
  ~FailingWrites() { WriteFunctionForTests = nullptr; }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  static long FailWrite(int, const void*, unsigned long, long long) {
    errno = ENOSPC;
    return -1;
  }
};

// A test name made of a case's `name`: every character that is not a letter or digit
// becomes an underscore.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string name = info.param.name;
    for (char& ch : name) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
  }
};

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() : chdir_(dir_.path()) {}

  void SetUp() override {
    RaiseOnError = true;
    AutoReport = true;
    ErrorHandler = nullptr;
    MultiUser = true;
    DefaultOpenMode = kOpenModeReadWriteShared;
    ForcedOpenMode = 0xFFFF;
    AnsiTables = false;
    FileOpenMode = kOpenModeReadWriteExclusive;
    DateFormat = 0;
    Century = false;
    CurrentArea = 1;
    DbStatus = 0;
  }

  void TearDown() override {
    // Close what a test left open, whatever failed in it.
    ErrorHandler = nullptr;
    IndexManagerLinked = false;
    MemoCloseHook = nullptr;
    ExpressionHooks = {};
    AutoReport = false;
    for (uint8_t n = 1; n <= MaxWorkArea; ++n) {
      CurrentArea = n;
      if (WorkAreas[n] != nullptr && WorkAreas[n]->Table.IsVirtual) {
        // A test's fake manager may be gone: the slot is freed without a close request.
        delete WorkAreas[n];
        WorkAreas[n] = nullptr;
        continue;
      }
      CloseArea();
    }
    DbStatus = 0;
    TakeErrorContext();
  }

  std::string Path(const std::string& name) const { return dir_.File(name); }

  // Opens a new x.dbf with `command` and appends one record under the append lock (left
  // held); then another program puts `count` blank records after it, header untouched.
  void AppendThenAddForeignRecords(const char* command, DemoBuffer& buffer, int count) {
    CreateDemoTable("x.dbf");
    Use(command, &buffer, sizeof buffer);
    Area()->LockState = LockAppendByte;
    Append();
    std::ofstream other("x.dbf", std::ios::binary | std::ios::in | std::ios::out);
    other.seekp(kDemoHeaderLength + kDemoRecordLength);
    other << std::string(size_t(count) * kDemoRecordLength, ' ');
  }

  // Creates "t<n>.dbf" for each area n, opens it there exclusive and appends one record.
  template <size_t N>
  void OpenOneRecordTables(const uint8_t (&areas)[N], DemoBuffer (&buffers)[N]) {
    for (size_t i = 0; i < N; ++i) {
      const std::string name = "t" + std::to_string(areas[i]);
      CreateDemoTable(name + ".dbf");
      CurrentArea = areas[i];
      Use(name + " EXCLUSIVE", &buffers[i], sizeof buffers[i]);
      Append();
    }
  }
  TWorkArea* Area(uint8_t n = 1) const { return WorkAreas[n]; }

  TempDir dir_;
  ScopedChdir chdir_;

 private:
  // Put back after TearDown has closed every area.
  SavedState saved_{MultiUser,          DefaultOpenMode,    ForcedOpenMode, AnsiTables,
                    FileOpenMode,       DateFormat,         Century,        AutoReport,
                    RaiseOnError,       ErrorHandler,       CloseAreasAtExit,
                    VirtualFileHandler, IndexManagerLinked, IndexManagerHooks,
                    ExpressionHooks,    MemoOpenHook,       MemoCloseHook,  CurrentArea};
};

}  // namespace zorva::testing
