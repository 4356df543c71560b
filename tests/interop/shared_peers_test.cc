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

}  // namespace
}  // namespace zorva::testing
