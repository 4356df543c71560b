// Peer readers of a table that a shared writer still holds open: every acknowledged shared
// append is in the header they trust and in the file, before the writer closes.
#include <gmock/gmock.h>

#include "tests/interop/peers.h"

namespace zorva::testing {
namespace {

class SharedPeersTest : public InteropTest {};

TEST_F(SharedPeersTest, PeersReadEverySharedAppendWhileTheTableIsOpen) {
  struct Peer {
    const char* module;
    const char* reader;
  } peers[] = {{"dbfread", "dbfread"}, {"dbf", "dbf"}};
  for (const Peer& peer : peers) {
    ZORVA_REQUIRE(PythonModuleAvailable(peer.module), std::string("python3-") + peer.module);
  }
  const std::string path = dir_.File("open.dbf");
  TFieldDef fields[] = {MakeField("ID", 'N', 6), MakeField("NAME", 'C', 8)};
  TDbfTable table;
  CreateDbf(table, path, 2, fields);
#pragma pack(push, 1)
  struct {
    uint8_t Deleted = 0;
    int32_t Id = 0;
    uint8_t NameLength = 0;
    char Name[8] = {};
  } record;
#pragma pack(pop)
  Use(path, &record, sizeof record);
  ASSERT_FALSE(CurrentWorkArea()->Exclusive);
  for (int32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(id == 2 ? FLock() : AppendLock());
    record.Id = id;
    record.NameLength = 3;
    std::memcpy(record.Name, "abc", 3);
    Append();
    if (id != 2) Unlock();
    // Read while the lock of the second append is still held, and after each release.
    for (const Peer& peer : peers) {
      const std::vector<std::string> lines = Lines(RunScript("peer_read.py", {peer.reader, path}).out);
      std::vector<std::string> records;
      for (const std::string& line : lines) {
        if (line.rfind("record", 0) == 0) records.push_back(line);
      }
      ASSERT_EQ(records.size(), size_t(id)) << peer.reader;
      EXPECT_THAT(records.back(), ::testing::HasSubstr("live ID=" + std::to_string(id)))
          << peer.reader;
    }
    if (id == 2) Unlock();
  }
  Use("", nullptr, 0);
}

// Under a held lock with many appends the file grows through space reserved ahead: the
// peers read the records the header counts and nothing of the zero tail behind them.
TEST_F(SharedPeersTest, PeersReadAHeldLocksAppendsAndNothingOfItsReservedTail) {
  const char* readers[] = {"dbfread", "dbf"};
  for (const char* reader : readers) {
    ZORVA_REQUIRE(PythonModuleAvailable(reader), std::string("python3-") + reader);
  }
  const std::string path = dir_.File("held.dbf");
  TFieldDef fields[] = {MakeField("ID", 'N', 6)};
  TDbfTable table;
  CreateDbf(table, path, 1, fields);
#pragma pack(push, 1)
  struct {
    uint8_t Deleted = 0;
    int32_t Id = 0;
  } record;
#pragma pack(pop)
  constexpr int32_t kRecords = 300;
  Use(path, &record, sizeof record);
  ASSERT_FALSE(CurrentWorkArea()->Exclusive);
  ASSERT_TRUE(FLock());
  for (int32_t id = 1; id <= kRecords; ++id) {
    record.Id = id;
    Append();
  }
  const std::vector<uint8_t> head = ReadFileBytes(path);
  ASSERT_GE(head.size(), size_t(12));
  const int64_t header_length = head[8] | head[9] << 8;
  const int64_t record_length = head[10] | head[11] << 8;
  const int64_t records_end = header_length + int64_t(kRecords) * record_length;
  ASSERT_GT(FileSize(path), records_end) << "no space was reserved ahead";
  for (const char* reader : readers) {
    const std::vector<std::string> lines = Lines(RunScript("peer_read.py", {reader, path}).out);
    std::vector<std::string> records;
    for (const std::string& line : lines) {
      if (line.rfind("record", 0) == 0) records.push_back(line);
    }
    ASSERT_EQ(records.size(), size_t(kRecords)) << reader;
    EXPECT_THAT(records.front(), ::testing::HasSubstr("live ID=1")) << reader;
    EXPECT_THAT(records.back(), ::testing::HasSubstr("live ID=" + std::to_string(kRecords)))
        << reader;
  }
  Unlock();
  EXPECT_EQ(FileSize(path), records_end);
  Use("", nullptr, 0);
}

}  // namespace
}  // namespace zorva::testing
