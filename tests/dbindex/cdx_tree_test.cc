// The tree layer on its own: the writers' fixture files walked tag by tag, and trees this
// engine grows and shrinks checked against a model, against their own invariants and
// against the independent checker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "dbf4/formats.h"
#include "dbindex/cdx_tree.h"
#include "support/files.h"
#include "tests/common/temp_dir.h"
#include "tests/dbindex/index_fixture.h"

namespace zorva::testing {
namespace {

constexpr uint8_t kReadShared = 0x40;

// Opens read-only (the fixtures are), restoring the open mode afterwards.
bool OpenReadOnly(TCdxFile& file, const std::string& path) {
  const uint8_t saved = FileOpenMode;
  FileOpenMode = kReadShared;
  const bool opened = OpenCdxFile(file, path, false, false);
  FileOpenMode = saved;
  return opened;
}

std::vector<std::string> FixtureCdxFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(IndexFixturesDir())) {
    std::string name = entry.path().filename().string();
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".cdx") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CdxTree, EveryFixtureTagWalksInTheWritersOrder) {
  const auto expected = ExpectedOrders();
  const auto types = ManifestKeyTypes();
  int tags_checked = 0;
  for (const std::string& name : FixtureCdxFiles()) {
    SCOPED_TRACE(name);
    TCdxFile file;
    ASSERT_TRUE(OpenReadOnly(file, IndexFixturesDir() + "/" + name)) << file.Problem;
    for (TCdxTag& tag : file.Tags) {
      SCOPED_TRACE(tag.Name);
      const auto type = types.find(name + ":" + tag.Name);
      ASSERT_NE(type, types.end());
      tag.Type = type->second;
      EXPECT_TRUE(CdxVerifyTag(file, tag)) << file.Problem;
      std::vector<TCdxEntry> entries;
      ASSERT_TRUE(CdxEntries(file, tag, entries)) << file.Problem;
      std::vector<uint32_t> records;
      for (const TCdxEntry& entry : entries) records.push_back(entry.Record);
      const auto order = expected.find(name + ":" + tag.Name);
      ASSERT_NE(order, expected.end());
      EXPECT_EQ(records, order->second);

      // Backwards from the last key gives the same order reversed.
      std::vector<uint32_t> backwards;
      TCdxCursor cursor;
      ASSERT_TRUE(CdxLast(file, tag, cursor));
      while (cursor.Valid) {
        backwards.push_back(cursor.Record);
        ASSERT_TRUE(CdxPrevious(file, tag, cursor)) << file.Problem;
      }
      std::reverse(backwards.begin(), backwards.end());
      EXPECT_EQ(backwards, records);

      // Every key is found again by seeking it.
      for (const TCdxEntry& entry : entries) {
        bool found = false;
        ASSERT_TRUE(CdxSeek(file, tag, entry.Key, cursor, found));
        ASSERT_TRUE(found);
        EXPECT_EQ(cursor.Key, entry.Key);
      }
      ++tags_checked;
    }
    CloseCdxFile(file);
  }
  EXPECT_EQ(tags_checked, 60);
}

TEST(CdxTree, FixtureHeadersCarryExpressionsAndOptions) {
  TCdxFile file;
  ASSERT_TRUE(OpenReadOnly(file, IndexFixturesDir() + "/incubus-DBD-XBase__rooms.cdx"));
  std::vector<std::string> names;
  for (const TCdxTag& tag : file.Tags) names.push_back(tag.Name);
  EXPECT_THAT(names, ::testing::ElementsAre("AUDIO", "FACILITY", "FILM", "MAIN", "ROOMNAME"));
  EXPECT_EQ(file.Tags[0].Header.KeyExpression, "roomname");
  EXPECT_EQ(file.Tags[0].Header.ForExpression, "TRIM(UPPER(facility))==\"AUDIO\"");
  EXPECT_EQ(file.Tags[0].Header.Options, 0x68);
  EXPECT_EQ(file.Tags[0].Header.KeyLength, 10);
  EXPECT_TRUE(file.Tags[0].MachineOrder);
  CloseCdxFile(file);
}

