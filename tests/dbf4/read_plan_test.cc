#include "dbf4/read_plan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dbf4/fields.h"
#include "dbf4/number_text.h"
#include "dbf4/records.h"
#include "support/code_pages.h"
#include "support/settings.h"
#include "tests/dbf4/table_fixture.h"

namespace zorva {
namespace {

// Texts at every edge of the plain form the decoders take themselves, and of the forms
// they must hand to the general parsers: blanks, signs, leading zeros, a lone point, '-0',
// too many digits, stars, other characters ('/' and ':' lie beside the digits), blank-like
// bytes that are no blank.
const std::string_view kTrickyTexts[] = {
    "",          " ",          "          ", "0",          "-0",          "+0",
    "7",         "-7",         "+7",          "  42",       " -42",        "- 42",
    "--42",      "-+42",       "42-",         "4 2",        "42 ",         "  007",
    "-007",      "123456789",  "-123456789",  "999999999",  "1234567890",  "-1234567890",
    "2147483647", "2147483648", "-2147483648", "-2147483649", "99999999999", "**********",
    "***",       "12abc",      "abc",         "1e3",        "1E3",         "1e",
    "\t42",      "\x01" "42",  std::string_view("4\x00" "2", 3),   "\xff" "42",  "42\xff",      ".",
    "-.",        ".5",         "-.5",         "+.5",        "0.5",         "-0.5",
    "5.",        "-5.",        "0.00",        "-0.00",      "-0.0",        "00.50",
    "1.2.3",     "12.34",      "-12.34",      " 12.34",     "12.345",      "12.3",
    "1234.5678", "-1234.5678", "9999.9999",   "12345.00",   "65535.00",    "4095.0000",
    "   1.00",   "  -1.00",    "  - 1.00",    "1.00 ",      "1 .00",       "1. 00",
    "123456789012.34", "1234567890123.45", "-123456789012345", "9007199254740993",
    "0.1",       "0.3",        "0.7",         "2.675",      "1.005",       "8.875",
    "  .  ",     " - ",        "-",           "+",          "1,5",         "1.5e2",
    "   123456", "  1234567",  "9",           "12345678",   "-12345678",   "-99999999",
    // The bytes on either side of the digits.
    "12:4",      "1:",         ":1",          "12/4",       "/1",          "1/",
    "1.2:",      "1./2",       "4:.00",       "4/.00",      "1:34.00",     "1/34.00",
};

// The text right-aligned in a field of `width` bytes (blanks in front), or cut to it.
std::string Field(std::string_view text, size_t width) {
  if (text.size() >= width) return std::string(text.substr(text.size() - width));
  return std::string(width - text.size(), ' ') + std::string(text);
}

const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(ReadPlanDecoders, IntegerTextsReadAsTheGeneralParserReadsThem) {
  for (const std::string_view raw : kTrickyTexts) {
    const std::string text(raw);
    for (size_t width = 1; width <= 20; ++width) {
      for (const std::string& field : {Field(text, width), text.substr(0, width)}) {
        if (field.size() != width) continue;
        EXPECT_EQ(ReadIntegerField(Bytes(field), width), ParseFieldInt32(field))
            << "\"" << field << "\"";
        EXPECT_EQ(ReadIntegerFieldBytes(Bytes(field), width), ParseFieldInt32(field))
            << "\"" << field << "\"";
      }
    }
  }
}

TEST(ReadPlanDecoders, FixedTextsReadAsTheGeneralParserReadsThemBitForBit) {
  for (const std::string_view raw : kTrickyTexts) {
    const std::string text(raw);
    for (size_t width = 1; width <= 20; ++width) {
      for (size_t decimals = 1; decimals <= 16; ++decimals) {
        for (const std::string& field : {Field(text, width), text.substr(0, width)}) {
          if (field.size() != width) continue;
          const double fast = ReadFixedField(Bytes(field), width, decimals);
          const double bytes = ReadFixedFieldBytes(Bytes(field), width, decimals);
          const double general = ParseFieldDouble(field);
          EXPECT_EQ(std::bit_cast<uint64_t>(fast), std::bit_cast<uint64_t>(general))
              << "\"" << field << "\" decimals " << decimals;
          EXPECT_EQ(std::bit_cast<uint64_t>(bytes), std::bit_cast<uint64_t>(general))
              << "\"" << field << "\" decimals " << decimals;
        }
      }
    }
  }
}

// Random texts of the plain form and of near misses, where the two could part ways.
TEST(ReadPlanDecoders, RandomNumberTextsReadAsTheGeneralParserReadsThem) {
  std::mt19937_64 random(20261222);
  static constexpr char kAlphabet[] = "0123456789 -.+*e\t/:";
  for (int round = 0; round < 200000; ++round) {
    const size_t width = 1 + random() % 18;
    const size_t decimals = 1 + random() % (width < 16 ? width : 16);
    std::string field(width, ' ');
    const uint64_t shape = random() % 4;
    if (shape == 0) {
      for (char& c : field) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
    } else {
      // A plain number, then perhaps one byte changed.
      const size_t digits = 1 + random() % width;
      for (size_t i = width - digits; i < width; ++i) field[i] = char('0' + random() % 10);
      if (random() % 2 && width - digits > 0) field[width - digits - 1] = '-';
      if (decimals + 1 < width && random() % 3) field[width - decimals - 1] = '.';
      if (shape == 3) field[random() % width] = kAlphabet[random() % (sizeof kAlphabet - 1)];
    }
    EXPECT_EQ(ReadIntegerField(Bytes(field), width), ParseFieldInt32(field)) << "\"" << field << "\"";
    EXPECT_EQ(ReadIntegerFieldBytes(Bytes(field), width), ParseFieldInt32(field))
        << "\"" << field << "\"";
    const double general = ParseFieldDouble(field);
    const double fast = ReadFixedField(Bytes(field), width, decimals);
    EXPECT_EQ(std::bit_cast<uint64_t>(fast), std::bit_cast<uint64_t>(general))
        << "\"" << field << "\" decimals " << decimals;
    const double bytes = ReadFixedFieldBytes(Bytes(field), width, decimals);
    EXPECT_EQ(std::bit_cast<uint64_t>(bytes), std::bit_cast<uint64_t>(general))
        << "\"" << field << "\" decimals " << decimals;
  }
}

void AddField(std::vector<TFieldDef>& fields, uint16_t& end, char type, uint8_t width,
              uint8_t decimals) {
  TFieldDef field;
  field.Name = "F" + std::to_string(fields.size());
  field.FieldType = type;
  field.Width = width;
  field.Decimals = decimals;
  field.Offset = end;
  end = uint16_t(end + width);
  fields.push_back(field);
}

// A date field's bytes: eight digits, eight blanks, or either with one byte changed.
void FillDate(std::mt19937_64& random, uint8_t* out) {
  static constexpr char kDateBytes[] = "0123456789 -./:";
  const bool blank = random() % 4 == 0;
  for (size_t i = 0; i < 8; ++i) out[i] = blank ? ' ' : uint8_t('0' + random() % 10);
  if (random() % 3 == 0) {
    out[random() % 8] = random() % 2 ? uint8_t(random()) : uint8_t(kDateBytes[random() % (sizeof kDateBytes - 1)]);
  }
}

// A field's bytes: random, or a number of the plain form, or one with a byte changed.
void FillField(std::mt19937_64& random, const TFieldDef& field, uint8_t* out) {
  static constexpr char kNumberBytes[] = "0123456789 -./:";
  if (field.FieldType == 'D') {
    FillDate(random, out);
    return;
  }
  switch (random() % 4) {
    case 0:
      for (size_t i = 0; i < field.Width; ++i) out[i] = uint8_t(random());
      break;
    case 1:
      for (size_t i = 0; i < field.Width; ++i) out[i] = uint8_t(kNumberBytes[random() % (sizeof kNumberBytes - 1)]);
      break;
    default: {
      std::memset(out, ' ', field.Width);
      const size_t digits = 1 + random() % field.Width;
      for (size_t i = field.Width - digits; i < field.Width; ++i) out[i] = uint8_t('0' + random() % 10);
      if (field.Decimals > 0 && field.Decimals + 1 < field.Width) {
        out[field.Width - field.Decimals - 1] = '.';
      }
      if (random() % 4 == 0 && digits < field.Width) out[field.Width - digits - 1] = '-';
      if (random() % 8 == 0) out[random() % field.Width] = uint8_t(random());
      break;
    }
  }
}

// Random tables of the plain types read into the typed buffer through their read plan and
// through the general conversion: the same bytes, with and without a declared code page.
TEST(ReadPlanRecords, PlannedConversionGivesTheGeneralBuffer) {
  std::mt19937_64 random(42);
  static constexpr char kTypes[] = "CNNNFLMD";
  const TCodePageTable translation = BuildCodePageTable(437, 1252);
  for (int round = 0; round < 3000; ++round) {
    std::vector<TFieldDef> fields;
    uint16_t end = 1;
    const int count = 1 + int(random() % 8);
    for (int i = 0; i < count; ++i) {
      const char type = kTypes[random() % (sizeof kTypes - 1)];
      const uint8_t width = type == 'L'   ? 1
                            : type == 'D' ? 8
                                          : uint8_t(1 + random() % (type == 'C' ? 30 : 20));
      const uint8_t decimals =
          (type == 'N' || type == 'F') && random() % 3 ? uint8_t(random() % (width + 1)) : 0;
      AddField(fields, end, type == 'M' ? 'M' : type, type == 'M' ? 10 : width, decimals);
    }
    const uint16_t record_length = uint16_t(end + random() % 3);
    std::vector<uint8_t> image(record_length);
    image[0] = random() % 2 ? '*' : ' ';
    for (size_t i = 1; i < image.size(); ++i) image[i] = uint8_t(random());
    for (const TFieldDef& field : fields) FillField(random, field, image.data() + field.Offset);

    TReadPlan* plan = MakeReadPlan(fields.data(), count, record_length);
    ASSERT_NE(plan, nullptr);
    TDbfTable planned, general;
    const bool binary = random() % 2 == 0;
    for (TDbfTable* table : {&planned, &general}) {
      table->Fields = fields.data();
      table->FieldCount = uint8_t(count);
      table->RecordLength = record_length;
      table->RecordImage = image.data();
      if (round % 3 == 0) {
        table->TextToAnsi = &translation;
        table->FieldExtras[0].Binary = binary;
      }
    }
    planned.ReadPlan = plan;
    ASSERT_NE(ReadPlanOf(planned), nullptr);
    ASSERT_EQ(ReadPlanOf(general), nullptr);
    const uint32_t size = TypedBufferSize(general);
    // A date's slot keeps what it held after the date's text: the buffers start alike.
    std::vector<uint8_t> from_plan(size, 0xA5), from_general(size, 0xA5);
    const uint8_t saved_format = DateFormat;
    const bool saved_century = Century;
    DateFormat = uint8_t(round % 10);
    Century = round % 7 < 3;
    RecordToBuffer(planned, from_plan.data());
    RecordToBuffer(general, from_general.data());
    EXPECT_EQ(from_plan, from_general) << "round " << round;
    // The same bytes somewhere else (where the image was copied from) read the same.
    const std::vector<uint8_t> copy = image;
    std::vector<uint8_t> from_copy(size, 0xA5);
    RecordBytesToBuffer(planned, copy.data(), from_copy.data());
    EXPECT_EQ(from_copy, from_general) << "round " << round;
    DateFormat = saved_format;
    Century = saved_century;
    planned.ReadPlan = nullptr;
    FreeReadPlan(plan);
    EXPECT_EQ(plan, nullptr);
  }
}

// A number field's bytes for a whole record: one of the tricky texts, a plain number, a
// blank field, or a plain number with one byte changed.
void FillWholeNumber(std::mt19937_64& random, const TFieldDef& field, uint8_t* out) {
  static constexpr char kNear[] = "0123456789 -.+*/:";
  const size_t width = field.Width;
  std::string text;
  switch (random() % 6) {
    case 0:
      text = Field(kTrickyTexts[random() % std::size(kTrickyTexts)], width);
      break;
    case 1:
      text = std::string(width, ' ');
      break;
    default: {
      text = std::string(width, ' ');
      const size_t digits = 1 + random() % width;
      for (size_t i = width - digits; i < width; ++i) text[i] = char('0' + random() % 10);
      if (field.Decimals > 0 && size_t(field.Decimals) + 1 < width) text[width - field.Decimals - 1] = '.';
      if (random() % 3 == 0 && digits < width) text[width - digits - 1] = '-';
      if (random() % 4 == 0) text[random() % width] = kNear[random() % (sizeof kNear - 1)];
      break;
    }
  }
  std::memcpy(out, text.data(), width);
}

// Records of 16 to 32 bytes, whose number fields are tested at once on the masks of the
// whole record where they are all numbers: fields side by side (a blank field beside a
// number, a sign or point at a field's edge), now and then a text, logical or date among
// them, read through the plan as the general conversion reads them.
TEST(ReadPlanRecords, WholeRecordsGiveTheGeneralBuffer) {
  std::mt19937_64 random(20261223);
  int whole = 0, gathered = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<TFieldDef> fields;
    uint16_t end = 1;
    const uint16_t target = uint16_t(16 + random() % 17);
    while (end < target && fields.size() < 12) {
      const uint8_t room = uint8_t(target - end);
      const uint64_t kind = random() % 10;
      if (kind == 0 && room >= 1) {
        AddField(fields, end, 'L', 1, 0);
      } else if (kind == 1 && room >= 8) {
        AddField(fields, end, 'D', 8, 0);
      } else if (kind == 2) {
        AddField(fields, end, 'C', uint8_t(1 + random() % room), 0);
      } else {
        const uint8_t width = uint8_t(1 + random() % (room < 16 ? room : 16));
        const uint8_t decimals = random() % 2 ? uint8_t(random() % (width + 1)) : 0;
        AddField(fields, end, random() % 2 ? 'N' : 'F', width, decimals);
      }
    }
    const uint16_t record_length = uint16_t(end + (end < 32 && random() % 4 == 0 ? 1 : 0));
    const int count = int(fields.size());
    std::vector<uint8_t> image(record_length, ' ');
    image[0] = random() % 2 ? '*' : ' ';
    for (const TFieldDef& field : fields) {
      if (field.FieldType == 'N' || field.FieldType == 'F') {
        FillWholeNumber(random, field, image.data() + field.Offset);
      } else {
        FillField(random, field, image.data() + field.Offset);
      }
    }
    TReadPlan* plan = MakeReadPlan(fields.data(), count, record_length);
    ASSERT_NE(plan, nullptr);
    whole += plan->Whole ? 1 : 0;
    TDbfTable planned, general;
    for (TDbfTable* table : {&planned, &general}) {
      table->Fields = fields.data();
      table->FieldCount = uint8_t(count);
      table->RecordLength = record_length;
      table->RecordImage = image.data();
    }
    planned.ReadPlan = plan;
    ASSERT_NE(ReadPlanOf(planned), nullptr);
    const uint32_t size = TypedBufferSize(general);
    std::vector<uint8_t> from_general(size, 0xA5), from_plan(size, 0xA5), from_copy(size, 0xA5);
    RecordToBuffer(general, from_general.data());
    RecordToBuffer(planned, from_plan.data());
    EXPECT_EQ(from_plan, from_general) << "round " << round;
    const std::vector<uint8_t> copy = image;
    RecordBytesToBuffer(planned, copy.data(), from_copy.data());
    EXPECT_EQ(from_copy, from_general)
        << "round " << round << " \"" << std::string(copy.begin(), copy.end()) << "\"";
    if (plan->Gather) {
      // The gathered decoder reads 32 bytes: those after the record are digits it must
      // leave out. It declines exactly the records whose form the whole-record test declines.
      ++gathered;
      std::vector<uint8_t> roomy(32, '7'), from_gather(size, 0xA5);
      std::memcpy(roomy.data(), image.data(), record_length);
      const bool plain = PlannedWholeRecordToBuffer(*plan, image.data(), from_copy.data());
      ASSERT_EQ(GatheredRecordToBuffer(*plan, roomy.data(), from_gather.data()), plain)
          << "round " << round;
      if (plain) {
        EXPECT_EQ(from_gather, from_general)
            << "round " << round << " \"" << std::string(copy.begin(), copy.end()) << "\"";
      }
    }
    planned.ReadPlan = nullptr;
    FreeReadPlan(plan);
  }
  // The records of numbers alone (about a quarter) have a whole-record plan; most of those
  // fit the eight groups of a gathered one (on a processor with 32-byte words).
  EXPECT_GT(whole, 2000);
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_GT(gathered, whole / 2);
  }
}

