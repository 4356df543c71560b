// Taking locks: the transitions between the lock states, refusals, LockTimeout, the lock
// layouts as another process sees them, and shared appends and closes across processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "dbflow/locks.h"
#include "tests/common/child.h"
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

constexpr int64_t kBase = 0x40000000;
constexpr int64_t kRecordLength = kDemoRecordLength;
constexpr int64_t kHeaderLength = kDemoHeaderLength;

// The ranges other open files hold within [first, last], in order: a query names one lock
// that meets the range (not necessarily the lowest), so the parts on either side of it are
// asked again. The sharing locks (read locks on one byte) are left out.
void CollectHeld(int handle, int64_t first, int64_t last, Ranges& held) {
  if (first > last) return;
  THeldRange range;
  if (!QueryFileRangeLock(handle, first, last - first + 1, range)) return;
  const int64_t range_first = std::max(range.Offset, first);
  const int64_t range_last = std::min(range.Offset + (range.Length - 1), last);
  CollectHeld(handle, first, range_first - 1, held);
  if (range.Write) held.emplace_back(range.Offset, range.Length);
  if (range_last < last) CollectHeld(handle, range_last + 1, last, held);
}

Ranges HeldRanges(const TFile& file) {
  Ranges held;
  CollectHeld(file.Handle, 0, INT64_MAX - 1, held);
  return held;
}

std::string RangesText(const Ranges& ranges) {
  std::string text;
  for (const auto& [offset, length] : ranges) {
    text += std::to_string(offset) + ":" + std::to_string(length) + " ";
  }
  return text;
}

// Child: prints every range that other open files hold on the table. args: table.
int HeldRangesChild(const std::vector<std::string>& args) {
  FileOpenMode = kOpenModeReadWriteShared;
  TFile file;
  AssignFile(file, args[0]);
  ResetFile(file);
  if (IOResult() != 0) return 2;
  std::printf("%s", RangesText(HeldRanges(file)).c_str());
  CloseFile(file);
  return 0;
}
ZORVA_CHILD_MODE("held-ranges", HeldRangesChild);

bool WaitForFile(const std::string& path, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!FileExists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reads one line of a child's output, waiting at most `seconds`; empty at the end or on
// timeout.
std::string ReadLine(int fd, int seconds) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char ch = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    if (read(fd, &ch, 1) != 1) return line;
    if (ch == '\n') return line;
    line += ch;
  }
  return line;
}

// The C_ID of a demo record's text (deletion byte first).
int64_t IdOfRecordText(const std::string& text) {
  return text.size() < 11 ? -1 : std::stoll(text.substr(1, 10));
}

// Child: opens the table shared under a layout, takes one lock, creates `ready`, holds the
// lock until `release` appears or hold_ms pass, unlocks and closes.
// args: table, layout, kind (r<n> / f / a), ready, release, hold_ms.
int HoldLockChild(const std::vector<std::string>& args) {
  StartEngine();
  AutoReport = false;
  LockLayout = uint8_t(std::stoi(args[1]));
  DemoBuffer buffer;
  Use(args[0], &buffer, sizeof buffer);
  if (DbStatus != 0) return 90;
  bool locked = false;
  if (args[2][0] == 'r') locked = RLock(std::stoi(args[2].substr(1)));
  if (args[2] == "f") locked = FLock();
  if (args[2] == "a") locked = AppendLock();
  if (!locked) return 91;
  WriteFileBytes(args[3], {'1'});
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(args[5]));
  while (!FileExists(args[4]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Unlock();
  Use("", nullptr, 0);
  return DbStatus == 0 ? 0 : 92;
}
ZORVA_CHILD_MODE("hold-lock", HoldLockChild);

class LockTakingTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    saved_timeout_ = LockTimeout;
    saved_layout_ = LockLayout;
    CreateDemoTable("x.dbf");
    Use("x", &buffer_, sizeof buffer_);
    ASSERT_NE(Area(), nullptr);
    LockTimeout = 0;
    for (int i = 1; i <= 5; ++i) {
      buffer_.CId = i;
      AppendLock();
      Append();
      Unlock();
    }
    GoTop();
  }
  void TearDown() override {
    if (observer_.Handle >= 0) CloseFile(observer_);
    CommandTest::TearDown();
    LockTimeout = saved_timeout_;
    LockLayout = saved_layout_;
  }

  // What another open file of the table sees held.
  Ranges Held() {
    if (observer_.Handle < 0) {
      const uint8_t mode = FileOpenMode;
      FileOpenMode = kOpenModeReadWriteShared;
      AssignFile(observer_, Path("x.dbf"));
      ResetFile(observer_);
      FileOpenMode = mode;
      EXPECT_EQ(IOResult(), 0);
    }
    return HeldRanges(observer_);
  }

  std::vector<int32_t> Listed() const {
    std::vector<int32_t> records;
    for (TLockNode* node = Area()->LockList; node != nullptr; node = node->Next) {
      records.push_back(node->Record);
    }
    return records;
  }

  // Starts a child holding a lock on x.dbf; returns once it holds it.
  RunningProcess Holder(const std::string& kind, int hold_ms = 30000, uint8_t layout = 0) {
    std::filesystem::remove(Path("ready"));
    std::filesystem::remove(Path("release"));
    RunningProcess child =
        StartSelf("hold-lock", {Path("x.dbf"), std::to_string(layout), kind, Path("ready"),
                                Path("release"), std::to_string(hold_ms)});
    EXPECT_TRUE(WaitForFile(Path("ready"), 20)) << kind;
    return child;
  }
  void Release(RunningProcess& child) {
    WriteFileBytes(Path("release"), {'1'});
    ProcessResult result = WaitProgram(child, 30);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }

  DemoBuffer buffer_;
  TFile observer_;
  uint32_t saved_timeout_ = 0;
  uint8_t saved_layout_ = 0;
};

