// Faults: a full disk, a process killed mid-run, and operating-system failures on open and
// read. Each fault runs in a child process of its own; the parent checks the table after.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/common/child.h"
#include "tests/common/temp_dir.h"
#include "tests/robust/demo_table.h"
#include "zorva.h"

namespace zorva {
namespace {

using ::testing::HasSubstr;
using testing::DemoRecord;
using testing::ReadDemoRecord;

// Appends until the file-size limit stops it; prints how the appends ended.
// args: directory, size limit in bytes, records to try.
int AppendUnderSizeLimit(const std::vector<std::string>& args) {
  signal(SIGXFSZ, SIG_IGN);
  ScopedChdirForChild(args[0]);
  StartEngine();
  static int reports = 0;
  static uint16_t first_code = 0;
  static int32_t first_failed_append = 0;
  static int32_t appends_done = 0;
  ErrorHandler = [] {
    if (++reports == 1) {
      first_code = DbStatus;
      first_failed_append = appends_done + 1;
    }
  };
  CreateDemoTable("out_dbf.dbf");
  rlimit limit{std::stoul(args[1]), std::stoul(args[1])};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
  DemoRecord record;
  Use("out_dbf.dbf EXCLUSIVE", &record, sizeof record);
  if (DbStatus != 0) return 91;
  const int32_t tries = std::stoi(args[2]);
  for (int32_t i = 1; i <= tries && reports == 0; ++i) {
    record.CId = i;
    record.Minute = double(i % 65536);
    record.Q = double(i % 4096);
    Append();
    if (reports == 0) appends_done = i;
  }
  Use("", nullptr, 0);
  std::printf("first_code=%u first_failed=%d done=%d reports=%d\n", first_code,
              first_failed_append, appends_done, reports);
  return 0;
}
ZORVA_CHILD_MODE("append-under-size-limit", AppendUnderSizeLimit);

TEST(DiskFull, AppendsFailWith101AndEveryReportedRecordIsInTheTable) {
  ::zorva::testing::TempDir dir;
  // Room for the header and 1000 records and a half: the 1001st append cannot be whole.
  const int64_t limit = 129 + 1000 * 28 + 14;
  auto result = ::zorva::testing::RunSelf("append-under-size-limit",
                                          {dir.path(), std::to_string(limit), "5000"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  unsigned code = 0;
  int first_failed = 0, done = 0, reports = 0;
  ASSERT_EQ(std::sscanf(result.out.c_str(), "first_code=%u first_failed=%d done=%d reports=%d",
                        &code, &first_failed, &done, &reports),
            4)
      << result.out;
  EXPECT_EQ(code, 101u);
  EXPECT_GE(reports, 1);
  // Every append that reported success is in the file, whole, with its values.
  EXPECT_EQ(done, 1000);
  EXPECT_EQ(first_failed, 1001);

  StartEngineOnce();
  RaiseOnError = true;
  TDbfTable table;
  table.FileName = dir.File("out_dbf.dbf");
  FileOpenMode = 64;
  OpenDbf(table);
  FileOpenMode = 18;
  ASSERT_EQ(DbStatus, 0);
  // The header never counts a record that is not wholly in the file.
  const int64_t records_in_file =
      (::zorva::testing::FileSize(dir.File("out_dbf.dbf")) - 129) / 28;
  EXPECT_LE(table.RecordCount, records_in_file);
  EXPECT_GE(table.RecordCount, done);
  for (int32_t n = 1; n <= done; ++n) {
    DemoRecord got = ReadDemoRecord(table, n);
    ASSERT_EQ(int32_t(got.CId), n);
    ASSERT_EQ(double(got.Minute), double(n % 65536));
    ASSERT_EQ(double(got.Q), double(n % 4096));
  }
  CloseDbf(table);
  RaiseOnError = false;
}

// Appends without end; the parent kills it. args: directory.
int AppendForever(const std::vector<std::string>& args) {
  ScopedChdirForChild(args[0]);
  StartEngine();
  CreateDemoTable("out_dbf.dbf");
  DemoRecord record;
  Use("out_dbf.dbf EXCLUSIVE", &record, sizeof record);
  for (int32_t i = 1; i < 100000000; ++i) {
    record.CId = i;
    record.Minute = double(i % 65536);
    record.Q = double(i % 4096);
    Append();
  }
  return 1;
}
ZORVA_CHILD_MODE("append-forever", AppendForever);

TEST(Killed, TableOpensWithRecountAndEveryCountedRecordIsWhole) {
  ::zorva::testing::TempDir dir;
  auto child = ::zorva::testing::StartSelf("append-forever", {dir.path()});
  const std::string path = dir.File("out_dbf.dbf");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The file is longer than its records by the space reserved ahead: wait for a record
  // at 4 MiB to be there instead.
  auto record_at_4_mib_stored = [&] {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    const bool stored = fd >= 0 && pread(fd, &byte, 1, 129 + 150000 * 28) == 1 && byte == ' ';
    if (fd >= 0) close(fd);
    return stored;
  };
  while (!record_at_4_mib_stored() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child.pid, SIGKILL);
  auto result = ::zorva::testing::WaitProgram(child, 30);
  ASSERT_EQ(result.signal, SIGKILL) << result.err;

  StartEngineOnce();
  RaiseOnError = true;
  RecountOnOpen = true;
  TDbfTable table;
  table.FileName = path;
  FileOpenMode = 64;
  OpenDbf(table);
  FileOpenMode = 18;
  RecountOnOpen = false;
  ASSERT_EQ(DbStatus, 0);
  EXPECT_GT(table.RecordCount, 1000);
  for (int32_t n = 1; n <= table.RecordCount; ++n) {
    DemoRecord got = ReadDemoRecord(table, n);
    ASSERT_EQ(int32_t(got.CId), n) << "record " << n;
    ASSERT_EQ(double(got.Minute), double(n % 65536)) << "record " << n;
    ASSERT_EQ(double(got.Q), double(n % 4096)) << "record " << n;
  }
  CloseDbf(table);
  RaiseOnError = false;
}

class OpenFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngineOnce();
    RaiseOnError = true;
  }
  void TearDown() override {
    try {
      CloseAllAreas();
    } catch (const EZorvaError&) {
    }
    RaiseOnError = false;
    DbStatus = 0;
  }
  ::zorva::testing::TempDir dir_;
};

// Runs Use on the command and returns the code and the message of the failure.
std::pair<uint16_t, std::string> UseFails(const std::string& command) {
  DemoRecord record;
  try {
    Use(command, &record, sizeof record);
  } catch (const EZorvaError& e) {
    return {DbStatus, e.what()};
  } catch (const EInOutError& e) {
    return {uint16_t(e.ErrorCode), e.what()};
  }
  return {DbStatus, ""};
}

TEST_F(OpenFailures, DirectoryAsTableNameIsAccessDenied) {
  std::filesystem::create_directory(dir_.File("notes.dbf"));
  auto [code, message] = UseFails(dir_.File("notes.dbf"));
  EXPECT_EQ(code, 5);
  EXPECT_THAT(message, HasSubstr("Error # 5 (File access denied)"));
  EXPECT_THAT(message, HasSubstr("Failure to open "));
  EXPECT_EQ(CurrentWorkArea(), nullptr);
}

TEST_F(OpenFailures, MissingFileAndMissingDirectory) {
  EXPECT_EQ(UseFails(dir_.File("absent.dbf")).first, 2);
  EXPECT_EQ(UseFails(dir_.File("nowhere/absent.dbf")).first, 3);
  EXPECT_EQ(CurrentWorkArea(), nullptr);
}

// Opens a table that its owner may not read, as an unprivileged user. args: path.
int OpenUnreadable(const std::vector<std::string>& args) {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
  StartEngine();
  AutoReport = false;
  DemoRecord record;
  Use(args[0], &record, sizeof record);
  std::printf("%u", DbStatus);
  return 0;
}
ZORVA_CHILD_MODE("open-unreadable", OpenUnreadable);

TEST_F(OpenFailures, FileWithoutReadPermissionIsAccessDenied) {
  // The unprivileged child must be able to reach the file.
  chmod(dir_.path().c_str(), 0755);
  CreateDemoTable(dir_.File("secret.dbf"));
  chmod(dir_.File("secret.dbf").c_str(), 0);
  auto result = ::zorva::testing::RunSelf("open-unreadable", {dir_.File("secret.dbf")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "5");
}

TEST_F(OpenFailures, FileTruncatedAfterOpeningGives213) {
  CreateDemoTable(dir_.File("t.dbf"));
  DemoRecord record;
  Use(dir_.File("t.dbf") + " EXCLUSIVE", &record, sizeof record);
  for (int i = 1; i <= 3; ++i) {
    record.CId = i;
    Append();
  }
  Use("", nullptr, 0);
  Use(dir_.File("t.dbf"), &record, sizeof record);
  ASSERT_EQ(DbStatus, 0);
  ASSERT_EQ(RecNo(), 1);
  ASSERT_EQ(truncate(dir_.File("t.dbf").c_str(), 129 + 28 + 10), 0);
  TDbfTable& table = CurrentWorkArea()->Table;
  try {
    GetDbfRecord(table, 2);
    ADD_FAILURE() << "the short read was not reported";
  } catch (const EZorvaError& e) {
    EXPECT_EQ(DbStatus, 213);
    EXPECT_THAT(e.what(), HasSubstr("End of file found unexpectedly"));
    EXPECT_THAT(e.what(), HasSubstr("  [GetDbfRecord]"));
  }
  try {
    GetDbfRecord(table, 3);
    ADD_FAILURE() << "a read past the end was not reported";
  } catch (const EZorvaError&) {
    EXPECT_EQ(DbStatus, 213);
  }
  EXPECT_EQ(table.CurrentRecord, 1);
}

}  // namespace
}  // namespace zorva

namespace zorva {
namespace {

long DiskFullWrite(int, const void*, unsigned long, long long) {
  errno = ENOSPC;
  return -1;
}

// Leaves a table with appends open and returns from main; writing fails from then on.
// args: directory.
int CloseFailsAtExit(const std::vector<std::string>& args) {
  ScopedChdirForChild(args[0]);
  StartEngine();
  CreateDemoTable("out_dbf.dbf");
  testing::DemoRecord record;
  Use("out_dbf.dbf EXCLUSIVE", &record, sizeof record);
  for (int i = 1; i <= 10; ++i) {
    record.CId = i;
    Append();
  }
  WriteFunctionForTests = DiskFullWrite;
  return 0;
}
ZORVA_CHILD_MODE("close-fails-at-exit", CloseFailsAtExit);

TEST(Shutdown, CloseFailingAtProgramEndShowsTheNoticeAndEndsWithTheCode) {
  ::zorva::testing::TempDir dir;
  auto result = ::zorva::testing::RunSelf("close-fails-at-exit", {dir.path()});
  EXPECT_EQ(result.exit_code, 101) << result.err;
  EXPECT_EQ(result.signal, 0);
  EXPECT_THAT(result.err, ::testing::HasSubstr("Program halted."));
  EXPECT_THAT(result.err, ::testing::HasSubstr("Error # 101 (Disk write error (probable cause: Disk Full).)"));
  EXPECT_THAT(result.err, ::testing::HasSubstr("[CloseDbf("));
}

}  // namespace
}  // namespace zorva
