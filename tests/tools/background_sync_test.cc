// The background sync of a file being written: each request syncs on the thread, and the
// first failure reaches Finish, which a later sync of the file may no longer see.
#include "tools/background_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "tests/common/temp_dir.h"

namespace zorva::cli {
namespace {

std::atomic<int> SyncCalls{0};
std::atomic<int> FailingCall{0};  // the call that fails, from 1; 0: none

int CountingSync(int fd) {
  const int call = ++SyncCalls;
  if (call == FailingCall) {
    errno = EIO;
    return -1;
  }
  return fdatasync(fd);
}

class BackgroundSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyncCalls = 0;
    FailingCall = 0;
    SyncFunctionForTests = CountingSync;
    fd_ = open(dir_.File("t.bin").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    SyncFunctionForTests = nullptr;
    close(fd_);
  }
  zorva::testing::TempDir dir_;
  int fd_ = -1;
};

TEST_F(BackgroundSyncTest, EachRequestSyncsAndTheFirstFailureIsKept) {
  const struct {
    const char* name;
    int failing_call;
    uint16_t status;
  } cases[] = {{"no failure", 0, 0}, {"the first sync fails", 1, 29}, {"the second fails", 2, 29}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncCalls = 0;
    FailingCall = c.failing_call;
    TBackgroundSync sync(fd_);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(write(fd_, "abcd", 4), 4);
      sync.Request();
      // One request at a time, so that each makes a sync of its own.
      while (SyncCalls < i + 1) std::this_thread::yield();
    }
    EXPECT_EQ(sync.Finish(), c.status);
    EXPECT_EQ(SyncCalls, 3);
    EXPECT_EQ(sync.Finish(), c.status);  // a second Finish changes nothing
  }
}

TEST_F(BackgroundSyncTest, FinishingWithoutARequestSyncsNothing) {
  TBackgroundSync sync(fd_);
  EXPECT_EQ(sync.Finish(), 0);
  EXPECT_EQ(SyncCalls, 0);
}

}  // namespace
}  // namespace zorva::cli
