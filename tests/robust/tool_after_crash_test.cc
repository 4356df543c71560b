// The zorva tool on a table its appender (or a pack) left behind when it was killed: check
// reads it without changing it, repair mends what the kill left, and check is clean after.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/child.h"
#include "tests/common/temp_dir.h"
#include "tests/robust/demo_table.h"

namespace zorva {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test makes a table whose writer dies by SIGKILL, keeps a copy of its bytes, then runs
// check, repair, check and csv on the same path in that order. The copy ties the steps together:
// the first check must leave the table equal to it, and the .bak file that repair makes must equal
// it too. The csv listing then shows which records survived. The pack dies at a chosen write, so
// its survivors are known beforehand; the appender is killed from outside wherever it happens to
// be, so its count is taken from the listing and compared with the header.
const std::string kTool = ZORVA_TOOL_PATH;

::zorva::testing::ProcessResult RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return ::zorva::testing::RunProgram(argv, 120, {"LC_ALL=C"});
}

// Packs the table, dying right before its n-th write to the system. args: table, n.
int PackDyingAt(const std::vector<std::string>& args) {
  StartEngineOnce();
  // Static because the hook below is a lambda without captures and can reach only variables that
  // outlive the call.
  static int die_at = 0, writes = 0;
  die_at = std::stoi(args[1]);
  testing::DemoBuffer buffer;
  Use(args[0] + " EXCLUSIVE", &buffer, sizeof buffer);
  // Set after Use, so writes made while opening the table are not counted, only those from here
  // on.
  WriteFunctionForTests = [](int fd, const void* data, unsigned long count,
                             long long offset) -> long {
    // The kill comes before pwrite: with n = 4, three writes have been issued and the fourth never
    // starts.
    if (++writes == die_at) kill(getpid(), SIGKILL);
    return long(pwrite(fd, data, count, off_t(offset)));
  };
  Pack();
  // Reached only when the pack needs fewer than n writes; the parent then finds no SIGKILL and
  // fails.
  return 0;
}
ZORVA_CHILD_MODE("pack-dying-at", PackDyingAt);

TEST(ToolAfterCrash, RepairFinishesAPackThatWasKilled) {
  ::zorva::testing::TempDir dir;
  StartEngineOnce();
  const std::string path = dir.File("p.dbf");
  CreateDemoTable(path);
  testing::DemoBuffer buffer;
  Use(path + " EXCLUSIVE", &buffer, sizeof buffer);
  for (int i = 1; i <= 6000; ++i) {
    // A first byte of 1 marks the even records deleted, so packing 6000 records keeps the 3000 odd
    // ones.
    buffer = {uint8_t(i % 2 == 0), i, 0, 0};
    Append();
  }
  // The table must be closed here, or the child's exclusive open would be refused.
  Use("", nullptr, 0);
  // The journal's first state, a block's records, their state; the table's move: write 4.
  const auto killed = ::zorva::testing::RunSelf("pack-dying-at", {path, "4"}, 60);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
  ASSERT_TRUE(::zorva::testing::FileExists(path + ".pack"));
  const std::vector<uint8_t> left = ::zorva::testing::ReadFileBytes(path);

  auto result = RunTool({"check", path});
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr("was being packed when a process ended"));
  EXPECT_EQ(::zorva::testing::ReadFileBytes(path), left) << "check changed the table";

  result = RunTool({"repair", path});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, StartsWith("backup: " + path + ".bak\nbackup: " + path +
                                     ".pack.bak\npack: the pack that did not end was finished "
                                     "(3000 records)\n"));
  EXPECT_EQ(::zorva::testing::ReadFileBytes(path + ".bak"), left);
  EXPECT_FALSE(::zorva::testing::FileExists(path + ".pack"));

  result = RunTool({"check", path});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  result = RunTool({"csv", "--fields", "C_ID", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::string expected = "C_ID\r\n";
  for (int i = 1; i <= 6000; i += 2) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(result.out, expected);
}

TEST(ToolAfterCrash, CheckSeesTheKillRepairMendsItAndKeepsEveryRecord) {
  ::zorva::testing::TempDir dir;
  // The appender of the fault tests: the demo table, record n holding C_ID n.
  auto child = ::zorva::testing::StartSelf("append-forever", {dir.path()});
  const std::string path = dir.File("out_dbf.dbf");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline only ends the wait; a table still too short is caught by the record count at the
  // end.
  while (::zorva::testing::FileSize(path) < 2 * 1024 * 1024 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child.pid, SIGKILL);
  const auto killed = ::zorva::testing::WaitProgram(child, 30);
  // An appender that had stopped by itself would show here, since it would not have died of the
  // signal.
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
  // Skips the heading line: "C_ID" and its line end take 6 characters, so the first value starts
  // at 6.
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
  // The header holds its count in bytes 4 to 7, lowest first: 70000 is stored as 112, 17, 1, 0, or
  // 112 + 4352 + 65536. The top byte is widened before its shift so that a value of 128 or more
  // cannot overflow an int.
  EXPECT_EQ(int64_t(mended[4] | mended[5] << 8 | mended[6] << 16 | int64_t(mended[7]) << 24), n);
}

}  // namespace
}  // namespace zorva
