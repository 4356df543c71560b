// Record changes seen from other processes: a pack killed at random moments loses no live
// record and leaves none twice once the table is next opened exclusively, and a shared
// area's moves show a record another process has just rewritten.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "tests/common/child.h"
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

bool WaitForFile(const std::string& path, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!FileExists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Opens the table exclusive, says so through the file `ready`, packs it and closes it.
// args: table, ready.
int Packer(const std::vector<std::string>& args) {
  StartEngine();
  RaiseOnError = true;
  DemoBuffer buffer;
  try {
    Use(args[0] + " EXCLUSIVE", &buffer, sizeof buffer);
    WriteFileBytes(args[1], {'1'});
    Pack();
    Use("", nullptr, 0);
  } catch (const EZorvaError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 90;
  }
  return 0;
}
ZORVA_CHILD_MODE("packer", Packer);

// Rewrites one record of a shared table under the whole-file lock: C_ID := value.
// args: table, record, value.
int Rewriter(const std::vector<std::string>& args) {
  StartEngine();
  RaiseOnError = true;
  DemoBuffer buffer;
  try {
    Use(args[0], &buffer, sizeof buffer);
    TWorkArea& area = *CurrentWorkArea();
    if (area.Exclusive) return 91;
    if (LockRegion(false, area.Table.File.Handle, LockBase + 1, FileLockLength) != 0) return 92;
    area.LockState = LockWholeFile;
    GoTo(std::stoi(args[1]));
    buffer.CId = std::stoi(args[2]);
    Replace();
    Unlock();
    Use("", nullptr, 0);
  } catch (const EZorvaError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 90;
  }
  return 0;
}
ZORVA_CHILD_MODE("rewriter", Rewriter);

// Whether the descriptor is the pack's journal (its name ends in ".pack").
bool IsJournal(int fd) {
  char name[PATH_MAX];
  const ssize_t length =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
  return length > 5 && std::string_view(name, size_t(length)).ends_with(".pack");
}

// Writes as the system does and dies at once after the first write to the table's header
// (at offset 0): the moment a pack has written its smaller count.
long WriteThenDieAfterTheHeader(int fd, const void* buffer, unsigned long count, long long offset) {
  const long written = pwrite(fd, buffer, count, offset);
  if (offset == 0 && !IsJournal(fd)) kill(getpid(), SIGKILL);
  return written;
}

// Opens the table exclusive and packs it, dying right after the header write.
// args: table.
int PackerDyingAfterTheHeader(const std::vector<std::string>& args) {
  StartEngine();
  RaiseOnError = true;
  DemoBuffer buffer;
  try {
    Use(args[0] + " EXCLUSIVE", &buffer, sizeof buffer);
    WriteFunctionForTests = WriteThenDieAfterTheHeader;
    Pack();
  } catch (const EZorvaError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 90;
  }
  return 0;
}
ZORVA_CHILD_MODE("packer-dying-after-the-header", PackerDyingAfterTheHeader);

// Opens the memo table exclusive and packs it, dying right before its n-th read, write,
// sync or cut through the system (or not at all when the pack makes fewer); prints the
// number it made when it lives. args: table, n.
int calls_to_die_at = 0, calls_made = 0;
void CountCall() {
  if (++calls_made == calls_to_die_at) kill(getpid(), SIGKILL);
}
int MemoPackerDyingAt(const std::vector<std::string>& args) {
  StartEngine();
  RaiseOnError = true;
  calls_to_die_at = std::stoi(args[1]);
  try {
    Use(args[0] + " EXCLUSIVE", nullptr, 0);
    WriteFunctionForTests = [](int fd, const void* buffer, unsigned long count,
                               long long offset) -> long {
      CountCall();
      return long(pwrite(fd, buffer, count, off_t(offset)));
    };
    ReadFunctionForTests = [](int fd, void* buffer, unsigned long count,
                              long long offset) -> long {
      CountCall();
      return long(pread(fd, buffer, count, off_t(offset)));
    };
    SyncFunctionForTests = [](int fd) {
      CountCall();
      return fsync(fd);
    };
    TruncateFunctionForTests = [](int fd, long long size) {
      CountCall();
      return ftruncate(fd, off_t(size));
    };
    Pack();
    WriteFunctionForTests = nullptr;
    ReadFunctionForTests = nullptr;
    SyncFunctionForTests = nullptr;
    TruncateFunctionForTests = nullptr;
    std::printf("%d\n", calls_made);
    Use("", nullptr, 0);
  } catch (const EZorvaError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 90;
  }
  return 0;
}
ZORVA_CHILD_MODE("memo-packer-dying-at", MemoPackerDyingAt);

class EditProcessesTest : public CommandTest {};

// The record count a reopened table has (the header reconciled with the file); -1 when it
// does not open. Shared, unless asked for exclusive (which finishes a pack left unfinished).
int32_t CountAtOpen(const std::string& path, bool exclusive = false) {
  TDbfTable table;
  table.FileName = path;
  FileOpenMode = exclusive ? kOpenModeReadWriteExclusive : 64;
  AutoReport = false;
  OpenDbf(table);
  AutoReport = true;
  FileOpenMode = 18;
  const int32_t count = DbStatus == 0 ? table.RecordCount : -1;
  if (DbStatus == 0) CloseDbf(table);
  return count;
}

// The C_IDs of the live records among the first `count` records of a demo-layout file
// (count held to the records the file holds), in file order.
std::vector<int32_t> LiveIds(const std::vector<uint8_t>& bytes, int64_t count) {
  const int64_t present = (int64_t(bytes.size()) - kDemoHeaderLength) / kDemoRecordLength;
  std::vector<int32_t> ids;
  for (int64_t n = 0; n < std::min(count, present); ++n) {
    const uint8_t* record = bytes.data() + kDemoHeaderLength + n * kDemoRecordLength;
    if (record[0] == '*') continue;
    ids.push_back(std::stoi(std::string(reinterpret_cast<const char*>(record) + 1, 10)));
  }
  return ids;
}

TEST_F(EditProcessesTest, APackKilledAtAnyMomentLosesNoLiveRecord) {
  constexpr int kRecords = 60000;
  std::mt19937 random(20240229);
  CreateDemoTable("template.dbf");
  DemoBuffer buffer;
  Use("template EXCLUSIVE", &buffer, sizeof buffer);
  std::vector<int32_t> live;
  for (int i = 1; i <= kRecords; ++i) {
    const bool deleted = random() % 2 == 0;
    buffer = {uint8_t(deleted), i, 0, 0};
    if (!deleted) live.push_back(i);
    Append();
  }
  Use("", nullptr, 0);
  const std::vector<uint8_t> original = ReadFileBytes("template.dbf");
  const std::string table = Path("p.dbf"), ready = Path("ready"), journal = table + ".pack";

  // One whole pack first, to learn how long the window from `ready` to the end is.
  WriteFileBytes(table, original);
  RunningProcess first = StartSelf("packer", {table, ready});
  ASSERT_TRUE(WaitForFile(ready, 30));
  const auto started = std::chrono::steady_clock::now();
  ProcessResult whole = WaitProgram(first, 60);
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  ASSERT_EQ(LiveIds(ReadFileBytes(table), kRecords), live);
  ASSERT_FALSE(FileExists(journal));

  int killed_midway = 0, half_done = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    WriteFileBytes(table, original);
    std::remove(ready.c_str());
    RunningProcess child = StartSelf("packer", {table, ready});
    ASSERT_TRUE(WaitForFile(ready, 30));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (window.count() + 1)));
    kill(child.pid, SIGKILL);
    ProcessResult result = WaitProgram(child, 30);
    ASSERT_FALSE(result.timed_out);
    if (result.signal == SIGKILL) ++killed_midway;

    // A pack that did not end left its journal: a shared open is refused. Without one the
    // table is the original (killed before the pack began), or packed with the packed count.
    bool untouched = false;
    if (FileExists(journal)) {
      ++half_done;
      EXPECT_EQ(CountAtOpen(table), -1);
    } else {
      const std::vector<uint8_t> bytes = ReadFileBytes(table);
      const int32_t count = CountAtOpen(table);
      untouched = count == kRecords;
      if (untouched) {
        EXPECT_EQ(bytes, original);
      } else {
        EXPECT_EQ(count, int32_t(live.size()));
        EXPECT_EQ(LiveIds(bytes, count), live);
      }
    }
    if (untouched) continue;
    // The next exclusive open finishes it: every live record once, in order, nothing else.
    ASSERT_EQ(CountAtOpen(table, true), int32_t(live.size()));
    EXPECT_FALSE(FileExists(journal));
    EXPECT_EQ(LiveIds(ReadFileBytes(table), kRecords), live);
    EXPECT_EQ(FileSize(table), kDemoHeaderLength + int64_t(live.size()) * kDemoRecordLength + 1);
  }
  EXPECT_GT(killed_midway, 0);
  RecordProperty("killed_while_packing", killed_midway);
  RecordProperty("left_half_done", half_done);
}

