// Every append that returned with status 0 is in the file, however the process ends:
// killed at a random moment, ending without closing its areas, or by std::terminate. The
// child reports each acknowledged record number through its stdout pipe; the parent then
// opens the table and finds every acknowledged record, and no record of zero bytes.
// Also: a full disk (a small tmpfs, or the file-size limit where none can be mounted).
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/common/child.h"
#include "tests/common/temp_dir.h"
#include "tests/robust/demo_table.h"
#include "zorva.h"

namespace zorva {
namespace {

using testing::DemoRecord;
using testing::ReadDemoRecord;

void FillRecord(DemoRecord& record, int32_t i) {
  record.CId = i;
  record.Minute = double(i % 65536);
  record.Q = double(i % 4096);
}

// Appends to a new exclusive table and writes each acknowledged number to stdout; ends as
// `how` says after `count` appends: "kill" never ends (the parent kills it), "no-close"
// returns from main with CloseAreasAtExit off, "terminate" calls std::terminate.
// args: directory, how, count.
int AcknowledgedAppends(const std::vector<std::string>& args) {
  ScopedChdirForChild(args[0]);
  StartEngine();
  CreateDemoTable("out_dbf.dbf");
  DemoRecord record;
  Use("out_dbf.dbf EXCLUSIVE", &record, sizeof record);
  if (DbStatus != 0) return 90;
  const std::string how = args[1];
  const int32_t count = how == "kill" ? 100000000 : std::stoi(args[2]);
  for (int32_t i = 1; i <= count; ++i) {
    FillRecord(record, i);
    Append();
    if (DbStatus != 0) return 91;
    if (write(1, &i, sizeof i) != sizeof i) return 92;
  }
  if (how == "terminate") std::terminate();
  CloseAreasAtExit = false;
  return 0;
}
ZORVA_CHILD_MODE("acknowledged-appends", AcknowledgedAppends);

// The highest acknowledged number in what the child wrote; every number must follow the
// one before it.
int32_t LastAcknowledged(const std::string& out) {
  int32_t last = 0;
  for (size_t at = 0; at + sizeof(int32_t) <= out.size(); at += sizeof(int32_t)) {
    int32_t n = 0;
    std::memcpy(&n, out.data() + at, sizeof n);
    EXPECT_EQ(n, last + 1);
    last = n;
  }
  return last;
}

// Opens the table as another program would after the crash (read only, deny none), with
// or without the recount, and checks every counted record against its number. Returns the
// count.
int32_t CheckTable(const std::string& path, bool recount) {
  StartEngineOnce();
  RaiseOnError = true;
  RecountOnOpen = recount;
  TDbfTable table;
  table.FileName = path;
  FileOpenMode = 64;
  OpenDbf(table);
  FileOpenMode = 18;
  RecountOnOpen = false;
  EXPECT_EQ(DbStatus, 0);
  const int32_t count = table.RecordCount;
  for (int32_t n = 1; n <= count; ++n) {
    DemoRecord got = ReadDemoRecord(table, n);
    if (table.RecordImage[0] != ' ' || int32_t(got.CId) != n ||
        double(got.Q) != double(n % 4096)) {
      ADD_FAILURE() << "record " << n << " of " << count << " is not the one appended: "
                    << int(table.RecordImage[0]) << " " << int32_t(got.CId) << " " << double(got.Q);
      break;
    }
  }
  CloseDbf(table);
  RaiseOnError = false;
  return count;
}

// Reads the child's pipe until it has acknowledged `target` records (or the deadline).
void ReadUntil(::zorva::testing::RunningProcess& child, std::string& out, size_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < target * sizeof(int32_t) && std::chrono::steady_clock::now() < deadline) {
    pollfd fd = {child.out_fd, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(child.out_fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, size_t(n));
  }
}

TEST(Acknowledged, AppendsSurviveSigkillAtRandomMoments) {
  std::mt19937 random(std::random_device{}());
  for (int trial = 0; trial < 3; ++trial) {
    ::zorva::testing::TempDir dir;
    const size_t target = 1000 + random() % 150000;
    SCOPED_TRACE("killed after about " + std::to_string(target) + " appends");
    auto child = ::zorva::testing::StartSelf("acknowledged-appends", {dir.path(), "kill", "0"});
    std::string out;
    ReadUntil(child, out, target);
    kill(child.pid, SIGKILL);
    auto result = ::zorva::testing::WaitProgram(child, 30);
    ASSERT_EQ(result.signal, SIGKILL) << result.err;
    const int32_t acknowledged = LastAcknowledged(out + result.out);
    ASSERT_GT(acknowledged, 0);

    const std::string path = dir.File("out_dbf.dbf");
    // The store in flight when the kill came may be whole too; nothing else is counted.
    for (const bool recount : {true, false}) {
      SCOPED_TRACE(recount ? "recount" : "header reconciled");
      const int32_t count = CheckTable(path, recount);
      EXPECT_GE(count, acknowledged);
      EXPECT_LE(count, acknowledged + 1);
    }

    // The next writer appends right after the last record, not over record 1.
    const int32_t count = CheckTable(path, false);
    DemoRecord record;
    Use(path + " EXCLUSIVE", &record, sizeof record);
    ASSERT_EQ(DbStatus, 0);
    FillRecord(record, count + 1);
    Append();
    EXPECT_EQ(DbStatus, 0);
    Use("", nullptr, 0);
    // The zero tail the dead writer left is gone: the file ends with the marker.
    EXPECT_EQ(::zorva::testing::FileSize(path), 129 + int64_t(count + 1) * 28 + 1);
    EXPECT_EQ(CheckTable(path, false), count + 1);
    EXPECT_EQ(CheckTable(path, true), count + 1);
  }
}

// A killed exclusive writer leaves the zero tail of its reserved space behind its records.
// Shared areas then count the records only: their appends follow the last one, readers
// see no record of zero bytes, and each shared close leaves a header counting them all.
TEST(Acknowledged, SharedAppendsAfterAKilledExclusiveWriterFollowItsLastRecord) {
  ::zorva::testing::TempDir dir;
  auto child = ::zorva::testing::StartSelf("acknowledged-appends", {dir.path(), "kill", "0"});
  std::string out;
  ReadUntil(child, out, 5000);
  kill(child.pid, SIGKILL);
  auto result = ::zorva::testing::WaitProgram(child, 30);
  ASSERT_EQ(result.signal, SIGKILL) << result.err;
  ASSERT_GT(LastAcknowledged(out + result.out), 0);
  const std::string path = dir.File("out_dbf.dbf");
  const int32_t count = CheckTable(path, false);
  const int64_t left = ::zorva::testing::FileSize(path);
  ASSERT_GT(left, 129 + int64_t(count + 2) * 28) << "the writer left no zero tail";

  StartEngineOnce();
  RaiseOnError = true;
  int32_t expected = count;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("shared open " + std::to_string(round + 1));
    DemoRecord record;
    Use(path, &record, sizeof record);
    ASSERT_FALSE(CurrentWorkArea()->Exclusive);
    EXPECT_EQ(RecCount(), expected);
    ASSERT_TRUE(AppendLock());
    EXPECT_EQ(RecCount(), expected);
    for (int i = 0; i < 3; ++i) {
      FillRecord(record, ++expected);
      Append();
    }
    Unlock();
    EXPECT_EQ(RecCount(), expected);
    GoBottom();
    EXPECT_EQ(RecNo(), expected);
    EXPECT_EQ(int32_t(record.CId), expected);
    Use("", nullptr, 0);
    EXPECT_EQ(::zorva::testing::HeaderRecordCount(path), uint32_t(expected));
  }
  RaiseOnError = false;
  EXPECT_EQ(CheckTable(path, false), expected);
  EXPECT_EQ(CheckTable(path, true), expected);
  // The tail is still zero bytes, so an exclusive open cuts it.
  DemoRecord record;
  Use(path + " EXCLUSIVE", &record, sizeof record);
  EXPECT_EQ(RecCount(), expected);
  Use("", nullptr, 0);
  EXPECT_EQ(::zorva::testing::FileSize(path), 129 + int64_t(expected) * 28);
}

TEST(Acknowledged, AppendsSurviveAnEndWithoutClosing) {
  for (const char* how : {"no-close", "terminate"}) {
    SCOPED_TRACE(how);
    ::zorva::testing::TempDir dir;
    auto result =
        ::zorva::testing::RunSelf("acknowledged-appends", {dir.path(), how, "100000"}, 60);
    if (std::string(how) == "terminate") {
      EXPECT_EQ(result.signal, SIGABRT) << result.err;
    } else {
      EXPECT_EQ(result.exit_code, 0) << result.err;
    }
    ASSERT_EQ(LastAcknowledged(result.out), 100000);
    EXPECT_EQ(CheckTable(dir.File("out_dbf.dbf"), true), 100000);
    EXPECT_EQ(CheckTable(dir.File("out_dbf.dbf"), false), 100000);
  }
}

// Appends on a disk that fills up: on the third failed append the filler file is removed
// (or the size limit raised) and appending goes on. Prints the number of each failed
// append and its status. args: directory, "tmpfs" or "limit", filler path.
int AppendsOnAFullDisk(const std::vector<std::string>& args) {
  ScopedChdirForChild(args[0]);
  StartEngine();
  AutoReport = false;
  CreateDemoTable("out_dbf.dbf");
  const bool limit = args[1] == "limit";
  if (limit) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit size{256 * 1024, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 90;
  }
  DemoRecord record;
  Use("out_dbf.dbf EXCLUSIVE", &record, sizeof record);
  if (DbStatus != 0) return 91;
  int failures = 0;
  int32_t next = 1;
  for (int tries = 0; tries < 200000 && next <= 30000; ++tries) {
    FillRecord(record, next);
    Append();
    if (DbStatus == 0) {
      ++next;
      continue;
    }
    std::printf("%d:%u\n", next, DbStatus);
    if (++failures == 3) {
      if (limit) {
        rlimit size{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 92;
      } else if (std::remove(args[2].c_str()) != 0) {
        return 93;
      }
    }
    if (failures > 3) return 94;
  }
  Use("", nullptr, 0);
  std::printf("done:%d:%u\n", next - 1, DbStatus);
  return 0;
}
ZORVA_CHILD_MODE("appends-on-a-full-disk", AppendsOnAFullDisk);

TEST(Acknowledged, FailedAppendsOnAFullDiskAreNotCounted) {
  ::zorva::testing::TempDir dir;
  const std::string disk = dir.File("disk");
  std::filesystem::create_directory(disk);
  const bool mounted = mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") == 0;
  SCOPED_TRACE(mounted ? "a full 1 MiB tmpfs" : "the file-size limit");
  const std::string filler = disk + "/filler";
  if (mounted) {
    // Leaves room for about 250 KiB of table.
    std::vector<uint8_t> bytes(768 * 1024, 'f');
    ::zorva::testing::WriteFileBytes(filler, bytes);
  }
  struct Unmount {
    bool mounted;
    std::string at;
    ~Unmount() {
      if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{mounted, disk};
  auto result = ::zorva::testing::RunSelf("appends-on-a-full-disk",
                                          {disk, mounted ? "tmpfs" : "limit", filler}, 60);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  int failed[3] = {};
  unsigned codes[3] = {};
  int done = 0;
  unsigned close_status = 1;
  ASSERT_EQ(std::sscanf(result.out.c_str(), "%d:%u\n%d:%u\n%d:%u\ndone:%d:%u", &failed[0],
                        &codes[0], &failed[1], &codes[1], &failed[2], &codes[2], &done,
                        &close_status),
            8)
      << result.out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(codes[i], 101u);
    EXPECT_EQ(failed[i], failed[0]);  // each failed append left its number to the next
  }
  EXPECT_EQ(done, 30000);
  EXPECT_EQ(close_status, 0u);
  const std::string path = disk + "/out_dbf.dbf";
  EXPECT_EQ(::zorva::testing::FileSize(path), 129 + 30000 * 28 + 1);
  EXPECT_EQ(CheckTable(path, false), 30000);
}

}  // namespace
}  // namespace zorva