// A model of a tag: the set of (key, record) a tree must hold.
using Model = std::set<std::pair<std::string, uint32_t>>;

void ExpectTreeHolds(TCdxFile& file, TCdxTag& tag, const Model& model) {
  EXPECT_TRUE(CdxVerifyTag(file, tag)) << file.Problem;
  std::vector<TCdxEntry> entries;
  ASSERT_TRUE(CdxEntries(file, tag, entries)) << file.Problem;
  Model walked;
  for (const TCdxEntry& entry : entries) walked.insert({entry.Key, entry.Record});
  ASSERT_EQ(entries.size(), walked.size());
  EXPECT_TRUE(walked == model) << "tree holds " << walked.size() << ", model " << model.size();
}

std::string CharacterKey(uint32_t n, int length) {
  std::string key = "K" + std::to_string(n * 7919 % 100003);
  key.resize(size_t(length), ' ');
  return key;
}

// A new index file at `path` with the grown trees' tag NAME (12-byte character keys).
bool CreateWithNameTag(TCdxFile& file, const std::string& path, bool defer, size_t& index) {
  TCdxHeader header;
  header.KeyLength = 12;
  header.Options = kCdxCompact | kCdxCompound;
  header.KeyExpression = "NAME";
  return CreateCdxFile(file, path, defer) &&
         AddCdxTag(file, "NAME", header, TCdxKeyType::Character, index);
}

class GrownTree : public ::testing::Test {
 protected:
  void Create(bool defer) {
    size_t index = 0;
    ASSERT_TRUE(CreateWithNameTag(file_, dir_.File("t.cdx"), defer, index)) << file_.Problem;
    // The checker tells pads apart only with a table beside it: without one, both tags are
    // character tags (numeric keys are checked with their tables elsewhere).
    TCdxHeader header;
    header.KeyLength = 6;
    header.Options = kCdxCompact | kCdxCompound;
    header.KeyExpression = "CODE";
    ASSERT_TRUE(AddCdxTag(file_, "CODE", header, TCdxKeyType::Character, index));
  }
  TCdxTag& Tag(const char* name) {
    for (TCdxTag& tag : file_.Tags) {
      if (tag.Name == name) return tag;
    }
    throw std::runtime_error("no tag");
  }
  void CheckWithPeer() {
    ASSERT_TRUE(FlushCdxFile(file_)) << file_.Problem;
    ZORVA_REQUIRE(PythonAvailable(), "python3");
    std::string report;
    EXPECT_EQ(RunCdxCheck(dir_.path(), report), 0) << report;
  }
  TempDir dir_;
  TCdxFile file_;
};

TEST_F(GrownTree, RandomInsertsAndRemovesKeepEveryInvariant) {
  Create(true);
  std::mt19937 random(7);
  Model names, codes;
  for (uint32_t n = 1; n <= 6000; ++n) {
    const std::string key = CharacterKey(random() % 2500, 12);
    ASSERT_TRUE(CdxInsert(file_, Tag("NAME"), key, n)) << file_.Problem;
    names.insert({key, n});
    std::string code = std::to_string(random() % 400);
    code.resize(6, ' ');
    ASSERT_TRUE(CdxInsert(file_, Tag("CODE"), code, n)) << file_.Problem;
    codes.insert({code, n});
  }
  ExpectTreeHolds(file_, Tag("NAME"), names);
  ExpectTreeHolds(file_, Tag("CODE"), codes);
  CheckWithPeer();

  // Remove most keys in random order: pages merge and empty ones go to the free list.
  std::vector<std::pair<std::string, uint32_t>> all(names.begin(), names.end());
  std::shuffle(all.begin(), all.end(), random);
  for (size_t i = 0; i < all.size() * 9 / 10; ++i) {
    bool removed = false;
    ASSERT_TRUE(CdxRemove(file_, Tag("NAME"), all[i].first, all[i].second, removed));
    ASSERT_TRUE(removed);
    names.erase(all[i]);
  }
  bool removed = true;
  ASSERT_TRUE(CdxRemove(file_, Tag("NAME"), CharacterKey(1, 12), 999999, removed));
  EXPECT_FALSE(removed);
  ExpectTreeHolds(file_, Tag("NAME"), names);
  EXPECT_NE(file_.Directory.FreeList, 0u);
  CheckWithPeer();

  // Freed pages are used again before the file grows.
  const int64_t size = file_.Size;
  for (uint32_t n = 7000; n < 7400; ++n) {
    const std::string key = CharacterKey(n, 12);
    ASSERT_TRUE(CdxInsert(file_, Tag("NAME"), key, n));
    names.insert({key, n});
  }
  EXPECT_EQ(file_.Size, size);
  ExpectTreeHolds(file_, Tag("NAME"), names);
  CheckWithPeer();
  ASSERT_TRUE(CloseCdxFile(file_));

  // What was written reads back the same.
  TCdxFile again;
  ASSERT_TRUE(OpenCdxFile(again, dir_.File("t.cdx"), true, false)) << again.Problem;
  ASSERT_EQ(again.Tags.size(), 2u);
  ExpectTreeHolds(again, again.Tags[1], names);
  ExpectTreeHolds(again, again.Tags[0], codes);
  CloseCdxFile(again);
}

