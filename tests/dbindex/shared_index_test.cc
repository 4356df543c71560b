// An index across real processes: what one process adds is in the index another process
// holds open (its cached pages are dropped when the file's change counter moved), both
// processes' keys end up in one valid tree, and a process that ends in the middle of a
// change leaves an index the next exclusive open rebuilds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/common/child.h"
#include "tests/dbindex/index_commands_fixture.h"

namespace zorva::testing {
namespace {

// Child: in DIR, opens people shared and appends COUNT records, each under the append lock;
// with a fourth argument "exclusive", opens it exclusively and appends without locks.
int AppendPeopleChild(const std::vector<std::string>& args) {
  if (args.size() != 3 && args.size() != 4) return 90;
  const bool exclusive = args.size() == 4 && args[3] == "exclusive";
  StartEngine();
  RaiseOnError = true;
  ScopedChdir into(args[0]);
  Century = true;
  PeopleBuffer buffer;
  try {
    Use(exclusive ? "people EXCLUSIVE" : "people", &buffer, sizeof buffer);
    LockTimeout = 10000;
    std::mt19937 random(uint32_t(std::stoul(args[2])));
    // One append lock per record, so that other processes' appends come in between.
    for (int i = 0; i < std::stoi(args[1]); ++i) {
      if (!exclusive && !AppendLock()) return 92;
      FillPeople(buffer, random);
      Append();
      if (!exclusive) Unlock();
    }
    CloseArea();
  } catch (const EZorvaError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 91;
  }
  return 0;
}
ZORVA_CHILD_MODE("index-append-people", AppendPeopleChild);

TEST_F(PeopleIndexTest, AnotherProcessesAppendsAreInTheIndexThisProcessHolds) {
  Build(100);
  CloseArea();
  Use("people", &buffer_, sizeof buffer_);
  SetOrder("NAME");
  ASSERT_EQ(WalkOrder().size(), 100u);  // pages now cached here

  const ProcessResult child = RunSelf("index-append-people", {dir_.path(), "300", "4"}, 60);
  ASSERT_FALSE(child.timed_out);
  ASSERT_EQ(child.exit_code, 0) << child.err;

  RefreshRecordCount();
  EXPECT_EQ(Table().RecordCount, 400);
  EXPECT_EQ(WalkOrder(), EvaluatedOrder(*CurrentIndexes()->Files[0], 3, Table()));
  // This process adds more on top of what the other wrote.
  ASSERT_TRUE(AppendLock());
  std::mt19937 random(8);
  for (int i = 0; i < 100; ++i) {
    FillPeople(buffer_, random);
    Append();
  }
  Unlock();
  ExpectOrdersMatchTheRecords();
  CloseArea();

  // And a third process sees all of it.
  const ProcessResult again = RunSelf("index-append-people", {dir_.path(), "1", "5"}, 60);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
  EXPECT_EQ(Table().RecordCount, 501);
  ExpectOrdersMatchTheRecords();
}

// Several processes appending at once, each record under the append lock: every tag ends
// with every record once, in key order, in one valid tree.
TEST_F(PeopleIndexTest, ProcessesAppendingAtOnceLeaveOneValidTree) {
  Build(20);
  CloseArea();
  std::vector<RunningProcess> children;
  for (const char* seed : {"31", "32", "33"}) {
    children.push_back(StartSelf("index-append-people", {dir_.path(), "150", seed}));
  }
  for (RunningProcess& child : children) {
    const ProcessResult result = WaitProgram(child, 60);
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
  EXPECT_EQ(Table().RecordCount, 470);
  ExpectOrdersMatchTheRecords();
  for (const char* tag : {"AMOUNT", "BORN", "MEMBER", "NAME"}) {
    SetOrder(tag);
    EXPECT_EQ(OrdKeyCount(), 470) << tag;
  }
  ExpectCheckerAgrees();
}

}  // namespace
}  // namespace zorva::testing

namespace zorva::testing {
namespace {

// Child: in DIR, opens people exclusive and appends (COUNT records, or without end for 0);
// after COUNT it ends without closing anything.
int AppendPeopleThenVanish(const std::vector<std::string>& args) {
  if (args.size() != 2) return 90;
  StartEngine();
  RaiseOnError = true;
  ScopedChdir into(args[0]);
  Century = true;
  PeopleBuffer buffer;
  Use("people EXCLUSIVE", &buffer, sizeof buffer);
  std::mt19937 random(12);
  const int count = std::stoi(args[1]);
  for (int i = 0; count == 0 || i < count; ++i) {
    FillPeople(buffer, random);
    Append();
  }
  std::_Exit(0);
}
ZORVA_CHILD_MODE("index-append-vanish", AppendPeopleThenVanish);

// An exclusive area keeps its keys and pages in memory while it appends; its close puts
// every one of them in the file, where another process finds them in a shared open.
TEST_F(PeopleIndexTest, AnExclusiveAppendersKeysAreInTheFileAfterItCloses) {
  Build(20);
  CloseArea();
  const ProcessResult appended =
      RunSelf("index-append-people", {dir_.path(), "3000", "13", "exclusive"}, 60);
  ASSERT_EQ(appended.exit_code, 0) << appended.err;
  Use("people", &buffer_, sizeof buffer_);
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(Table().RecordCount, 3020);
  ExpectOrdersMatchTheRecords();
  CloseArea();
  ZORVA_REQUIRE(PythonAvailable(), "python3");
  std::string report;
  EXPECT_EQ(RunCdxCheck(dir_.path(), report), 0) << report;
  EXPECT_THAT(report, ::testing::HasSubstr("bytes ok"));
}

// A process that ends in the middle of changing an index leaves its mark: the next
// exclusive open rebuilds every tag from the records; a shared open refuses the index.
TEST_F(PeopleIndexTest, AnIndexLeftInTheMiddleOfAChangeIsRebuiltOnTheNextOpen) {
  Build(50);
  CloseArea();
  const ProcessResult vanished = RunSelf("index-append-vanish", {dir_.path(), "700"}, 60);
  ASSERT_EQ(vanished.exit_code, 0) << vanished.err;

  // Shared: the index is refused, the table stays usable.
  const auto refused = Raises([&] { Use("people", &buffer_, sizeof buffer_); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Code, 222);
  EXPECT_THAT(refused->Context, ::testing::HasSubstr("was being changed"));
  ASSERT_NE(CurrentWorkArea(), nullptr);
  EXPECT_EQ(CurrentIndexes() == nullptr || CurrentIndexes()->Files.empty(), true);
  CloseArea();

  Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
  ASSERT_EQ(DbStatus, 0);
  EXPECT_GE(Table().RecordCount, 50);
  ExpectOrdersMatchTheRecords();
  AppendOneAndCheck();
}

// What the index file holds at its update mark (offset 488) on disk, read beside the engine.
std::string on_disk_index;
bool MarkOnDisk() {
  const int fd = open(on_disk_index.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t mark[4] = {};
  const bool read = fd >= 0 && pread(fd, mark, 4, 488) == 4;
  if (fd >= 0) close(fd);
  return read && (mark[0] | mark[1] | mark[2] | mark[3]) != 0;
}
int writes_seen = 0;
int writes_seen_marked = 0;
// A record hook that changes nothing: it runs right before the record's bytes are written.
void NoteMarkBeforeWrite(uint8_t*, int32_t) {
  ++writes_seen;
  if (MarkOnDisk()) ++writes_seen_marked;
}

// An index file is marked on disk before an appended record is written, so that a kill
// between the record and its keys leaves a file the next exclusive open rebuilds. An
// exclusive area keeps its index changes in memory: the first record after the open is
// marked too (it used to be written before the mark), and so are the records after the pages
// kept in memory were written out. A shared area marks the file under its writer lock before
// the record (it used to mark it after, when the keys went in) and clears it with the keys.
TEST_F(PeopleIndexTest, AnIndexIsMarkedBeforeAnAppendedRecordIsWritten) {
  struct Case {
    const char* use;
    int appends;  // an exclusive area's enough for its pages to be written out more than once
  };
  for (const Case& c : {Case{"people EXCLUSIVE", 20000}, Case{"people", 300}}) {
    SCOPED_TRACE(c.use);
    Build(10);
    CloseArea();
    on_disk_index = Path("people.cdx");
    ASSERT_FALSE(MarkOnDisk());
    Use(c.use, &buffer_, sizeof buffer_);
    ASSERT_EQ(DbStatus, 0);
    const bool shared = !CurrentWorkArea()->Exclusive;
    CurrentWorkArea()->Table.WriteHook = NoteMarkBeforeWrite;
    writes_seen = writes_seen_marked = 0;
    std::mt19937 random(5);
    if (shared) {
      ASSERT_TRUE(AppendLock());
    }
    for (int i = 0; i < c.appends; ++i) {
      FillPeople(buffer_, random);
      Append();
      ASSERT_EQ(DbStatus, 0);
      if (shared) {
        EXPECT_FALSE(MarkOnDisk()) << "a shared append's keys are in when it returns";
      }
    }
    if (shared) Unlock();
    CurrentWorkArea()->Table.WriteHook = nullptr;
    EXPECT_EQ(writes_seen, c.appends);
    EXPECT_EQ(writes_seen_marked, writes_seen);
    ExpectOrdersMatchTheRecords();
    CloseArea();
    EXPECT_FALSE(MarkOnDisk());  // a clean close clears it
  }
}

// A shared append whose index another writer holds (its lock byte past any page) is refused
// before its record is written: the table keeps its count, the index its mark-free state;
// once the lock is free the next append goes in with its keys.
TEST_F(PeopleIndexTest, ASharedAppendWaitsForTheIndexBeforeItWritesItsRecord) {
  Build(10);
  CloseArea();
  on_disk_index = Path("people.cdx");
  Use("people", &buffer_, sizeof buffer_);
  ASSERT_EQ(DbStatus, 0);
  const uint32_t wait_before = IndexLockWaitMilliseconds;
  IndexLockWaitMilliseconds = 30;
  // A lock of another open file description conflicts as another process's would.
  const int other = open(on_disk_index.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(0xFFFFFFFFu);
  lock.l_len = 1;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &lock), 0);

  ASSERT_TRUE(AppendLock());
  const int64_t size = FileSize(Path("people.dbf"));
  std::mt19937 random(3);
  FillPeople(buffer_, random);
  const auto refused = Raises([&] { Append(); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Code, kLockViolation);
  EXPECT_THAT(refused->Context, ::testing::HasSubstr("people.cdx"));
  EXPECT_EQ(FileSize(Path("people.dbf")), size);
  EXPECT_EQ(Table().RecordCount, 10);
  EXPECT_FALSE(MarkOnDisk());

  lock.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &lock), 0);
  close(other);
  IndexLockWaitMilliseconds = wait_before;
  Append();
  ASSERT_EQ(DbStatus, 0);
  Unlock();
  EXPECT_EQ(Table().RecordCount, 11);
  EXPECT_FALSE(MarkOnDisk());
  ExpectOrdersMatchTheRecords();
}

// Kills the appending child once the table has grown to `target` bytes (or 30 seconds
// passed), polling every `poll` plus up to as long again at random.
void KillOnceTheTableHas(RunningProcess& child, const std::string& table, int64_t target,
                         std::chrono::microseconds poll, std::mt19937& random) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (FileSize(table) < target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(poll + std::chrono::microseconds(random() % (poll.count() + 1)));
  }
  kill(child.pid, SIGKILL);
  const ProcessResult result = WaitProgram(child, 30);
  ASSERT_EQ(result.signal, SIGKILL) << result.err;
}

TEST_F(PeopleIndexTest, AKilledAppenderLeavesAnIndexThatMatchesTheTableAfterTheNextOpen) {
  Build(10);
  CloseArea();
  auto child = StartSelf("index-append-vanish", {dir_.path(), "0"});
  std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int64_t target = 200 * 1024 + int64_t(random() % (400 * 1024));
  KillOnceTheTableHas(child, Path("people.dbf"), target, std::chrono::milliseconds(2), random);
  if (HasFatalFailure()) return;

  Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
  ASSERT_EQ(DbStatus, 0);
  ExpectOrdersMatchTheRecords();
  AppendOneAndCheck();
}

}  // namespace
}  // namespace zorva::testing

namespace zorva::testing {
namespace {

// Processes appending to a shared table killed at random moments: whatever the moment, the
// next exclusive open finds every record in every tag (the file marked while a record may be
// without its keys is rebuilt, without walking trees a cut-short write may have left pointing
// past the file's end), and the open after that agrees.
TEST_F(PeopleIndexTest, KilledSharedAppendersLeaveAnIndexThatMatchesTheTable) {
  std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    Build(10);
    CloseArea();
    const int64_t start = FileSize(Path("people.dbf"));
    auto child =
        StartSelf("index-append-people", {dir_.path(), "1000000", std::to_string(40 + trial)});
    const int64_t target = start + 2 * 1024 + int64_t(random() % (40 * 1024));
    KillOnceTheTableHas(child, Path("people.dbf"), target, std::chrono::microseconds(400),
                        random);
    if (HasFatalFailure()) return;

    Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
    ASSERT_EQ(DbStatus, 0);
    ExpectOrdersMatchTheRecords();
    ExpectCheckerAgrees();
    CloseArea();
    Use("people", &buffer_, sizeof buffer_);
    ASSERT_EQ(DbStatus, 0);
    ExpectOrdersMatchTheRecords();
    CloseArea();
  }
}

}  // namespace
}  // namespace zorva::testing
