#include "dbf4/field_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dbf4/fields.h"
#include "dbf4/read_plan.h"
#include "support/code_pages.h"
#include "tests/common/saved_state.h"
#include "tests/dbf4/table_fixture.h"

namespace zorva {
namespace {

// A random table of the plain types laid out as OpenDbf lays them out, and two descriptors
// over twin record images: one with the table's plan, one without (the general path).
struct Twins {
  std::vector<TFieldDef> fields;
  uint16_t record_length = 1;
  std::vector<uint8_t> planned_image, general_image, buffer;
  TFieldPlan* plan = nullptr;
  TDbfTable planned, general;

  ~Twins() { FreeFieldPlan(plan); }

  void Finish(std::mt19937_64& random, uint16_t spare) {
    record_length = uint16_t(record_length + spare);
    planned_image.resize(record_length);
    for (uint8_t& byte : planned_image) byte = uint8_t(random());
    general_image = planned_image;
    for (TDbfTable* table : {&planned, &general}) {
      table->Fields = fields.data();
      table->FieldCount = uint8_t(fields.size());
      table->RecordLength = record_length;
    }
    planned.RecordImage = planned_image.data();
    general.RecordImage = general_image.data();
    plan = MakeFieldPlan(fields.data(), int(fields.size()), record_length);
    planned.Plan = plan;
    buffer.resize(TypedBufferSize(general));
  }
};

void AddField(Twins& t, char type, uint8_t width, uint8_t decimals) {
  TFieldDef field;
  field.Name = "F" + std::to_string(t.fields.size());
  field.FieldType = type;
  field.Width = width;
  field.Decimals = decimals;
  field.Offset = t.record_length;
  t.record_length = uint16_t(t.record_length + width);
  t.fields.push_back(field);
}

// Values near every edge the fast formatter has: digit counts, 10^8, the sign, the width.
int32_t RandomInt32(std::mt19937_64& random) {
  static constexpr int32_t kEdges[] = {0,
                                       1,
                                       -1,
                                       9,
                                       10,
                                       99999999,
                                       100000000,
                                       -99999999,
                                       -9999999,
                                       12345678,
                                       std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()};
  const uint64_t pick = random();
  switch (pick % 4) {
    case 0:
      return kEdges[(pick >> 8) % std::size(kEdges)];
    case 1:
      return int32_t(pick >> 32);
    default: {
      const int32_t magnitude = int32_t((pick >> 8) % 100000000 >> ((pick >> 40) % 27));
      return (pick >> 50) & 1 ? -magnitude : magnitude;
    }
  }
}

double RandomDouble(std::mt19937_64& random) {
  static const double kEdges[] = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  99999999.0,
                                  100000000.0,
                                  -99999999.0,
                                  0.5,
                                  1e300,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  9007199254740993.0};
  const uint64_t pick = random();
  switch (pick % 5) {
    case 0:
      return kEdges[(pick >> 8) % std::size(kEdges)];
    case 1:
      return std::bit_cast<double>(random());
    case 2:
      return double(RandomInt32(random)) / 1000;
    default:
      return double(RandomInt32(random));
  }
}

// Fills the typed buffer with random values for the fields (and random length bytes,
// flags and logical bytes, some out of the range a read gives back).
void FillBuffer(Twins& t, std::mt19937_64& random) {
  uint8_t* slot = t.buffer.data();
  *slot++ = uint8_t(random() % 3);
  for (const TFieldDef& field : t.fields) {
    const TBufferSlot shape = PlainFieldSlot(field.FieldType, field.Width, field.Decimals);
    switch (shape.Kind) {
      case TSlotKind::Double: {
        const double value = RandomDouble(random);
        std::memcpy(slot, &value, sizeof value);
        break;
      }
      case TSlotKind::Int32:
      case TSlotKind::MemoBlock: {
        const int32_t value = RandomInt32(random);
        std::memcpy(slot, &value, sizeof value);
        break;
      }
      default:
        for (uint16_t i = 0; i < shape.Size; ++i) slot[i] = uint8_t(random());
        if (shape.Kind == TSlotKind::Text && random() % 2) slot[0] = field.Width;
        if (shape.Kind == TSlotKind::Boolean) slot[0] = uint8_t(random() % 3);
        break;
    }
    slot += shape.Size;
  }
}

// The plan writes the same record bytes as the general conversion and makes the same
// reversibility claim, for random tables of every plain type and random values.
TEST(FieldPlan, WritesWhatTheGeneralConversionWrites) {
  std::mt19937_64 random(20261222);
  static constexpr char kTypes[] = {'N', 'N', 'N', 'F', 'C', 'L', 'M'};
  int fast_tables = 0;
  int window_records = 0;
  for (int round = 0; round < 3000; ++round) {
    Twins t;
    const int count = 1 + int(random() % 8);
    for (int i = 0; i < count; ++i) {
      const char type = kTypes[random() % std::size(kTypes)];
      uint8_t width = uint8_t(1 + random() % 20);
      uint8_t decimals = 0;
      if (type == 'N' || type == 'F') {
        decimals = random() % 2 ? 0 : uint8_t(random() % 10);
      } else if (type == 'L') {
        width = random() % 4 ? 1 : 2;  // a wide logical field has no fast plan
      } else if (type == 'M') {
        width = random() % 2 ? 10 : 4;  // a block number in digits or in four bytes
      }
      AddField(t, type, width, decimals);
    }
    t.Finish(random, uint16_t(random() % 3));
    ASSERT_NE(t.plan, nullptr);
    if (FastPlanOf(t.planned) != nullptr) ++fast_tables;
    for (int record = 0; record < 20; ++record) {
      FillBuffer(t, random);
      const bool planned = BufferToRecordReversible(t.planned, t.buffer.data());
      const bool general = BufferToRecordReversible(t.general, t.buffer.data());
      ASSERT_EQ(std::string(t.planned_image.begin(), t.planned_image.end()),
                std::string(t.general_image.begin(), t.general_image.end()))
          << "round " << round << " record " << record;
      ASSERT_EQ(planned, general) << "round " << round << " record " << record;
      // A claimed round trip holds: the image reads back as the buffer.
      if (planned) {
        std::vector<uint8_t> back(t.buffer.size());
        RecordToBuffer(t.planned, back.data());
        ASSERT_EQ(back, t.buffer) << "round " << round << " record " << record;
      }
      if (FastPlanOf(t.planned) == nullptr || !t.plan->IntoWindow) continue;
      // Into a window: the same record in the image and in the window, nothing stored
      // outside the record's bytes there.
      constexpr size_t kGuard = 16;
      std::vector<uint8_t> window(t.record_length + 2 * kGuard);
      for (uint8_t& byte : window) byte = uint8_t(random());
      const std::vector<uint8_t> window_before = window;
      for (uint8_t& byte : t.planned_image) byte = uint8_t(random());
      const bool into_window =
          PlannedBufferToRecordAndWindow(*t.plan, t.planned, t.buffer.data(), &window[kGuard]);
      ASSERT_EQ(into_window, general) << "round " << round << " record " << record;
      ASSERT_EQ(t.planned_image, t.general_image) << "round " << round << " record " << record;
      ASSERT_EQ(std::vector<uint8_t>(window.begin() + kGuard, window.end() - kGuard),
                t.general_image)
          << "round " << round << " record " << record;
      ASSERT_TRUE(std::equal(window.begin(), window.begin() + kGuard, window_before.begin()));
      ASSERT_TRUE(std::equal(window.end() - kGuard, window.end(), window_before.end() - kGuard));
      ++window_records;
    }
  }
  // Most tables draw no wide logical field: the fast path was the one under test.
  EXPECT_GT(fast_tables, 1500);
  EXPECT_GT(window_records, 10000);
}

// Doubles at the edges of the decimal conversion of a field of `decimals` places and a
// room of `integer_digits` digits before the point: halfway cases of every rounding, the
// largest that fit and the smallest that do not, and no numbers at all.
std::vector<double> TrickyDoubles(int decimals, int integer_digits) {
  std::vector<double> values = {0.0,
                                -0.0,
                                0.125,
                                0.375,
                                -0.125,
                                0.5,
                                1.5,
                                2.5,
                                -2.5,
                                1.005,
                                2.675,
                                0.045,
                                1.0 / 3,
                                -2.0 / 3,
                                0.49999999999999994,
                                0.1 + 0.2,
                                1e15,
                                999999999999999.0,
                                999999999999999.5,
                                123456789012345.6,
                                4503599627370495.5,
                                9007199254740992.0,
                                9007199254740994.0,
                                1e17,
                                1e35,
                                1e36,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                99999999.0,
                                100000000.0,
                                99999999.5,
                                9999999.995};
  const double unit = std::pow(10.0, -decimals);
  for (int digits = 0; digits <= integer_digits + 1 && digits <= 17; ++digits) {
    const double top = std::pow(10.0, digits);
    // The largest text of this many digits, the first that needs one more, and the
    // halfway value between them at the field's places (which rounds up to the longer).
    for (const double edge : {top - unit, top, top - unit / 2, top - 1, top + 1}) {
      for (const double v : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 1e300)}) {
        values.push_back(v);
        values.push_back(-v);
      }
    }
    // Halfway at the field's places: n + 1/2 unit, exactly where binary holds it.
    values.push_back(top / 2 + unit / 2);
    values.push_back(-(top / 4 + unit / 2));
  }
  return values;
}

