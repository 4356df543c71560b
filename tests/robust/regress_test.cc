// Every input under tests/regress/ (the small file of each bug and fuzz find) is opened by
// the table layer and by Use, and read through: each must end in a clean open or a clean
// error (an EZorvaError or EInOutError with its status), never a crash or a sanitizer
// report. A new find is added by dropping its file there.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/dbflow/command_fixture.h"
#include "zorva.h"

namespace zorva::testing {
namespace {

constexpr int32_t kRecordsRead = 5000;  // enough to pass every record of a small input

std::vector<std::filesystem::path> RegressionInputs() {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ZORVA_SOURCE_DIR) + "/tests/regress")) {
    if (entry.is_regular_file() && entry.path().extension() == ".dbf") {
      inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// Runs one step; a raised error must carry a status.
template <typename F>
bool CleanlyDone(const char* step, F&& operation) {
  try {
    operation();
    return true;
  } catch (const EZorvaError& error) {
    EXPECT_NE(DbStatus, 0) << step << ": " << error.what();
    EXPECT_THAT(std::string(error.what()), ::testing::StartsWith("Error # ")) << step;
  } catch (const EInOutError& error) {
    EXPECT_NE(error.ErrorCode, 0) << step << ": " << error.what();
  }
  return false;
}

void ReadThroughTableLayer(const std::string& path) {
  TDbfTable table;
  table.FileName = path;
  FileOpenMode = 64;
  if (!CleanlyDone("OpenDbf", [&] { OpenDbf(table); })) return;
  std::vector<uint8_t> buffer(ExpectedBufferSize(table) + 1);
  const int32_t last = std::min(table.RecordCount, kRecordsRead);
  for (int32_t n = 1; n <= last; ++n) {
    if (!CleanlyDone("GetDbfRecord", [&] { GetDbfRecord(table, n); })) break;
    // Written back, a value read from a hostile field may be refused (a date text, say).
    RecordToBuffer(table, buffer.data());
    if (!CleanlyDone("BufferToRecord", [&] { BufferToRecord(table, buffer.data()); })) break;
  }
  CleanlyDone("CloseDbf", [&] { CloseDbf(table); });
}

void ReadThroughUse(const std::string& command) {
  CleanlyDone("Use", [&] { Use(command, nullptr, 0); });
  if (CurrentWorkArea() != nullptr) {
    CleanlyDone("GoTop", [] { GoTop(); });
    EXPECT_NE(CurrentWorkArea(), nullptr);
  }
  CleanlyDone("close", [] { Use("", nullptr, 0); });
  EXPECT_EQ(CurrentWorkArea(), nullptr);
}

using RegressTest = CommandTest;

TEST_F(RegressTest, EveryInputOpensOrFailsCleanly) {
  const std::vector<std::filesystem::path> inputs = RegressionInputs();
  // A folder that lost its inputs must not pass as "nothing to replay".
  ASSERT_GE(inputs.size(), 17u);
  for (const std::filesystem::path& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    const std::vector<uint8_t> original = ReadFileBytes(input.string());
    // Copies only: the engine may write back a header; the input stays as it was found.
    const std::string copy = Path("input.dbf");
    for (const char* command : {"input", "input exclusive"}) {
      WriteFileBytes(copy, original);
      ReadThroughTableLayer(copy);
      WriteFileBytes(copy, original);
      ReadThroughUse(command);
    }
    EXPECT_EQ(ReadFileBytes(input.string()), original);
  }
}

}  // namespace
}  // namespace zorva::testing