// The read loop's step: GetDbfRecord then RecordToBuffer on a table read from its file,
// through the read-ahead block (records on either side of a block's end, the file's last
// record at the end of the data), with the caller changing the image in between now and
// then, gives what the general conversion gives for the image as it is.
class ReadLoopTest : public testing::TableTest {};

TEST_F(ReadLoopTest, RecordsReadAndChangedGiveTheGeneralBuffer) {
  struct Shape {
    const char* name;
    std::vector<testing::TRawField> fields;
  };
  const Shape shapes[] = {
      {"demo", {{"C_ID", 'N', 10}, {"MINUTE", 'N', 8, 2}, {"Q", 'N', 9, 4}}},
      {"16 bytes", {{"A", 'N', 7, 2}, {"B", 'N', 8}}},
      {"32 bytes", {{"A", 'N', 16, 3}, {"B", 'C', 4}, {"C", 'N', 11}}},
      {"short", {{"A", 'N', 5}, {"B", 'N', 6, 1}}},
      {"long", {{"A", 'N', 16, 4}, {"B", 'N', 16}, {"C", 'N', 9, 2}}},
  };
  std::mt19937_64 random(7);
  for (const Shape& shape : shapes) {
    std::vector<TFieldDef> defs;
    uint16_t end = 1;
    for (const testing::TRawField& f : shape.fields) AddField(defs, end, f.type, f.width, f.decimals);
    constexpr int kRecords = 5000;  // over two read-ahead blocks
    std::vector<std::string> records;
    for (int n = 0; n < kRecords; ++n) {
      std::string record(end, ' ');
      if (random() % 8 == 0) record[0] = '*';
      for (const TFieldDef& field : defs) {
        auto* out = reinterpret_cast<uint8_t*>(record.data()) + field.Offset;
        if (field.FieldType == 'N') {
          FillWholeNumber(random, field, out);
        } else {
          FillField(random, field, out);
        }
      }
      records.push_back(record);
    }
    const std::string file = std::string(shape.name) + ".dbf";
    TDbfTable table = OpenBytes(file, testing::TableBytes(3, shape.fields, records));
    ASSERT_EQ(DbStatus, 0) << shape.name;
    ASSERT_NE(ReadPlanOf(table), nullptr) << shape.name;
    TDbfTable general = TDbfTable::ViewOf(table);
    general.ReadPlan = nullptr;
    const uint32_t size = TypedBufferSize(table);
    for (int n = 1; n <= kRecords; ++n) {
      GetDbfRecord(table, n);
      ASSERT_EQ(DbStatus, 0) << shape.name << " " << n;
      general.CurrentRecord = table.CurrentRecord;
      for (int change = 0; change < 3; ++change) {
        std::vector<uint8_t> from_plan(size, 0xA5), from_general(size, 0xA5);
        RecordToBuffer(table, from_plan.data());
        RecordToBuffer(general, from_general.data());
        ASSERT_EQ(from_plan, from_general) << shape.name << " record " << n << " change " << change;
        if (random() % 4 != 0) break;
        // The caller changes a byte of the image: a digit, a blank, or what it was.
        const size_t at = random() % end;
        static constexpr char kBytes[] = "0123456789 -.*";
        table.RecordImage[at] = uint8_t(kBytes[random() % (sizeof kBytes - 1)]);
      }
    }
    CloseDbf(table);
    ASSERT_EQ(DbStatus, 0) << shape.name;
  }
}

