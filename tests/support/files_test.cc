#include "support/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/strings.h"
#include "tests/common/child.h"
#include "tests/common/saved_state.h"
#include "tests/common/temp_dir.h"

namespace zorva {
namespace {

using ::zorva::testing::ReadFileBytes;
using ::zorva::testing::RunSelf;
using ::zorva::testing::TempDir;
using ::zorva::testing::WriteFileBytes;

constexpr uint8_t kReadOnlyExclusive = 16;
constexpr uint8_t kReadShared = 64;
constexpr uint32_t kLockBase = 0x40000000;
constexpr uint32_t kFileLockLength = 0x3FFFFFFF;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Opens or creates `path` under `mode` and returns the status.
uint16_t OpenAs(TFile& file, const std::string& path, uint8_t mode, bool create = false) {
  FileOpenMode = mode;
  AssignFile(file, path);
  create ? RewriteFile(file) : ResetFile(file);
  return IOResult();
}

// --- Child modes: each answers by exit code ----------------------------------------

// args: path, mode, "reset" or "rewrite". Exit code: the status of the open.
int TryOpenChild(const std::vector<std::string>& args) {
  if (args.size() != 3) return 200;
  TFile file;
  const uint16_t status = OpenAs(file, args[0], uint8_t(std::stoi(args[1])), args[2] == "rewrite");
  if (file.Handle >= 0) CloseFile(file);
  return status;
}
ZORVA_CHILD_MODE("files-try-open", TryOpenChild);

// args: path, offset, length. Exit code 1 when another open file holds a lock there,
// 0 when the range is free, 2 when the probe itself failed.
int ProbeLockChild(const std::vector<std::string>& args) {
  if (args.size() != 3) return 200;
  const int fd = open(args[0].c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(std::stoll(args[1]));
  lock.l_len = off_t(std::stoll(args[2]));
  const int result = fcntl(fd, F_OFD_SETLK, &lock);
  const int error = errno;
  close(fd);
  if (result == 0) return 0;
  return error == EAGAIN || error == EACCES ? 1 : 2;
}
ZORVA_CHILD_MODE("files-probe-lock", ProbeLockChild);

// args: path. Opens for shared reading and prints the whole file to stdout.
int ReadSharedChild(const std::vector<std::string>& args) {
  if (args.size() != 1) return 200;
  TFile file;
  if (const uint16_t status = OpenAs(file, args[0], kReadShared)) return status;
  const int64_t size = FileSizeOf(file);
  std::string text(size_t(size), '\0');
  uint32_t transferred = 0;
  BlockRead(file, text.data(), uint32_t(size), transferred);
  CloseFile(file);
  if (const uint16_t status = IOResult()) return status;
  fwrite(text.data(), 1, transferred, stdout);
  return 0;
}
ZORVA_CHILD_MODE("files-read-shared", ReadSharedChild);

// Root may write any file, so a child that must get a read-only descriptor of a 0444 file
// gives up root first (to nobody); other users keep theirs.
bool DropRoot() {
  if (geteuid() != 0) return true;
  return setgid(65534) == 0 && setuid(65534) == 0;
}

// args: path, mode, release path. Drops root, opens, prints the status of the open, keeps
// the file open until the release path exists (at most 30 seconds), then closes it.
int HoldOpenChild(const std::vector<std::string>& args) {
  if (args.size() != 3) return 200;
  if (!DropRoot()) return 201;
  TFile file;
  const uint16_t status = OpenAs(file, args[0], uint8_t(std::stoi(args[1])));
  std::printf("%u\n", unsigned(status));
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access(args[2].c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (file.Handle >= 0) CloseFile(file);
  return 0;
}
ZORVA_CHILD_MODE("files-hold-open", HoldOpenChild);

// args: path, mode. Drops root and answers with the status of the open as exit code.
int TryOpenUnprivilegedChild(const std::vector<std::string>& args) {
  if (args.size() != 2) return 200;
  if (!DropRoot()) return 201;
  TFile file;
  const uint16_t status = OpenAs(file, args[0], uint8_t(std::stoi(args[1])));
  if (file.Handle >= 0) CloseFile(file);
  return status;
}
ZORVA_CHILD_MODE("files-try-open-unprivileged", TryOpenUnprivilegedChild);

// The first line a child prints, waiting at most 20 seconds; empty when none came.
std::string FirstLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line.substr(0, line.find('\n'));
}

// --- Write seam --------------------------------------------------------------------

struct SeamPlan {
  int calls = 0;
  int fail_at = 0;          // 1-based call that fails; 0 = none
  long partial = -1;        // bytes the failing call still writes (-1: none, fails at once)
  int error = ENOSPC;       // errno of the failing call and of every later call
  bool fail_later = false;  // calls after fail_at fail as well
};
SeamPlan seam;

long PlannedWrite(int fd, const void* buffer, unsigned long count, long long offset) {
  ++seam.calls;
  const bool failing = seam.fail_at != 0 && (seam.calls == seam.fail_at ||
                                             (seam.fail_later && seam.calls > seam.fail_at));
  if (failing) {
    if (seam.calls == seam.fail_at && seam.partial > 0) {
      return long(pwrite(fd, buffer, std::min<unsigned long>(count, seam.partial), offset));
    }
    errno = seam.error;
    return -1;
  }
  return long(pwrite(fd, buffer, count, offset));
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IOResult();
    seam = SeamPlan{};
    WriteFunctionForTests = PlannedWrite;
  }
  void TearDown() override {
    for (TFile* file : {&file_, &other_}) {
      if (file->Handle >= 0) CloseFile(*file);
    }
    IOResult();
    WriteFunctionForTests = nullptr;
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }

  TempDir dir_;
  TFile file_;
  TFile other_;
  ::zorva::testing::SavedState saved_{FileOpenMode};
};

// --- Statuses ----------------------------------------------------------------------

TEST_F(FilesTest, OpenAndCreateStatuses) {
  WriteFileBytes(Path("plain.dat"), Bytes("abc"));
  std::filesystem::create_directory(Path("adir"));
  struct Case {
    const char* what;
    std::string name;
    uint8_t mode;
    bool create;
    uint16_t status;
  };
  const Case cases[] = {
      {"missing file", Path("nofile.dbf"), 18, false, 2},
      {"missing directory", Path("nodir/x.dbf"), 18, false, 3},
      {"missing directory on create", Path("nodir/x.dbf"), 18, true, 3},
      {"file used as a directory", Path("plain.dat/x.dbf"), 66, false, 3},
      {"directory opened as a file", Path("adir"), 18, false, 5},
      {"directory opened read-only", Path("adir"), 0, false, 5},
      {"directory created over", Path("adir"), 18, true, 5},
      {"empty name", "", 18, false, 3},
      {"name over 255 characters", Path(std::string(300, 'a')), 18, true, 3},
      {"name holding a NUL", Path(std::string("plain.dat\0x", 11)), 66, false, 3},
      {"access code 3", Path("plain.dat"), 3, false, 12},
      {"sharing code 5", Path("plain.dat"), 0x52, false, 12},
      {"sharing code 5 on create", Path("never.dat"), 0x52, true, 12},
      {"existing file", Path("plain.dat"), 18, false, 0},
      {"create ignores access bits", Path("new.dat"), 19, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFile file;
    EXPECT_EQ(OpenAs(file, c.name, c.mode, c.create), c.status);
    EXPECT_EQ(file.Handle >= 0, c.status == 0);
    if (file.Handle >= 0) CloseFile(file);
    EXPECT_EQ(IOResult(), 0);
  }
  EXPECT_FALSE(::zorva::testing::FileExists(Path("never.dat")));
}

TEST_F(FilesTest, ReadPastEndIsAnErrorOnlyWithoutACount) {
  WriteFileBytes(Path("ten.dat"), Bytes("0123456789"));
  ASSERT_EQ(OpenAs(file_, Path("ten.dat"), 66), 0);
  char buffer[16] = {};
  SeekFile(file_, 4);
  BlockRead(file_, buffer, sizeof buffer);
  EXPECT_EQ(IOResult(), 100);
  EXPECT_EQ(std::string(buffer, 6), "456789");

  uint32_t transferred = 99;
  SeekFile(file_, 7);
  BlockRead(file_, buffer, sizeof buffer, transferred);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(transferred, 3u);
  EXPECT_EQ(std::string(buffer, 3), "789");

  SeekFile(file_, 1000);
  BlockRead(file_, buffer, 1, transferred);
  EXPECT_EQ(transferred, 0u);
  EXPECT_EQ(IOResult(), 0);
}

TEST_F(FilesTest, FirstFailureSurvivesLaterSuccessUntilQueried) {
  WriteFileBytes(Path("ten.dat"), Bytes("0123456789"));
  ASSERT_EQ(OpenAs(file_, Path("ten.dat"), 66), 0);
  char buffer[32];
  BlockRead(file_, buffer, sizeof buffer);  // 100
  SeekFile(file_, -1);                      // 131, hidden behind the first
  SeekFile(file_, 0);
  BlockRead(file_, buffer, 4);
  EXPECT_EQ(IOResult(), 100);
  EXPECT_EQ(IOResult(), 0);
  SeekFile(file_, -1);
  EXPECT_EQ(IOResult(), 131);
  EXPECT_EQ(file_.Position, 4);  // a refused seek leaves the position
}

TEST_F(FilesTest, OperationsOnAClosedFileGiveStatus103) {
  WriteFileBytes(Path("x.dat"), Bytes("abc"));
  const std::vector<std::pair<const char*, std::function<void(TFile&)>>> operations = {
      {"seek", [](TFile& f) { SeekFile(f, 0); }},
      {"read",
       [](TFile& f) {
         char b[4];
         BlockRead(f, b, 4);
       }},
      {"read counted",
       [](TFile& f) {
         char b[4];
         uint32_t n = 7;
         BlockRead(f, b, 4, n);
         EXPECT_EQ(n, 0u);
       }},
      {"write", [](TFile& f) { BlockWrite(f, "ab", 2); }},
      {"size", [](TFile& f) { EXPECT_EQ(FileSizeOf(f), -1); }},
      {"close", [](TFile& f) { CloseFile(f); }},
  };
  for (bool was_opened : {false, true}) {
    TFile file;
    if (was_opened) {
      ASSERT_EQ(OpenAs(file, Path("x.dat"), 18), 0);
      CloseFile(file);
      ASSERT_EQ(IOResult(), 0);
    }
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(std::string(name) + (was_opened ? " after close" : " never opened"));
      operation(file);
      EXPECT_EQ(IOResult(), 103);
    }
    EXPECT_EQ(FlushFileToDisk(file), 103);
    EXPECT_EQ(IOResult(), 0);
  }
}

TEST_F(FilesTest, AccessOfTheModeIsKept) {
  WriteFileBytes(Path("x.dat"), Bytes("abcdef"));
  ASSERT_EQ(OpenAs(file_, Path("x.dat"), 0), 0);
  BlockWrite(file_, "ZZ", 2);
  EXPECT_EQ(IOResult(), 5);
  CloseFile(file_);
  EXPECT_EQ(ReadFileBytes(Path("x.dat")), Bytes("abcdef"));

  ASSERT_EQ(OpenAs(file_, Path("x.dat"), 1), 0);
  char buffer[2];
  BlockRead(file_, buffer, 2);
  EXPECT_EQ(IOResult(), 5);
  BlockWrite(file_, "ZZ", 2);
  CloseFile(file_);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFileBytes(Path("x.dat")), Bytes("ZZcdef"));
}

TEST_F(FilesTest, CreateEmptiesAnExistingFileAndReadsBack) {
  WriteFileBytes(Path("x.dat"), Bytes("old contents"));
  ASSERT_EQ(OpenAs(file_, Path("x.dat"), 18, true), 0);
  EXPECT_EQ(FileSizeOf(file_), 0);
  BlockWrite(file_, "new", 3);
  SeekFile(file_, 0);
  char buffer[3];
  BlockRead(file_, buffer, 3);
  EXPECT_EQ(std::string(buffer, 3), "new");
  CloseFile(file_);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFileBytes(Path("x.dat")), Bytes("new"));
}

