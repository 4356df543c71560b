// The index manager through the commands: fixture tables walked in each tag's order, Seek
// and the key facts, upkeep on Append and record rewrites checked against the keys
// evaluated over the records and the checker script, and damaged indexes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "dbindex/index_manager.h"
#include "tests/dbindex/index_commands_fixture.h"

namespace zorva::testing {

// Every fixture table the engine opens: each tag walks in the writer's order, and where its
// expressions compile, in the order of its keys evaluated over the records.
TEST_F(IndexTest, FixtureTagsWalkInTheirOrderThroughTheCommands) {
  const auto expected = ExpectedOrders();
  std::set<std::string> bases;
  for (const auto& [name, order] : expected) {
    const std::string file = name.substr(0, name.find(':'));
    const std::string lower = [&] {
      std::string text = file;
      for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
      return text;
    }();
    if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".cdx") {
      bases.insert(file.substr(0, file.size() - 4));
    }
  }
  int tables = 0, evaluated = 0;
  for (const std::string& base : bases) {
    SCOPED_TRACE(base);
    CopyFixture(base);
    const auto refused = Raises([&] { Use(base, nullptr, 0); });
    if (refused.has_value()) {
      // Field types the engine does not read yet; the tree layer walks these files alone.
      EXPECT_THAT(refused->Code, ::testing::AnyOf(210, 211)) << refused->Context;
      CloseArea();
      continue;
    }
    ++tables;
    TAreaIndexes* state = CurrentIndexes();
    ASSERT_NE(state, nullptr);
    TOpenIndex& index = *state->Files[0];
    std::string cdx_name = std::filesystem::path(index.Cdx.Name).filename().string();
    for (size_t t = 0; t < index.Cdx.Tags.size(); ++t) {
      const std::string tag = index.Cdx.Tags[t].Name;
      SCOPED_TRACE(tag);
      SetOrder(tag);
      ASSERT_EQ(OrdName(), tag);
      const std::vector<uint32_t>& order = expected.at(cdx_name + ":" + tag);
      EXPECT_EQ(WalkOrder(), order);
      EXPECT_EQ(OrdKeyCount(), int32_t(order.size()));
      // Null-prefixed keys carry a null flag the expressions do not see.
      if (index.Keys[t].Key != nullptr && index.Keys[t].Why.empty() &&
          !index.Cdx.Tags[t].NullPrefix()) {
        EXPECT_EQ(EvaluatedOrder(index, t, Table()), order);
        ++evaluated;
      }
    }
    SetOrder("");
    EXPECT_EQ(OrdName(), "");
    std::vector<uint32_t> natural(size_t(Table().RecordCount));
    for (size_t n = 0; n < natural.size(); ++n) natural[n] = uint32_t(n + 1);
    EXPECT_EQ(WalkOrder(), natural);
    CloseArea();
  }
  RecordProperty("tables_opened", tables);
  RecordProperty("tags_evaluated", evaluated);
  EXPECT_GE(tables, 2);  // at least rooms and customercustomerdemo
  EXPECT_GE(evaluated, 2);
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

// An append to an indexed table leaves the typed buffer as the record holds it: the values
// it stored where they survive their text, the record's where one does not (a third, in a
// field of two decimals); the tags take the stored keys either way.
TEST_F(PeopleIndexTest, AnIndexedAppendLeavesTheBufferAsTheRecordHoldsIt) {
  Build(20);
  std::mt19937 random(5);
  struct Case {
    double stored, held;
  } cases[] = {{-12.5, -12.5}, {1.0 / 3, 0.33}, {2.0 / 3, 0.67}, {1234567.89, 1234567.89}};
  for (const Case& c : cases) {
    FillPeople(buffer_, random);
    buffer_.Amount = c.stored;
    const PeopleBuffer before = buffer_;
    Append();
    ASSERT_EQ(DbStatus, 0);
    const double amount = buffer_.Amount;  // packed: no reference to it
    EXPECT_EQ(amount, c.held);
    // Read back, a text comes with the field's trailing blanks.
    std::string name(buffer_.Name, buffer_.NameLength);
    name.erase(name.find_last_not_of(' ') + 1);
    EXPECT_EQ(name, std::string(before.Name, before.NameLength));
    EXPECT_EQ(uint8_t(buffer_.Member), uint8_t(before.Member));
    char text[32];
    std::snprintf(text, sizeof text, "%10.2f", c.held);
    EXPECT_EQ(FieldGet(2), text);
  }
  ExpectOrdersMatchTheRecords();
}

// The entries of each tag leaf by leaf, as the file holds them.
std::vector<std::vector<std::pair<std::string, uint32_t>>> LeavesOf(TCdxFile& file,
                                                                    TCdxTag& tag) {
  std::vector<std::vector<std::pair<std::string, uint32_t>>> leaves;
  TCdxCursor cursor;
  uint32_t leaf = 0;
  bool walked = CdxFirst(file, tag, cursor);
  while (walked && cursor.Valid) {
    if (leaves.empty() || cursor.Leaf != leaf) leaves.emplace_back();
    leaf = cursor.Leaf;
    leaves.back().push_back({cursor.Key, cursor.Record});
    walked = CdxNext(file, tag, cursor);
  }
  EXPECT_TRUE(walked) << file.Problem;
  return leaves;
}

// Keys appended in order (a counter) over several batches of waiting keys fill the leaves
// entry for entry as a rebuild of the tag fills them, beside a tag whose keys come in no
// order; what was written passes the checker.
TEST_F(PeopleIndexTest, KeysAppendedInOrderFillTheLeavesAsAReindexDoes) {
  Century = true;
  CreatePeople("people.dbf");
  Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
  IndexOn("AMOUNT", "AMOUNT", "", false, false);
  IndexOn("NAME", "NAME", "", false, false);
  ASSERT_EQ(DbStatus, 0);
  // Batches of 16,384 8-byte keys: several of them, the last not full.
  CurrentIndexes()->Files[0]->Cdx.PendingLimit = 128 * 1024;
  std::mt19937 random(3);
  const int count = 4 * 16384 + 8000;
  for (int i = 1; i <= count; ++i) {
    FillPeople(buffer_, random);
    buffer_.Amount = double(i) / 100;
    Append();
    ASSERT_EQ(DbStatus, 0);
  }
  ExpectCheckerAgrees();
  const auto leaves_of = [&](const char* name) {
    TOpenIndex& index = *CurrentIndexes()->Files[0];
    for (TCdxTag& tag : index.Cdx.Tags) {
      if (tag.Name == name) return LeavesOf(index.Cdx, tag);
    }
    ADD_FAILURE() << "no tag " << name;
    return std::vector<std::vector<std::pair<std::string, uint32_t>>>();
  };
  const auto appended_amounts = leaves_of("AMOUNT");
  const auto appended_names = leaves_of("NAME");
  ASSERT_GT(appended_amounts.size(), 1000u);
  Reindex();
  ASSERT_EQ(DbStatus, 0);
  const auto rebuilt_amounts = leaves_of("AMOUNT");
  EXPECT_TRUE(appended_amounts == rebuilt_amounts)
      << appended_amounts.size() << " leaves appended, " << rebuilt_amounts.size() << " rebuilt";
  const auto flat = [](const auto& leaves) {
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (const auto& leaf : leaves) entries.insert(entries.end(), leaf.begin(), leaf.end());
    return entries;
  };
  EXPECT_TRUE(flat(appended_names) == flat(leaves_of("NAME")));
  EXPECT_EQ(flat(appended_names).size(), size_t(count));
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
  ASSERT_TRUE(FLock());
  IndexOn("NAME", "NAME", "", false, false);
  EXPECT_EQ(DbStatus, 0);
  Unlock();
  ASSERT_TRUE(AppendLock());
  std::mt19937 random(3);
  for (int i = 0; i < 50; ++i) {
    FillPeople(buffer_, random);
    Append();
  }
  Unlock();
  CloseArea();
  ZORVA_REQUIRE(PythonAvailable(), "python3");
  std::string report;
  EXPECT_EQ(RunCdxCheck(dir_.path(), report), 0) << report;
}

TEST_F(IndexTest, SetIndexOpensMoreFilesAndAnEmptyNameClosesThem) {
  CopyFixture("incubus-DBD-XBase__rooms");
  std::filesystem::copy_file(Path("incubus-DBD-XBase__rooms.cdx"), Path("second.cdx"));
  std::vector<uint8_t> damaged = ReadFileBytes(Path("second.cdx"));
  PutLe32(damaged.data(), 0x100000);  // directory root past the end
  WriteFileBytes(Path("broken.cdx"), damaged);
  Use("incubus-DBD-XBase__rooms", nullptr, 0);
  SetIndex("second");
  ASSERT_EQ(DbStatus, 0);
  ASSERT_EQ(CurrentIndexes()->Files.size(), 2u);
  SetIndex("second.cdx");  // already open
  EXPECT_EQ(CurrentIndexes()->Files.size(), 2u);
  SetOrder("FACILITY");
  const std::vector<uint32_t> order = WalkOrder();
  EXPECT_EQ(order.size(), 42u);
  const auto refused = Raises([] { SetIndex("broken"); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Code, 222);
  EXPECT_THAT(refused->Context, ::testing::HasSubstr("broken.cdx"));
  EXPECT_EQ(CurrentIndexes()->Files.size(), 2u);
  EXPECT_EQ(WalkOrder(), order);  // the order in force is untouched
  SetIndex("");
  EXPECT_EQ(CurrentIndexes()->Files.size(), 1u);
  EXPECT_EQ(OrdName(), "FACILITY");  // from the production index, which stays
  EXPECT_THAT(Raises([] { SetIndex("missing"); }),
              ::testing::Optional(::testing::Field(&Raised::Code, 2)));
}

#pragma pack(push, 1)
struct RoomBuffer {
  uint8_t Deleted = 0;
  uint8_t NameLength = 0;
  char Name[10] = {};
  uint8_t FacilityLength = 0;
  char Facility[10] = {};
};
#pragma pack(pop)

void SetRoom(RoomBuffer& room, const std::string& name, const std::string& facility) {
  room.NameLength = uint8_t(name.size());
  std::memcpy(room.Name, name.data(), name.size());
  room.FacilityLength = uint8_t(facility.size());
  std::memcpy(room.Facility, facility.data(), facility.size());
}

// The writer's FOR tags (TRIM(UPPER(facility))=="AUDIO" ...) kept by this engine: a record
// enters a tag when its FOR turns true, leaves it when it turns false.
TEST_F(IndexTest, AWritersForTagsTakeAndDropRecordsAsTheirConditionChanges) {
  CopyFixture("incubus-DBD-XBase__rooms");
  RoomBuffer room;
  Use("incubus-DBD-XBase__rooms EXCLUSIVE", &room, sizeof room);
  ASSERT_EQ(DbStatus, 0);
  TOpenIndex& index = *CurrentIndexes()->Files[0];
  for (size_t t = 0; t < index.Cdx.Tags.size(); ++t) {
    EXPECT_TRUE(index.Keys[t].Usable) << index.Cdx.Tags[t].Name << ": " << index.Keys[t].Why;
  }
  auto count_of = [](const char* tag) {
    SetOrder(tag);
    return OrdKeyCount();
  };
  const int32_t audio = count_of("AUDIO"), film = count_of("FILM");
  SetRoom(room, "Zeta", "audio");
  Append();
  SetRoom(room, "Alpha", "Film");
  Append();
  EXPECT_EQ(count_of("AUDIO"), audio + 1);
  EXPECT_EQ(count_of("FILM"), film + 1);
  // The audio room becomes a film room.
  GoTo(43);
  SetRoom(room, "Zeta", "FILM  ");
  Replace();
  EXPECT_EQ(count_of("AUDIO"), audio);
  EXPECT_EQ(count_of("FILM"), film + 2);
  SetOrder("FILM");
  Seek("Zeta");
  EXPECT_TRUE(Found());
  EXPECT_EQ(RecNo(), 43);
  for (size_t t = 0; t < index.Cdx.Tags.size(); ++t) {
    SCOPED_TRACE(index.Cdx.Tags[t].Name);
    EXPECT_TRUE(CdxVerifyTag(index.Cdx, index.Cdx.Tags[t])) << index.Cdx.Problem;
    SetOrder(index.Cdx.Tags[t].Name);
    EXPECT_EQ(WalkOrder(), EvaluatedOrder(index, t, Table()));
  }
  CloseArea();
  ZORVA_REQUIRE(PythonAvailable(), "python3");
  std::string report;
  EXPECT_EQ(RunCdxCheck(dir_.path(), report), 0) << report;
}

// Keys of expressions: composite character keys, functions, and numbers as text.
TEST_F(PeopleIndexTest, ExpressionKeysOrderByTheirValue) {
  Build(400);
  IndexOn("UPPER(NAME)+STR(AMOUNT,10,2)", "NAMEAMOUNT", "", false, false);
  ASSERT_EQ(DbStatus, 0);
  IndexOn("DTOS(BORN)+NAME", "BORNNAME", "AMOUNT > 0", false, false);
  ASSERT_EQ(DbStatus, 0);
  ExpectOrdersMatchTheRecords();
  SetOrder("BORNNAME");
  GoTop();
  EXPECT_EQ(OrdKey(), "DTOS(BORN)+NAME");
  const std::string first = OrdKeyVal();
  EXPECT_EQ(first.size(), 20u);
  Seek(first.substr(0, 8));  // the date part alone
  EXPECT_TRUE(Found());
  // Every record in the FOR tag has a positive amount.
  int32_t positive = 0;
  for (GoTop(); !Eof(); Skip(1)) {
    const double amount = buffer_.Amount;  // copied: the packed member is not aligned
    EXPECT_GT(amount, 0);
    ++positive;
  }
  EXPECT_EQ(OrdKeyCount(), positive);
  ExpectCheckerAgrees();
}

TEST_F(IndexTest, ATableWhoseProductionIndexIsMissingOpensWithoutOne) {
  std::filesystem::copy_file(IndexFixturesDir() + "/incubus-DBD-XBase__rooms.dbf",
                             Path("rooms.dbf"));
  std::filesystem::permissions(Path("rooms.dbf"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  ASSERT_EQ(ReadFileBytes(Path("rooms.dbf"))[28] & 0x01, 0x01);
  Use("rooms", nullptr, 0);
  EXPECT_EQ(DbStatus, 0);
  EXPECT_FALSE(IndexManagerActive());
  EXPECT_EQ(WalkOrder().size(), 42u);
  EXPECT_THAT(Raises([] { SetOrder("ROOMNAME"); }),
              ::testing::Optional(::testing::Field(&Raised::Code, 221)));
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
