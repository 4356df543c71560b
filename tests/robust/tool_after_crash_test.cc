// The zorva tool on a table its appender left behind when it was killed: check reads it
// without changing it, repair mends what the kill left, and check is clean after.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/child.h"
#include "tests/common/temp_dir.h"

namespace zorva {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kTool = ZORVA_TOOL_PATH;

::zorva::testing::ProcessResult RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return ::zorva::testing::RunProgram(argv, 120, {"LC_ALL=C"});
}

TEST(ToolAfterCrash, CheckSeesTheKillRepairMendsItAndKeepsEveryRecord) {
  ::zorva::testing::TempDir dir;
  // The appender of the fault tests: the demo table, record n holding C_ID n.
  auto child = ::zorva::testing::StartSelf("append-forever", {dir.path()});
  const std::string path = dir.File("out_dbf.dbf");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::zorva::testing::FileSize(path) < 2 * 1024 * 1024 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child.pid, SIGKILL);
  const auto killed = ::zorva::testing::WaitProgram(child, 30);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;

  const std::vector<uint8_t> left = ::zorva::testing::ReadFileBytes(path);
  auto result = RunTool({"check", path});
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_EQ(::zorva::testing::ReadFileBytes(path), left) << "check changed the table";

  result = RunTool({"repair", path});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, StartsWith("backup: " + path + ".bak\n"));
  EXPECT_EQ(::zorva::testing::ReadFileBytes(path + ".bak"), left);

  result = RunTool({"check", path});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out, path + ": no problems found\n");

  // Every counted record is the appender's record of that number.
  result = RunTool({"csv", "--fields", "C_ID", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  size_t at = result.out.find("\r\n") + 2;
  int64_t n = 0;
  while (at < result.out.size()) {
    const size_t end = result.out.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    ++n;
    ASSERT_EQ(result.out.substr(at, end - at), std::to_string(n));
    at = end + 2;
  }
  EXPECT_GT(n, 1000);
  const std::vector<uint8_t> mended = ::zorva::testing::ReadFileBytes(path);
  EXPECT_EQ(int64_t(mended[4] | mended[5] << 8 | mended[6] << 16 | int64_t(mended[7]) << 24), n);
}

}  // namespace
}  // namespace zorva