TEST_F(FilesTest, OpeningAnOpenVariableClosesTheOldFileFirst) {
  WriteFileBytes(Path("a.dat"), Bytes("a"));
  WriteFileBytes(Path("b.dat"), Bytes("b"));
  ASSERT_EQ(OpenAs(file_, Path("a.dat"), 18), 0);
  SeekFile(file_, 1);
  BlockWrite(file_, "+", 1);  // pending in the write-behind block
  ASSERT_EQ(OpenAs(file_, Path("b.dat"), 18), 0);
  EXPECT_EQ(ReadFileBytes(Path("a.dat")), Bytes("a+"));
  EXPECT_EQ(OpenAs(other_, Path("a.dat"), 18), 0);  // its sharing lock is gone
}

// --- I/O check ---------------------------------------------------------------------

TEST(InOutErrorMessage, GivesTheRunTimeTexts) {
  const std::pair<int, const char*> cases[] = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "File access denied"},
      {100, "Read beyond end of file"},
      {101, "Disk full"},
      {106, "Invalid numeric input"},
      {32, "I/O error 32"},
      {103, "I/O error 103"},
      {0, "I/O error 0"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(InOutErrorMessage(code), text) << code;
}

TEST_F(FilesTest, CheckIOResultRaisesTheStatusAndClearsIt) {
  EXPECT_NO_THROW(CheckIOResult());
  EXPECT_EQ(OpenAs(file_, Path("missing.dbf"), 18), 2);
  AssignFile(file_, Path("missing.dbf"));
  ResetFile(file_);
  try {
    CheckIOResult();
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& error) {
    EXPECT_EQ(error.ErrorCode, 2);
    EXPECT_STREQ(error.what(), "File not found");
  }
  EXPECT_EQ(IOResult(), 0);
}

