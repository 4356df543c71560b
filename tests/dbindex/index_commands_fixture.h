// The command-level set-up of the index tests: the manager started and its files closed
// with it, fixture tables copied in, walks with GoTop/Skip and GoBottom/Skip(-1), a record
// rewrite through the slots alone, and a table of names, amounts, dates and flags with one
// tag on each.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "dbindex/index_manager.h"
#include "tests/dbflow/command_fixture.h"
#include "tests/dbindex/index_fixture.h"
#include "zorva.h"

namespace zorva::testing {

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

  // The record numbers in the current order, from GoTop on, through Skip.
  std::vector<uint32_t> WalkOrder() {
    std::vector<uint32_t> records;
    for (GoTop(); !Eof() && records.size() < 100000; Skip(1)) {
      records.push_back(uint32_t(RecNo()));
    }
    return records;
  }
  // The same from GoBottom back, in the order found.
  std::vector<uint32_t> WalkBackward() {
    std::vector<uint32_t> records;
    GoBottom();
    if (Eof()) return records;
    for (;;) {
      records.push_back(uint32_t(RecNo()));
      Skip(-1);
      if (Bof() || records.size() >= 100000) return records;
    }
  }

  // A record rewrite through the slots alone, as an editing command does it.
  void RewriteCurrent(const std::function<void(uint8_t*)>& change) {
    TDbfTable& table = Table();
    change(table.RecordImage);
    IndexRewritingSlot()(true);
    PutDbfRecord(table, table.CurrentRecord);
    IndexRewritingSlot()(false);
  }
};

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

inline void CreatePeople(const std::string& name) {
  TFieldDef fields[] = {MakeField("NAME", 'C', 12), MakeField("AMOUNT", 'N', 10, 2),
                        MakeField("BORN", 'D', 8), MakeField("MEMBER", 'L', 1)};
  TDbfTable table;
  CreateDbf(table, name, 4, fields);
}

inline void FillPeople(PeopleBuffer& buffer, std::mt19937& random) {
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
inline std::vector<uint32_t> EvaluatedOrder(TOpenIndex& index, size_t t, TDbfTable& table) {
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
      EXPECT_TRUE(CdxVerifyTag(index.Cdx, index.Cdx.Tags[t])) << index.Cdx.Problem;
      SetOrder(index.Cdx.Tags[t].Name);
      EXPECT_EQ(WalkOrder(), EvaluatedOrder(index, t, Table()));
    }
  }

  // The checker script over what was written: invariants and key bytes from the table.
  void ExpectCheckerAgrees() {
    const bool has_records = Table().RecordCount > 0;
    CloseArea();
    ZORVA_REQUIRE(PythonAvailable(), "python3");
    std::string report;
    EXPECT_EQ(RunCdxCheck(dir_.path(), report), 0) << report;
    // Key bytes are compared with the table's records when there are any.
    if (has_records) {
      EXPECT_THAT(report, ::testing::HasSubstr("bytes ok"));
    }
    Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
  }

  // One more record (the table's header count is written back by a change), then the
  // orders and the checker.
  void AppendOneAndCheck() {
    std::mt19937 random(21);
    FillPeople(buffer_, random);
    Append();
    ExpectOrdersMatchTheRecords();
    ExpectCheckerAgrees();
  }

  PeopleBuffer buffer_;
};

}  // namespace zorva::testing
