// The record commands in index order: GoTop, GoBottom, Skip both ways, GoTo and Seek
// followed by Skip, hidden records, and Replace, Delete, Recall, Pack and Zap keeping every
// tag in step with the records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/dbindex/index_commands_fixture.h"

namespace zorva::testing {
namespace {

constexpr size_t kNameTag = 3;  // AMOUNT, BORN, MEMBER, NAME

class OrderNavigation : public PeopleIndexTest {
 protected:
  // Changes the current record's name (through the buffer) and its deletion mark.
  void ChangeCurrent(std::mt19937& random) {
    PeopleBuffer changed;
    FillPeople(changed, random);
    buffer_.NameLength = changed.NameLength;
    std::memcpy(buffer_.Name, changed.Name, sizeof changed.Name);
    buffer_.Amount = changed.Amount;
    Replace();
    ASSERT_EQ(DbStatus, 0);
    const int mark = int(random() % 6);
    if (mark == 0) Delete();
    if (mark == 1) Recall();
  }
};

TEST_F(OrderNavigation, SkipGoesBothWaysInKeyOrderAndOverHiddenRecords) {
  Build(600);
  SetOrder("NAME");
  const std::vector<uint32_t> order = EvaluatedOrder(*CurrentIndexes()->Files[0], kNameTag, Table());
  EXPECT_EQ(WalkOrder(), order);
  std::vector<uint32_t> backward = WalkBackward();
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, order);

  // Steps of several records, and from a record reached by GoTo or Seek.
  GoTop();
  Skip(7);
  EXPECT_EQ(uint32_t(RecNo()), order[7]);
  Skip(-3);
  EXPECT_EQ(uint32_t(RecNo()), order[4]);
  GoTo(int32_t(order[300]));
  Skip(1);
  EXPECT_EQ(uint32_t(RecNo()), order[301]);
  Skip(-2);
  EXPECT_EQ(uint32_t(RecNo()), order[299]);
  GoTo(int32_t(order[10]));
  const std::string key = OrdKeyVal();
  Seek(key);
  ASSERT_TRUE(Found());
  const auto first = std::find(order.begin(), order.end(), uint32_t(RecNo()));
  ASSERT_NE(first, order.end());
  Skip(1);
  EXPECT_EQ(uint32_t(RecNo()), *(first + 1));
  GoBottom();
  Skip(1);
  EXPECT_TRUE(Eof());
  Skip(-1);
  EXPECT_EQ(uint32_t(RecNo()), order.back());

  // Deleted records hidden: the walk leaves them out, both ways.
  std::mt19937 random(2);
  std::vector<uint32_t> visible;
  for (int32_t n = 1; n <= 600; ++n) {
    if (random() % 3 == 0) {
      GoTo(n);
      Delete();
    }
  }
  SetDeleted(true);
  for (const uint32_t n : order) {
    GetDbfRecord(Table(), int32_t(n));
    if (Table().RecordImage[0] != '*') visible.push_back(n);
  }
  EXPECT_EQ(WalkOrder(), visible);
  backward = WalkBackward();
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, visible);
}

TEST_F(OrderNavigation, ReplaceDeleteRecallPackAndZapKeepEveryTag) {
  Build(900);
  SetOrder("AMOUNT");
  std::mt19937 random(6);
  for (int i = 0; i < 500; ++i) {
    GoTo(int32_t(1 + random() % 900));
    ChangeCurrent(random);
  }
  ExpectOrdersMatchTheRecords();
  ExpectCheckerAgrees();

  int32_t live = 0;
  for (int32_t n = 1; n <= 900; ++n) {
    GetDbfRecord(Table(), n);
    live += Table().RecordImage[0] != '*';
  }
  Pack();
  ASSERT_EQ(DbStatus, 0);
  EXPECT_EQ(Table().RecordCount, live);
  for (const char* tag : {"AMOUNT", "BORN", "MEMBER", "NAME"}) {
    SetOrder(tag);
    EXPECT_EQ(OrdKeyCount(), live) << tag;
  }
  ExpectOrdersMatchTheRecords();
  ExpectCheckerAgrees();

  Zap();
  ASSERT_EQ(DbStatus, 0);
  SetOrder("NAME");
  EXPECT_EQ(OrdKeyCount(), 0);
  GoTop();
  EXPECT_TRUE(Eof());
  ExpectCheckerAgrees();
  // And it grows again from empty.
  for (int i = 0; i < 100; ++i) {
    FillPeople(buffer_, random);
    Append();
  }
  ExpectOrdersMatchTheRecords();
}

}  // namespace
}  // namespace zorva::testing