// --- Sharing -----------------------------------------------------------------------

struct SharingCase {
  const char* what;
  uint8_t held;
  uint8_t second;
  bool second_creates;
  uint16_t status;
};
const SharingCase kSharingCases[] = {
    {"exclusive, then exclusive", 18, 18, false, 32},
    {"exclusive, then shared", 18, 66, false, 32},
    {"exclusive, then shared read", 18, kReadShared, false, 32},
    {"shared, then exclusive", 66, 18, false, 32},
    {"shared, then shared", 66, 66, false, 0},
    {"compatibility, then shared", 2, 66, false, 0},
    {"exclusive read-only, then shared", kReadOnlyExclusive, 66, false, 32},
    {"exclusive, then exclusive create", 18, 18, true, 32},
    {"exclusive, then shared create", 18, 66, true, 32},
    {"shared, then exclusive create", 66, 18, true, 32},
};

TEST_F(FilesTest, SharingInOneProcess) {
  for (const SharingCase& c : kSharingCases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("t.dbf"), Bytes("table bytes"));
    ASSERT_EQ(OpenAs(file_, Path("t.dbf"), c.held), 0);
    EXPECT_EQ(OpenAs(other_, Path("t.dbf"), c.second, c.second_creates), c.status);
    EXPECT_EQ(other_.Handle >= 0, c.status == 0);
    if (other_.Handle >= 0) CloseFile(other_);
    CloseFile(file_);
    EXPECT_EQ(IOResult(), 0);
    if (c.status != 0) {
      EXPECT_EQ(ReadFileBytes(Path("t.dbf")), Bytes("table bytes"));
    }
  }
}

TEST_F(FilesTest, SharingAcrossProcesses) {
  for (const SharingCase& c : kSharingCases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("t.dbf"), Bytes("table bytes"));
    ASSERT_EQ(OpenAs(file_, Path("t.dbf"), c.held), 0);
    const auto child = RunSelf(
        "files-try-open",
        {Path("t.dbf"), std::to_string(c.second), c.second_creates ? "rewrite" : "reset"}, 30);
    EXPECT_FALSE(child.timed_out);
    EXPECT_EQ(child.exit_code, c.status) << child.err;
    CloseFile(file_);
    EXPECT_EQ(IOResult(), 0);
    if (c.status != 0) {
      EXPECT_EQ(ReadFileBytes(Path("t.dbf")), Bytes("table bytes"));
    }
  }
}

TEST_F(FilesTest, ClosingReleasesTheSharingLock) {
  WriteFileBytes(Path("t.dbf"), Bytes("x"));
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18), 0);
  CloseFile(file_);
  const auto child = RunSelf("files-try-open", {Path("t.dbf"), "18", "reset"}, 30);
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