// A read hook the tests set: every '7' of the text reads as '8'.
void SevensAsEights(uint8_t* data, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    if (data[i] == '7') data[i] = '8';
  }
}

// Skip's step, ReadDbfRecordToBuffer, on tables of numbers that translate from the DOS code
// page (or not, or through a read hook): records with a byte above 127 somewhere in their
// numbers leave the image translated and the buffer as the general conversion reads that
// image; the plain ones need no pass. Reads in order, with jumps now and then.
TEST_F(ReadLoopTest, ReadsIntoTheBufferTranslateAsGetDbfRecord) {
  struct Shape {
    const char* name;
    std::vector<testing::TRawField> fields;
    bool gathered;  // decoded at once, on a processor with 32-byte words
  };
  const Shape shapes[] = {
      {"demo", {{"C_ID", 'N', 10}, {"MINUTE", 'N', 8, 2}, {"Q", 'N', 9, 4}}, true},
      {"16 bytes", {{"A", 'N', 7, 2}, {"B", 'N', 8}}, true},
      {"32 bytes", {{"A", 'N', 16, 3}, {"B", 'N', 15}}, true},
      {"short", {{"A", 'N', 5}, {"B", 'N', 6, 1}}, false},
      {"with text", {{"A", 'N', 10}, {"B", 'C', 6}, {"C", 'N', 9, 2}}, false},
  };
  enum Translation { kNone, kOem, kOemAndHook };
  std::mt19937_64 random(11);
  for (const Shape& shape : shapes) {
    for (const Translation translation : {kNone, kOem, kOemAndHook}) {
      const std::string name = std::string(shape.name) + " translation " +
                               std::to_string(int(translation));
      std::vector<TFieldDef> defs;
      uint16_t end = 1;
      for (const testing::TRawField& f : shape.fields) {
        AddField(defs, end, f.type, f.width, f.decimals);
      }
      constexpr int kRecords = 3000;  // over a read-ahead block's end
      std::vector<std::string> records;
      for (int n = 0; n < kRecords; ++n) {
        std::string record(end, ' ');
        for (const TFieldDef& field : defs) {
          FillWholeNumber(random, field, reinterpret_cast<uint8_t*>(record.data()) + field.Offset);
        }
        if (random() % 6 == 0) record[1 + random() % (end - 1)] = char(0x80 + random() % 128);
        records.push_back(record);
      }
      TDbfTable table = OpenBytes(name + ".dbf", testing::TableBytes(3, shape.fields, records));
      ASSERT_EQ(DbStatus, 0) << name;
      const TReadPlan* const plan = ReadPlanOf(table);
      ASSERT_NE(plan, nullptr) << name;
      EXPECT_EQ(plan->Gather, shape.gathered && __builtin_cpu_supports("avx2")) << name;
      table.OemTranslate = translation != kNone;
      if (translation == kOemAndHook) table.ReadHook = SevensAsEights;
      TDbfTable general = TDbfTable::ViewOf(table);
      general.ReadPlan = nullptr;
      const uint32_t size = TypedBufferSize(table);
      int32_t n = 0;
      for (int step = 0; step < kRecords; ++step) {
        n = random() % 50 == 0 ? int32_t(1 + random() % kRecords) : n % kRecords + 1;
        std::vector<uint8_t> from_step(size, 0xA5), from_general(size, 0xA5);
        ASSERT_TRUE(ReadDbfRecordToBuffer(table, n, from_step.data())) << name << " " << n;
        ASSERT_EQ(DbStatus, 0) << name << " " << n;
        ASSERT_EQ(table.CurrentRecord, n) << name;
        std::string expected = records[size_t(n - 1)];
        auto* text = reinterpret_cast<uint8_t*>(expected.data()) + 1;
        if (table.ReadHook != nullptr) table.ReadHook(text, end - 1);
        if (table.OemTranslate) OemToAnsi(text, size_t(end - 1));
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(table.RecordImage), end), expected)
            << name << " record " << n;
        general.CurrentRecord = table.CurrentRecord;
        RecordToBuffer(general, from_general.data());
        ASSERT_EQ(from_step, from_general) << name << " record " << n;
      }
      CloseDbf(table);
      ASSERT_EQ(DbStatus, 0) << name;
    }
  }
}