// In a file that defers its writes inserted keys may wait before they reach the tree:
// every read in between (seek, walk, remove) and the flush still see all of them, and
// more than a batch of them reach the tree on their own.
TEST_F(GrownTree, PendingKeysAreSeenByEveryReadInBetween) {
  Create(true);
  std::mt19937 random(11);
  Model names;
  TCdxCursor walker;
  int steps = 0;
  // Keys of 12 bytes in batches of 256 KiB: several batches of pending keys.
  file_.PendingLimit = 256 * 1024;
  const uint32_t count = 100000;
  for (uint32_t n = 1; n <= count; ++n) {
    const std::string key = CharacterKey(random() % 30000, 12);
    ASSERT_TRUE(CdxInsert(file_, Tag("NAME"), key, n)) << file_.Problem;
    names.insert({key, n});
    if (n == 100) {
      ASSERT_TRUE(CdxFirst(file_, Tag("NAME"), walker)) << file_.Problem;
      ASSERT_TRUE(walker.Valid);
      EXPECT_EQ(walker.Key, names.begin()->first);
    }
    ASSERT_LE(Tag("NAME").PendingKeys.size(), file_.PendingLimit);
    if (n % 997 == 0) {
      // A key just inserted is found, and the one before it in the model is removed.
      TCdxCursor cursor;
      bool found = false;
      ASSERT_TRUE(CdxSeek(file_, Tag("NAME"), key, cursor, found)) << file_.Problem;
      ASSERT_TRUE(found);
      EXPECT_EQ(cursor.Key, names.lower_bound({key, 0})->first);
      EXPECT_EQ(cursor.Record, names.lower_bound({key, 0})->second);
      const auto before = names.find({key, n});
      if (before != names.begin()) {
        const auto victim = *std::prev(before);
        bool removed = false;
        ASSERT_TRUE(CdxRemove(file_, Tag("NAME"), victim.first, victim.second, removed));
        ASSERT_TRUE(removed);
        names.erase(victim);
      }
    }
    if (n % 1499 == 0 && walker.Valid) {
      // A cursor taken before keys were inserted moves on to the model's next entry.
      const std::pair<std::string, uint32_t> at{walker.Key, walker.Record};
      ASSERT_TRUE(CdxNext(file_, Tag("NAME"), walker)) << file_.Problem;
      const auto next = names.upper_bound(at);
      ASSERT_EQ(walker.Valid, next != names.end());
      if (walker.Valid) {
        EXPECT_EQ(walker.Key, next->first);
        EXPECT_EQ(walker.Record, next->second);
      }
      ++steps;
    }
  }
  EXPECT_GT(steps, 40);
  EXPECT_TRUE(CdxFileDirty(file_));
  ASSERT_TRUE(CloseCdxFile(file_));
  TCdxFile again;
  ASSERT_TRUE(OpenCdxFile(again, dir_.File("t.cdx"), true, false)) << again.Problem;
  ExpectTreeHolds(again, again.Tags[1], names);
  CloseCdxFile(again);
}