// The fast plan writes, for every shape of number field (widths 1 to 20, 0 to 15 decimals)
// and every double, the bytes the general conversion writes, into the image and into a
// window alike, and makes the same reversibility claim.
TEST(FieldPlan, NumberFieldsOfEveryShapeMatchTheGeneralConversion) {
  std::mt19937_64 random(7140);
  int fast_shapes = 0;
  int fast_values = 0;  // values the fast formatter wrote itself (a claimed round trip)
  for (int width = 1; width <= 20; ++width) {
    for (int decimals = 0; decimals <= 15; ++decimals) {
      // Text in front, so that the number's words may reach back into it; the number at
      // the record's end, so that the record goes into a window.
      Twins t;
      AddField(t, 'C', 8, 0);
      AddField(t, random() % 2 ? 'N' : 'F', uint8_t(width), uint8_t(decimals));
      t.Finish(random, 0);
      ASSERT_NE(FastPlanOf(t.planned), nullptr) << width << "," << decimals;
      ASSERT_TRUE(t.plan->IntoWindow) << width << "," << decimals;
      const TPlanStep step = t.plan->Steps[1].Step;
      if (step == TPlanStep::IntegerWords || step == TPlanStep::FixedWords) ++fast_shapes;
      const TBufferSlot slot = PlainFieldSlot('N', uint8_t(width), uint8_t(decimals));
      const size_t at = t.buffer.size() - slot.Size;
      std::vector<double> values = TrickyDoubles(decimals, width);
      for (int k = 0; k < 2000; ++k) {
        switch (k % 4) {
          case 0:
            values.push_back(std::bit_cast<double>(random()));
            break;
          case 1:  // a whole number of up to 15 digits, at the field's places
            values.push_back(double(int64_t(random() % 2000000000000000) - 1000000000000000) /
                             std::pow(10.0, decimals));
            break;
          case 2:  // a few digits at the field's places, halfway cases among them
            values.push_back((double(int64_t(random() % 2000001) - 1000000) + 0.5 * (k % 8 == 2)) /
                             std::pow(10.0, decimals));
            break;
          default:
            values.push_back(double(RandomInt32(random)) * std::pow(10.0, int(random() % 7) - 3));
            break;
        }
      }
      for (const double value : values) {
        t.buffer[0] = 0;
        for (size_t i = 1; i < at; ++i) t.buffer[i] = uint8_t('a' + i);
        t.buffer[1] = 8;  // the text's length
        if (slot.Kind == TSlotKind::Double) {
          std::memcpy(&t.buffer[at], &value, sizeof value);
        } else {
          // Whole numbers: the value as the int32 slot holds it, where it is one.
          const int32_t whole = std::isfinite(value) && std::fabs(value) < 2147483647.0
                                    ? int32_t(value)
                                    : int32_t(random());
          std::memcpy(&t.buffer[at], &whole, sizeof whole);
        }
        const bool planned = BufferToRecordReversible(t.planned, t.buffer.data());
        const bool general = BufferToRecordReversible(t.general, t.buffer.data());
        const std::string where = "N(" + std::to_string(width) + "," +
                                  std::to_string(decimals) + ") of " +
                                  std::to_string(value) + " (" +
                                  std::to_string(std::bit_cast<uint64_t>(value)) + ")";
        ASSERT_EQ(std::string(t.planned_image.begin(), t.planned_image.end()),
                  std::string(t.general_image.begin(), t.general_image.end()))
            << where;
        ASSERT_EQ(planned, general) << where;
        std::vector<uint8_t> window(t.record_length, 0);
        for (uint8_t& byte : t.planned_image) byte = uint8_t(random());
        ASSERT_EQ(PlannedBufferToRecordAndWindow(*t.plan, t.planned, t.buffer.data(),
                                                 window.data()),
                  general)
            << where;
        ASSERT_EQ(window, t.general_image) << where;
        ASSERT_EQ(t.planned_image, t.general_image) << where;
        if (planned) ++fast_values;
      }
    }
  }
  // The fast steps were under test: most shapes have a fast formatter, and it wrote many
  // of the values.
  EXPECT_GT(fast_shapes, 100);
  EXPECT_GT(fast_values, 20000);
}

