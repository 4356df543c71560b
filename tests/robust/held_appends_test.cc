// Shared appends under one held lock grow the table's file through space reserved ahead
// (see dbflow/locks.h). Tested with real processes: the writer killed at random moments
// loses no acknowledged record and leaves only a zero tail no count takes; a reader in
// another process sees every acknowledged record and a right count while the writer still
// holds the lock; and the release cuts the tail off before another process gets the lock.
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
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

constexpr int64_t kHeaderLength = 129;
constexpr int64_t kRecordLength = 28;
// What the pausing writer reports between its steps, after the record numbers.
constexpr int32_t kAllAppended = -1;
constexpr int32_t kReleased = -2;

int64_t RecordsEnd(int64_t count) { return kHeaderLength + count * kRecordLength; }

void FillRecord(DemoRecord& record, int32_t i) {
  record.CId = i;
  record.Minute = double(i % 65536);
  record.Q = double(i % 4096);
}

bool TakeLock(const std::string& lock) { return lock == "flock" ? FLock() : AppendLock(); }

void Report(int32_t n) {
  if (write(1, &n, sizeof n) != sizeof n) std::_Exit(92);
}

// Waits (bounded) until the parent creates the file `name` in the current directory.
bool AwaitFile(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access(name.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Opens held.dbf shared, takes the lock ("flock" or "appendlock") once and appends record
// after record, reporting each acknowledged number (binary int32) through stdout. "kill"
// appends until it is killed; "pause" appends `count`, reports kAllAppended, waits for the
// file "release", unlocks, reports kReleased, waits for "close" and closes.
// args: directory, lock, how, count.
int HeldAppends(const std::vector<std::string>& args) {
  ScopedChdirForChild(args[0]);
  StartEngine();
  DemoRecord record;
  Use("held.dbf", &record, sizeof record);
  if (DbStatus != 0 || CurrentWorkArea()->Exclusive) return 90;
  if (!TakeLock(args[1])) return 91;
  const bool kill = args[2] == "kill";
  const int32_t count = kill ? 100000000 : std::stoi(args[3]);
  for (int32_t i = 1; i <= count; ++i) {
    FillRecord(record, i);
    Append();
    if (DbStatus != 0) return 93;
    Report(i);
  }
  Report(kAllAppended);
  if (!AwaitFile("release")) return 94;
  Unlock();
  if (DbStatus != 0) return 95;
  Report(kReleased);
  if (!AwaitFile("close")) return 96;
  Use("", nullptr, 0);
  return DbStatus == 0 ? 0 : 97;
}
ZORVA_CHILD_MODE("held-appends", HeldAppends);

// Reads what the child reported so far (waiting up to `wait_ms` for more) into `out`.
void ReadReports(::zorva::testing::RunningProcess& child, std::string& out, int wait_ms) {
  pollfd fd = {child.out_fd, POLLIN, 0};
  if (poll(&fd, 1, wait_ms) <= 0) return;
  char chunk[65536];
  const ssize_t n = read(child.out_fd, chunk, sizeof chunk);
  if (n > 0) out.append(chunk, size_t(n));
}

std::vector<int32_t> Reports(const std::string& out) {
  std::vector<int32_t> numbers(out.size() / sizeof(int32_t));
  if (!numbers.empty()) std::memcpy(numbers.data(), out.data(), numbers.size() * sizeof(int32_t));
  return numbers;
}

// The highest acknowledged record number; the numbers must follow each other.
int32_t LastAcknowledged(const std::string& out) {
  int32_t last = 0;
  for (const int32_t n : Reports(out)) {
    if (n < 0) break;
    EXPECT_EQ(n, last + 1);
    last = n;
  }
  return last;
}

// Waits until the child has reported `what` (a number or a step); false at the deadline.
bool ReadUntilReported(::zorva::testing::RunningProcess& child, std::string& out, int32_t what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::vector<int32_t> numbers = Reports(out);
    if (std::find(numbers.begin(), numbers.end(), what) != numbers.end()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    ReadReports(child, out, 100);
  }
}

// Checks records 1..count of the table file against their numbers, and the first, the
// middle and the last through the current area.
void ExpectRecordsInOrder(const std::string& path, DemoRecord& record, int32_t count) {
  const std::vector<uint8_t> bytes = ::zorva::testing::ReadFileBytes(path);
  ASSERT_GE(int64_t(bytes.size()), RecordsEnd(count));
  for (int32_t n = 1; n <= count; ++n) {
    const char* text = reinterpret_cast<const char*>(bytes.data() + RecordsEnd(n - 1));
    const std::string id(text + 1, 10);
    if (text[0] != ' ' || std::stol(id) != n) {
      ADD_FAILURE() << "record " << n << " of " << count << " is '" << std::string(text, 28)
                    << "'";
      return;
    }
  }
  for (const int32_t n : {1, count / 2 + 1, count}) {
    GoTo(n);
    const int32_t id = record.CId;
    EXPECT_EQ(id, n);
    EXPECT_EQ(double(record.Q), double(n % 4096));
    EXPECT_FALSE(Deleted());
  }
}

// Whether every byte of the file from `from` on is zero.
bool ZeroFrom(const std::string& path, int64_t from) {
  const std::vector<uint8_t> bytes = ::zorva::testing::ReadFileBytes(path);
  if (from >= int64_t(bytes.size())) return true;
  return std::all_of(bytes.begin() + from, bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(HeldSharedAppends, SurviveSigkillAtRandomMomentsAndLeaveOnlyAZeroTail) {
  using ::zorva::testing::FileSize;
  using ::zorva::testing::HeaderRecordCount;
  std::mt19937 random(std::random_device{}());
  StartEngineOnce();
  RaiseOnError = true;
  for (int trial = 0; trial < 4; ++trial) {
    const std::string lock = trial % 2 == 0 ? "flock" : "appendlock";
    ::zorva::testing::TempDir dir;
    const std::string path = dir.File("held.dbf");
    CreateDemoTable(path);
    // Now and then right around the first appends that grow through the reservation.
    const int32_t target =
        trial == 1 ? int32_t(10 + random() % 20) : int32_t(1000 + random() % 60000);
    SCOPED_TRACE(lock + ", killed after about " + std::to_string(target) + " appends");
    auto child = ::zorva::testing::StartSelf("held-appends", {dir.path(), lock, "kill", "0"});
    std::string out;
    ASSERT_TRUE(ReadUntilReported(child, out, target));
    kill(child.pid, SIGKILL);
    auto result = ::zorva::testing::WaitProgram(child, 30);
    ASSERT_EQ(result.signal, SIGKILL) << result.err;
    const int32_t acknowledged = LastAcknowledged(out + result.out);
    ASSERT_GE(acknowledged, target);

    // Another process (this one) opens the table shared and finds every acknowledged
    // record; the store in flight at the kill may be whole too, nothing else is counted.
    DemoRecord record;
    Use(path, &record, sizeof record);
    ASSERT_FALSE(CurrentWorkArea()->Exclusive);
    const int32_t count = RecCount();
    EXPECT_GE(count, acknowledged);
    EXPECT_LE(count, acknowledged + 1);
    ExpectRecordsInOrder(path, record, count);
    // So does an open of the table file as any other program would open it, with the
    // header's count reconciled with the file and with every record counted again.
    for (const bool recount : {false, true}) {
      TDbfTable table;
      table.FileName = path;
      RecountOnOpen = recount;
      FileOpenMode = 64;  // read only, deny none
      OpenDbf(table);
      FileOpenMode = 18;
      RecountOnOpen = false;
      EXPECT_EQ(DbStatus, 0);
      EXPECT_EQ(table.RecordCount, count) << (recount ? "recount" : "reconciled");
      CloseDbf(table);
    }
    // The header counts every acknowledged record (its count goes in before Append returns).
    EXPECT_GE(HeaderRecordCount(path), uint32_t(acknowledged));
    EXPECT_LE(HeaderRecordCount(path), uint32_t(count));
    // Behind the records: nothing (killed before the first reservation), or the reserved
    // zero tail, whose first record may hold a store the kill cut short: a zero first byte
    // and some of its other bytes. Never an end marker: the first record went over it.
    const int64_t killed_size = FileSize(path);
    if (target > int32_t(kAppendsBeforeHeldGrowth)) {
      EXPECT_GT(killed_size, RecordsEnd(count)) << "no reservation was made";
    }
    EXPECT_TRUE(killed_size == RecordsEnd(count) || ZeroFrom(path, RecordsEnd(count + 1)));
    if (killed_size > RecordsEnd(count)) {
      EXPECT_EQ(::zorva::testing::ReadFileBytes(path)[size_t(RecordsEnd(count))], 0);
    }

    // The lock died with the writer: the next one appends right after the last record.
    ASSERT_TRUE(TakeLock(lock));
    EXPECT_EQ(RecCount(), count);
    for (int32_t i = count + 1; i <= count + 40; ++i) {
      FillRecord(record, i);
      Append();
    }
    Unlock();
    Use("", nullptr, 0);
    EXPECT_EQ(HeaderRecordCount(path), uint32_t(count + 40));
    // The new records went over the zero tail. Where they ended inside it, the rest of it
    // is still there (the shared close writes no marker before bytes that may be another
    // program's record); where they reached its end or went past it, the file ended with
    // them and the close wrote the end marker behind the last.
    const int64_t new_end = RecordsEnd(count + 40);
    const bool tail_left = new_end < killed_size;
    if (tail_left) {
      EXPECT_EQ(FileSize(path), killed_size);
      EXPECT_TRUE(ZeroFrom(path, new_end));
    } else {
      EXPECT_EQ(FileSize(path), new_end + 1);
      EXPECT_EQ(::zorva::testing::ReadFileBytes(path).back(), 0x1A);
    }
    Use(path, &record, sizeof record);
    EXPECT_EQ(RecCount(), count + 40);
    ExpectRecordsInOrder(path, record, count + 40);
    Use("", nullptr, 0);
    // An exclusive open cuts what is left of the zero tail, and keeps the marker.
    Use(path + " EXCLUSIVE", &record, sizeof record);
    EXPECT_EQ(RecCount(), count + 40);
    Use("", nullptr, 0);
    EXPECT_EQ(FileSize(path), new_end + (tail_left ? 0 : 1));
  }
  RaiseOnError = false;
}

TEST(HeldSharedAppends, AnotherProcessReadsThemAtOnceAndTheReleaseCutsTheTail) {
  using ::zorva::testing::FileSize;
  using ::zorva::testing::HeaderRecordCount;
  constexpr int32_t kRecords = 30000;
  StartEngineOnce();
  RaiseOnError = true;
  for (const std::string lock : {"flock", "appendlock"}) {
    SCOPED_TRACE(lock);
    ::zorva::testing::TempDir dir;
    const std::string path = dir.File("held.dbf");
    CreateDemoTable(path);
    DemoRecord record;
    Use(path, &record, sizeof record);
    auto child = ::zorva::testing::StartSelf("held-appends",
                                             {dir.path(), lock, "pause", std::to_string(kRecords)});
    // While the writer appends under its lock: every record it acknowledged is counted and
    // readable here at once, through the engine and through plain reads of the file.
    std::string out;
    int32_t last_count = 0;
    int checks = 0;
    for (;;) {
      ReadReports(child, out, 20);
      const int32_t acknowledged = LastAcknowledged(out);
      const std::vector<int32_t> numbers = Reports(out);
      if (!numbers.empty() && numbers.back() == kAllAppended) break;
      if (acknowledged == 0) continue;
      ASSERT_LT(++checks, 100000) << "the writer does not finish";
      const int32_t count = RecCount();
      ASSERT_GE(count, acknowledged);
      ASSERT_GE(count, last_count);
      ASSERT_LE(count, kRecords);
      last_count = count;
      GoTo(count);
      ASSERT_EQ(int32_t(record.CId), count);
      GoTo(acknowledged);
      ASSERT_EQ(int32_t(record.CId), acknowledged);
      ASSERT_GE(HeaderRecordCount(path), uint32_t(acknowledged));
      ASSERT_FALSE(AppendLock());  // the writer's lock keeps this appender out
      ASSERT_EQ(DbStatus, kLockViolation);
    }
    EXPECT_GT(checks, 0);
    // All appended, the lock still held: the file is longer by its reserved zero tail,
    // which no count takes for records.
    EXPECT_GT(FileSize(path), RecordsEnd(kRecords));
    EXPECT_TRUE(ZeroFrom(path, RecordsEnd(kRecords)));
    EXPECT_EQ(RecCount(), kRecords);
    EXPECT_EQ(HeaderRecordCount(path), uint32_t(kRecords));
    ExpectRecordsInOrder(path, record, kRecords);

    // The release cuts the tail before another process can take the lock.
    ::zorva::testing::WriteFileBytes(dir.File("release"), {});
    ASSERT_TRUE(ReadUntilReported(child, out, kReleased));
    EXPECT_EQ(FileSize(path), RecordsEnd(kRecords));
    EXPECT_EQ(HeaderRecordCount(path), uint32_t(kRecords));
    ASSERT_TRUE(AppendLock());
    EXPECT_EQ(RecCount(), kRecords);
    FillRecord(record, kRecords + 1);
    Append();
    Unlock();
    EXPECT_EQ(RecNo(), kRecords + 1);

    // The writer's close writes the header and the end marker behind the last record.
    ::zorva::testing::WriteFileBytes(dir.File("close"), {});
    auto result = ::zorva::testing::WaitProgram(child, 30);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Use("", nullptr, 0);
    EXPECT_EQ(HeaderRecordCount(path), uint32_t(kRecords + 1));
    EXPECT_EQ(FileSize(path), RecordsEnd(kRecords + 1) + 1);
    Use(path, &record, sizeof record);
    EXPECT_EQ(RecCount(), kRecords + 1);
    ExpectRecordsInOrder(path, record, kRecords + 1);
    Use("", nullptr, 0);
  }
  RaiseOnError = false;
}

}  // namespace
}  // namespace zorva