std::pair<int64_t, int64_t> RecordRange(int32_t n) {
  return {kBase + kHeaderLength + (n - 1) * kRecordLength, kRecordLength};
}
const std::pair<int64_t, int64_t> kFileRange = {kBase + 1, 0x3FFFFFFF};
const std::pair<int64_t, int64_t> kAppendByte = {kBase + 1, 1};

TEST_F(LockTakingTest, TransitionsKeepStateListAndSystemLocksInStep) {
  enum Command { kRLock, kFLock, kAppendLock, kUnlock, kUnlockRec };
  struct Step {
    Command command;
    int32_t n;
    uint8_t state;
    std::vector<int32_t> listed;
    Ranges held;
  } steps[] = {
      {kRLock, 2, LockRecords, {2}, {RecordRange(2)}},
      {kRLock, 2, LockRecords, {2}, {RecordRange(2)}},  // held: no second node
      {kRLock, 4, LockRecords, {2, 4}, {RecordRange(2), RecordRange(4)}},
      {kFLock, 0, LockWholeFile, {}, {kFileRange}},  // the file range covers the records
      {kRLock, 3, LockWholeFile, {}, {kFileRange}},
      {kAppendLock, 0, LockWholeFile, {}, {kFileRange}},
      {kUnlock, 0, LockNone, {}, {}},
      {kAppendLock, 0, LockAppendByte, {}, {kAppendByte}},
      {kAppendLock, 0, LockAppendByte, {}, {kAppendByte}},
      {kRLock, 1, LockRecords, {1}, {RecordRange(1)}},  // the append byte went
      {kRLock, 5, LockRecords, {1, 5}, {RecordRange(1), RecordRange(5)}},
      {kAppendLock, 0, LockAppendByte, {}, {kAppendByte}},  // the record locks went
      {kFLock, 0, LockWholeFile, {}, {kFileRange}},
      {kUnlock, 0, LockNone, {}, {}},
      {kRLock, 0, LockRecords, {1}, {RecordRange(1)}},  // 0: the current record
      {kRLock, 3, LockRecords, {1, 3}, {RecordRange(1), RecordRange(3)}},
      {kUnlockRec, 1, LockRecords, {3}, {RecordRange(3)}},
      {kUnlockRec, 3, LockNone, {}, {}},
  };
  int index = 0;
  for (const Step& step : steps) {
    bool result = true;
    switch (step.command) {
      case kRLock: result = RLock(step.n); break;
      case kFLock: result = FLock(); break;
      case kAppendLock: result = AppendLock(); break;
      case kUnlock: Unlock(); break;
      case kUnlockRec: result = UnlockRec(step.n); break;
    }
    EXPECT_TRUE(result) << "step " << index;
    EXPECT_EQ(DbStatus, 0) << "step " << index;
    EXPECT_EQ(Area()->LockState, step.state) << "step " << index;
    EXPECT_EQ(Listed(), step.listed) << "step " << index;
    EXPECT_EQ(Area()->LockCount, step.listed.size()) << "step " << index;
    EXPECT_EQ(RangesText(Held()), RangesText(step.held)) << "step " << index;
    ++index;
  }
}

TEST_F(LockTakingTest, ARefusedLockIsAQuietAnswer) {
  CurrentArea = 2;
  Use("x ALIAS OTHER", nullptr, 0);
  ASSERT_TRUE(FLock());
  CurrentArea = 1;
  static int policy_runs = 0;
  policy_runs = 0;
  ErrorHandler = [] { ++policy_runs; };
  const std::string name = Area()->Table.FileName.str();
  struct Case {
    bool (*command)();
    const char* context;
  } cases[] = {{[] { return RLock(2); }, ", record 2 [RLock(2)]"},
               {[] { return RLock(); }, ", record 1 [RLock(0)]"},
               {[] { return FLock(); }, " [FLock]"},
               {[] { return AppendLock(); }, " [AppendLock]"}};
  for (const Case& c : cases) {
    DbStatus = 0;
    EXPECT_FALSE(c.command()) << c.context;
    EXPECT_EQ(DbStatus, 33);
    EXPECT_EQ(ErrorContext, "Lock refused: " + name + c.context);
    EXPECT_EQ(Area()->LockState, LockNone);
    EXPECT_EQ(Area()->LockList, nullptr);
  }
  EXPECT_EQ(policy_runs, 0);
  EXPECT_EQ(ErrorMessage(33), "Error # 33 (File lock violation)");

  // A record lock of the other area keeps out that record and the file lock only.
  CurrentArea = 2;
  Unlock();
  ASSERT_TRUE(RLock(1));
  CurrentArea = 1;
  EXPECT_FALSE(RLock(1));
  EXPECT_FALSE(FLock());
  EXPECT_TRUE(RLock(2));
  EXPECT_TRUE(AppendLock());
  // A refused lock leaves what the area held.
  EXPECT_FALSE(FLock());
  EXPECT_EQ(Area()->LockState, LockAppendByte);
  EXPECT_EQ(RangesText(Held()), RangesText({kAppendByte, RecordRange(1)}));
}