// Where the plan does not serve, the general conversion does.
TEST(FieldPlan, ServesOnlyWhatItWasMadeFor) {
  struct Case {
    const char* name;
    std::vector<std::tuple<char, uint8_t, uint8_t>> fields;  // type, width, decimals
    bool fast;
    // A record may be converted straight into the file's window: no fast store reaches
    // its deletion byte.
    bool into_window;
  };
  const Case kCases[] = {
      {"numbers, text, logical, memo",
       {{'N', 10, 0}, {'C', 4, 0}, {'L', 1, 0}, {'M', 10, 0}},
       true,
       true},
      {"the demo table", {{'N', 10, 0}, {'N', 8, 2}, {'N', 9, 4}}, true, true},
      {"a first number whose word starts at the deletion byte", {{'N', 7, 0}, {'C', 2, 0}}, true,
       false},
      {"a first number whose word starts after it", {{'N', 8, 0}, {'C', 2, 0}}, true, true},
      {"a first fixed number whose digits reach the deletion byte", {{'N', 10, 2}}, true, false},
      {"a first fixed number whose digits start after it", {{'N', 11, 2}}, true, true},
      {"text first, then a narrow number", {{'C', 3, 0}, {'N', 5, 0}}, true, true},
      {"a date", {{'N', 10, 0}, {'D', 8, 0}}, false, false},
      {"a type the plan does not know", {{'N', 10, 0}, {'I', 4, 0}}, false, false},
      {"a wide logical field", {{'L', 2, 0}, {'N', 10, 0}}, false, false},
      {"a field of no width", {{'N', 10, 0}, {'C', 0, 0}}, false, false},
  };
  for (const Case& c : kCases) {
    std::vector<TFieldDef> fields;
    uint16_t offset = 1;
    for (const auto& [type, width, decimals] : c.fields) {
      TFieldDef field;
      field.FieldType = type;
      field.Width = width;
      field.Decimals = decimals;
      field.Offset = offset;
      offset = uint16_t(offset + width);
      fields.push_back(field);
    }
    TFieldPlan* plan = MakeFieldPlan(fields.data(), int(fields.size()), offset);
    ASSERT_NE(plan, nullptr) << c.name;
    EXPECT_EQ(plan->Fast, c.fast) << c.name;
    EXPECT_EQ(plan->IntoWindow, c.into_window) << c.name;
    FreeFieldPlan(plan);
  }

  // Fields that do not follow each other, or a record too short for them.
  std::vector<TFieldDef> fields(2);
  fields[0].FieldType = fields[1].FieldType = 'N';
  fields[0].Width = fields[1].Width = 5;
  fields[0].Offset = 1;
  // A record longer than its fields keeps bytes no conversion writes: not into a window.
  for (const auto& [second_offset, record_length, fast, into_window] :
       {std::tuple{6, 11, true, true}, std::tuple{6, 12, true, false},
        std::tuple{7, 12, false, false}, std::tuple{4, 11, false, false},
        std::tuple{6, 10, false, false}}) {
    fields[1].Offset = uint16_t(second_offset);
    TFieldPlan* plan = MakeFieldPlan(fields.data(), 2, uint16_t(record_length));
    EXPECT_EQ(plan->Fast, fast) << second_offset << " " << record_length;
    EXPECT_EQ(plan->IntoWindow, into_window) << second_offset << " " << record_length;
    FreeFieldPlan(plan);
  }

  // A descriptor whose fields, count or record length are not the plan's is not served.
  std::vector<uint8_t> image(11, ' ');
  fields[1].Offset = 6;
  TFieldPlan* plan = MakeFieldPlan(fields.data(), 2, 11);
  TDbfTable table;
  table.Fields = fields.data();
  table.FieldCount = 2;
  table.RecordLength = 11;
  table.RecordImage = image.data();
  table.Plan = plan;
  EXPECT_EQ(FastPlanOf(table), plan);
  std::vector<TFieldDef> copy = fields;
  table.Fields = copy.data();
  EXPECT_EQ(FastPlanOf(table), nullptr);
  table.Fields = fields.data();
  table.FieldCount = 1;
  EXPECT_EQ(FastPlanOf(table), nullptr);
  table.FieldCount = 2;
  table.RecordLength = 12;
  EXPECT_EQ(FastPlanOf(table), nullptr);
  table.RecordLength = 11;
  table.RecordImage = nullptr;
  EXPECT_EQ(FastPlanOf(table), nullptr);
  table.RecordImage = image.data();
  // Fields beyond the plain ones, or text translated field by field, set up after the plan.
  table.ExtendedFields = true;
  EXPECT_EQ(FastPlanOf(table), nullptr);
  table.ExtendedFields = false;
  TCodePageTable translation{};
  table.AnsiToText = &translation;
  EXPECT_EQ(FastPlanOf(table), nullptr);
  table.AnsiToText = nullptr;
  EXPECT_EQ(FastPlanOf(table), plan);
  table.Plan = nullptr;
  FreeFieldPlan(plan);
}

}  // namespace
}  // namespace zorva

