#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "tools/export.h"

namespace zorva::cli {
namespace {

// The text at the very end of a block of its own size, so that a read past the field
// would be caught by the address checker.
struct ExactCopy {
  explicit ExactCopy(const std::string& text)
      : bytes(new uint8_t[text.size()]) {
    std::memcpy(bytes.get(), text.data(), text.size());
  }
  std::unique_ptr<uint8_t[]> bytes;
};

// Number texts read eight bytes at a time from a block with slack behind them (the
// export's way) give what the reading that stays inside the field gives, for every shape:
// blanks, signs, leading zeros, points, bytes beside the digits, digits right behind.
TEST(PlainNumberText, WordReadsGiveTheByteReadsResult) {
  std::mt19937_64 random(7);
  static constexpr char kAlphabet[] = "0123456789 -.+/:e\xff";
  for (int round = 0; round < 200000; ++round) {
    const size_t width = 1 + random() % 24;
    std::string field(width, ' ');
    if (random() % 3 == 0) {
      for (char& c : field) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
    } else {
      const size_t digits = 1 + random() % width;
      for (size_t i = width - digits; i < width; ++i) field[i] = char('0' + random() % 10);
      if (random() % 2 && digits > 2) field[width - 1 - random() % (digits - 1)] = '.';
      if (random() % 3 == 0 && digits < width) field[width - digits - 1] = '-';
      if (random() % 4 == 0) field[random() % width] = kAlphabet[random() % (sizeof kAlphabet - 1)];
    }
    // Behind the field, digits or other bytes: never part of its value.
    std::string block = field;
    for (size_t i = 0; i < kReadSlack + 8; ++i) block += random() % 2 ? char('0' + random() % 10) : '.';
    const ExactCopy exact(field);
    std::string_view by_words, by_bytes;
    const bool words = PlainNumberText(reinterpret_cast<const uint8_t*>(block.data()), width,
                                       by_words, true);
    const bool bytes = PlainNumberText(exact.bytes.get(), width, by_bytes, false);
    ASSERT_EQ(words, bytes) << "\"" << field << "\"";
    if (words) {
      EXPECT_EQ(by_words, by_bytes) << "\"" << field << "\"";
      EXPECT_EQ(by_words.data() - block.data(),
                by_bytes.data() - reinterpret_cast<const char*>(exact.bytes.get()));
    }
  }
}

}  // namespace
}  // namespace zorva::cli
