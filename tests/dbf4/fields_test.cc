/*
 * Checks the conversion between the text bytes of a record and the typed buffer in both
 * directions, in memory and without a file. A test builds a TestTable from a list of field specs,
 * puts values into the buffer or bytes into the record, calls Write or Read and compares the other
 * side. Dates also depend on the global DateFormat and Century, which have to be set before the
 * conversion runs. The last tests cover the result of BufferToRecordReversible, a promise that
 * reading the record back would give the same buffer, first on chosen values and then on random
 * ones.
 */
#include "dbf4/fields.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/settings.h"
#include "tests/common/saved_state.h"

namespace zorva {
namespace {

struct FieldSpec {
  char type;
  uint8_t width;
  uint8_t decimals = 0;
};

// Slot sizes of the typed buffer, written out here rather than taken from the code.
size_t SlotSize(const FieldSpec& f) {
  // C has a length byte and its characters. D has a length byte and two more characters than its
  // width, for the separators: 8 stored digits become "12/31/1999", 10 characters in an 11-byte
  // slot. A number is a double with decimals and a 32-bit integer without. Letters not listed have
  // no slot.
  switch (f.type) {
    case 'C':
      return f.width + 1u;
    case 'D':
      return f.width + 3u;
    case 'N':
    case 'F':
      return f.decimals > 0 ? 8 : 4;
    case 'L':
      return 1;
    case 'M':
      return 4;
    default:
      return 0;
  }
}

// A table descriptor over exactly sized heap blocks, so ASan sees any access outside the
// record image or the typed buffer.
class TestTable {
 public:
  // Lays the fields out one after another from offset 1, behind the deletion flag. A record_length
  // of -1 means the sum of the widths; a smaller one gives a descriptor whose fields reach beyond
  // the record.
  explicit TestTable(std::vector<FieldSpec> specs, int record_length = -1) : specs_(specs) {
    uint16_t offset = 1;
    for (const FieldSpec& s : specs) {
      TFieldDef def;
      def.Name = "F";
      def.FieldType = s.type;
      def.Width = s.width;
      def.Decimals = s.decimals;
      def.Offset = offset;
      offset = uint16_t(offset + s.width);
      fields_.push_back(def);
      buffer_size_ += SlotSize(s);
    }
    // '#' is a byte no conversion writes here, so a field that was left alone can be told from one
    // that was blanked.
    image_.assign(record_length < 0 ? offset : size_t(record_length), '#');
    // Slots start as 0xEE, which makes a slot that a read forgot stand out. Only the deletion flag
    // starts with a valid value, 0.
    buffer_.assign(buffer_size_, 0xEE);
    buffer_[0] = 0;
    table_.FieldCount = uint8_t(fields_.size());
    // The descriptor points into this object's vectors, so fields_ and image_ must not be resized
    // afterwards, and a copied TestTable would still point into the one it was copied from.
    table_.Fields = fields_.data();
    table_.RecordLength = uint16_t(image_.size());
    table_.RecordImage = image_.data();
  }

  TDbfTable& table() { return table_; }
  std::vector<uint8_t>& buffer() { return buffer_; }
  std::string Record() const { return std::string(image_.begin(), image_.end()); }
  void SetRecord(const std::string& text) {
    // A text of the wrong length fails here and returns before the copy, so the record keeps its
    // old bytes while the test goes on.
    ASSERT_EQ(text.size(), image_.size());
    std::memcpy(image_.data(), text.data(), text.size());
  }
  // Position of the slot of field i (0-based) in the buffer.
  size_t SlotOffset(size_t i) const {
    size_t at = 1;
    for (size_t k = 0; k < i; ++k) at += SlotSize(specs_[k]);
    return at;
  }
  // Slots are not aligned, so numbers go in and out through memcpy.
  void PutInt32(size_t field, int32_t v) { std::memcpy(&buffer_[SlotOffset(field)], &v, 4); }
  void PutDouble(size_t field, double v) { std::memcpy(&buffer_[SlotOffset(field)], &v, 8); }
  // The length byte is given apart from the text, so that a test can claim more or fewer
  // characters than it supplies. The text itself has to fit the slot, as all of it is copied.
  void PutText(size_t field, std::string_view text, size_t length_byte) {
    uint8_t* slot = &buffer_[SlotOffset(field)];
    slot[0] = uint8_t(length_byte);
    std::memcpy(slot + 1, text.data(), text.size());
  }
  int32_t GetInt32(size_t field) const {
    int32_t v;
    std::memcpy(&v, &buffer_[SlotOffset(field)], 4);
    return v;
  }
  double GetDouble(size_t field) const {
    double v;
    std::memcpy(&v, &buffer_[SlotOffset(field)], 8);
    return v;
  }
  // Trusts the length byte, so it is meant for slots that a read has just filled.
  std::string GetText(size_t field) const {
    const uint8_t* slot = &buffer_[SlotOffset(field)];
    return std::string(reinterpret_cast<const char*>(slot + 1), slot[0]);
  }