TEST_F(LockTakingTest, RecordsOutsideTheTableReport212) {
  const std::string name = Area()->Table.FileName.str();
  for (int32_t n : {6, -1, -2147483647 - 1}) {
    auto raised = Raises([n] { RLock(n); });
    ASSERT_TRUE(raised) << n;
    EXPECT_EQ(raised->Code, 212);
    EXPECT_EQ(raised->Context,
              "Record " + IntToText(n) + " out of range: " + name + " [RLock(" + IntToText(n) + ")]");
    EXPECT_EQ(Area()->LockState, LockNone);
  }
  // Another process's record counts as soon as it is in the file.
  {
    std::ofstream other(Path("x.dbf"), std::ios::binary | std::ios::in | std::ios::out);
    other.seekp(kHeaderLength + 5 * kRecordLength);
    other << std::string(size_t(kRecordLength), ' ');
  }
  EXPECT_TRUE(RLock(6));
  Unlock();
  // No current record (an empty table): RLock() has nothing to lock.
  CreateDemoTable("empty.dbf");
  Use("empty", &buffer_, sizeof buffer_);
  auto raised = Raises([] { RLock(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 212);
}

TEST_F(LockTakingTest, ExclusiveAndSingleUserAreasNeverAskTheSystem) {
  for (bool exclusive : {true, false}) {
    Use(exclusive ? "x EXCLUSIVE" : "x", &buffer_, sizeof buffer_);
    if (!exclusive) MultiUser = false;
    const int handle = Area()->Table.File.Handle;
    Area()->Table.File.Handle = -1;  // any system call would fail
    EXPECT_TRUE(RLock(2));
    EXPECT_EQ(Area()->LockState, LockRecords);
    EXPECT_EQ(Listed(), std::vector<int32_t>{2});
    EXPECT_TRUE(AppendLock());
    EXPECT_EQ(Area()->LockState, LockAppendByte);
    EXPECT_TRUE(FLock());
    EXPECT_EQ(Area()->LockState, LockWholeFile);
    EXPECT_EQ(DbStatus, 0);
    Unlock();
    EXPECT_EQ(Area()->LockState, LockNone);
    Area()->Table.File.Handle = handle;
    MultiUser = true;
  }
}

TEST_F(LockTakingTest, UseCloseAndShutdownReleaseWhatTheAreaHolds) {
  struct Case {
    const char* name;
    void (*close)();
  } cases[] = {{"Use", [] { Use("x", nullptr, 0); }},
               {"CloseArea", [] { CloseArea(); }},
               {"ShutdownAreas", [] { ShutdownAreas(); }}};
  for (const Case& c : cases) {
    CurrentArea = 1;
    if (Area() == nullptr) Use("x", &buffer_, sizeof buffer_);
    ASSERT_TRUE(RLock(3));
    ASSERT_TRUE(AppendLock());
    ASSERT_TRUE(RLock(4));
    EXPECT_FALSE(Held().empty()) << c.name;
    c.close();
    CloseAreasAtExit = true;
    EXPECT_EQ(RangesText(Held()), "") << c.name;
  }
}

TEST_F(LockTakingTest, SharedAppendsKeepTheHeaderCountCurrent) {
  // Under one held lock, and with a lock per record: the header counts every record at once.
  ASSERT_TRUE(FLock());
  for (int i = 6; i <= 8; ++i) {
    Append();
    EXPECT_EQ(HeaderRecordCount(Path("x.dbf")), uint32_t(i));
  }
  Unlock();
  ASSERT_TRUE(AppendLock());
  Append();
  Unlock();
  EXPECT_EQ(HeaderRecordCount(Path("x.dbf")), 9u);
  // The record in the file right after the header says so: nothing waits in a block.
  EXPECT_EQ(FileSize(Path("x.dbf")), kHeaderLength + 9 * kRecordLength);
  // The date is today's.
  uint16_t year = 0, month = 0, day = 0, day_of_week = 0;
  GetDate(year, month, day, day_of_week);
  const std::vector<uint8_t> bytes = ReadFileBytes(Path("x.dbf"));
  EXPECT_EQ(bytes[1], year - 1900);
  EXPECT_EQ(bytes[2], month);
  EXPECT_EQ(bytes[3], day);
  // The close adds the end marker where the file ends after the last record.
  Use("", nullptr, 0);
  EXPECT_EQ(FileSize(Path("x.dbf")), kHeaderLength + 9 * kRecordLength + 1);
  EXPECT_EQ(ReadFileBytes(Path("x.dbf")).back(), 0x1A);
}

TEST_F(LockTakingTest, TheCloseWritesNoMarkerOverBytesBeyondTheLastRecord) {
  // Part of a record that another program is still writing (or left behind) follows the
  // last whole record: the close counts the whole records and keeps those bytes.
  ASSERT_TRUE(AppendLock());
  Append();
  Unlock();
  {
    std::ofstream other(Path("x.dbf"), std::ios::binary | std::ios::app);
    other << " 123";
  }
  Use("", nullptr, 0);
  const std::vector<uint8_t> bytes = ReadFileBytes(Path("x.dbf"));
  ASSERT_EQ(int64_t(bytes.size()), kHeaderLength + 6 * kRecordLength + 4);
  EXPECT_EQ(std::string(bytes.end() - 4, bytes.end()), " 123");
  EXPECT_EQ(GetLe32(bytes.data() + 4), 6u);
}

// --- Lock layouts ---------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  uint8_t layout;
  Ranges record2;  // RLock(2), as the layout's table gives it
  Ranges file;     // FLock (adjacent ranges of one open file are seen as one)
  Ranges append;   // AppendLock
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

const LayoutCase kLayouts[] = {
    {"default", LockLayoutDefault, {{0x40000000 + 129 + 28, 28}}, {{0x40000001, 0x3FFFFFFF}},
     {{0x40000001, 1}}},
    {"Clipper", LockLayoutClipper, {{1000000000 + 2, 1}},
     {{1000000000, 1 + 1000000000}},  // append byte 1000000000 + file 1000000001..
     {{1000000000, 1}}},
    {"FoxPro", LockLayoutFoxPro, {{0x40000000 + 129 + 28, 1}},
     {{0x40000000, 1 + 0x3FFFFFFD}},  // append byte 0x40000000 + file 0x40000001..
     {{0x40000000, 1}}},
    {"FoxPro CDX", LockLayoutFoxProCdx, {{0x7FFFFFFE - 2, 1}},
     {{0x77FFFFFF, 0x07FFFFFF + 1}},  // file 0x77FFFFFF..0x7FFFFFFD + append 0x7FFFFFFE
     {{0x7FFFFFFE, 1}}},
    {"large", LockLayoutLarge, {{0x7FFFFFFF00000001 + 2, 1}},
     {{0x7FFFFFFF00000001, 1 + 0xFFFFFFFE}},
     {{0x7FFFFFFF00000001, 1}}},
};

class LockLayoutTest : public LockTakingTest,
                       public ::testing::WithParamInterface<LayoutCase> {};

std::string OtherProcessSees(const std::string& path) {
  ProcessResult result = RunSelf("held-ranges", {path}, 30);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

TEST_P(LockLayoutTest, AnotherProcessSeesExactlyTheLayoutsBytes) {
  const LayoutCase& c = GetParam();
  LockLayout = c.layout;
  Use("x", &buffer_, sizeof buffer_);
  EXPECT_EQ(Area()->AreaLockLayout, c.layout);
  LockLayout = LockLayoutDefault;  // the area keeps the layout it was opened with
  ASSERT_TRUE(RLock(2));
  EXPECT_EQ(OtherProcessSees(Path("x.dbf")), RangesText(c.record2));
  ASSERT_TRUE(FLock());
  EXPECT_EQ(OtherProcessSees(Path("x.dbf")), RangesText(c.file));
  Unlock();
  ASSERT_TRUE(AppendLock());
  EXPECT_EQ(OtherProcessSees(Path("x.dbf")), RangesText(c.append));
  Append();
  EXPECT_EQ(HeaderRecordCount(Path("x.dbf")), 6u);
  Unlock();
  EXPECT_EQ(OtherProcessSees(Path("x.dbf")), "");

  // Another program's file lock of the layout (the file range alone) keeps appends out:
  // at AppendLock where the range holds the append byte, at Append where it does not.
  Held();  // opens the observer, which stands for the other program
  const TLockRange file = FileLockRange(c.layout);
  ASSERT_EQ(LockFileRange64(observer_.Handle, file.Offset, file.Length), 0);
  const int64_t size = FileSize(Path("x.dbf"));
  if (c.layout == LockLayoutDefault) {
    EXPECT_FALSE(AppendLock());
  } else {
    ASSERT_TRUE(AppendLock());
    auto raised = Raises([] { Append(); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Code, 33);
    EXPECT_EQ(raised->Context,
              "Lock refused: " + Area()->Table.FileName.str() + ", record 7 [APPEND]");
  }
  EXPECT_EQ(FileSize(Path("x.dbf")), size);
  Unlock();
  ASSERT_EQ(UnlockFileRange64(observer_.Handle, file.Offset, file.Length), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LockLayoutTest, ::testing::ValuesIn(kLayouts), CaseName());

TEST_P(LockLayoutTest, ARefusedFileLockKeepsTheRecordLocksHeld) {
  const LayoutCase& c = GetParam();
  LockLayout = c.layout;
  Use("x", &buffer_, sizeof buffer_);
  CurrentArea = 2;
  Use("x ALIAS OTHER", nullptr, 0);
  ASSERT_TRUE(AppendLock());
  CurrentArea = 1;
  ASSERT_TRUE(RLock(2));
  EXPECT_FALSE(FLock());
  EXPECT_EQ(DbStatus, 33);
  EXPECT_EQ(Area()->LockState, LockRecords);
  EXPECT_EQ(Listed(), std::vector<int32_t>{2});
  // Both areas' locks are still there, as another process sees them.
  Ranges expected = {c.append[0], c.record2[0]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(OtherProcessSees(Path("x.dbf")), RangesText(expected));
}

// Sizes the table file to `size` (the bytes past the old end are zero) and gives the last
// whole record a deletion byte: a record of zero bytes at the end is no record, the
// zero tail of space a killed writer reserved.
void SizeTableFile(const std::string& path, int64_t size, int64_t header, int64_t record) {
  std::filesystem::resize_file(path, uintmax_t(size));
  const int64_t last = (size - header) / record;
  if (last < 1) return;
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(header + (last - 1) * record);
  file.put(' ');
}

TEST_F(LockTakingTest, DataReachingTheLockAreaIsRefused) {
  struct Case {
    uint8_t layout;
    int64_t area_start;  // whole records past it reach the layout's lock area
  } cases[] = {{LockLayoutDefault, 0x40000001},
               {LockLayoutClipper, 1000000000},
               {LockLayoutFoxPro, 0x40000000},
               {LockLayoutFoxProCdx, 0x77FFFFFF}};
  Use("", nullptr, 0);
  for (const Case& c : cases) {
    // The first whole record that ends past the area's first byte.
    const int64_t records = (c.area_start - kHeaderLength) / kRecordLength + 1;
    LockLayout = c.layout;
    // One record less still ends below the area: that table is locked as usual.
    SizeTableFile(Path("x.dbf"), kHeaderLength + (records - 1) * kRecordLength, kHeaderLength,
                  kRecordLength);
    Use("x", &buffer_, sizeof buffer_);
    EXPECT_TRUE(FLock());
    Use("", nullptr, 0);
    SizeTableFile(Path("x.dbf"), kHeaderLength + records * kRecordLength, kHeaderLength,
                  kRecordLength);
    Use("x", &buffer_, sizeof buffer_);
    const std::string name = Area()->Table.FileName.str();
    for (const char* command : {"FLock", "AppendLock", "RLock(1)"}) {
      auto raised = Raises([command] {
        if (command[0] == 'F') FLock();
        if (command[0] == 'A') AppendLock();
        if (command[0] == 'R') RLock(1);
      });
      ASSERT_TRUE(raised) << command;
      EXPECT_EQ(raised->Code, 212);
      EXPECT_EQ(raised->Context, "Table data reaches the lock area of its layout: " + name +
                                     " [" + command + "]");
      EXPECT_EQ(Area()->LockState, LockNone);
      EXPECT_EQ(RangesText(Held()), "");
    }
    Use("", nullptr, 0);
    // The 64-bit layout serves the same table.
    LockLayout = LockLayoutLarge;
    Use("x", &buffer_, sizeof buffer_);
    EXPECT_TRUE(FLock());
    EXPECT_TRUE(RLock(1));
    Use("", nullptr, 0);
    std::filesystem::resize_file(Path("x.dbf"), kHeaderLength + 5 * kRecordLength);
  }
  // An append that would reach the area is refused before anything is written.
  // (The last whole record ends 3 bytes before the area; a new one would reach it.)
  const int64_t near = kHeaderLength + (1000000000 - kHeaderLength) / kRecordLength * kRecordLength;
  SizeTableFile(Path("x.dbf"), near, kHeaderLength, kRecordLength);
  LockLayout = LockLayoutClipper;
  Use("x", &buffer_, sizeof buffer_);
  ASSERT_TRUE(AppendLock());
  auto raised = Raises([] { Append(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, 212);
  EXPECT_EQ(FileSize(Path("x.dbf")), near);
}

// --- Across processes -----------------------------------------------------------------

TEST_F(LockTakingTest, RecordFileAndAppendLocksExcludeEachOtherAcrossProcesses) {
  struct Case {
    const char* held;  // by the other process
    bool rlock1, rlock3, flock, append_lock;
  } cases[] = {{"r3", true, false, false, true},
               {"f", false, false, false, false},
               {"a", true, true, false, false}};
  for (const Case& c : cases) {
    RunningProcess child = Holder(c.held);
    EXPECT_EQ(RLock(1), c.rlock1) << c.held;
    Unlock();
    EXPECT_EQ(RLock(3), c.rlock3) << c.held;
    Unlock();
    EXPECT_EQ(FLock(), c.flock) << c.held;
    Unlock();
    EXPECT_EQ(AppendLock(), c.append_lock) << c.held;
    Unlock();
    Release(child);
    // Released: everything can be had.
    EXPECT_TRUE(FLock()) << c.held;
    Unlock();
  }
}

TEST_F(LockTakingTest, LockTimeoutWaitsForAReleaseAndGivesUpAfterItsTime) {
  using Clock = std::chrono::steady_clock;
  // Released after 300 ms: a wait of up to 10 s gets the lock.
  RunningProcess child = Holder("a", 300);
  LockTimeout = 10000;
  auto start = Clock::now();
  EXPECT_TRUE(AppendLock());
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(waited.count(), 150);
  EXPECT_LT(waited.count(), 9000);
  Unlock();
  ProcessResult result = WaitProgram(child, 30);
  EXPECT_EQ(result.exit_code, 0) << result.err;

  // Held for good: 200 ms of tries, then the refusal.
  child = Holder("f");
  LockTimeout = 200;
  start = Clock::now();
  EXPECT_FALSE(RLock(2));
  waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(DbStatus, 33);
  EXPECT_GE(waited.count(), 190);
  EXPECT_LT(waited.count(), 3000);
  Release(child);
}

// Appends `count` records tagged with the process number, each under a lock of its own
// (FLock for odd process numbers, AppendLock for even ones); after every append the header
// must already count it. args: table, process, count.
int SharedAppenderChild(const std::vector<std::string>& args) {
  StartEngine();
  RaiseOnError = true;
  const int process = std::stoi(args[1]);
  const int count = std::stoi(args[2]);
  DemoBuffer record;
  try {
    Use(args[0], &record, sizeof record);
    LockTimeout = 20000;
    for (int i = 1; i <= count; ++i) {
      if (!(process % 2 == 1 ? FLock() : AppendLock())) return 91;
      record.CId = process * 100000 + i;
      record.Minute = process;
      Append();
      if (HeaderRecordCount(args[0]) != uint32_t(RecNo())) return 92;
      Unlock();
    }
    Use("", nullptr, 0);
  } catch (const EZorvaError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 94;
  }
  return 0;
}
ZORVA_CHILD_MODE("shared-appender", SharedAppenderChild);

// Checks that `path` holds exactly `processes` x `each` records, each process's in order, no
// deletion byte other than blank, and a header that counts them.
void ExpectEveryRecordOnce(const std::string& path, int processes, int each) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  const int64_t records = int64_t(processes) * each;
  ASSERT_GE(int64_t(bytes.size()), kHeaderLength + records * kRecordLength);
  EXPECT_LE(int64_t(bytes.size()), kHeaderLength + records * kRecordLength + 1);
  EXPECT_EQ(GetLe32(bytes.data() + 4), uint32_t(records));
  std::vector<int> last(size_t(processes) + 1, 0);
  int deleted_bytes = 0;
  for (int64_t n = 0; n < records; ++n) {
    const size_t at = size_t(kHeaderLength + n * kRecordLength);
    const std::string text(bytes.begin() + at, bytes.begin() + at + kRecordLength);
    if (text[0] != ' ') {
      ++deleted_bytes;
      continue;
    }
    const int64_t id = IdOfRecordText(text);
    const int process = int(id / 100000), i = int(id % 100000);
    ASSERT_GE(process, 1) << "record " << n + 1;
    ASSERT_LE(process, processes) << "record " << n + 1;
    ASSERT_EQ(i, last[size_t(process)] + 1) << "record " << n + 1 << ": lost or written twice";
    last[size_t(process)] = i;
  }
  EXPECT_EQ(deleted_bytes, 0);
  for (int p = 1; p <= processes; ++p) EXPECT_EQ(last[size_t(p)], each) << "process " << p;
}

TEST_F(LockTakingTest, SharedAppendsOfSeveralProcessesLoseAndDuplicateNothing) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 400;
  Use("", nullptr, 0);
  CreateDemoTable("shared.dbf");
  std::vector<RunningProcess> children;
  for (int p = 1; p <= kProcesses; ++p) {
    children.push_back(StartSelf("shared-appender", {Path("shared.dbf"), std::to_string(p),
                                                     std::to_string(kEach)}));
  }
  for (auto& child : children) {
    ProcessResult result = WaitProgram(child, 60);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  ExpectEveryRecordOnce(Path("shared.dbf"), kProcesses, kEach);
}

// Each cycle: shared Use, two appends under the append lock, close. args: table, process,
// cycles.
int OpenAppendCloseChild(const std::vector<std::string>& args) {
  StartEngine();
  RaiseOnError = true;
  const int process = std::stoi(args[1]);
  const int cycles = std::stoi(args[2]);
  DemoBuffer record;
  LockTimeout = 20000;
  try {
    for (int cycle = 0; cycle < cycles; ++cycle) {
      Use(args[0], &record, sizeof record);
      if (!AppendLock()) return 91;
      for (int k = 1; k <= 2; ++k) {
        record.CId = process * 100000 + cycle * 2 + k;
        Append();
      }
      Unlock();
      Use("", nullptr, 0);
    }
  } catch (const EZorvaError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 94;
  }
  return 0;
}
ZORVA_CHILD_MODE("open-append-close", OpenAppendCloseChild);

TEST_F(LockTakingTest, ClosesOfSharedAreasNeverMarkAnotherProcesssRecord) {
  constexpr int kProcesses = 8;
  constexpr int kCycles = 200;
  Use("", nullptr, 0);
  CreateDemoTable("closes.dbf");
  std::vector<RunningProcess> children;
  for (int p = 1; p <= kProcesses; ++p) {
    children.push_back(StartSelf("open-append-close", {Path("closes.dbf"), std::to_string(p),
                                                       std::to_string(kCycles)}));
  }
  for (auto& child : children) {
    ProcessResult result = WaitProgram(child, 60);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  ExpectEveryRecordOnce(Path("closes.dbf"), kProcesses, 2 * kCycles);
}

// The records of a demo-layout file up to the last whose deletion byte is not zero: what
// follows is the zero tail of the space a writer that ended under a held lock had
// reserved ahead (and perhaps one record whose store the end cut short, its deletion byte
// still zero).
int64_t RecordsBeforeZeroTail(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  int64_t n = (int64_t(bytes.size()) - kHeaderLength) / kRecordLength;
  while (n > 0 && bytes[size_t(kHeaderLength + (n - 1) * kRecordLength)] == 0) --n;
  return std::max<int64_t>(n, 0);
}

// Whether every byte of the file from `from` on is zero.
bool ZeroFrom(const std::string& path, int64_t from) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return std::all_of(bytes.begin() + std::min<int64_t>(from, int64_t(bytes.size())), bytes.end(),
                     [](uint8_t b) { return b == 0; });
}

// Appends `count` records and prints each record number once Append has returned; under
// one FLock when args[2] is "held", else with the append lock per record.
// args: table, count, mode.
int AnnouncingAppenderChild(const std::vector<std::string>& args) {
  StartEngine();
  RaiseOnError = true;
  DemoBuffer record;
  try {
    Use(args[0], &record, sizeof record);
    const bool held = args[2] == "held";
    if (held && !FLock()) return 91;
    for (int i = 1; i <= std::stoi(args[1]); ++i) {
      if (!held && !AppendLock()) return 91;
      record.CId = i;
      Append();
      if (!held) Unlock();
      std::printf("%d\n", i);
      std::fflush(stdout);
    }
    // Killed while the table is still open: nothing acknowledged may be missing.
    std::_Exit(0);
  } catch (const EZorvaError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 94;
  }
}
ZORVA_CHILD_MODE("announcing-appender", AnnouncingAppenderChild);

TEST_F(LockTakingTest, AReaderSeesEveryAcknowledgedSharedAppendAtOnce) {
  constexpr int kRecords = 200;
  for (const char* mode : {"held", "per-record"}) {
    Use("", nullptr, 0);
    CreateDemoTable("seen.dbf");
    RunningProcess child =
        StartSelf("announcing-appender", {Path("seen.dbf"), std::to_string(kRecords), mode});
    for (int i = 1; i <= kRecords; ++i) {
      const std::string line = ReadLine(child.out_fd, 20);
      ASSERT_EQ(line, std::to_string(i)) << mode;
      // The header and the record are in the file the moment the writer says so.
      ASSERT_GE(HeaderRecordCount(Path("seen.dbf")), uint32_t(i)) << mode;
      ASSERT_EQ(IdOfRecordText(DemoRecordText(Path("seen.dbf"), i)), i) << mode;
    }
    ProcessResult result = WaitProgram(child, 30);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The writer ended without closing: the table as it left it is whole. Under the held
    // lock the file grew through space reserved ahead, so the records may be followed by
    // zero bytes, which no count takes for records; with a lock per record it ends there.
    const int64_t records_end = kHeaderLength + kRecords * kRecordLength;
    EXPECT_EQ(HeaderRecordCount(Path("seen.dbf")), uint32_t(kRecords));
    if (std::string(mode) == "held") {
      EXPECT_GE(FileSize(Path("seen.dbf")), records_end);
      EXPECT_TRUE(ZeroFrom(Path("seen.dbf"), records_end));
      EXPECT_EQ(RecordsBeforeZeroTail(Path("seen.dbf")), kRecords);
      Use("seen", &buffer_, sizeof buffer_);
      EXPECT_EQ(RecCount(), kRecords) << mode;
      Use("", nullptr, 0);
    } else {
      EXPECT_EQ(FileSize(Path("seen.dbf")), records_end);
    }
  }
}

TEST_F(LockTakingTest, AWriterKilledWhileHoldingTheLockLosesNothingItAcknowledged) {
  std::srand(unsigned(std::time(nullptr)));
  for (const char* mode : {"held", "per-record"}) {
    Use("", nullptr, 0);
    CreateDemoTable("killed.dbf");
    RunningProcess child =
        StartSelf("announcing-appender", {Path("killed.dbf"), "1000000", mode});
    const int acknowledged = 50 + std::rand() % 400;
    for (int i = 1; i <= acknowledged; ++i) ASSERT_EQ(ReadLine(child.out_fd, 20), std::to_string(i));
    kill(child.pid, SIGKILL);
    ProcessResult result = WaitProgram(child, 30);
    EXPECT_EQ(result.signal, SIGKILL) << mode;
    // Every acknowledged record is whole and counted; the kill may have come between the
    // next record and its count, never before an acknowledged count.
    EXPECT_GE(HeaderRecordCount(Path("killed.dbf")), uint32_t(acknowledged)) << mode;
    for (int i = 1; i <= acknowledged; ++i) {
      ASSERT_EQ(IdOfRecordText(DemoRecordText(Path("killed.dbf"), i)), i) << mode;
    }
    // The lock died with the writer: the next sharer appends after the last whole record
    // (under the held lock the file may end in the zero tail of its reservation).
    const int64_t whole = RecordsBeforeZeroTail(Path("killed.dbf"));
    if (std::string(mode) != "held") {
      EXPECT_EQ(whole, (FileSize(Path("killed.dbf")) - kHeaderLength) / kRecordLength);
    }
    Use("killed", &buffer_, sizeof buffer_);
    ASSERT_TRUE(AppendLock());
    buffer_.CId = 999999;
    Append();
    Unlock();
    EXPECT_EQ(RecNo(), whole + 1) << mode;
    EXPECT_EQ(HeaderRecordCount(Path("killed.dbf")), uint32_t(whole + 1)) << mode;
    EXPECT_EQ(IdOfRecordText(DemoRecordText(Path("killed.dbf"), acknowledged)), acknowledged);
    EXPECT_TRUE(ZeroFrom(Path("killed.dbf"), kHeaderLength + (whole + 1) * kRecordLength));
  }
}

// Rewrites records under their record locks and prints each record number once the change
// has returned: even numbers get a new C_ID, odd ones the deletion mark. args: table, count.
int AnnouncingRewriterChild(const std::vector<std::string>& args) {
  StartEngine();
  RaiseOnError = true;
  DemoBuffer record;
  try {
    Use(args[0], &record, sizeof record);
    for (int32_t n = 1; n <= std::stoi(args[1]); ++n) {
      if (!RLock(n)) return 91;
      GoTo(n);
      if (n % 2 == 0) {
        record.CId = 1000 + n;
        Replace();
      } else {
        Delete();
      }
      UnlockRec(n);
      std::printf("%d\n", n);
      std::fflush(stdout);
    }
    std::_Exit(0);  // no close: the rewrites must already be in the file
  } catch (const EZorvaError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 94;
  }
}
ZORVA_CHILD_MODE("announcing-rewriter", AnnouncingRewriterChild);

TEST_F(LockTakingTest, AReaderSeesEverySharedRewriteAtOnce) {
  // The five records of the set-up, rewritten by another process while this one reads.
  RunningProcess child = StartSelf("announcing-rewriter", {Path("x.dbf"), "5"});
  for (int n = 1; n <= 5; ++n) {
    ASSERT_EQ(ReadLine(child.out_fd, 20), std::to_string(n));
    const std::string text = DemoRecordText(Path("x.dbf"), n);
    if (n % 2 == 0) {
      EXPECT_EQ(text[0], ' ') << n;
      EXPECT_EQ(IdOfRecordText(text), 1000 + n) << n;
    } else {
      EXPECT_EQ(text[0], '*') << n;
      EXPECT_EQ(IdOfRecordText(text), n) << n;
    }
    // And through the engine, in this process's own shared area.
    GoTo(n);
    const int32_t id = buffer_.CId;  // a packed member: copied before it is compared
    EXPECT_EQ(id, n % 2 == 0 ? 1000 + n : n) << n;
    EXPECT_EQ(Deleted(), n % 2 == 1) << n;
  }
  ProcessResult result = WaitProgram(child, 30);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// Counts the reservations ahead (fallocate) while it lives; each is the real call.
class CountedReservations {
 public:
  CountedReservations() {
    count_ = 0;
    AllocateFunctionForTests = Allocate;
  }
  ~CountedReservations() { AllocateFunctionForTests = nullptr; }
  CountedReservations(const CountedReservations&) = delete;
  CountedReservations& operator=(const CountedReservations&) = delete;
  int Count() const { return count_; }

 private:
  static int Allocate(int fd, int mode, long long offset, long long length) {
    ++count_;
    return fallocate(fd, mode, off_t(offset), off_t(length));
  }
  static inline int count_ = 0;
};

// Appends ids first..last to the current area under the lock it holds.
void AppendIds(DemoBuffer& buffer, int32_t first, int32_t last) {
  for (int32_t id = first; id <= last; ++id) {
    buffer.CId = id;
    Append();
  }
}

TEST_F(LockTakingTest, OnlyAHeldLockWithManyAppendsGrowsThroughAReservationAndItsReleaseCutsIt) {
  const auto records_end = [](int64_t n) { return kHeaderLength + n * kRecordLength; };
  CountedReservations reservations;
  // A lock per record writes each through the system, as before: no reservation, no tail.
  for (int32_t id = 6; id <= 45; ++id) {
    ASSERT_TRUE(AppendLock());
    AppendIds(buffer_, id, id);
    Unlock();
    ASSERT_EQ(FileSize(Path("x.dbf")), records_end(id));
  }
  EXPECT_EQ(reservations.Count(), 0);
  // Nor do the first appends under one held lock.
  struct Case {
    const char* name;
    bool (*lock)();
    bool covers_records;
  };
  const Case cases[] = {{"AppendLock", AppendLock, false}, {"FLock", FLock, true}};
  int32_t count = 45;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = reservations.Count();
    ASSERT_TRUE(c.lock());
    AppendIds(buffer_, count + 1, count + int32_t(kAppendsBeforeHeldGrowth) - 1);
    count += int32_t(kAppendsBeforeHeldGrowth) - 1;
    EXPECT_EQ(reservations.Count(), before);
    EXPECT_EQ(FileSize(Path("x.dbf")), records_end(count));
    // Then the file grows through space reserved ahead: longer on disk than its records.
    AppendIds(buffer_, count + 1, count + 100);
    count += 100;
    EXPECT_GT(reservations.Count(), before);
    EXPECT_GT(FileSize(Path("x.dbf")), records_end(count));
    EXPECT_TRUE(ZeroFrom(Path("x.dbf"), records_end(count)));
    EXPECT_EQ(HeaderRecordCount(Path("x.dbf")), uint32_t(count));
    // This area and another opener of the table count the records, not the tail.
    EXPECT_EQ(RecCount(), count);
    GoBottom();
    EXPECT_EQ(RecNo(), count);
    EXPECT_EQ(int32_t(buffer_.CId), count);
    CurrentArea = 2;
    DemoBuffer other;
    Use("x ALIAS OTHER", &other, sizeof other);
    EXPECT_EQ(RecCount(), count);
    GoTo(count - 50);
    EXPECT_EQ(int32_t(other.CId), count - 50);
    EXPECT_FALSE(AppendLock());  // the holder's lock keeps every other appender out
    EXPECT_EQ(DbStatus, kLockViolation);
    Use("", nullptr, 0);
    CurrentArea = 1;
    // A record rewritten under the file lock lands in place.
    if (c.covers_records) {
      GoTo(count - 1);
      buffer_.CId = -7;
      Replace();
    }
    Unlock();
    EXPECT_EQ(FileSize(Path("x.dbf")), records_end(count));
    EXPECT_EQ(IdOfRecordText(DemoRecordText(Path("x.dbf"), count - 1)),
              c.covers_records ? -7 : count - 1);
    EXPECT_EQ(IdOfRecordText(DemoRecordText(Path("x.dbf"), count)), count);
  }
  // RLock gives the append byte up, and the tail goes first.
  ASSERT_TRUE(AppendLock());
  AppendIds(buffer_, count + 1, count + 40);
  count += 40;
  EXPECT_GT(FileSize(Path("x.dbf")), records_end(count));
  ASSERT_TRUE(RLock(1));
  EXPECT_EQ(FileSize(Path("x.dbf")), records_end(count));
  Unlock();
  // Every write flushed commits the header and the end marker with each record: those go
  // through the system, never into a window another record's store would then cover.
  ASSERT_TRUE(AppendLock());
  AppendIds(buffer_, count + 1, count + 40);
  count += 40;
  EXPECT_GT(FileSize(Path("x.dbf")), records_end(count));
  {
    struct Restore {
      ~Restore() { FlushEveryWrite = false; }
    } restore;
    FlushEveryWrite = true;
    AppendIds(buffer_, count + 1, count + 1);
  }
  count += 1;
  EXPECT_EQ(FileSize(Path("x.dbf")), records_end(count) + 1);
  Unlock();
  EXPECT_EQ(FileSize(Path("x.dbf")), records_end(count) + 1);
  // A close under the held lock cuts it too, then writes the end marker and the header.
  ASSERT_TRUE(FLock());
  AppendIds(buffer_, count + 1, count + 40);
  count += 40;
  Use("", nullptr, 0);
  EXPECT_EQ(FileSize(Path("x.dbf")), records_end(count) + 1);
  EXPECT_EQ(HeaderRecordCount(Path("x.dbf")), uint32_t(count));
  Use("x", &buffer_, sizeof buffer_);
  EXPECT_EQ(RecCount(), count);
  for (int32_t n = 1; n <= count; ++n) {
    GoTo(n);
    const int32_t id = buffer_.CId;
    if (id != n && id != -7) {
      ADD_FAILURE() << "record " << n << " holds " << id;
      break;
    }
  }
}

// Cuts the table file to `keep` bytes at the n-th read from the system, as a shared writer
// letting its lock go cuts its reserved tail, between the size query and that read.
struct CutAtRead {
  static inline int reads_left = 0;
  static inline int64_t keep = 0;
  static long Read(int fd, void* buffer, unsigned long count, long long offset) {
    if (--reads_left == 0 && ftruncate(fd, off_t(keep)) != 0) return -1;
    return long(pread(fd, buffer, count, off_t(offset)));
  }
};

TEST_F(LockTakingTest, ACountLearnsTheSizeAgainWhenTheFileIsCutUnderIt) {
  // Five records and the zero tail of a reservation, cut back at the first read of the
  // count (the last record's deletion byte) or at the second (the scan for the last
  // record that is not zero bytes).
  const int64_t records_end = kHeaderLength + 5 * kRecordLength;
  for (const int read : {1, 2}) {
    SCOPED_TRACE("cut at read " + std::to_string(read));
    ASSERT_EQ(truncate(Path("x.dbf").c_str(), off_t(records_end + 256 * 1024)), 0);
    CutAtRead::reads_left = read;
    CutAtRead::keep = records_end;
    ReadFunctionForTests = CutAtRead::Read;
    const int32_t count = RecCount();
    ReadFunctionForTests = nullptr;
    EXPECT_LE(CutAtRead::reads_left, 0);  // the cut came
    EXPECT_EQ(count, 5);
    EXPECT_EQ(FileSize(Path("x.dbf")), records_end);
  }
}

}  // namespace
}  // namespace zorva::testing