// A plan is not trusted for another field block, count or record length, nor once the
// table has extended fields; a field outside the record or of no planned type has none.
TEST(ReadPlanRecords, PlanServesOnlyTheTableItWasMadeFor) {
  std::vector<TFieldDef> fields;
  uint16_t end = 1;
  AddField(fields, end, 'N', 10, 0);
  AddField(fields, end, 'C', 5, 0);
  std::vector<uint8_t> image(end, ' ');
  TReadPlan* plan = MakeReadPlan(fields.data(), 2, end);
  ASSERT_NE(plan, nullptr);
  TDbfTable table;
  table.Fields = fields.data();
  table.FieldCount = 2;
  table.RecordLength = end;
  table.RecordImage = image.data();
  table.ReadPlan = plan;
  EXPECT_NE(ReadPlanOf(table), nullptr);
  table.FieldCount = 1;
  EXPECT_EQ(ReadPlanOf(table), nullptr);
  table.FieldCount = 2;
  table.RecordLength = uint16_t(end + 1);
  EXPECT_EQ(ReadPlanOf(table), nullptr);
  table.RecordLength = end;
  std::vector<TFieldDef> copy = fields;
  table.Fields = copy.data();
  EXPECT_EQ(ReadPlanOf(table), nullptr);
  table.Fields = fields.data();
  table.ExtendedFields = true;
  EXPECT_EQ(ReadPlanOf(table), nullptr);
  table.ExtendedFields = false;
  table.RecordImage = nullptr;
  EXPECT_EQ(ReadPlanOf(table), nullptr);
  table.ReadPlan = nullptr;
  FreeReadPlan(plan);

  struct Case {
    const char* name;
    char type;
    uint8_t width;           // of the second field
    uint16_t record_length;  // the fields end at 8 + width
    bool fast;
  };
  const Case kCases[] = {
      {"numbers inside", 'N', 8, 16, true},
      {"record cut short", 'N', 8, 15, false},
      {"date", 'D', 8, 16, true},
      {"date of another width", 'D', 10, 18, false},
      {"extended type", 'I', 8, 16, false},
  };
  for (const Case& c : kCases) {
    std::vector<TFieldDef> shaped;
    uint16_t shaped_end = 1;
    AddField(shaped, shaped_end, 'N', 7, 2);
    AddField(shaped, shaped_end, c.type, c.width, 0);
    TReadPlan* made = MakeReadPlan(shaped.data(), 2, c.record_length);
    ASSERT_NE(made, nullptr) << c.name;
    EXPECT_EQ(made->Fast, c.fast) << c.name;
    FreeReadPlan(made);
  }
}

