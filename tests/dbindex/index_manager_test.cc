// The index manager through the commands: fixture tables walked in each tag's order, Seek
// and the key facts, upkeep on Append and record rewrites checked against the keys
// evaluated over the records, the checker script and the Perl reader, and damaged indexes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "dbindex/index_manager.h"
#include "tests/dbflow/command_fixture.h"
#include "tests/dbindex/index_fixture.h"
#include "zorva.h"

namespace zorva::testing {
namespace {

class IndexTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    StartIndexLayer();
  }
  void TearDown() override {
    // Closed while the manager is linked, so that it writes and closes its files.
    AutoReport = false;
    for (uint8_t n = 1; n <= MaxWorkArea; ++n) {
      CurrentArea = n;
      CloseArea();
    }
    IndexOpenHook = nullptr;
    CommandTest::TearDown();
  }

  // Copies a fixture table and its index (and memo) into the scratch folder.
  void CopyFixture(const std::string& base) {
    for (const auto& entry : std::filesystem::directory_iterator(IndexFixturesDir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(base + ".", 0) != 0) continue;
      std::filesystem::copy_file(entry.path(), Path(name));
      std::filesystem::permissions(Path(name), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    }
  }

  TDbfTable& Table() { return CurrentWorkArea()->Table; }

  // One step in the current order as the navigation commands take it through the slots.
  bool StepForward() {
    IndexNavigatingSlot()(true);
    const int32_t n = IndexNextRecordSlot()();
    const bool end = IndexAtEndSlot()();
    if (end) {
      GoEofRecord();
      IndexPastLastSlot()();
    } else {
      GetDbfRecord(Table(), n);
      LoadAreaBuffer();
    }
    IndexMoveDoneSlot()();
    IndexNavigatingSlot()(false);
    return !end;
  }

  // The record numbers in the current order, from GoTop on.
  std::vector<uint32_t> WalkOrder() {
    std::vector<uint32_t> records;
    GoTop();
    if (Table().Eof) return records;
    do {
      records.push_back(uint32_t(RecNo()));
    } while (StepForward() && records.size() < 100000);
    return records;
  }

  // A record rewrite as the editing commands do it through the slots.
  void RewriteCurrent(const std::function<void(uint8_t*)>& change) {
    TDbfTable& table = Table();
    change(table.RecordImage);
    IndexRewritingSlot()(true);
    PutDbfRecord(table, table.CurrentRecord);
    IndexRewritingSlot()(false);
  }
};

TEST_F(IndexTest, FixtureTagsWalkInTheirOrderThroughTheCommands) {
  const auto expected = ExpectedOrders();
  CopyFixture("incubus-DBD-XBase__rooms");
  Use("incubus-DBD-XBase__rooms", nullptr, 0);
  ASSERT_EQ(DbStatus, 0);
  for (const char* tag : {"AUDIO", "FACILITY", "FILM", "MAIN", "ROOMNAME"}) {
    SCOPED_TRACE(tag);
    SetOrder(tag);
    ASSERT_EQ(OrdName(), tag);
    EXPECT_EQ(WalkOrder(), expected.at(std::string("incubus-DBD-XBase__rooms.cdx:") + tag));
    EXPECT_EQ(OrdKeyCount(), int32_t(expected.at(std::string("incubus-DBD-XBase__rooms.cdx:") + tag).size()));
  }
  SetOrder("");
  EXPECT_EQ(OrdName(), "");
  std::vector<uint32_t> natural(42);
  for (uint32_t n = 0; n < 42; ++n) natural[n] = n + 1;
  EXPECT_EQ(WalkOrder(), natural);
}

TEST_F(IndexTest, SeekOfEachRecordsKeyValueFindsTheFirstRecordWithThatKey) {
  CopyFixture("incubus-DBD-XBase__rooms");
  for (const bool own_buffer : {true, false}) {
    SCOPED_TRACE(own_buffer ? "own buffer" : "caller's buffer");
    std::vector<uint8_t> buffer(4096);
    if (own_buffer) {
      Use("incubus-DBD-XBase__rooms", nullptr, 0);
    } else {
      Use("incubus-DBD-XBase__rooms", nullptr, 0);
      const uint16_t size = CurrentWorkArea()->BufferSize;
      Use("incubus-DBD-XBase__rooms", buffer.data(), size);
    }
    ASSERT_EQ(DbStatus, 0);
    SetOrder("facility");
    EXPECT_EQ(OrdKey(), "facility");
    const std::vector<uint32_t> order = WalkOrder();
    std::map<std::string, uint32_t> first;
    for (const uint32_t n : order) {
      GetDbfRecord(Table(), int32_t(n));
      IndexPositionedSlot()();
      first.emplace(OrdKeyVal(), n);
    }
    for (const auto& [key, n] : first) {
      Seek(key);
      EXPECT_TRUE(Found()) << key;
      EXPECT_EQ(uint32_t(RecNo()), n) << key;
      EXPECT_EQ(OrdKeyVal(), key);
    }
    CloseArea();
  }
}

TEST_F(IndexTest, SeekSoftAndHard) {
  CopyFixture("incubus-DBD-XBase__rooms");
  Use("incubus-DBD-XBase__rooms", nullptr, 0);
  SetOrder("ROOMNAME");
  const std::vector<uint32_t> order = WalkOrder();
  GoTop();
  const std::string first = TrimTrailing(OrdKeyVal());
  struct Case {
    const char* name;
    std::string key;
    bool soft;
    bool found;
    bool eof;
  };
  const Case cases[] = {
      {"exact first", first, false, true, false},
      {"prefix", first.substr(0, 2), false, true, false},
      {"before every key", std::string(1, '\x01'), false, false, true},
      {"before every key, soft", std::string(1, '\x01'), true, false, false},
      {"after every key", "\xFF", false, false, true},
      {"after every key, soft", "\xFF", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftSeek = c.soft;
    Seek(c.key);
    EXPECT_EQ(Found(), c.found);
    EXPECT_EQ(Table().Eof, c.eof);
    if (!c.eof) EXPECT_EQ(uint32_t(RecNo()), order.front());
  }
  SoftSeek = false;
  SetOrder("");
  EXPECT_THAT(Raises([] { Seek("x"); }), ::testing::Optional(::testing::Field(&Raised::Code, 221)));
  EXPECT_THAT(Raises([] { SetOrder("NOSUCHTAG"); }),
              ::testing::Optional(::testing::Field(&Raised::Code, 221)));
}

#pragma pack(push, 1)
struct PeopleBuffer {
  uint8_t Deleted = 0;
  uint8_t NameLength = 0;
  char Name[12] = {};
  double Amount = 0;
  char Born[11] = {};
  uint8_t Member = 0;
};
#pragma pack(pop)

void CreatePeople(const std::string& name) {
  TFieldDef fields[] = {MakeField("NAME", 'C', 12), MakeField("AMOUNT", 'N', 10, 2),
                        MakeField("BORN", 'D', 8), MakeField("MEMBER", 'L', 1)};
  TDbfTable table;
  CreateDbf(table, name, 4, fields);
}

void FillPeople(PeopleBuffer& buffer, std::mt19937& random) {
  static const char* const names[] = {"ADA", "BOB", "CY", "DORA", "EVE", "FINN", "GUS", "HAL"};
  const std::string name = std::string(names[random() % 8]) + std::to_string(random() % 50);
  buffer.NameLength = uint8_t(name.size());
  std::memcpy(buffer.Name, name.data(), name.size());
  buffer.Amount = double(int(random() % 200000) - 100000) / 100;
  const int year = 1950 + int(random() % 70), month = 1 + int(random() % 12),
            day = 1 + int(random() % 28);
  buffer.Born[0] = 10;  // the length byte of the date text
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", month, day, year);
  std::memcpy(buffer.Born + 1, text, 10);
  buffer.Member = random() % 2;
}

// The order of (key, record) for each record of the table, keyed as the tag would be.
std::vector<uint32_t> EvaluatedOrder(TOpenIndex& index, size_t t, TDbfTable& table) {
  std::vector<std::pair<std::string, uint32_t>> keyed;
  for (int32_t n = 1; n <= table.RecordCount; ++n) {
    GetDbfRecord(table, n);
    std::vector<uint8_t> scratch;
    std::string key;
    if (RecordKey(index, t, table, FileFormImage(table, scratch), n, key)) {
      keyed.push_back({key, uint32_t(n)});
    }
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> records;
  for (const auto& [key, n] : keyed) records.push_back(n);
  return records;
}

class PeopleIndexTest : public IndexTest {
 protected:
  void Build(int count) {
    Century = true;
    CreatePeople("people.dbf");
    Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
    ASSERT_EQ(DbStatus, 0);
    IndexOn("NAME", "NAME", "", false, false);
    ASSERT_EQ(DbStatus, 0);
    IndexOn("AMOUNT", "AMOUNT", "", false, false);
    IndexOn("BORN", "BORN", "", false, false);
    IndexOn("MEMBER", "MEMBER", "", false, false);
    std::mt19937 random(11);
    for (int i = 0; i < count; ++i) {
      FillPeople(buffer_, random);
      Append();
      ASSERT_EQ(DbStatus, 0);
    }
  }

  // Every tag walks in the order of its keys evaluated over the records.
  void ExpectOrdersMatchTheRecords() {
    TAreaIndexes* state = CurrentIndexes();
    ASSERT_NE(state, nullptr);
    TOpenIndex& index = *state->Files[0];
    for (size_t t = 0; t < index.Cdx.Tags.size(); ++t) {
      SCOPED_TRACE(index.Cdx.Tags[t].Name);
      SetOrder(index.Cdx.Tags[t].Name);
      EXPECT_EQ(WalkOrder(), EvaluatedOrder(index, t, Table()));
    }
  }

  // The checker script over what was written: invariants and key bytes from the table.
  void ExpectCheckerAgrees() {
    CloseArea();
    ZORVA_REQUIRE(PythonAvailable(), "python3");
    std::string report;
    EXPECT_EQ(RunCdxCheck(dir_.path(), report), 0) << report;
    EXPECT_THAT(report, ::testing::HasSubstr("bytes ok"));
    Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
  }

  PeopleBuffer buffer_;
};

TEST_F(PeopleIndexTest, AppendsKeepEveryTagInKeyOrder) {
  Build(2500);
  ExpectOrdersMatchTheRecords();
  ExpectCheckerAgrees();
  EXPECT_EQ(HeaderRecordCount("people.dbf"), 2500u);
  EXPECT_EQ(ReadFileBytes("people.dbf")[28] & 0x01, 0x01);
  // Reopened, the production index comes with the table.
  ExpectOrdersMatchTheRecords();
  SetOrder("AMOUNT");
  GoTop();
  const std::string lowest = OrdKeyVal();
  Seek(lowest);
  EXPECT_TRUE(Found());
  SetOrder("BORN");
  GoTop();
  const std::string born = OrdKeyVal();
  EXPECT_EQ(born.size(), 8u);
  Seek(born);
  EXPECT_TRUE(Found());
  SetOrder("MEMBER");
  Seek("T");
  EXPECT_TRUE(Found());
  EXPECT_EQ(OrdKeyVal(), "T");
}

TEST_F(PeopleIndexTest, RewritesMoveTheirKeysAndReindexGivesTheSameTree) {
  Build(800);
  std::mt19937 random(5);
  for (int i = 0; i < 600; ++i) {
    GetDbfRecord(Table(), int32_t(1 + random() % 800));
    IndexPositionedSlot()();
    PeopleBuffer changed;
    FillPeople(changed, random);
    RewriteCurrent([&](uint8_t* image) {
      std::memcpy(image + 1, changed.Name, changed.NameLength);
      std::memset(image + 1 + changed.NameLength, ' ', 12 - changed.NameLength);
      image[0] = random() % 5 == 0 ? '*' : ' ';
    });
    ASSERT_EQ(DbStatus, 0);
  }
  ExpectOrdersMatchTheRecords();
  ExpectCheckerAgrees();
  Reindex();
  ASSERT_EQ(DbStatus, 0);
  ExpectOrdersMatchTheRecords();
  ExpectCheckerAgrees();
}

TEST_F(PeopleIndexTest, ForAndUniqueTagsHoldOnlyTheirRecords) {
  Build(300);
  IndexOn("MEMBER", "ONEPERFLAG", "", true, false);
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(OrdKeyCount(), 2);
  // The record holding a unique key gives it to the next record with that key.
  GoTop();
  const int32_t holder = RecNo();
  const std::string key = OrdKeyVal();
  RewriteCurrent([](uint8_t* image) {
    const uint16_t member = 1 + 12 + 10 + 8;
    image[member] = image[member] == 'T' ? 'F' : 'T';
  });
  EXPECT_EQ(OrdKeyCount(), 2);
  Seek(key);
  EXPECT_TRUE(Found());
  EXPECT_NE(RecNo(), holder);
  // (The checker counts every record in a tag without FOR, so it does not take unique tags.)
  Reindex();
  EXPECT_EQ(OrdKeyCount(), 2);
}

TEST_F(PeopleIndexTest, IndexOnRefusesWhatItCannotKeep) {
  Build(10);
  EXPECT_THAT(Raises([] { IndexOn("NAME", "DOWN", "", false, true); }),
              ::testing::Optional(::testing::Field(&Raised::Code, 220)));
  EXPECT_THAT(Raises([] { IndexOn("NAME", "NAME", "", false, false); }),
              ::testing::Optional(::testing::Field(&Raised::Code, 220)));
  EXPECT_THAT(Raises([] { IndexOn("NAME", "ELEVENCHARS", "", false, false); }),
              ::testing::Optional(::testing::Field(&Raised::Code, 220)));
  EXPECT_TRUE(Raises([] { IndexOn("NOSUCHFIELD", "X", "", false, false); }).has_value());
}

TEST_F(PeopleIndexTest, ASharedTableNeedsTheFileLockToIndex) {
  Century = true;
  CreatePeople("people.dbf");
  Use("people", &buffer_, sizeof buffer_);
  EXPECT_THAT(Raises([] { IndexOn("NAME", "NAME", "", false, false); }),
              ::testing::Optional(::testing::Field(&Raised::Code, 5)));
  CurrentWorkArea()->LockState = LockWholeFile;
  IndexOn("NAME", "NAME", "", false, false);
  EXPECT_EQ(DbStatus, 0);
  CurrentWorkArea()->LockState = LockAppendByte;
  std::mt19937 random(3);
  for (int i = 0; i < 50; ++i) {
    FillPeople(buffer_, random);
    Append();
  }
  CurrentWorkArea()->LockState = LockNone;
  CloseArea();
  ZORVA_REQUIRE(PythonAvailable(), "python3");
  std::string report;
  EXPECT_EQ(RunCdxCheck(dir_.path(), report), 0) << report;
}

// Damaged production indexes: the open reports, the table stays usable in natural order.
TEST_F(IndexTest, ADamagedProductionIndexLeavesTheTableUsable) {
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    uint16_t code;
  };
  const Case cases[] = {
      {"directory root past the end", 0, {0x00, 0x00, 0x10, 0x00}, 222},
      {"directory key length", 12, {0x00, 0x00}, 223},
      {"file cut short", SIZE_MAX, {}, 223},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() + "/x");
    std::filesystem::create_directory(dir_.path() + "/x");
    ScopedChdir into(dir_.path() + "/x");
    for (const char* ext : {".dbf", ".cdx"}) {
      std::filesystem::copy_file(IndexFixturesDir() + "/incubus-DBD-XBase__rooms" + ext,
                                 std::string("rooms") + ext);
      std::filesystem::permissions(std::string("rooms") + ext,
                                   std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    }
    std::vector<uint8_t> bytes = ReadFileBytes("rooms.cdx");
    if (c.offset == SIZE_MAX) {
      bytes.resize(700);
    } else {
      std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + long(c.offset));
    }
    WriteFileBytes("rooms.cdx", bytes);
    const auto raised = Raises([] { Use("rooms", nullptr, 0); });
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->Code, c.code);
    EXPECT_THAT(raised->Context, ::testing::HasSubstr("rooms.cdx"));
    ASSERT_NE(CurrentWorkArea(), nullptr);
    EXPECT_FALSE(IndexManagerActive());
    EXPECT_EQ(WalkOrder().size(), 42u);
    CloseArea();
  }
}

}  // namespace
}  // namespace zorva::testing