// A file that may only be read opens read-only; held exclusively, it still keeps every
// other opener out, whatever that one's access, in this process or another; and it gets
// in only where nobody else holds the file. The holder is a child that gives up root.
TEST_F(FilesTest, ReadOnlyExclusiveOpenKeepsEveryOtherOpenerOut) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string path = Path("ro.dbf");
  WriteFileBytes(path, Bytes("read only"));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);

  auto holder = ::zorva::testing::StartSelf(
      "files-hold-open", {path, std::to_string(kReadOnlyExclusive), Path("release")});
  ASSERT_EQ(FirstLine(holder.out_fd), "0");
  struct Case {
    const char* what;
    uint8_t mode;
    bool create;
  } cases[] = {{"shared read/write", 66, false},   {"shared read", kReadShared, false},
               {"exclusive read/write", 18, false}, {"read-only exclusive", 16, false},
               {"compatibility", 2, false},         {"create", 66, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OpenAs(other_, path, c.mode, c.create), 32);
    EXPECT_EQ(other_.Handle, -1);
  }
  for (uint8_t mode : {kReadShared, kReadOnlyExclusive}) {
    const auto child = RunSelf("files-try-open-unprivileged", {path, std::to_string(mode)}, 30);
    EXPECT_EQ(child.exit_code, 32) << "mode " << int(mode) << " " << child.err;
  }
  EXPECT_EQ(ReadFileBytes(path), Bytes("read only"));
  WriteFileBytes(Path("release"), Bytes("now"));
  const auto result = ::zorva::testing::WaitProgram(holder, 30);
  EXPECT_EQ(result.exit_code, 0) << result.err;

  // Once it is gone the file opens again; and an opener already in keeps the read-only
  // exclusive opener out.
  ASSERT_EQ(OpenAs(file_, path, kReadShared), 0);
  const auto late = RunSelf("files-try-open-unprivileged",
                            {path, std::to_string(kReadOnlyExclusive)}, 30);
  EXPECT_EQ(late.exit_code, 32) << late.err;
  CloseFile(file_);
  const auto alone = RunSelf("files-try-open-unprivileged",
                             {path, std::to_string(kReadOnlyExclusive)}, 30);
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(IOResult(), 0);
}

// --- Byte-range locks --------------------------------------------------------------

TEST_F(FilesTest, LockedRangeIsSeenByAnotherProcessUntilUnlocked) {
  WriteFileBytes(Path("t.dbf"), Bytes("x"));
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 66), 0);
  const uint32_t record3 = kLockBase + 97 + 2 * 25;
  auto probe = [&](uint32_t offset, uint32_t length) {
    return RunSelf("files-probe-lock",
                   {Path("t.dbf"), std::to_string(offset), std::to_string(length)}, 30)
        .exit_code;
  };
  ASSERT_EQ(LockFileRange(file_.Handle, record3, 25), 0);
  EXPECT_EQ(probe(record3, 25), 1);
  EXPECT_EQ(probe(record3 + 24, 1), 1);
  EXPECT_EQ(probe(record3 + 25, 25), 0);
  EXPECT_EQ(probe(record3 - 25, 25), 0);
  EXPECT_EQ(UnlockFileRange(file_.Handle, record3, 25), 0);
  EXPECT_EQ(probe(record3, 25), 0);
}

TEST_F(FilesTest, LocksOfTwoOpenFilesInOneProcessConflict) {
  WriteFileBytes(Path("t.dbf"), Bytes("x"));
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 66), 0);
  ASSERT_EQ(OpenAs(other_, Path("t.dbf"), 66), 0);
  // The whole-file range ends below 2 GiB, clear of the sharing byte both files hold.
  ASSERT_EQ(LockFileRange(file_.Handle, kLockBase + 1, kFileLockLength), 0);
  EXPECT_EQ(LockFileRange(other_.Handle, kLockBase + 1, 1), 33);
  EXPECT_EQ(LockFileRange(file_.Handle, kLockBase + 1, 1), 0);  // its own range again
  EXPECT_EQ(UnlockFileRange(file_.Handle, kLockBase + 1, kFileLockLength), 0);
  EXPECT_EQ(LockFileRange(other_.Handle, kLockBase + 1, 1), 0);
  EXPECT_EQ(LockFileRange(file_.Handle, kLockBase, 0), 0);
  EXPECT_EQ(LockFileRange(-1, kLockBase, 1), 6);
  EXPECT_EQ(UnlockFileRange(-1, kLockBase, 1), 6);
  // Closing releases the file's locks.
  CloseFile(other_);
  EXPECT_EQ(LockFileRange(file_.Handle, kLockBase + 1, 1), 0);
}

// --- Write-behind ------------------------------------------------------------------

std::string Record(int n) {
  std::string text = "record " + std::to_string(n);
  text.resize(28, '.');
  return text;
}

// An exclusive file grows through a shared mapping: each write is in the file (another
// reader sees it) before the write returns, while the file on disk is longer by the space
// reserved ahead; the close cuts it to the data. With a write seam every write goes
// through the seam at once.
TEST_F(FilesTest, ExclusiveWritesAreInTheFileAtOnce) {
  for (const bool seam_set : {false, true}) {
    SCOPED_TRACE(seam_set ? "through the seam" : "through the mapping");
    seam = SeamPlan{};
    WriteFunctionForTests = seam_set ? PlannedWrite : nullptr;
    ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18, true), 0);
    std::string expected;
    for (int n = 0; n < 3000; ++n) {
      SeekFile(file_, int64_t(n) * 28);
      BlockWrite(file_, Record(n).data(), 28);
      expected += Record(n);
      if (n % 1000 == 999) {
        const std::vector<uint8_t> seen = ReadFileBytes(Path("t.dbf"));
        ASSERT_GE(seen.size(), expected.size());
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), seen.begin())) << n;
        ASSERT_TRUE(std::all_of(seen.begin() + long(expected.size()), seen.end(),
                                [](uint8_t b) { return b == 0; }));
      }
    }
    EXPECT_EQ(seam.calls, seam_set ? 3000 : 0);
    EXPECT_EQ(FileSizeOf(file_), 3000 * 28);
    CloseFile(file_);
    EXPECT_EQ(IOResult(), 0);
    EXPECT_EQ(ReadFileBytes(Path("t.dbf")), Bytes(expected));
  }
}

