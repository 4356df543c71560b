// Several processes on one table: appenders sharing it under the append lock, and an
// exclusive holder keeping everyone else out.
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/child.h"
#include "tests/common/temp_dir.h"
#include "tests/robust/demo_table.h"
#include "zorva.h"

namespace zorva {
namespace {

using testing::DemoRecord;

constexpr int kProcesses = 4;
constexpr int kRecordsEach = 10000;

// Appends kRecordsEach records tagged with the process number, each under the append lock.
// args: table path, process number.
int SharedAppender(const std::vector<std::string>& args) {
  StartEngine();
  RaiseOnError = true;
  const int process = std::stoi(args[1]);
  DemoRecord record;
  try {
    Use(args[0], &record, sizeof record);
    if (CurrentWorkArea()->Exclusive) return 91;
    LockTimeout = 60000;  // wait while another process holds the append lock
    for (int i = 1; i <= kRecordsEach; ++i) {
      if (!AppendLock()) return 92;
      record.CId = process * 1000000 + i;
      record.Minute = process;
      record.Q = i % 4096;
      Append();
      Unlock();
    }
    // The close writes the header under the append lock, so a slower closer cannot write
    // a smaller count over a larger one.
    Use("", nullptr, 0);
  } catch (const EZorvaError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 94;
  }
  return 0;
}
ZORVA_CHILD_MODE("shared-appender", SharedAppender);

TEST(SharedAppends, EveryRecordOfEveryProcessIsPresentOnce) {
  using ::zorva::testing::StartSelf;
  using ::zorva::testing::WaitProgram;
  ::zorva::testing::TempDir dir;
  const std::string path = dir.File("shared.dbf");
  CreateDemoTable(path);
  std::vector<::zorva::testing::RunningProcess> children;
  for (int p = 1; p <= kProcesses; ++p) {
    children.push_back(StartSelf("shared-appender", {path, std::to_string(p)}));
  }
  for (auto& child : children) {
    auto result = WaitProgram(child, 180);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(result.timed_out);
  }

  StartEngineOnce();
  RaiseOnError = true;
  TDbfTable table;
  table.FileName = path;
  FileOpenMode = 64;
  OpenDbf(table);
  FileOpenMode = 18;
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(table.RecordCount, kProcesses * kRecordsEach);
  EXPECT_EQ(::zorva::testing::FileSize(path), 129 + int64_t(kProcesses) * kRecordsEach * 28 + 1);
  std::set<int32_t> seen;
  std::vector<int> last_of(kProcesses + 1, 0);
  for (int32_t n = 1; n <= table.RecordCount; ++n) {
    DemoRecord got = testing::ReadDemoRecord(table, n);
    const int32_t id = got.CId;
    const int process = id / 1000000, i = id % 1000000;
    ASSERT_GE(process, 1);
    ASSERT_LE(process, kProcesses);
    ASSERT_EQ(double(got.Minute), process) << "record " << n;
    ASSERT_EQ(double(got.Q), i % 4096) << "record " << n;
    ASSERT_TRUE(seen.insert(id).second) << "record " << n << " written twice";
    // Each process's records keep their order: none was overwritten by another.
    ASSERT_EQ(i, last_of[process] + 1) << "record " << n;
    last_of[process] = i;
  }
  EXPECT_EQ(seen.size(), size_t(kProcesses * kRecordsEach));
  CloseDbf(table);
  RaiseOnError = false;
}

// Holds the table exclusive until the file `release` appears. args: table, ready, release.
int ExclusiveHolder(const std::vector<std::string>& args) {
  StartEngine();
  AutoReport = false;
  DemoRecord record;
  Use(args[0] + " EXCLUSIVE", &record, sizeof record);
  if (DbStatus != 0) return 90;
  ::zorva::testing::WriteFileBytes(args[1], {'1'});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!::zorva::testing::FileExists(args[2])) {
    if (std::chrono::steady_clock::now() > deadline) return 91;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Use("", nullptr, 0);
  return DbStatus == 0 ? 0 : 92;
}
ZORVA_CHILD_MODE("exclusive-holder", ExclusiveHolder);

// Tries a shared and an exclusive Use; prints both statuses. args: table.
int TryBothOpens(const std::vector<std::string>& args) {
  StartEngine();
  AutoReport = false;
  DemoRecord record;
  Use(args[0], &record, sizeof record);
  const unsigned shared = DbStatus;
  Use("", nullptr, 0);
  Use(args[0] + " EXCLUSIVE", &record, sizeof record);
  const unsigned exclusive = DbStatus;
  Use("", nullptr, 0);
  std::printf("%u %u", shared, exclusive);
  return 0;
}
ZORVA_CHILD_MODE("try-both-opens", TryBothOpens);

TEST(ExclusiveUse, KeepsEveryOtherOpenerOutUntilItCloses) {
  ::zorva::testing::TempDir dir;
  const std::string path = dir.File("held.dbf");
  CreateDemoTable(path);
  auto holder = ::zorva::testing::StartSelf(
      "exclusive-holder", {path, dir.File("ready"), dir.File("release")});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!::zorva::testing::FileExists(dir.File("ready")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(::zorva::testing::FileExists(dir.File("ready")));

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = ::zorva::testing::RunSelf("try-both-opens", {path});
    EXPECT_EQ(result.out, "32 32") << result.err;
  }
  // In this process too.
  StartEngineOnce();
  AutoReport = false;
  DemoRecord record;
  Use(path, &record, sizeof record);
  EXPECT_EQ(DbStatus, 32);
  EXPECT_EQ(CurrentWorkArea(), nullptr);

  ::zorva::testing::WriteFileBytes(dir.File("release"), {'1'});
  auto held = ::zorva::testing::WaitProgram(holder, 60);
  ASSERT_EQ(held.exit_code, 0) << held.err;
  auto after = ::zorva::testing::RunSelf("try-both-opens", {path});
  EXPECT_EQ(after.out, "0 0") << after.err;
  AutoReport = true;
  DbStatus = 0;
}

}  // namespace
}  // namespace zorva