// A batch of pending keys goes into each leaf at once and cuts a leaf into as many pages
// as it takes. Each case grows a tree, then adds one batch (fewer keys than a batch holds,
// so they wait until the walk): the tree must hold what the model holds, pass both checks,
// and walk like a tree built from scratch from the same entries.
struct BatchCase {
  const char* name;
  std::vector<std::pair<std::string, uint32_t>> before;  // in the tree first
  std::vector<std::pair<std::string, uint32_t>> batch;   // then pending, in this order
  bool packed;  // keys in order from an empty tree: as many pages as a bulk build
};

std::string Padded(const std::string& text) {
  std::string key = text;
  key.resize(12, ' ');
  return key;
}

std::vector<BatchCase> BatchCases() {
  std::vector<BatchCase> cases;
  {
    // A long run past the last leaf: many new leaves, the parents cut again and again.
    BatchCase c{"run past the last leaf", {}, {}, true};
    for (uint32_t n = 1; n <= 30000; ++n) {
      c.batch.push_back({Padded("A" + std::to_string(100000 + n)), n});
    }
    cases.push_back(c);
  }
  {
    // The same in order but with one entry twice: it goes in once.
    BatchCase c{"run in order with an entry twice", {}, {}, true};
    for (uint32_t n = 1; n <= 5000; ++n) {
      c.batch.push_back({Padded("A" + std::to_string(100000 + n)), n});
      if (n == 2500) c.batch.push_back(c.batch.back());
    }
    cases.push_back(c);
  }
  {
    // Keys between the keys of existing leaves, before the first and after the last.
    BatchCase c{"keys between existing leaves", {}, {}, false};
    for (uint32_t n = 2; n <= 8000; n += 2) {
      c.before.push_back({Padded("B" + std::to_string(10000 + n)), n});
    }
    std::mt19937 random(3);
    for (uint32_t n = 1; n <= 8001; n += 2) {
      if (random() % 3 != 0) c.batch.push_back({Padded("B" + std::to_string(10000 + n)), n});
    }
    c.batch.push_back({Padded("A"), 9001});
    c.batch.push_back({Padded("C"), 9002});
    std::shuffle(c.batch.begin(), c.batch.end(), random);
    cases.push_back(c);
  }
  {
    // One key over many leaves: its records go in on both sides of every leaf boundary,
    // with entries already there and one twice in the batch.
    BatchCase c{"one key across leaf boundaries", {}, {}, false};
    for (uint32_t n = 2; n <= 6000; n += 2) c.before.push_back({Padded("SAME"), n});
    for (uint32_t n = 6001; n-- > 1;) c.batch.push_back({Padded("SAME"), n});
    c.batch.push_back({Padded("SAME"), 77});
    c.batch.push_back({Padded("SAMD"), 1});
    c.batch.push_back({Padded("SAMF"), 1});
    cases.push_back(c);
  }
  {
    // Thousands of keys between two neighbours: one leaf becomes many pages in one go.
    BatchCase c{"many keys into one leaf", {}, {}, false};
    for (uint32_t n = 0; n < 4000; ++n) {
      c.before.push_back({Padded("D" + std::to_string(1000 + n)), n + 1});
    }
    for (uint32_t n = 0; n < 5000; ++n) {
      c.batch.push_back({Padded("D2500-" + std::to_string(n * 7919 % 5000)), 10000 + n});
    }
    cases.push_back(c);
  }
  return cases;
}