// The kill right after the pack's smaller count reached the header, before its journal
// went: the exclusive open finds nothing left to move and ends with the packed records
// only, none twice; it packs again to the same records.
TEST_F(EditProcessesTest, APackKilledOnceItsCountIsWrittenLeavesNoCopies) {
  struct Case {
    const char* name;
    int records;
    int deleted_every;  // record i is deleted when i % deleted_every == 0
  } cases[] = {{"every other record deleted", 6000, 2},
               {"few deleted", 6000, 97},
               {"all but the first deleted", 300, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = Path(std::string("k") + std::to_string(c.deleted_every) + ".dbf");
    CreateDemoTable(table);
    DemoBuffer buffer;
    Use(table + " EXCLUSIVE", &buffer, sizeof buffer);
    std::vector<int32_t> live;
    for (int i = 1; i <= c.records; ++i) {
      const bool deleted = i > 1 && i % c.deleted_every == 0;
      buffer = {uint8_t(deleted), i, 0, 0};
      if (!deleted) live.push_back(i);
      Append();
    }
    Use("", nullptr, 0);
    ProcessResult killed = RunSelf("packer-dying-after-the-header", {table}, 60);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    EXPECT_EQ(HeaderRecordCount(table), live.size());
    EXPECT_TRUE(FileExists(table + ".pack"));
    const int32_t count = CountAtOpen(table, true);
    EXPECT_EQ(count, int32_t(live.size()));
    EXPECT_FALSE(FileExists(table + ".pack"));
    EXPECT_EQ(LiveIds(ReadFileBytes(table), c.records), live);
    ProcessResult again = RunSelf("packer", {table, Path("ready")}, 60);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(HeaderRecordCount(table), live.size());
    EXPECT_EQ(LiveIds(ReadFileBytes(table), c.records), live);
    EXPECT_EQ(FileSize(table), kDemoHeaderLength + int64_t(live.size()) * kDemoRecordLength + 1);
  }
}

TEST_F(EditProcessesTest, ASharedAreaSeesARecordAnotherProcessHasJustRewritten) {
  CreateDemoTable("s.dbf");
  DemoBuffer buffer;
  Use("s EXCLUSIVE", &buffer, sizeof buffer);
  for (int i = 1; i <= 3; ++i) {
    buffer = {0, i, 0, 0};
    Append();
  }
  Use("s", &buffer, sizeof buffer);
  ASSERT_FALSE(Area()->Exclusive);
  const std::string table = Path("s.dbf");
  auto rewrite = [&](int record, int value) {
    ProcessResult result = RunSelf("rewriter", {table, std::to_string(record),
                                                std::to_string(value)}, 30);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  };

  GoTo(2);
  ASSERT_EQ(+buffer.CId, 2);
  rewrite(2, 200);
  GoTo(2);
  EXPECT_EQ(+buffer.CId, 200);
  rewrite(2, 201);
  Skip(0);
  EXPECT_EQ(+buffer.CId, 201);
  rewrite(3, 300);
  Skip();
  EXPECT_EQ(+buffer.CId, 300);
  rewrite(1, 100);
  GoTop();
  EXPECT_EQ(+buffer.CId, 100);
  rewrite(2, 202);
  Skip();
  EXPECT_EQ(+buffer.CId, 202);
  rewrite(1, 101);
  Skip(-1);
  EXPECT_EQ(+buffer.CId, 101);
}

}  // namespace
}  // namespace zorva::testing

