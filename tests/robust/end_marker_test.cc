// An exclusive table that ends with its end marker grows through a mapped window whose
// first record goes over the marker. Tested with real processes: a writer that reopens the
// table (or commits, which writes the marker again) before every append is killed at
// random moments; afterwards every opener counts the same records, at least every
// acknowledged one, and the next exclusive open cuts whatever no count takes.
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
#include "tests/common/field_def.h"
#include "tests/common/temp_dir.h"
#include "tests/robust/demo_table.h"
#include "zorva.h"

namespace zorva {
namespace {

using ::zorva::testing::MakeField;
using ::zorva::testing::ReadFileBytes;

// A table of a number and wide text fields: a record's store into the window takes long
// enough for a kill to land inside it now and then.
constexpr int kTextFields = 128;
constexpr uint32_t kWideBufferSize = 1 + 4 + kTextFields * 255;

struct Layout {
  int64_t header = 0;
  int64_t record = 0;
  int64_t RecordsEnd(int64_t count) const { return header + count * record; }
};

void CreateTable(const std::string& path, bool wide) {
  if (!wide) return ::zorva::testing::CreateDemoTable(path);
  std::vector<TFieldDef> fields = {MakeField("C_ID", 'N', 10)};
  for (int i = 0; i < kTextFields; ++i) {
    fields.push_back(MakeField(("T" + std::to_string(i)).c_str(), 'C', 254));
  }
  TDbfTable table;
  CreateDbf(table, path, uint16_t(fields.size()), fields.data());
}

Layout LayoutOf(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return {GetLe16(bytes.data() + 8), GetLe16(bytes.data() + 10)};
}

// Opens "t.dbf" exclusive and appends record after record, reporting each acknowledged
// number (binary int32) through stdout, until it is killed. Before every append the table
// ends with its marker: "reopen" closes and opens it again around each append, "flush"
// keeps it open with FlushEveryWrite, whose commit after each append writes the marker.
// args: directory, how, "wide" or "demo".
int AppendsOverTheMarker(const std::vector<std::string>& args) {
  ScopedChdirForChild(args[0]);
  StartEngine();
  const bool reopen = args[1] == "reopen";
  FlushEveryWrite = args[1] == "flush";
  const bool wide = args[2] == "wide";
  std::vector<uint8_t> buffer(wide ? kWideBufferSize : sizeof(::zorva::testing::DemoRecord));
  for (int32_t i = 1;; ++i) {
    if (reopen || i == 1) {
      Use("t.dbf EXCLUSIVE", buffer.data(), uint32_t(buffer.size()));
      if (DbStatus != 0 || !CurrentWorkArea()->Exclusive) return 90;
    }
    std::memcpy(buffer.data() + 1, &i, sizeof i);
    Append();
    if (DbStatus != 0) return 91;
    if (reopen) {
      Use("", nullptr, 0);
      if (DbStatus != 0) return 92;
    }
    if (write(1, &i, sizeof i) != sizeof i) return 93;
  }
}
ZORVA_CHILD_MODE("appends-over-the-marker", AppendsOverTheMarker);

// The highest acknowledged record number; the numbers must follow each other.
int32_t LastAcknowledged(const std::string& out) {
  std::vector<int32_t> numbers(out.size() / sizeof(int32_t));
  if (!numbers.empty()) std::memcpy(numbers.data(), out.data(), numbers.size() * sizeof(int32_t));
  int32_t last = 0;
  for (const int32_t n : numbers) {
    EXPECT_EQ(n, last + 1);
    last = n;
  }
  return last;
}

// Reads the child's reports until it has acknowledged `count` records (bounded).
bool ReadUntilAcknowledged(::zorva::testing::RunningProcess& child, std::string& out,
                           int32_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (int64_t(out.size()) < int64_t(count) * int64_t(sizeof(int32_t))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd fd = {child.out_fd, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(child.out_fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    out.append(chunk, size_t(n));
  }
  return true;
}

// Records 1..count of the file are whole and in order: a deletion flag, then the number.
void ExpectRecordsInOrder(const std::vector<uint8_t>& bytes, const Layout& layout,
                          int32_t count) {
  ASSERT_GE(int64_t(bytes.size()), layout.RecordsEnd(count));
  for (int32_t n = 1; n <= count; ++n) {
    const char* text = reinterpret_cast<const char*>(bytes.data() + layout.RecordsEnd(n - 1));
    if (text[0] != ' ' || std::stol(std::string(text + 1, 10)) != n) {
      ADD_FAILURE() << "record " << n << " of " << count << " starts '"
                    << std::string(text, 11) << "'";
      return;
    }
  }
}

bool ZeroFrom(const std::vector<uint8_t>& bytes, int64_t from) {
  if (from >= int64_t(bytes.size())) return true;
  return std::all_of(bytes.begin() + from, bytes.end(), [](uint8_t b) { return b == 0; });
}

// The count of an open of the file as any other program would open it: read only, deny
// none, the header's count reconciled with the file, or every record counted again.
int32_t OpenDbfCount(const std::string& path, bool recount) {
  TDbfTable table;
  table.FileName = path;
  RecountOnOpen = recount;
  FileOpenMode = 64;
  OpenDbf(table);
  FileOpenMode = 18;
  RecountOnOpen = false;
  EXPECT_EQ(DbStatus, 0);
  const int32_t count = table.RecordCount;
  CloseDbf(table);
  return count;
}

TEST(AppendsOverTheEndMarker, KilledAtRandomMomentsLeaveACountEveryOpenerAgreesOn) {
  std::mt19937 random(std::random_device{}());
  StartEngineOnce();
  RaiseOnError = true;
  struct Case {
    const char* how;
    const char* table;
  } cases[] = {{"reopen", "wide"}, {"reopen", "demo"}, {"flush", "wide"}, {"flush", "demo"}};
  for (const Case& c : cases) {
    for (int trial = 0; trial < 12; ++trial) {
      ::zorva::testing::TempDir dir;
      const std::string path = dir.File("t.dbf");
      const bool wide = std::string(c.table) == "wide";
      CreateTable(path, wide);
      const Layout layout = LayoutOf(path);
      const int32_t target = int32_t(random() % 12);
      const int delay_us = int(random() % 3000);
      SCOPED_TRACE(std::string(c.how) + ", " + c.table + ", killed " + std::to_string(delay_us) +
                   " us after " + std::to_string(target) + " appends");
      auto child =
          ::zorva::testing::StartSelf("appends-over-the-marker", {dir.path(), c.how, c.table});
      std::string out;
      ASSERT_TRUE(ReadUntilAcknowledged(child, out, target));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      kill(child.pid, SIGKILL);
      auto result = ::zorva::testing::WaitProgram(child, 30);
      ASSERT_EQ(result.signal, SIGKILL) << result.err;
      const int32_t acknowledged = LastAcknowledged(out + result.out);

      // Every opener counts the same: the acknowledged records, and the one in flight at
      // the kill only when all of it is there.
      const int32_t count = OpenDbfCount(path, false);
      EXPECT_EQ(OpenDbfCount(path, true), count);
      std::vector<uint8_t> buffer(wide ? kWideBufferSize : sizeof(::zorva::testing::DemoRecord));
      Use(path, buffer.data(), uint32_t(buffer.size()));
      ASSERT_FALSE(CurrentWorkArea()->Exclusive);
      EXPECT_EQ(RecCount(), count) << "shared";
      Use("", nullptr, 0);
      EXPECT_GE(count, acknowledged);
      EXPECT_LE(count, acknowledged + 1);
      const std::vector<uint8_t> bytes = ReadFileBytes(path);
      ExpectRecordsInOrder(bytes, layout, count);
      // Past the counted records: nothing, the marker, or the marker or a zero byte before
      // zero bytes only, but for a record whose store the kill cut short (which starts
      // with a zero byte, never with the marker).
      const int64_t end = layout.RecordsEnd(count);
      const int past = end < int64_t(bytes.size()) ? bytes[size_t(end)] : -1;
      EXPECT_TRUE(past == -1 || past == 0 || past == 0x1A) << past;
      if (past == 0x1A) {
        EXPECT_TRUE(ZeroFrom(bytes, end + 1));
      } else if (past == 0) {
        EXPECT_TRUE(ZeroFrom(bytes, end + layout.record));
      }

      // The exclusive open counts the same and cuts the zero bytes; the marker stays.
      Use(path + " EXCLUSIVE", buffer.data(), uint32_t(buffer.size()));
      EXPECT_EQ(RecCount(), count) << "exclusive";
      Use("", nullptr, 0);
      EXPECT_EQ(::zorva::testing::FileSize(path), end + (past == 0x1A ? 1 : 0));
      // And the next append follows the last record.
      Use(path + " EXCLUSIVE", buffer.data(), uint32_t(buffer.size()));
      const int32_t next = count + 1;
      std::memcpy(buffer.data() + 1, &next, sizeof next);
      Append();
      Use("", nullptr, 0);
      EXPECT_EQ(OpenDbfCount(path, true), next);
      ExpectRecordsInOrder(ReadFileBytes(path), layout, next);
      EXPECT_EQ(::zorva::testing::FileSize(path), layout.RecordsEnd(next) + 1);
    }
  }
  RaiseOnError = false;
}

}  // namespace
}  // namespace zorva