std::vector<std::pair<int64_t, int64_t>> reservations;  // offset, length
int RecordingAllocate(int fd, int mode, long long offset, long long length) {
  reservations.emplace_back(offset, length);
  return fallocate(fd, mode, offset, length);
}

// A growing file reserves a small first step and then the largest ones, and its windows end
// at multiples of the window size (or a page past one, for the record that crosses it): a
// reservation while the mapped pages are being written, and a window that ends inside one
// of the file system's large pieces of page cache, cost page faults. Inside the first
// window the usable end grows with the zeros written ahead, each piece as large as the data.
TEST_F(FilesTest, GrowingFileReservesFewStepsAndMapsAlignedWindows) {
  WriteFunctionForTests = nullptr;
  reservations.clear();
  AllocateFunctionForTests = RecordingAllocate;
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18, true), 0);
  const std::string record(28, 'r');
  constexpr int kRecords = 220000;  // 6.2 MB: four-fold steps would have reserved three times
  std::vector<int64_t> window_ends;
  for (int n = 0; n < kRecords; ++n) {
    BlockWrite(file_, record.data(), 28);
    if (window_ends.empty() || window_ends.back() != file_.WindowEnd) {
      window_ends.push_back(file_.WindowEnd);
    }
  }
  EXPECT_EQ(IOResult(), 0);
  AllocateFunctionForTests = nullptr;
  ASSERT_EQ(reservations.size(), 2u);
  EXPECT_EQ(reservations[0].first, 0);
  EXPECT_LE(reservations[0].second, 2 * 1024 * 1024);
  EXPECT_GE(reservations[1].second, ReserveAheadStep);
  EXPECT_GE(window_ends.size(), 6u);
  const int64_t page = sysconf(_SC_PAGESIZE);
  int first_window_ends = 0;
  for (const int64_t end : window_ends) {
    EXPECT_EQ(end % page, 0) << end;
    if (end > int64_t(kMapWindowSize) + page) {
      EXPECT_TRUE(end % kMapWindowSize == 0 || end % kMapWindowSize == page) << end;
    } else {
      ++first_window_ends;
    }
  }
  // Pieces of zeros that grow with the data: one of 64 KiB at a time would take 16.
  EXPECT_LE(first_window_ends, 9);
  CloseFile(file_);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(std::filesystem::file_size(Path("t.dbf")), uint64_t(kRecords) * 28);
}

// Growth through windows into a file that has data (ending inside a page) keeps every byte
// of it: the reserved tail is written with zeros before windows map it, from the first
// whole page past the file's end on, and a rewrite of old data in between stays.
TEST_F(FilesTest, GrowthKeepsTheBytesTheFileHad) {
  WriteFunctionForTests = nullptr;
  std::string expected;
  for (int n = 0; n < 5000; ++n) expected += Record(n);
  expected += "end";  // 140,003 bytes
  WriteFileBytes(Path("t.dbf"), Bytes(expected));
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18), 0);
  SeekFile(file_, int64_t(expected.size()));
  constexpr int kRecords = 80000;  // 2.2 MB more: three windows, two reservations
  for (int n = 0; n < kRecords; ++n) {
    BlockWrite(file_, Record(n).data(), 28);
    expected += Record(n);
    if (n == kRecords / 2) {
      const int64_t at = file_.Position;
      SeekFile(file_, 28 * 10);
      BlockWrite(file_, "rewritten", 9);
      expected.replace(28 * 10, 9, "rewritten");
      SeekFile(file_, at);
      const std::vector<uint8_t> seen = ReadFileBytes(Path("t.dbf"));
      ASSERT_GE(seen.size(), expected.size());
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), seen.begin()));
      ASSERT_TRUE(std::all_of(seen.begin() + long(expected.size()), seen.end(),
                              [](uint8_t b) { return b == 0; }));
    }
  }
  EXPECT_EQ(IOResult(), 0);
  CloseFile(file_);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFileBytes(Path("t.dbf")), Bytes(expected));
}

// Reads, sizes and flushes see the bytes written through the mapping, and reads end
// where the data ends, not at the reserved tail.
TEST_F(FilesTest, ReadsSizesAndFlushesSeeMappedWrites) {
  WriteFunctionForTests = nullptr;
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18, true), 0);
  BlockWrite(file_, "0123456789", 10);
  SeekFile(file_, 3);
  BlockWrite(file_, "ab", 2);  // a rewrite inside the window
  EXPECT_EQ(FileSizeOf(file_), 10);
  char buffer[12];
  uint32_t got = 0;
  SeekFile(file_, 0);
  BlockRead(file_, buffer, 12, got);
  EXPECT_EQ(std::string(buffer, got), "012ab56789");
  SeekFile(file_, 8);
  BlockReadAhead(file_, buffer, 4, got);
  EXPECT_EQ(std::string(buffer, got), "89");
  SeekFile(file_, 10);
  BlockWrite(file_, "XY", 2);
  SeekFile(file_, 10);
  BlockReadAhead(file_, buffer, 2, got);
  EXPECT_EQ(std::string(buffer, got), "XY");
  EXPECT_EQ(FlushFileToDisk(file_), 0);
  EXPECT_EQ(IOResult(), 0);
  CloseFile(file_);
  EXPECT_EQ(ReadFileBytes(Path("t.dbf")), Bytes("012ab56789XY"));
  EXPECT_EQ(IOResult(), 0);
}