// Stored date texts of the plain form (eight digits, eight blanks), which the plan's own
// decoder takes, and every near miss, which goes to the general conversion: the same slot
// in every picture.
TEST(ReadPlanDecoders, DateTextsReadAsTheGeneralConversionReadsThem) {
  const std::string_view kDateTexts[] = {
      "20261222", "        ", "19991231", "00000000", "99999999", "00010101",
      "2026122 ", " 2026122", "2026 222", "2026-1-2", "2026/12/", "2026.1.2",
      "abcdefgh", "1234567:", "/2345678", "+2026122", "-2026122", "       1",
      "1       ", "2026\xff" "222", std::string_view("2026\x00" "222", 8), "\t2026122",
  };
  std::vector<TFieldDef> fields;
  uint16_t end = 1;
  AddField(fields, end, 'N', 5, 0);
  AddField(fields, end, 'D', 8, 0);
  AddField(fields, end, 'C', 3, 0);
  std::vector<uint8_t> image(end, ' ');
  TReadPlan* plan = MakeReadPlan(fields.data(), 3, end);
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->Fast);
  EXPECT_EQ(plan->Steps[1].Step, TReadStep::Date);
  TDbfTable planned, general;
  for (TDbfTable* table : {&planned, &general}) {
    table->Fields = fields.data();
    table->FieldCount = 3;
    table->RecordLength = end;
    table->RecordImage = image.data();
  }
  planned.ReadPlan = plan;
  ASSERT_NE(ReadPlanOf(planned), nullptr);
  const uint8_t saved_format = DateFormat;
  const bool saved_century = Century;
  const uint32_t size = TypedBufferSize(general);
  for (const std::string_view text : kDateTexts) {
    ASSERT_EQ(text.size(), 8u);
    std::memcpy(image.data() + fields[1].Offset, text.data(), 8);
    for (int format = 0; format <= 10; ++format) {
      for (const bool century : {false, true}) {
        DateFormat = uint8_t(format);
        Century = century;
        std::vector<uint8_t> from_plan(size, 0xA5), from_general(size, 0xA5);
        RecordToBuffer(planned, from_plan.data());
        RecordToBuffer(general, from_general.data());
        EXPECT_EQ(from_plan, from_general)
            << "\"" << text << "\" format " << format << " century " << century;
      }
    }
  }
  DateFormat = saved_format;
  Century = saved_century;
  planned.ReadPlan = nullptr;
  FreeReadPlan(plan);
}

}  // namespace
}  // namespace zorva
