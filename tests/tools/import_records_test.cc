// The record loop of import: the plain way (a record of numbers in their stored form, split
// and stored straight from the reader's block) stores the same record images, reaches the
// same file positions and fails at the same line as the general way alone, whatever the
// reader's block size, so records cut by a block's end, quotes, CR LF, empty values and a
// last line without its line end all come out the same.
#include "tools/import_records.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"
#include "tests/tools/csv_file_test.h"

namespace zorva::cli {
namespace {

using zorva::testing::TempDir;
using zorva::testing::WriteFileBytes;

struct TStored {
  std::vector<std::string> Images;
  std::vector<int64_t> Positions;
  std::string Failure;
  int64_t Count = 0;
  int64_t Plain = 0;  // records stored without the general way
};

// Each CSV column stored as the general way of import stores a number; `plain` empty: the
// general way alone.
TStored StoreAll(const std::string& path, size_t block_size,
                 const std::vector<TPlainColumn>& columns, bool plain) {
  size_t length = 1;
  for (const TPlainColumn& column : columns) {
    length = std::max(length, column.Offset + column.Width);
  }
  TStored stored;
  std::string image;
  bool general_way = false;
  try {
    TCsvReader reader(path, block_size);
    TCsvRecord header;
    if (!reader.Next(header)) return stored;
    stored.Count = StoreCsvRecords(
        reader, plain ? columns : std::vector<TPlainColumn>{},
        [&] {
          image.assign(length, '#');  // a byte left unwritten shows
          general_way = false;
          return reinterpret_cast<uint8_t*>(image.data());
        },
        [&](const TCsvRecord& record, uint8_t* target) {
          general_way = true;
          if (record.Fields.size() == 1 && record.Fields[0].empty()) return false;
          const std::string line = "line " + std::to_string(record.Line);
          if (record.Fields.size() != columns.size()) {
            throw line + ": " + std::to_string(record.Fields.size()) + " fields";
          }
          for (size_t i = 0; i < columns.size(); ++i) {
            const TPlainColumn& column = columns[i];
            const TNumberRefusal refusal =
                StoreNumberText(record.Fields[i], int(column.Width), column.Decimals,
                                reinterpret_cast<char*>(target + column.Offset));
            if (refusal != TNumberRefusal::None) {
              throw line + ", field " + std::to_string(i + 1) + ": refused " +
                  std::to_string(int(refusal));
            }
          }
          return true;
        },
        [&] {
          stored.Plain += general_way ? 0 : 1;
          stored.Images.push_back(image);
          stored.Positions.push_back(reader.Position());
        });
  } catch (const TCsvError& error) {
    stored.Failure = error.Text;
  } catch (const std::string& failure) {
    stored.Failure = failure;
  }
  return stored;
}

using ImportRecordsTest = zorva::testing::CsvFileTest;

// Three columns as the benchmark's table has them, and the same columns in another order
// of the record than of the CSV.
const std::vector<TPlainColumn> kLayouts[] = {
    {{1, 10, 0}, {11, 8, 2}, {19, 9, 4}},
    {{18, 10, 0}, {1, 8, 2}, {9, 9, 4}},
    // Wide fields, whose records may reach past the plain way's window of 32 bytes.
    {{1, 20, 0}, {21, 20, 2}, {41, 20, 4}},
};

// Records of plain numbers among every kind the plain way leaves to the general way.
const std::string kTexts[] = {
    // LF, CR LF, a lone CR, the last line without its line end.
    "A,B,C\n1,2.00,3.0000\n-45,1234.50,-0.0001\r\n0,0.00,0.0000\r999,-1.25,2345.6789\n"
    "123456789,99999.99,9999.9999",
    // The UTF-8 mark, empty lines, empty values, quotes, blanks.
    "\xEF\xBB\xBF"
    "A,B,C\r\n7,8.00,9.0000\r\n\r\n,1.00,\r\n\"12\",\"3.50\",1.0000\n"
    " 5,6.00 ,7.0000\n\n42,0.50,0.5000\n",
    // Other forms of the same numbers: stored as the general way lays them out.
    "A,B,C\n+1,2.5,3\n007,-0.00,1.50000\n007,1.00,0.0100\n-0,-0.50,-0.0000\n"
    "00,0.00,00.0000\n-0,.5,-.5\n1.,5.,0.12340\n3,4.00,5.0000\n6,7.00,8.0000\n",
    // Values filling their fields, then digits too many for the plain way's words.
    "A,B,C\n1234567890,12345.67,1234.5678\n-123456789,-1234.56,-123.4567\n"
    "9999999999,99999.99,9999.9999\n1,2.00,12345678901234567890123456.0000\n",
    // One digit more than the field holds.
    "A,B,C\n1,2.00,3.0000\n12345678901,1.00,1.0000\n",
    "A,B,C\n1,2.00,3.0000\n1,123456.00,1.0000\n",
    // A value that does not fit, after plain records.
    "A,B,C\n1,2.00,3.0000\n4,5.00,6.0000\n7,8.125,9.0000\n10,11.00,12.0000\n",
    // No number at all, a quote inside a field, a wrong number of fields.
    "A,B,C\n1,2.00,3.0000\n1,2.00,x\n",
    "A,B,C\n1,2.00,3.0000\n1,2\"0,3.0000\n",
    "A,B,C\n1,2.00,3.0000\n1,2.00\n",
    "A,B,C\n1,2.00,3.0000\n1,2.00,3.0000,4\n",
    "A,B,C\n1,2.00,3.0000\n1,2.00,3.0000,\n",
    // Empty lines between plain records count as lines.
    "A,B,C\n1,2.00,3.0000\n\n\r\n4,5.00,6.0000\r\n7,8.00,x\n",
    // Records longer than the window, and ones ending at its last bytes.
    "A,B,C\n1,2.00,3.0000\n12345678901234567,123456789012.34,1234567890.1234\r\n"
    "-1234567890123456789,1.25,-0.5000\n1234567890,1234567.89,12345.6789\r\n"
    "123456789,1234567.89,12345.6789\r\n12345678,1234567.89,12345.6789\n4,5.00,6.0000\n",
};

TEST_F(ImportRecordsTest, ThePlainWayStoresWhatTheGeneralWayStoresWhateverTheBlockSize) {
  for (const std::vector<TPlainColumn>& layout : kLayouts) {
    for (const std::string& text : kTexts) {
      SCOPED_TRACE(text);
      const std::string path = Write(text);
      const TStored general = StoreAll(path, kCsvBlockSize, layout, false);
      EXPECT_EQ(general.Plain, 0);
      const TStored whole = StoreAll(path, kCsvBlockSize, layout, true);
      EXPECT_EQ(whole.Images, general.Images);
      EXPECT_EQ(whole.Positions, general.Positions);
      EXPECT_EQ(whole.Failure, general.Failure);
      EXPECT_EQ(whole.Count, general.Count);
      // Every text has plain records, which the plain way takes in a block holding them.
      EXPECT_GT(whole.Plain, 0);
      for (size_t block = 1; block <= 64; ++block) {
        SCOPED_TRACE(block);
        const TStored read = StoreAll(path, block, layout, true);
        EXPECT_EQ(read.Images, general.Images);
        EXPECT_EQ(read.Positions, general.Positions);
        EXPECT_EQ(read.Failure, general.Failure);
        EXPECT_EQ(read.Count, general.Count);
      }
    }
  }
}

TEST_F(ImportRecordsTest, PlainRecordsAreRightAlignedAndOthersNameTheirLine) {
  const std::vector<TPlainColumn>& layout = kLayouts[0];
  const TStored first = StoreAll(Write(kTexts[0]), kCsvBlockSize, layout, true);
  EXPECT_EQ(first.Failure, "");
  ASSERT_EQ(first.Images.size(), 5u);
  EXPECT_EQ(first.Images[0], "#         1    2.00   3.0000");
  EXPECT_EQ(first.Images[1], "#       -45 1234.50  -0.0001");
  EXPECT_EQ(first.Images[2], "#         0    0.00   0.0000");
  EXPECT_EQ(first.Images[4], "# 12345678999999.999999.9999");
  // "-0.0001" (its "-0"), the lone CR and the last line, which has no line end, go the
  // general way.
  EXPECT_EQ(first.Plain, 2);
  EXPECT_EQ(StoreAll(Write(kTexts[6]), kCsvBlockSize, layout, true).Failure,
            "line 4, field 2: refused 2");
  EXPECT_EQ(StoreAll(Write(kTexts[9]), kCsvBlockSize, layout, true).Failure, "line 3: 2 fields");
  EXPECT_EQ(StoreAll(Write(kTexts[12]), kCsvBlockSize, layout, true).Failure,
            "line 6, field 3: refused 1");
}

// Every record of three fields made of the values below, each with every line end: what
// the window takes, the word-by-word way takes too, with the same length and image; what
// it leaves (a longer record), the word-by-word way is left to decide.
TEST(ImportRecordsWindow, TheWindowTakesWhatTheWordByWordWayTakes) {
  const std::string values[] = {"0",        "-0",          "7",          "-7",
                                "007",      "12345678",    "1234567890", "-123456789",
                                "1.00",     "-1.25",       "0.00",       "-0.00",
                                "1.5",      "12.345",      "",           "+1",
                                " 1",       "\"1\"",       "1.0000",     "-12345.6789",
                                "99999.99", "1234567.8901", "-1234567890123456789",
                                "123456789012.34",  "1234567890.1234"};
  const std::string ends[] = {"\n", "\r\n", "\r", ",\n", "x\n"};
  // What follows the record in the block: the window reads 32 bytes whatever its length.
  const std::string after = "9,9.00,9.0000\n9,9.00,9.0000\n9,9.00,9.0000\n";
  int taken = 0;
  int left = 0;
  for (const std::vector<TPlainColumn>& layout : kLayouts) {
    size_t length = 1;
    for (const TPlainColumn& column : layout) {
      length = std::max(length, column.Offset + column.Width);
    }
    for (const std::string& a : values) {
      for (const std::string& b : values) {
        for (const std::string& c : values) {
          for (const std::string& end : ends) {
            const std::string record = a + "," + b + "," + c + end;
            const std::string text = record + after;
            std::string window_image(length, '#');
            std::string word_image(length, '#');
            const size_t in_window = StorePlainRecordInWindow(
                layout, text.data(), reinterpret_cast<uint8_t*>(window_image.data()));
            const size_t word_by_word = StorePlainRecordWordByWord(
                layout, text, reinterpret_cast<uint8_t*>(word_image.data()));
            if (in_window == 0) {
              left += word_by_word != 0 ? 1 : 0;
              continue;
            }
            ++taken;
            ASSERT_EQ(in_window, record.size()) << record;
            ASSERT_EQ(word_by_word, in_window) << record;
            ASSERT_EQ(window_image, word_image) << record;
          }
        }
      }
    }
  }
  // Both kinds occur: records in the window, and longer ones only the words take.
  EXPECT_GT(taken, 200) << left;
  EXPECT_GT(left, 50) << taken;
}

// The digit mask flags exactly the bytes '0' to '9' of its 32, whatever the others are, the
// same made a word at a time and (where the build has it) sixteen bytes at a time.
TEST(ImportRecordsWindow, TheDigitMaskFlagsEveryDigitAndNothingElse) {
  char window[kPlainWindow];
  for (int first = 0; first < 256; first += 1) {
    for (size_t i = 0; i < kPlainWindow; ++i) window[i] = char((first + 37 * int(i)) & 0xFF);
    for (const uint64_t mask : {DigitMask(window), DigitMaskOfWords(window)}) {
      for (size_t i = 0; i < kPlainWindow; ++i) {
        const bool digit = window[i] >= '0' && window[i] <= '9';
        ASSERT_EQ((mask >> i) & 1, digit ? 1u : 0u) << first << " " << i;
      }
      ASSERT_EQ(mask >> kPlainWindow, 0u);
    }
  }
}

}  // namespace
}  // namespace zorva::cli
