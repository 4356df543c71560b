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
#include "tests/dbindex/index_commands_fixture.h"

namespace zorva::testing {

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
    if (!c.eof) {
      EXPECT_EQ(uint32_t(RecNo()), order.front());
    }
  }
  SoftSeek = false;
  SetOrder("");
  EXPECT_THAT(Raises([] { Seek("x"); }), ::testing::Optional(::testing::Field(&Raised::Code, 221)));
  EXPECT_THAT(Raises([] { SetOrder("NOSUCHTAG"); }),
              ::testing::Optional(::testing::Field(&Raised::Code, 221)));
}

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

}  // namespace zorva::testing