// Reads ahead give the file's bytes, see every write made since, and end
// short exactly where the file ends; a shared file is read from the system every time.
TEST_F(FilesTest, ReadAheadServesRecordsAndSeesLaterWrites) {
  std::string bytes;
  for (int n = 0; n < 5000; ++n) bytes += Record(n);
  WriteFileBytes(Path("t.dbf"), Bytes(bytes));
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18), 0);
  char record[28];
  uint32_t got = 0;
  for (int n = 0; n < 5000; ++n) {
    SeekFile(file_, int64_t(n) * 28);
    BlockReadAhead(file_, record, 28, got);
    ASSERT_EQ(got, 28u);
    ASSERT_EQ(std::string(record, 28), Record(n)) << "record " << n;
  }
  SeekFile(file_, 28);
  BlockWrite(file_, Record(4321).data(), 28);
  SeekFile(file_, 28);
  BlockReadAhead(file_, record, 28, got);
  EXPECT_EQ(std::string(record, got), Record(4321));
  SeekFile(file_, 5000 * 28 - 10);
  BlockReadAhead(file_, record, 28, got);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(IOResult(), 0);
  CloseFile(file_);

  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 66), 0);
  SeekFile(file_, 0);
  BlockReadAhead(file_, record, 28, got);
  std::string changed = Record(77);
  WriteFileBytes(Path("t.dbf"), Bytes(changed + bytes.substr(28)));
  SeekFile(file_, 0);
  BlockReadAhead(file_, record, 28, got);
  EXPECT_EQ(std::string(record, got), changed);
}

// Whether the process has the file at `path` mapped (a line of /proc/self/maps names it).
bool FileIsMapped(const std::string& path) {
  const std::string name = std::filesystem::canonical(path).string();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// Jump reads of a large file held exclusively come through a mapping of it: they give the
// file's bytes, see every write made since (through the system or the window), reach
// records appended after the mapping was made, and end short where a cut file ends now.
TEST_F(FilesTest, JumpReadsThroughTheMappingSeeTheFileAsItIs) {
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "writes through the window" : "writes through the system");
    WriteFunctionForTests = window ? nullptr : PlannedWrite;
    constexpr int kRecords = 20000;  // 560,000 bytes: mapped
    std::string bytes;
    for (int n = 0; n < kRecords; ++n) bytes += Record(n);
    WriteFileBytes(Path("t.dbf"), Bytes(bytes));
    ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18), 0);
    char record[28];
    uint32_t got = 0;
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
      const int n = int(random() % kRecords);
      SeekFile(file_, int64_t(n) * 28);
      BlockRead(file_, record, 28, got);
      ASSERT_EQ(std::string(record, got), Record(n)) << "record " << n;
    }
    EXPECT_TRUE(FileIsMapped(Path("t.dbf")));
    SeekFile(file_, 28 * 4000);
    BlockWrite(file_, Record(77).data(), 28);
    SeekFile(file_, int64_t(kRecords) * 28);
    for (int n = 0; n < 3 * kRecords; ++n) BlockWrite(file_, Record(n % 97).data(), 28);
    for (const int n : {4000, 0, kRecords - 1, kRecords, 2 * kRecords + 5, 4 * kRecords - 1}) {
      SeekFile(file_, int64_t(n) * 28);
      BlockRead(file_, record, 28, got);
      const std::string want =
          n == 4000 ? Record(77) : n < kRecords ? Record(n) : Record((n - kRecords) % 97);
      ASSERT_EQ(std::string(record, got), want) << "record " << n;
    }
    TruncateFile(file_, 28 * 100 + 10);
    SeekFile(file_, 28 * 100);
    BlockRead(file_, record, 28, got);
    EXPECT_EQ(got, 10u);
    SeekFile(file_, 28 * 5000);
    BlockRead(file_, record, 28, got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(IOResult(), 0);
    CloseFile(file_);
    EXPECT_FALSE(FileIsMapped(Path("t.dbf")));
  }
}

// A shared file is never mapped for reading, not even while it grows under its opener's
// lock: another opener may cut it.
TEST_F(FilesTest, JumpReadsOfASharedFileGoThroughTheSystem) {
  WriteFunctionForTests = nullptr;
  constexpr int kRecords = 20000;
  std::string bytes;
  for (int n = 0; n < kRecords; ++n) bytes += Record(n);
  WriteFileBytes(Path("t.dbf"), Bytes(bytes));
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 66), 0);
  ASSERT_TRUE(StartHeldGrowth(file_, int64_t(bytes.size()), 0));
  char record[28];
  uint32_t got = 0;
  for (const int n : {7, 15000, 300, kRecords - 1}) {
    SeekFile(file_, int64_t(n) * 28);
    BlockRead(file_, record, 28, got);
    ASSERT_EQ(std::string(record, got), Record(n)) << "record " << n;
  }
  EXPECT_FALSE(FileIsMapped(Path("t.dbf")));
  EXPECT_EQ(StopHeldGrowth(file_), 0);
  CloseFile(file_);
  EXPECT_EQ(IOResult(), 0);
}