  void Write() { BufferToRecord(table_, buffer_.data()); }
  void Read() { RecordToBuffer(table_, buffer_.data()); }

 private:
  std::vector<FieldSpec> specs_;
  std::vector<TFieldDef> fields_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> buffer_;
  // Starts at 1 for the deletion flag; the constructor adds the slots.
  size_t buffer_size_ = 1;
  TDbfTable table_;
};

class FieldsTest : public testing::DateSettingsTest {};

TEST_F(FieldsTest, DemoRecord) {
  struct Case {
    int32_t i;
    const char* id;
    const char* minute;
    const char* q;
  };
  // The second and third columns are the number modulo 65536 and 4096: 123456 - 65536 = 57920, and
  // 123456 - 30 * 4096 = 576.
  const Case kCases[] = {
      {1, "         1", "    1.00", "   1.0000"},
      {4096, "      4096", " 4096.00", "   0.0000"},
      {65535, "     65535", "65535.00", "4095.0000"},
      {123456, "    123456", "57920.00", " 576.0000"},
      {1000000, "   1000000", "16960.00", " 576.0000"},
  };
  TestTable t({{'N', 10, 0}, {'N', 8, 2}, {'N', 9, 4}});
  ASSERT_EQ(t.buffer().size(), 21u);
  for (const Case& c : kCases) {
    t.buffer()[0] = 0;
    t.PutInt32(0, c.i);
    t.PutDouble(1, double(c.i % 65536));
    t.PutDouble(2, double(c.i % 4096));
    t.Write();
    EXPECT_EQ(t.Record(), std::string(" ") + c.id + c.minute + c.q);
    // Wipes the values just written, so that the comparison below can succeed only if the read
    // restored them from the record.
    t.buffer().assign(t.buffer().size(), 0xEE);
    t.Read();
    EXPECT_EQ(t.buffer()[0], 0);
    EXPECT_EQ(t.GetInt32(0), c.i);
    EXPECT_EQ(t.GetDouble(1), double(c.i % 65536));
    EXPECT_EQ(t.GetDouble(2), double(c.i % 4096));
  }
}

TEST_F(FieldsTest, NumbersThatDoNotFitAreStarred) {
  struct Case {
    FieldSpec field;
    double value;  // an int32 for fields without decimals
    const char* text;
    double read_back;
  };
  // A number needs room for its sign, point and decimals: 123456.789 becomes "123456.79", 9
  // characters for a width of 8, and is starred, while 12345.678 just fits. Stars read back as 0,
  // so the value is lost. The sign of a negative zero is kept in the text and takes up room too.
  const Case kCases[] = {
      {{'N', 8, 2}, 123456.789, "********", 0},
      {{'N', 8, 2}, 12345.678, "12345.68", 12345.68},
      {{'F', 8, 2}, -1234.565, "-1234.57", -1234.57},  // binary value just above
      {{'N', 5, 0}, -1234, "-1234", -1234},
      {{'N', 5, 0}, -12345, "*****", 0},
      {{'N', 5, 0}, 99999, "99999", 99999},
      {{'N', 11, 0}, -2147483648.0, "-2147483648", -2147483648.0},
      {{'N', 4, 2}, -0.001, "****", 0},  // "-0.00" is 5 long
      {{'N', 5, 2}, -0.001, "-0.00", -0.0},
  };
  for (const Case& c : kCases) {
    TestTable t({c.field});
    if (c.field.decimals > 0) {
      t.PutDouble(0, c.value);
    } else {
      t.PutInt32(0, int32_t(c.value));
    }
    t.Write();
    EXPECT_EQ(t.Record(), std::string(" ") + c.text) << c.value;
    t.Read();
    if (c.field.decimals > 0) {
      EXPECT_EQ(t.GetDouble(0), c.read_back) << c.text;
    } else {
      EXPECT_EQ(t.GetInt32(0), int32_t(c.read_back)) << c.text;
    }
  }
}

TEST_F(FieldsTest, CharacterFieldsAreCutAndPadded) {
  struct Case {
    size_t length_byte;
    const char* chars;
    const char* stored;
  };
  // A length byte above the width counts as the width, so 7 and 255 both store five characters.
  // Shorter texts are filled with blanks, and as the blanks are read back as text, the length
  // returned is always 5.
  const Case kCases[] = {{0, "", "     "},
                         {7, "ABCDE", "ABCDE"},
                         {5, "ABCDE", "ABCDE"},
                         {2, "AB", "AB   "},
                         {255, "VWXYZ", "VWXYZ"}};
  TestTable t({{'C', 5}});
  for (const Case& c : kCases) {
    t.PutText(0, c.chars, c.length_byte);
    t.Write();
    EXPECT_EQ(t.Record(), std::string(" ") + c.stored);
    t.Read();
    EXPECT_EQ(t.GetText(0), c.stored);
  }
}

struct DateCase {
  uint8_t format;
  bool century;
  std::string slot;  // the text given in the buffer
  const char* stored;
  const char* read_back;
};

TEST_F(FieldsTest, DatesBetweenPictureAndStoredForm) {
  // The stored form is year, month, day whatever the picture. Two-digit years are completed to a
  // century: 99 gives 1999, 55 gives 2055 and 3 gives 2003. The slot's text may differ in length
  // from the picture, but what is read back always follows the picture in force.
  const DateCase kCases[] = {
      {0, false, "12/31/99", "19991231", "12/31/99"},
      {0, false, "12/31/55", "20551231", "12/31/55"},
      {0, true, "12/31/1999", "19991231", "12/31/1999"},
      {1, true, "1999.12.31", "19991231", "1999.12.31"},
      {1, false, "99.12.31", "19991231", "99.12.31"},
      {2, false, "31/12/99", "19991231", "31/12/99"},
      {3, true, "31-12-2001", "20011231", "31-12-2001"},
      {5, false, "24.12.99", "19991224", "24.12.99"},
      {8, true, "24.12.1999", "19991224", "24.12.1999"},
      // Lengths other than the normal one go through the date check.
      {0, false, "12/31/1999", "19991231", "12/31/99"},
      {0, true, "12/31/99", "19991231", "12/31/1999"},
      {5, false, "1.2.3", "20030201", "01.02.03"},
      {0, false, "02/29/96", "19960229", "02/29/96"},
      {0, true, "02/29/2000", "20000229", "02/29/2000"},
      {4, true, "31.01.2021", "20210131", "31.01.2021"},
  };
  for (const DateCase& c : kCases) {
    // Both directions use these globals, so they are set before the write and stay unchanged until
    // the read.
    DateFormat = c.format;
    Century = c.century;
    TestTable t({{'D', 8}});
    t.PutText(0, c.slot, c.slot.size());
    t.Write();
    EXPECT_EQ(t.Record(), std::string(" ") + c.stored) << int(c.format) << " " << c.slot;
    t.Read();
    EXPECT_EQ(t.GetText(0), c.read_back) << int(c.format) << " " << c.slot;
  }
}

TEST_F(FieldsTest, BlankDatesInEveryPicture) {
  // A blank date may come as nothing, as blanks or as separators alone, in either year length.
  // Each form is tried under every picture, so the separators need not match the current one.
  const char* kBlankSlots[] = {"",         "        ",   "          ", "  /  /  ",  "  /  /    ",
                               "  -  -  ", "  -  -    ", "  .  .  ",   "  .  .    "};
  for (uint8_t format = 0; format <= 8; ++format) {
    for (bool century : {false, true}) {
      DateFormat = format;
      Century = century;
      TestTable t({{'D', 8}});
      for (const char* slot : kBlankSlots) {
        t.PutText(0, slot, std::strlen(slot));
        t.Write();
        EXPECT_EQ(t.Record(), "         ") << int(format) << century << " [" << slot << "]";
      }
      // A stored blank date reads back as the picture and is stored back as blanks.
      t.Read();
      // The blank picture keeps its separators and has blanks for digits. Format 1 puts the year
      // first, the others last.
      const std::string year(century ? 4 : 2, ' ');
      const std::string picture = format == 1                  ? year + ".  .  "
                                  : format == 3                ? "  -  -" + year
                                  : format == 0 || format == 2 ? "  /  /" + year
                                                               : "  .  ." + year;
      EXPECT_EQ(t.GetText(0), picture) << int(format) << century;
      // Puts a real date into the record while the buffer still holds the blank picture, so the
      // write has to replace all 8 digits with blanks rather than skip the field.
      t.SetRecord(" 19991231");
      t.Write();
      EXPECT_EQ(t.Record(), "         ") << int(format) << century;
    }
  }
}

TEST_F(FieldsTest, DateFieldsOfOtherWidthsStayInsideSlotAndField) {
  // A D slot holds Width + 2 characters after its length byte.
  struct Case {
    uint8_t width;
    bool century;
    const char* slot;
    uint8_t length_byte;
    std::string stored;
    const char* read_back;
  };
  // A width of 3 leaves 5 characters in the slot, so the picture is cut to "  /  " and a length
  // byte of 10 counts as 5. A width of 6 keeps only "199912", and the missing day reads back as
  // blanks. Wider fields are padded after the eighth digit, and characters behind a complete date
  // are ignored.
  const Case kCases[] = {
      {3, false, "  /  ", 5, "   ", "  /  "},
      {3, true, "  /  ", 10, "   ", "  /  "},  // a length beyond the slot is cut to it
      {6, false, "12/31/99", 8, "199912", "12/  /99"},  // the day did not fit
      {20, false, "12/31/99", 8, "19991231" + std::string(12, ' '), "12/31/99"},
      {20, true, "12/31/1999", 10, "19991231" + std::string(12, ' '), "12/31/1999"},
      {20, true, "12/31/1999xxxxxxxxxxxx", 22, "19991231" + std::string(12, ' '), "12/31/1999"},
      {1, false, "  /", 3, " ", "  /"},
      {0, false, "  ", 2, "", "  "},
  };
  for (const Case& c : kCases) {
    Century = c.century;
    // The C field directly behind the date shows any write past the date's end, in the record as
    // well as in the buffer.
    TestTable t({{'D', c.width}, {'C', 2}});
    t.PutText(0, c.slot, c.length_byte);
    t.PutText(1, "ZZ", 2);
    t.Write();
    EXPECT_EQ(t.Record(), " " + c.stored + "ZZ") << int(c.width) << " " << c.slot;
    t.Read();
    EXPECT_EQ(t.GetText(0), c.read_back) << int(c.width) << " " << c.slot;
    EXPECT_EQ(t.GetText(1), "ZZ");
  }
}

// A date text that is neither blank nor a date of the current picture is refused: the
// field keeps its bytes (the caller writes nothing), the other fields are converted, and
// the report names the field and the text.
TEST_F(FieldsTest, RefusesDateTextThatIsNoDate) {
  struct Case {
    uint8_t format;
    bool century;
    uint8_t width;
    std::string slot;
  };
  const Case kCases[] = {
      {0, false, 8, "2020-01-02"},  // another picture's text, cut to no date
      {0, true, 8, "02/30/2020"},
      {0, true, 8, "2020-01-02"},
      {0, false, 8, "13/45/1999"},
      {0, false, 8, "garbage"},
      {0, false, 8, "99/99/99"},
      {0, false, 8, "ab/cd/ef"},
      {0, false, 8, "12-31-99"},  // the separators of another picture
      {0, false, 8, "02/29/97"},  // no leap year
      {0, true, 8, "02/29/1900"},
      {0, false, 8, " 1/ 2/99"},
      {1, true, 8, "abcdefghij"},
      {1, true, 8, "2021.13.01"},
      {1, false, 8, "21/01/31"},
      {2, false, 8, "31/04/99"},
      {3, true, 8, "32-12-2001"},
      {3, true, 8, "31.12.2001"},
      {5, false, 8, "00.12.99"},
      {8, true, 8, "24/12/1999"},
      {9, false, 8, "31.12.99"},
      {0, false, 3, "12/31"},  // a slot too small for any date
      {0, true, 1, "12/"},
  };
  // With AutoReport off, the refusal is read from DbStatus and ErrorContext.
  AutoReport = false;
  for (const Case& c : kCases) {
    DateFormat = c.format;
    Century = c.century;
    TestTable t({{'D', c.width}, {'C', 2}});
    t.PutText(0, c.slot, c.slot.size());
    t.PutText(1, "ZZ", 2);
    // Reset for each case, as a status left by the case before would hide a refusal that did not
    // happen.
    DbStatus = 0;
    EXPECT_FALSE(BufferToRecordReversible(t.table(), t.buffer().data()));
    // The report can show only what the slot holds, two characters more than the field's width.
    const std::string shown = c.slot.substr(0, c.width + 2u);
    EXPECT_EQ(DbStatus, 13) << int(c.format) << " " << c.slot;
    // The two blanks after "in" stand around an empty file name, since TestTable never gives its
    // table one.
    EXPECT_EQ(ErrorContext, "Invalid date \"" + shown + "\" for field F in  [BufferToRecord]");
    // The '#' bytes from the constructor are still there, so the date field was not touched, while
    // the C field after it was converted all the same.
    EXPECT_EQ(t.Record(), " " + std::string(c.width, '#') + "ZZ") << int(c.format) << " " << c.slot;
  }
}

TEST_F(FieldsTest, LogicalFields) {
  // Only T, t, Y and y mean true. Anything else, including '?', a blank and a zero byte, reads as
  // 0.
  const std::pair<char, uint8_t> kReads[] = {{'T', 1}, {'t', 1}, {'Y', 1}, {'y', 1}, {'F', 0},
                                             {'N', 0}, {'?', 0}, {' ', 0}, {'\0', 0}};
  TestTable t({{'L', 1}});
  for (const auto& [stored, flag] : kReads) {
    t.SetRecord(std::string(" ") + stored);
    t.Read();
    EXPECT_EQ(t.buffer()[1], flag) << stored;
  }
  // Every nonzero flag is written as T, so 2 and 255 come back as 1.
  const std::pair<uint8_t, const char*> kWrites[] = {{0, " F"}, {1, " T"}, {2, " T"}, {255, " T"}};
  for (const auto& [flag, record] : kWrites) {
    t.buffer()[1] = flag;
    t.Write();
    EXPECT_EQ(t.Record(), record);
  }
}

TEST_F(FieldsTest, DeletionFlag) {
  TestTable t({{'C', 1}});
  // Only '*' marks a deleted record; an unexpected byte counts as not deleted. In the other
  // direction every nonzero flag becomes '*'.
  const std::pair<char, uint8_t> kReads[] = {{'*', 1}, {' ', 0}, {'x', 0}, {'\0', 0}};
  for (const auto& [mark, flag] : kReads) {
    t.SetRecord(std::string(1, mark) + "a");
    t.Read();
    EXPECT_EQ(t.buffer()[0], flag) << mark;
  }
  const std::pair<uint8_t, char> kWrites[] = {{0, ' '}, {1, '*'}, {2, '*'}, {255, '*'}};
  for (const auto& [flag, mark] : kWrites) {
    t.buffer()[0] = flag;
    t.Write();
    EXPECT_EQ(t.Record()[0], mark);
  }
}

TEST_F(FieldsTest, MemoBlockNumbers) {
  struct Case {
    int32_t block;
    const char* stored;
  };
  // Block numbers are right-aligned in 10 characters. Unlike an N field, a number that is too long
  // is cut and not starred: -2147483648 has 11 characters and loses its last digit.
  const Case kCases[] = {{0, "         0"},
                         {123, "       123"},
                         {-7, "        -7"},
                         {2147483647, "2147483647"},
                         {-2147483647 - 1, "-214748364"}};
  TestTable t({{'M', 10}});
  for (const Case& c : kCases) {
    t.PutInt32(0, c.block);
    t.Write();
    EXPECT_EQ(t.Record(), std::string(" ") + c.stored);
  }
  // Leading blanks and tabs are skipped, and reading stops at the first character that is no
  // digit. A field without digits gives block 0.
  const std::pair<const char*, int32_t> kReads[] = {
      {"        42", 42}, {"42        ", 42}, {"          ", 0}, {"\t\t12abc   ", 12}};
  for (const auto& [text, block] : kReads) {
    t.SetRecord(std::string(" ") + text);
    t.Read();
    EXPECT_EQ(t.GetInt32(0), block) << text;
  }
}

TEST_F(FieldsTest, OtherLettersTakeNoSlotAndKeepTheirBytes) {
  TestTable t({{'N', 3, 0}, {'X', 4}, {'B', 2}, {'L', 1}});
  // Only N (4 bytes) and L (1 byte) have slots, so L's is at 5 although two other fields lie
  // between them in the record.
  ASSERT_EQ(t.buffer().size(), 1u + 4 + 1);
  t.SetRecord("  12abcdxyT");
  t.Read();
  EXPECT_EQ(t.GetInt32(0), 12);
  EXPECT_EQ(t.buffer()[5], 1);
  t.PutInt32(0, 7);
  t.buffer()[5] = 0;
  t.Write();
  // The write goes into the existing image and passes over X and B, so "abcdxy" is still there
  // between the two changed fields.
  EXPECT_EQ(t.Record(), "   7abcdxyF");
}

TEST_F(FieldsTest, MalformedNumericText) {
  struct Case {
    FieldSpec field;
    std::string text;
    double value;
  };
  // Reading takes the longest number at the start of the text and drops the rest: "1 000.00" ends
  // at the blank and gives 1, and "12.7" in a field without decimals gives 12. Text without a
  // number gives 0. An integer too large is held at 2147483647 instead of wrapping round. The
  // 40-character cases show that the whole width is read.
  const Case kCases[] = {
      {{'N', 10, 2}, "      1.5x", 1.5},
      {{'N', 10, 2}, "   garbage", 0},
      {{'N', 10, 2}, "          ", 0},
      {{'N', 10, 2}, "\r\n  -2.50\t", -2.5},
      {{'N', 10, 2}, "  1 000.00", 1},
      {{'N', 10, 0}, "      12.7", 12},
      {{'N', 10, 0}, "9999999999", 2147483647},
      {{'N', 10, 0}, "-999999999", -999999999},
      {{'F', 40, 5}, std::string(40, '9'), 1e40},
      {{'N', 40, 0}, std::string(39, ' ') + "5", 5},
      {{'N', 40, 3}, std::string(20, '1') + "." + std::string(19, '2'), 11111111111111111111.2},
  };
  for (const Case& c : kCases) {
    TestTable t({c.field});
    t.SetRecord(" " + c.text);
    t.Read();
    if (c.field.decimals > 0) {
      EXPECT_EQ(t.GetDouble(0), c.value) << "[" << c.text << "]";
    } else {
      EXPECT_EQ(t.GetInt32(0), int32_t(c.value)) << "[" << c.text << "]";
    }
  }
}

TEST_F(FieldsTest, WideNumericFieldsAreWrittenWhole) {
  TestTable t({{'N', 40, 10}, {'N', 40, 0}});
  t.PutDouble(0, -123.25);
  t.PutInt32(1, -5);
  t.Write();
  // With 10 decimals, -123.25 takes 15 characters, so 25 blanks come before it.
  EXPECT_EQ(t.Record(),
            " " + std::string(25, ' ') + "-123.2500000000" + std::string(38, ' ') + "-5");
  // 1e300 has 301 digits before the point, far more than the field's 40, and has to end in stars
  // without writing past it.
  t.PutDouble(0, 1e300);
  t.Write();
  EXPECT_EQ(t.Record().substr(1, 40), std::string(40, '*'));
}

// A descriptor may claim more field bytes than its record length (a damaged file): the part
// outside the record reads as blanks and is never written.
TEST_F(FieldsTest, FieldsBeyondTheRecordLength) {
  // The record ends after 7 bytes: the flag, the 4 characters of C and the first 2 of N's 6. The
  // other three fields lie wholly outside.
  TestTable t({{'C', 4}, {'N', 6, 2}, {'D', 8}, {'L', 1}, {'M', 10}}, 7);
  t.SetRecord(" abcd 1");
  t.Read();
  EXPECT_EQ(t.GetText(0), "abcd");
  EXPECT_EQ(t.GetDouble(1), 1.0);  // " 1" then blanks
  EXPECT_EQ(t.GetText(2), "  /  /  ");
  EXPECT_EQ(t.buffer()[t.SlotOffset(3)], 0);
  EXPECT_EQ(t.GetInt32(4), 0);
  t.PutDouble(1, 123.5);
  t.Write();
  EXPECT_EQ(t.Record(), " abcd12");  // "123.50" is cut to its first 2 characters

  // With a record length of 0 not even the deletion flag has a byte. It reads as 0, and the write
  // has nothing it may touch.
  TestTable empty({{'C', 3}}, 0);
  empty.Read();
  EXPECT_EQ(empty.buffer()[0], 0);
  EXPECT_EQ(empty.GetText(0), "   ");
  empty.Write();
}

// Random record bytes and random buffers through both directions: everything stays inside
// the exactly sized blocks (ASan), and every slot is rewritten by a read.
TEST_F(FieldsTest, SurvivesRandomRecordsAndBuffers) {
  // Includes the largest width, 255, date fields of unusual width and a letter without a slot.
  const std::vector<FieldSpec> specs = {{'C', 7},  {'D', 8},      {'N', 12, 3}, {'N', 6, 0},
                                        {'L', 1},  {'M', 10},     {'F', 40, 2}, {'D', 3},
                                        {'D', 20}, {'N', 255, 0}, {'Q', 2},     {'C', 255}};
  // A fixed seed makes a failing round come up again on the next run.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  const char kDateish[] = "0123456789/.- ";
  AutoReport = false;  // most random dates are refused
  for (int round = 0; round < 3000; ++round) {
    // Runs through 0 to 9, one more than the pictures 0 to 8 that have their own tests.
    DateFormat = uint8_t(round % 10);
    Century = round % 3 == 0;
    TestTable t(specs);
    std::string record = t.Record();
    for (char& c : record) {
      // Odd rounds use arbitrary bytes. Even rounds draw from digits, separators and blanks, which
      // get further into the number and date parsing. The 1 subtracted leaves out the string's
      // terminating zero.
      c = round % 2 ? char(byte(random)) : kDateish[size_t(byte(random)) % (sizeof kDateish - 1)];
    }
    t.SetRecord(record);
    t.Read();
    // Overwrites every other byte and keeps the rest from the read, so length bytes, numbers and
    // dates become half valid. No values are compared; staying within the blocks is the whole
    // check.
    for (size_t i = 0; i < t.buffer().size(); ++i) {
      if (i % 2 == 0) t.buffer()[i] = uint8_t(byte(random));
    }
    t.Write();
    t.Read();
    t.Write();
  }
}

// Append skips the read of a record it has just written when the write says it would give
// the buffer back: that claim must never be wrong, and must be made for the usual values.
TEST_F(FieldsTest, ReversibleWritesReadBackToTheSameBuffer) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    FieldSpec field;
    double value;  // an int32 for fields without decimals, the length byte for C
    bool reversible;
  };
  // The promise may be withheld from a value that would survive, but never given to one that would
  // not. Whole numbers below 2^53 get it if their text fits, 1.5 does not. A C value gets it only
  // when its length equals the width, since 2 would come back as 5 and 7 as 5. A logical 2 would
  // come back as 1.
  const Case kCases[] = {
      {{'N', 10, 0}, 1, true},
      {{'N', 10, 0}, 2147483647, true},
      {{'N', 10, 0}, -2147483648.0, false},  // starred
      {{'N', 11, 0}, -2147483648.0, true},
      {{'N', 8, 2}, 65535, true},
      {{'N', 8, 2}, -0.0, true},
      {{'N', 8, 2}, 123456, false},
      {{'N', 8, 2}, 1.5, false},  // not whole: its digits may have been rounded
      {{'N', 8, 2}, kNaN, false},
      {{'N', 25, 4}, 9007199254740991.0, true},  // 2^53 - 1: more digits than the plain read
      {{'N', 25, 4}, 9007199254740992.0, false},
      {{'F', 40, 18}, 123456789, true},
      {{'C', 5}, 5, true},
      {{'C', 5}, 2, false},
      {{'C', 5}, 7, false},
      {{'L', 1}, 0, true},
      {{'L', 1}, 1, true},
      {{'L', 1}, 2, false},
      {{'M', 10}, 123, true},
      {{'M', 10}, -2147483648.0, false},  // cut
      {{'D', 8}, 8, false},
  };
  for (const Case& c : kCases) {
    TestTable t({c.field});
    if (c.field.type == 'D') {
      t.PutText(0, "12/31/99", size_t(c.value));
    } else if (c.field.type == 'C') {
      t.PutText(0, std::string(c.field.width, 'x'), size_t(c.value));
    } else if (c.field.type == 'L') {
      t.buffer()[1] = uint8_t(c.value);
    } else if (c.field.decimals > 0) {
      t.PutDouble(0, c.value);
    } else {
      t.PutInt32(0, int32_t(c.value));
    }
    // The buffer is compared byte for byte, so even the sign of a zero has to survive. The copy is
    // needed because the read overwrites the buffer.
    const std::vector<uint8_t> before = t.buffer();
    EXPECT_EQ(BufferToRecordReversible(t.table(), t.buffer().data()), c.reversible)
        << c.field.type << int(c.field.width) << " " << c.value;
    t.Read();
    // Where no promise was made, the buffer may differ or not, so nothing is checked.
    if (c.reversible) {
      EXPECT_EQ(t.buffer(), before) << c.field.type << " " << c.value;
    }
  }
  // The deletion flag reads back as 0 or 1.
  TestTable flag({{'L', 1}});
  flag.buffer()[1] = 0;
  for (uint8_t mark : {0, 1, 2}) {
    flag.buffer()[0] = mark;
    EXPECT_EQ(BufferToRecordReversible(flag.table(), flag.buffer().data()), mark <= 1);
  }
  // A field only partly inside the record, or laid over the flag or another field, never
  // claims it.
  TestTable cut({{'N', 6, 0}}, 4);
  cut.PutInt32(0, 1);
  EXPECT_FALSE(BufferToRecordReversible(cut.table(), cut.buffer().data()));
  // Side by side, at offsets 1 and 4, the two fields earn the promise. Moved to 0 the second
  // covers the deletion flag, and moved to 2 it covers part of the first, so writing one destroys
  // the other.
  TestTable overlaid({{'N', 3, 0}, {'N', 3, 0}});
  overlaid.PutInt32(0, 1);
  overlaid.PutInt32(1, 2);
  EXPECT_TRUE(BufferToRecordReversible(overlaid.table(), overlaid.buffer().data()));
  for (uint16_t offset : {0, 2}) {
    overlaid.table().Fields[1].Offset = offset;
    EXPECT_FALSE(BufferToRecordReversible(overlaid.table(), overlaid.buffer().data())) << offset;
  }
}