TEST_F(GrownTree, BatchesOfPendingKeysGiveTheTreeARebuildGives) {
  for (const BatchCase& c : BatchCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TCdxFile file;
    size_t index = 0;
    ASSERT_TRUE(CreateWithNameTag(file, dir.File("t.cdx"), true, index)) << file.Problem;
    TCdxTag& tag = file.Tags[index];
    Model model;
    for (const auto& [key, record] : c.before) {
      ASSERT_TRUE(CdxInsert(file, tag, key, record)) << file.Problem;
      model.insert({key, record});
    }
    ASSERT_TRUE(CdxVerifyTag(file, tag)) << file.Problem;
    for (const auto& [key, record] : c.batch) {
      ASSERT_TRUE(CdxInsert(file, tag, key, record)) << file.Problem;
      model.insert({key, record});
    }
    ASSERT_EQ(tag.PendingRecords.size(), c.batch.size());
    ExpectTreeHolds(file, tag, model);
    ASSERT_TRUE(CloseCdxFile(file)) << file.Problem;

    TCdxFile rebuilt;
    ASSERT_TRUE(CreateWithNameTag(rebuilt, dir.File("r.cdx"), true, index)) << rebuilt.Problem;
    std::vector<TCdxEntry> sorted;
    for (const auto& [key, record] : model) sorted.push_back({key, record, 0});
    ASSERT_TRUE(CdxBuildTag(rebuilt, rebuilt.Tags[index], sorted));
    ASSERT_TRUE(CloseCdxFile(rebuilt)) << rebuilt.Problem;

    TCdxFile merged, fresh;
    ASSERT_TRUE(OpenCdxFile(merged, dir.File("t.cdx"), true, false)) << merged.Problem;
    ASSERT_TRUE(OpenCdxFile(fresh, dir.File("r.cdx"), true, false)) << fresh.Problem;
    std::vector<TCdxEntry> merged_entries, fresh_entries;
    ASSERT_TRUE(CdxEntries(merged, merged.Tags[0], merged_entries)) << merged.Problem;
    ASSERT_TRUE(CdxEntries(fresh, fresh.Tags[0], fresh_entries)) << fresh.Problem;
    ASSERT_EQ(merged_entries.size(), fresh_entries.size());
    for (size_t i = 0; i < merged_entries.size(); ++i) {
      ASSERT_EQ(merged_entries[i].Key, fresh_entries[i].Key) << i;
      ASSERT_EQ(merged_entries[i].Record, fresh_entries[i].Record) << i;
    }
    // Packed pages: as many as the bulk build takes (it reuses the empty root it frees).
    if (c.packed) {
      EXPECT_EQ(merged.Size, fresh.Size);
    }
    CloseCdxFile(merged);
    CloseCdxFile(fresh);
    ZORVA_REQUIRE(PythonAvailable(), "python3");
    std::string report;
    EXPECT_EQ(RunCdxCheck(dir.path(), report), 0) << report;
  }
}

TEST_F(GrownTree, KeysInOrderFillThePagesAndEmptyTreesStayValid) {
  Create(false);
  Model names;
  for (uint32_t n = 1; n <= 3000; ++n) {
    char text[13];
    std::snprintf(text, sizeof text, "%-12u", n + 100000);
    ASSERT_TRUE(CdxInsert(file_, Tag("NAME"), text, n));
    names.insert({text, n});
  }
  ExpectTreeHolds(file_, Tag("NAME"), names);
  CheckWithPeer();
  // Bulk rebuild with nothing, then with everything again.
  ASSERT_TRUE(CdxBuildTag(file_, Tag("NAME"), {}));
  ExpectTreeHolds(file_, Tag("NAME"), {});
  CheckWithPeer();
  std::vector<TCdxEntry> sorted;
  for (const auto& [key, record] : names) sorted.push_back({key, record, 0});
  ASSERT_TRUE(CdxBuildTag(file_, Tag("NAME"), sorted));
  ExpectTreeHolds(file_, Tag("NAME"), names);
  CheckWithPeer();
  // Removing every key leaves an empty root leaf.
  for (const auto& [key, record] : names) {
    bool removed = false;
    ASSERT_TRUE(CdxRemove(file_, Tag("NAME"), key, record, removed));
    ASSERT_TRUE(removed);
  }
  ExpectTreeHolds(file_, Tag("NAME"), {});
  CheckWithPeer();
  CloseCdxFile(file_);
}