// Writes of every shape (joined, overlapping, behind, far ahead, larger than the block)
// must leave exactly the bytes a plain file would hold, seen by reads in between.
TEST_F(FilesTest, BufferedWritesMatchAPlainFile) {
 for (const bool seam_set : {true, false}) {
  SCOPED_TRACE(seam_set ? "through the seam" : "through the mapping");
  WriteFunctionForTests = seam_set ? PlannedWrite : nullptr;
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18, true), 0);
  std::vector<uint8_t> model;
  std::mt19937 random(12345);
  for (int step = 0; step < 2000; ++step) {
    const int kind = int(random() % 10);
    int64_t at = model.empty() ? 0 : int64_t(random() % (model.size() + 1));
    if (kind == 0) at = int64_t(model.size()) + int64_t(random() % 10000);
    uint32_t count = 1 + random() % 64;
    if (step % 500 == 7) count = kMapWindowSize / 2 + 1000;
    if (kind == 9 && !model.empty()) {
      std::vector<uint8_t> got(count);
      uint32_t transferred = 0;
      SeekFile(file_, at);
      BlockRead(file_, got.data(), count, transferred);
      const size_t expect = std::min<size_t>(count, model.size() - size_t(at));
      ASSERT_EQ(transferred, expect);
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + expect, model.begin() + at)) << step;
      continue;
    }
    std::vector<uint8_t> data(count);
    for (auto& byte : data) byte = uint8_t(random());
    SeekFile(file_, at);
    BlockWrite(file_, data.data(), count);
    if (model.size() < size_t(at) + count) model.resize(size_t(at) + count, 0);
    std::copy(data.begin(), data.end(), model.begin() + at);
    ASSERT_EQ(file_.Position, at + count);
  }
  CloseFile(file_);
  ASSERT_EQ(IOResult(), 0);
  EXPECT_TRUE(ReadFileBytes(Path("t.dbf")) == model);
 }
}

// The sync, the reservation ahead of a growing file, its extension and the lock calls
// fail through their seams: each failure is the status of the operation that met it, a
// failed reservation writes nothing, and a file system that cannot reserve is written
// through the system instead.
int FailingCall(int error) {
  errno = error;
  return -1;
}
int SyncFailsWithEio(int) { return FailingCall(EIO); }
int AllocateFailsWithEnospc(int, int, long long, long long) { return FailingCall(ENOSPC); }
int AllocateUnsupported(int, int, long long, long long) { return FailingCall(EOPNOTSUPP); }
int TruncateFailsWithEio(int, long long) { return FailingCall(EIO); }
int LocksRunOut(int fd, int command, void* argument) {
  if (command == F_OFD_SETLK) return FailingCall(ENOLCK);
  return fcntl(fd, command, argument);
}

TEST_F(FilesTest, SystemCallFailuresThroughTheirSeams) {
  WriteFunctionForTests = nullptr;
  struct Case {
    const char* what;
    TAllocateFunction allocate;
    TTruncateFunction truncate;
    uint16_t status;
    const char* left_in_file;
  };
  const Case cases[] = {
      {"disk full", AllocateFailsWithEnospc, nullptr, 101, "ab"},
      {"extension fails", nullptr, TruncateFailsWithEio, 29, "ab"},
      {"no reservation on this file system", AllocateUnsupported, nullptr, 0, "ab0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("t.dbf"), Bytes("ab"));
    ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18), 0);
    AllocateFunctionForTests = c.allocate;
    TruncateFunctionForTests = c.truncate;
    SeekFile(file_, 2);
    BlockWrite(file_, "0123456789", 10);
    EXPECT_EQ(IOResult(), c.status);
    EXPECT_EQ(file_.Position, c.status == 0 ? 12 : 2);
    EXPECT_EQ(FileSizeOf(file_), c.status == 0 ? 12 : 2);
    AllocateFunctionForTests = nullptr;
    TruncateFunctionForTests = nullptr;
    CloseFile(file_);
    EXPECT_EQ(IOResult(), 0);
    EXPECT_EQ(ReadFileBytes(Path("t.dbf")), Bytes(c.left_in_file));
  }

  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18), 0);
  SyncFunctionForTests = SyncFailsWithEio;
  EXPECT_EQ(FlushFileToDisk(file_), 29);
  EXPECT_EQ(FlushDataToDisk(file_.Handle), 29);
  EXPECT_EQ(FlushPathToDisk(Path("t.dbf")), 29);
  EXPECT_EQ(FlushPathToDisk(dir_.path()), 29);
  SyncFunctionForTests = nullptr;
  EXPECT_EQ(FlushFileToDisk(file_), 0);
  EXPECT_EQ(FlushDataToDisk(file_.Handle), 0);
  EXPECT_EQ(FlushPathToDisk(Path("t.dbf")), 0);
  EXPECT_EQ(FlushPathToDisk(dir_.path()), 0);  // a directory, for a rename into it
  EXPECT_EQ(FlushPathToDisk(Path("none.dbf")), 2);
  EXPECT_EQ(FlushDataToDisk(-1), 103);
  // The cut at close fails: the close reports it, and the file is closed all the same.
  SeekFile(file_, 12);
  BlockWrite(file_, "z", 1);
  TruncateFunctionForTests = TruncateFailsWithEio;
  CloseFile(file_);
  TruncateFunctionForTests = nullptr;
  EXPECT_EQ(IOResult(), 29);
  EXPECT_LT(file_.Handle, 0);

  ControlFunctionForTests = LocksRunOut;
  EXPECT_EQ(OpenAs(file_, Path("t.dbf"), 66), 36);
  ControlFunctionForTests = nullptr;
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 66), 0);
  ControlFunctionForTests = LocksRunOut;
  EXPECT_NE(LockFileRange(file_.Handle, 100, 1), 0);
  ControlFunctionForTests = nullptr;
  EXPECT_EQ(LockFileRange(file_.Handle, 100, 1), 0);
  CloseFile(file_);
  EXPECT_EQ(IOResult(), 0);
}

// A cut of a file that grows through a window drops the window: the next write maps anew
// behind the new end, and nothing of the old window comes back.
TEST_F(FilesTest, TruncateDropsTheWindowAndTheReservedTail) {
  WriteFunctionForTests = nullptr;
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 18, true), 0);
  for (int n = 0; n < 100; ++n) BlockWrite(file_, Record(n).data(), 28);
  TruncateFile(file_, 28 + 5);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(FileSizeOf(file_), 33);
  EXPECT_EQ(file_.Position, 33);
  EXPECT_EQ(ReadFileBytes(Path("t.dbf")).size(), 33u);
  BlockWrite(file_, "tail", 4);
  CloseFile(file_);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFileBytes(Path("t.dbf")), Bytes(Record(0) + Record(1).substr(0, 5) + "tail"));
}