TEST_F(FieldsTest, ReversibleClaimHoldsForRandomValues) {
  std::mt19937_64 random(777);
  auto value = [&random]() -> double {
    const uint64_t pick = random();
    // Shifting by 11 leaves 53 bits, and the second shift takes away 0 to 52 more, which spreads
    // the values over all sizes instead of crowding them near 2^53.
    const double magnitude = double(pick >> 11 >> (pick % 53));  // whole, 0 to 2^53
    switch (pick % 5) {
      case 0: return magnitude;
      case 1: return -magnitude;
      case 2: return magnitude / 1000;
      case 3: return double(int64_t(pick % 2000) - 1000);
      // Any bit pattern, so infinities and NaN occur as well. Comparing bytes and not doubles
      // keeps this meaningful, as a NaN never equals itself.
      default: return std::bit_cast<double>(random());
    }
  };
  int claimed = 0;
  for (int round = 0; round < 20000; ++round) {
    // Widths of 1 to 30 with 0 to 15 decimals, so many fields are too narrow for their value or
    // even for their decimals.
    const uint8_t width = uint8_t(1 + random() % 30);
    const uint8_t decimals = uint8_t(random() % 16);
    TestTable t({{'N', width, decimals}, {'L', 1}, {'C', 3}});
    if (decimals > 0) {
      t.PutDouble(0, value());
    } else {
      t.PutInt32(0, int32_t(random()));
    }
    // The flag and the logical value are 2 in a third of the rounds, and the text length below is
    // 2 instead of 3 in half of them. None of these can be read back unchanged, so a promise made
    // despite them fails the comparison.
    t.buffer()[0] = uint8_t(random() % 3);
    t.buffer()[t.SlotOffset(1)] = uint8_t(random() % 3);
    t.PutText(2, "abc", 2 + random() % 2);
    const std::vector<uint8_t> before = t.buffer();
    const bool reversible = BufferToRecordReversible(t.table(), t.buffer().data());
    t.Read();
    if (reversible) {
      ++claimed;
      ASSERT_EQ(t.buffer(), before) << "N" << int(width) << "." << int(decimals) << " "
                                    << t.Record();
    }
  }
  // Without a lower limit, a function that never made the promise would pass this test.
  EXPECT_GT(claimed, 1000);
}

}  // namespace
}  // namespace zorva