TEST_F(GrownTree, SeekFindsPrefixesAndTheNextKeyAfterAMiss) {
  Create(true);
  const char* keys[] = {"APPLE", "APRICOT", "BANANA", "BANANA", "CHERRY"};
  uint32_t n = 0;
  for (const char* text : keys) {
    std::string key = text;
    key.resize(12, ' ');
    ASSERT_TRUE(CdxInsert(file_, Tag("NAME"), key, ++n));
  }
  struct Case {
    const char* seek;
    bool found;
    uint32_t record;  // 0: past the end
  };
  const Case cases[] = {{"AP", true, 1},     {"APR", true, 2},  {"BANANA", true, 3},
                        {"BANANAS", false, 5}, {"B", true, 3},  {"", true, 1},
                        {"A", true, 1},        {"D", false, 0}, {"CHERRY      ", true, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seek);
    TCdxCursor cursor;
    bool found = false;
    ASSERT_TRUE(CdxSeek(file_, Tag("NAME"), c.seek, cursor, found));
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(cursor.Valid ? cursor.Record : 0, c.record);
  }
  CloseCdxFile(file_);
}

// One damaged byte range per case, on a copy of a fixture with a three-level tag.
struct Damage {
  const char* name;
  uint32_t offset;  // 0xFFFFFFFF: the root page of tag PRIMARYKEY
  int at;           // within that page
  std::vector<uint8_t> bytes;
};

// A leaf stores each key less the bytes it shares with the key before and its trailing
// blanks: pages whose second key stores every length from none to the whole 240 bytes,
// with and without blanks after it, read back as they were written.
TEST(CdxTree, LeavesKeepSuffixesOfEveryLength) {
  constexpr int kLength = 240;
  for (int blanks : {0, 5}) {
    for (int stored = 0; stored + blanks <= kLength; ++stored) {
      TCdxNode leaf;
      leaf.Attributes = kCdxNodeLeaf;
      leaf.KeyLength = kLength;
      const std::string first(size_t(kLength), 'a');
      const std::string second = first.substr(0, size_t(kLength - stored - blanks)) +
                           std::string(size_t(stored), 'b') + std::string(size_t(blanks), ' ');
      // Small records: the two whole keys and their 3-byte entries just fit a page.
      CdxNodeInsert(leaf, 0, first, 1, 0);
      CdxNodeInsert(leaf, 1, second, 2, 0);
      uint8_t page[kCdxPageSize];
      EncodeCdxNode(leaf, kLength, ' ', page);
      TCdxNode back;
      std::string problem;
      ASSERT_TRUE(DecodeCdxNode(page, 1024, kLength, ' ', back, problem)) << problem;
      ASSERT_EQ(back.Count(), 2u) << stored;
      EXPECT_EQ(back.Key(0), first) << stored;
      EXPECT_EQ(back.Key(1), second) << "stored " << stored << ", blanks " << blanks;
      EXPECT_EQ(back.Records, (std::vector<uint32_t>{1, 2})) << stored;
    }
  }
}

