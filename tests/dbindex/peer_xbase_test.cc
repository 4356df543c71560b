// What this engine writes, read back by an independent reader of the format: Perl's
// XBase::Index walks every tag after appends, replaces, deletes and a pack, and must see
// every record once, in the order the engine walks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tests/dbindex/index_commands_fixture.h"

namespace zorva::testing {
namespace {

bool PerlXBaseAvailable() {
  return ProgramAvailable("perl") && std::system("perl -MXBase::Index -e 1 >/dev/null 2>&1") == 0;
}

std::vector<uint32_t> PeerWalk(const std::string& cdx, const std::string& tag) {
  const std::string command = "perl " + std::string(ZORVA_SOURCE_DIR) +
                              "/tests/dbindex/xbase_walk.pl " + cdx + " " + tag + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<uint32_t> records;
  if (pipe == nullptr) return records;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    records.push_back(uint32_t(std::strtoul(line, nullptr, 10)));
  }
  pclose(pipe);
  return records;
}

class PeerXBase : public PeopleIndexTest {
 protected:
  // Every tag: the peer's order equals the engine's, with every record once.
  void ExpectPeerWalksEveryTag() {
    TAreaIndexes* state = CurrentIndexes();
    ASSERT_NE(state, nullptr);
    std::vector<std::string> tags;
    for (const TCdxTag& tag : state->Files[0]->Cdx.Tags) tags.push_back(tag.Name);
    std::map<std::string, std::vector<uint32_t>> ours;
    for (const std::string& tag : tags) {
      SetOrder(tag);
      ours[tag] = WalkOrder();
    }
    const int32_t count = Table().RecordCount;
    CloseArea();  // everything written
    for (const std::string& tag : tags) {
      SCOPED_TRACE(tag);
      const std::vector<uint32_t> theirs = PeerWalk(Path("people.cdx"), tag);
      EXPECT_EQ(theirs, ours[tag]);
      EXPECT_EQ(std::set<uint32_t>(theirs.begin(), theirs.end()).size(), size_t(count));
      EXPECT_EQ(theirs.size(), size_t(count));
    }
    Use("people EXCLUSIVE", &buffer_, sizeof buffer_);
  }
};

TEST_F(PeerXBase, ReadsEveryTagAfterAppendsReplacesDeletesAndAPack) {
  ZORVA_REQUIRE(PerlXBaseAvailable(), "perl XBase::Index (libdbd-xbase-perl)");
  Build(1500);
  ExpectPeerWalksEveryTag();

  std::mt19937 random(9);
  for (int i = 0; i < 400; ++i) {
    GoTo(int32_t(1 + random() % 1500));
    PeopleBuffer changed;
    FillPeople(changed, random);
    buffer_.NameLength = changed.NameLength;
    std::memcpy(buffer_.Name, changed.Name, sizeof changed.Name);
    buffer_.Amount = changed.Amount;
    Replace();
    ASSERT_EQ(DbStatus, 0);
    if (random() % 4 == 0) Delete();
  }
  ExpectPeerWalksEveryTag();

  Pack();
  ASSERT_EQ(DbStatus, 0);
  ExpectPeerWalksEveryTag();
}

}  // namespace
}  // namespace zorva::testing