namespace zorva::testing {
namespace {

std::string MemoText(int id) { return "memo of " + std::to_string(id) + std::string(size_t(id % 7) * 90, 'x'); }

// A pack of a table with memos killed at each of its system calls in turn (the records' moves,
// the new memo file, its rename over the old one, the records' new memo numbers, the
// count): the next exclusive open gives every live record once, in order, each with its
// own memo, and leaves no journal behind.
TEST_F(EditProcessesTest, AMemoPackKilledAtAnyWriteKeepsEveryRecordsMemo) {
  InstallMemoHooks();  // the memo file opens and closes with its table, as in the engine
  const std::string table = Path("m.dbf");
  const std::string template_table = Path("mt.dbf");
  TFieldDef fields[] = {MakeField("C_ID", 'N', 10), MakeField("NOTE", 'M', 10)};
  TDbfTable scratch;
  CreateDbf(scratch, template_table, 2, fields);
  Use(template_table + " EXCLUSIVE", nullptr, 0);
  std::vector<int32_t> live;
  for (int i = 1; i <= 40; ++i) {
    Append();
    FieldPut(1, std::to_string(i));
    MemoPut(2, MemoText(i));
    Replace();
    ASSERT_EQ(DbStatus, 0);
    if (i % 3 != 1) live.push_back(i);
  }
  for (int i = 1; i <= 40; i += 3) {
    GoTo(i);
    Delete();
  }
  Use("", nullptr, 0);

  const std::vector<uint8_t> dbf = ReadFileBytes(template_table);
  const std::vector<uint8_t> dbt = ReadFileBytes(Path("mt.dbt"));
  auto fresh_copy = [&] {
    WriteFileBytes(table, dbf);
    WriteFileBytes(Path("m.dbt"), dbt);
  };

  fresh_copy();
  const ProcessResult whole = RunSelf("memo-packer-dying-at", {table, "0"}, 60);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  const int calls = std::stoi(whole.out);
  ASSERT_GT(calls, 10);
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(calls));
    fresh_copy();
    const ProcessResult killed = RunSelf("memo-packer-dying-at", {table, std::to_string(n)}, 60);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;

    Use(table + " EXCLUSIVE", nullptr, 0);
    ASSERT_EQ(DbStatus, 0);
    EXPECT_FALSE(FileExists(table + ".pack"));
    std::vector<int32_t> ids;
    for (GoTop(); !Eof(); Skip()) {
      const int32_t id = std::stoi(FieldGet(1));
      ids.push_back(id);
      EXPECT_FALSE(Deleted()) << id;
      EXPECT_EQ(MemoGet(2), MemoText(id)) << id;
    }
    EXPECT_EQ(ids, live);
    Use("", nullptr, 0);
  }
}

}  // namespace
}  // namespace zorva::testing
