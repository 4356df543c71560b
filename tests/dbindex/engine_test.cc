// The engine's start-up, each case in a child process of its own: StartEngine changes the
// process for good (exit-time shutdown, the SIGXFSZ disposition).
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "tests/common/child.h"
#include "tests/common/field_def.h"
#include "tests/common/temp_dir.h"
#include "zorva.h"

namespace zorva::testing {
namespace {

bool handler_ran = false;
void HostHandler(int) { handler_ran = true; }

// Exit codes: 0 = the disposition after StartEngine is what args[0] expects.
int SignalDispositionAfterStart(const std::vector<std::string>& args) {
  if (args[0] == "host-handler") signal(SIGXFSZ, HostHandler);
  StartEngine();
  struct sigaction current = {};
  if (sigaction(SIGXFSZ, nullptr, &current) != 0) return 90;
  if (args[0] == "default") return current.sa_handler == SIG_IGN ? 0 : 1;
  return current.sa_handler == HostHandler ? 0 : 2;
}
ZORVA_CHILD_MODE("sigxfsz-after-start", SignalDispositionAfterStart);

// Under a file-size limit, appends until one fails: exit 0 when that failure is status 101
// and the table counts the records that made it. args: table path, and optionally the
// limit in bytes (64 KiB) and "signal": the signal left at its default after the start-up,
// so that any write past the limit kills the process.
int AppendPastFileSizeLimit(const std::vector<std::string>& args) {
  StartEngine();
  if (args.size() > 2 && args[2] == "signal") signal(SIGXFSZ, SIG_DFL);
  AutoReport = false;
  TFieldDef fields[] = {MakeField("TEXT", 'C', 100)};
  TDbfTable table;
  CreateDbf(table, args[0], 1, fields);
  if (DbStatus != 0) return 91;
  struct rlimit limit = {};
  limit.rlim_cur = limit.rlim_max = args.size() > 1 ? std::stoul(args[1]) : 64 * 1024;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 92;
  char buffer[102] = {};
  Use(args[0] + " EXCLUSIVE", buffer, sizeof buffer);
  if (DbStatus != 0) return 93;
  for (int i = 0; i < 100000; ++i) {
    Append();
    if (DbStatus != 0) break;
  }
  if (DbStatus != 101) return 94;
  Use("", nullptr, 0);
  return 0;
}
ZORVA_CHILD_MODE("append-past-file-size-limit", AppendPastFileSizeLimit);

TEST(StartEngine, IgnoresFileSizeSignalLeftAtDefault) {
  const ProcessResult run = RunSelf("sigxfsz-after-start", {"default"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST(StartEngine, KeepsTheHostsFileSizeHandler) {
  const ProcessResult run = RunSelf("sigxfsz-after-start", {"host-handler"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST(StartEngine, FileSizeLimitIsStatus101NotASignal) {
  TempDir dir;
  const std::string path = dir.File("limit.dbf");
  const ProcessResult run = RunSelf("append-past-file-size-limit", {path});
  ASSERT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  ASSERT_GE(bytes.size(), 65u);
  const int64_t whole = (int64_t(bytes.size()) - 65) / 101;
  EXPECT_GT(whole, 0);
  EXPECT_EQ(int64_t(GetLe32(bytes.data() + 4)), whole);
}

// A limit inside a page: the engine writes nothing past it (the zeros it writes ahead of a
// growing window included), so even a host that keeps the signal is not killed by it.
TEST(StartEngine, NoWritePastAFileSizeLimitInsideAPage) {
  TempDir dir;
  const std::string path = dir.File("limit.dbf");
  const ProcessResult run =
      RunSelf("append-past-file-size-limit", {path, std::to_string(64 * 1024 + 1000), "signal"});
  ASSERT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(path).size(), 65u + (64 * 1024 + 1000 - 65) / 101 * 101 + 1);
}

}  // namespace
}  // namespace zorva::testing