TEST(CdxTree, DamagedFilesGiveAProblemNotACrashOrAnEndlessWalk) {
  const std::string source = IndexFixturesDir() + "/X-Sharp-XSharpPublic__orderdetails.cdx";
  const std::vector<uint8_t> original = ReadFileBytes(source);
  const uint32_t root = 0x1600;  // of PRIMARYKEY (measured)
  const uint32_t leaf = 0x1A00;  // its first leaf
  const Damage cases[] = {
      {"directory root past the end", 0, 0, {0x00, 0x00, 0x10, 0x00}},
      {"tag root past the end", 0xFFFFFFFF, 0, {}},
      {"child pointing at its parent", root, 12 + 20 + 4, {0x00, 0x00, 0x16, 0x00}},
      {"interior key count beyond the page", root, 2, {0xFF, 0x00}},
      {"leaf key count beyond the page", leaf, 2, {0xFF, 0x0F}},
      {"leaf bit widths beyond the entry", leaf, 20, {0x20, 0x10, 0x10, 0x02}},
      {"leaf counts longer than the key", leaf, 24 + 2 * 5 + 1, {0xFF}},
      {"leaf chain back to itself", leaf, 8, {0x00, 0x1A, 0x00, 0x00}},
      {"zero entry width", leaf, 23, {0x00}},
  };
  TempDir dir;
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.name);
    std::vector<uint8_t> bytes = original;
    if (damage.offset == 0xFFFFFFFF) {
      // The PRIMARYKEY header: found through the directory, set to a page past the end.
      TCdxFile file;
      ASSERT_TRUE(OpenReadOnly(file, source));
      for (const TCdxTag& tag : file.Tags) {
        if (tag.Name == "PRIMARYKEY") PutLe32(bytes.data() + tag.HeaderOffset, 0x7FFFFE00);
      }
      CloseCdxFile(file);
    } else {
      std::copy(damage.bytes.begin(), damage.bytes.end(),
                bytes.begin() + long(damage.offset) + damage.at);
    }
    WriteFileBytes(dir.File("bad.cdx"), bytes);
    TCdxFile file;
    bool clean = OpenReadOnly(file, dir.File("bad.cdx"));
    for (TCdxTag& tag : file.Tags) {
      tag.Type = tag.Header.KeyLength == 20 ? TCdxKeyType::Character : TCdxKeyType::Integer;
      std::vector<TCdxEntry> entries;
      if (!CdxEntries(file, tag, entries)) clean = false;
      TCdxCursor cursor;
      if (!CdxLast(file, tag, cursor)) clean = false;
      for (int steps = 0; cursor.Valid && steps < 100000; ++steps) {
        if (!CdxPrevious(file, tag, cursor)) clean = false;
      }
      EXPECT_FALSE(cursor.Valid && clean) << "backward walk did not end";
    }
    EXPECT_FALSE(clean);
    EXPECT_FALSE(file.Problem.empty());
    CloseCdxFile(file);
  }
}

// A damaged file can point one tag's tree at a page of another tag (or of the tag list):
// that page was decoded with the other tag's key length, and using it as this tag's page
// read and wrote past its keys. Each tag in turn gets the root of the one before it.
TEST(CdxTree, APageOfAnotherTagIsAProblemNotAReadPastItsKeys) {
  const std::string source = IndexFixturesDir() + "/X-Sharp-XSharpPublic__orderdetails.cdx";
  const std::vector<uint8_t> original = ReadFileBytes(source);
  TCdxFile probe;
  ASSERT_TRUE(OpenReadOnly(probe, source));
  std::vector<uint32_t> headers{0}, roots{probe.Directory.Root};
  for (const TCdxTag& tag : probe.Tags) {
    headers.push_back(tag.HeaderOffset);
    roots.push_back(tag.Header.Root);
  }
  CloseCdxFile(probe);
  ASSERT_GE(headers.size(), 3u);
  TempDir dir;
  for (size_t victim = 1; victim < headers.size(); ++victim) {
    SCOPED_TRACE("tag " + std::to_string(victim) + " given the root before it");
    std::vector<uint8_t> bytes = original;
    PutLe32(bytes.data() + headers[victim], roots[victim - 1]);
    WriteFileBytes(dir.File("bad.cdx"), bytes);
    TCdxFile file;
    ASSERT_TRUE(OpenCdxFile(file, dir.File("bad.cdx"), true, true)) << file.Problem;
    std::string problems;
    auto note = [&](bool ok) {
      if (!ok) problems += file.Problem + "; ";
    };
    for (TCdxTag& tag : file.Tags) {
      std::vector<TCdxEntry> entries;
      note(CdxEntries(file, tag, entries));
      std::string key(size_t(tag.KeyLength()), 'k');
      for (uint32_t r = 1; r <= 40; ++r) {
        key[0] = char('a' + r % 26);
        note(CdxInsert(file, tag, key, r));
      }
      note(CdxVerifyTag(file, tag));
    }
    EXPECT_THAT(problems, ::testing::HasSubstr("is in the trees of two tags"));
    CloseCdxFile(file);
  }
}

}  // namespace
}  // namespace zorva::testing