struct DirectFailure {
  const char* what;
  int error;
  long partial;
  uint16_t status;
  size_t left_in_file;
};

// A failing write is reported by the write itself, in a shared and in an exclusive file
// alike; bytes of it that reached the file are cut off again by an exclusive close.
TEST_F(FilesTest, WriteFailuresAreReportedByTheWriteItself) {
  const DirectFailure cases[] = {
      {"disk full", ENOSPC, -1, 101, 0},
      {"file too large", EFBIG, -1, 101, 0},
      {"part written, then full", ENOSPC, 4, 101, 4},
      {"device error", EIO, -1, 29, 0},
      {"quota", EDQUOT, 2, 101, 2},
  };
  for (const uint8_t mode : {uint8_t(66), uint8_t(18)})
  for (const DirectFailure& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (mode == 18 ? ", exclusive" : ", shared"));
    seam = SeamPlan{};
    ASSERT_EQ(OpenAs(file_, Path("t.dbf"), mode, true), 0);
    seam.fail_at = 1;
    seam.error = c.error;
    seam.partial = c.partial;
    seam.fail_later = true;
    BlockWrite(file_, "0123456789", 10);
    EXPECT_EQ(IOResult(), c.status);
    EXPECT_EQ(file_.Position, int64_t(c.left_in_file));
    seam.fail_at = 0;
    CloseFile(file_);
    EXPECT_EQ(IOResult(), 0);
    EXPECT_EQ(ReadFileBytes(Path("t.dbf")),
              Bytes(std::string("0123456789").substr(0, mode == 18 ? 0 : c.left_in_file)));
  }
}

TEST_F(FilesTest, ShortWritesAreContinued) {
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 66, true), 0);
  seam.fail_at = 1;
  seam.partial = 3;  // the first call writes 3 bytes, the next ones the rest
  BlockWrite(file_, "0123456789", 10);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(seam.calls, 2);
  CloseFile(file_);
  EXPECT_EQ(ReadFileBytes(Path("t.dbf")), Bytes("0123456789"));
}

TEST_F(FilesTest, SharedWritesAreSeenByAnotherProcessAtOnce) {
  ASSERT_EQ(OpenAs(file_, Path("t.dbf"), 66, true), 0);
  BlockWrite(file_, "first", 5);
  EXPECT_EQ(seam.calls, 1);
  auto child = RunSelf("files-read-shared", {Path("t.dbf")}, 30);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.out, "first");
  SeekFile(file_, 2);
  BlockWrite(file_, "RS", 2);
  child = RunSelf("files-read-shared", {Path("t.dbf")}, 30);
  EXPECT_EQ(child.out, "fiRSt");
  EXPECT_EQ(IOResult(), 0);
}

// --- Case of file names ------------------------------------------------------------

TEST_F(FilesTest, OpenResolvesLetterCase) {
  std::filesystem::create_directories(Path("Sub/Inner"));
  WriteFileBytes(Path("out_dbf.dbf"), Bytes("lower"));
  WriteFileBytes(Path("T.DBF"), Bytes("T upper"));
  WriteFileBytes(Path("t.dbf"), Bytes("t lower"));
  WriteFileBytes(Path("Sub/Inner/data.dbf"), Bytes("deep"));
  const std::string accented =
      "t\xC3\xA4"
      "ble.dbf";  // UTF-8 name, as a command upper-cases it
  WriteFileBytes(Path(accented), Bytes("accented"));
  struct Case {
    std::string name;
    const char* contents;
  };
  const Case cases[] = {
      {"OUT_DBF.DBF", "lower"},
      {"t.dbf", "t lower"},  // exact matches win
      {"T.DBF", "T upper"},
      {"t.DBF", "T upper"},  // else the first match in byte order
      {"SUB/INNER/DATA.DBF", "deep"},
      {"./sub/../SUB/inner/Data.Dbf", "deep"},
      {UpperText(accented), "accented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool absolute : {false, true}) {
      ::zorva::testing::ScopedChdir in_dir(dir_.path());
      ASSERT_EQ(OpenAs(file_, absolute ? Path(c.name) : c.name, 66), 0);
      const std::string contents = c.contents;
      std::string got(contents.size() + 1, '\0');
      uint32_t transferred = 0;
      BlockRead(file_, got.data(), uint32_t(got.size()), transferred);
      EXPECT_EQ(got.substr(0, transferred), contents);
      CloseFile(file_);
      EXPECT_EQ(IOResult(), 0);
    }
  }
  EXPECT_EQ(OpenAs(file_, Path("SUB/missing.dbf"), 66), 2);
  EXPECT_EQ(OpenAs(file_, Path("NOPE/out_dbf.dbf"), 66), 3);
}

TEST_F(FilesTest, CreateReplacesAFileThatDiffersInCase) {
  std::filesystem::create_directory(Path("sub"));
  WriteFileBytes(Path("out.dbf"), Bytes("old"));
  ASSERT_EQ(OpenAs(file_, Path("OUT.DBF"), 18, true), 0);
  BlockWrite(file_, "new", 3);
  CloseFile(file_);
  ASSERT_EQ(OpenAs(file_, Path("SUB/New.dbf"), 18, true), 0);
  CloseFile(file_);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFileBytes(Path("out.dbf")), Bytes("new"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    names.push_back(std::filesystem::relative(entry.path(), dir_.path()).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("out.dbf", "sub", "sub/New.dbf"));
}

}  // namespace
}  // namespace zorva