namespace zorva::testing {
namespace {

// An opened table carries its append and read plans, and the appends of a plain table are
// served by it.
class FieldPlanOpenTest : public TableTest {};

TEST_F(FieldPlanOpenTest, OpenMakesBothPlansAndCloseFreesThem) {
  struct Case {
    const char* name;
    std::vector<TFieldDef> fields;
    bool fast;       // the append plan
    bool read_fast;  // the read plan, which takes dates too
  };
  const Case kCases[] = {
      {"demo.dbf", {{"C_ID", 'N', 10, 0, 0}, {"MINUTE", 'N', 8, 2, 0}, {"Q", 'N', 9, 4, 0}}, true, true},
      {"mixed.dbf", {{"NAME", 'C', 12, 0, 0}, {"OK", 'L', 1, 0, 0}, {"QTY", 'N', 6, 0, 0}}, true, true},
      {"dated.dbf", {{"ID", 'N', 5, 0, 0}, {"DAY", 'D', 8, 0, 0}}, false, true},
  };
  for (const Case& c : kCases) {
    Create(c.name, c.fields);
    TDbfTable table = Open(Path(c.name));
    ASSERT_EQ(DbStatus, 0) << c.name;
    ASSERT_NE(table.Plan, nullptr) << c.name;
    ASSERT_NE(table.ReadPlan, nullptr) << c.name;
    EXPECT_EQ(FastPlanOf(table) != nullptr, c.fast) << c.name;
    EXPECT_EQ(ReadPlanOf(table) != nullptr, c.read_fast) << c.name;
    CloseDbf(table);
    EXPECT_EQ(table.Plan, nullptr) << c.name;
    EXPECT_EQ(table.ReadPlan, nullptr) << c.name;
  }
}

}  // namespace
}  // namespace zorva::testing
