#include "support/code_pages.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorva {
namespace {

// The check reads eight bytes at a time and the last eight overlapping: a high bit at any
// position of any length must be seen, and nothing read past the block.
TEST(HasHighByte, SeesAHighBitAtEveryPositionOfEveryLength) {
  for (size_t length = 0; length <= 40; ++length) {
    std::vector<uint8_t> block(length, 'A');  // exact size: ASan sees overreads
    EXPECT_FALSE(HasHighByte(block.data(), length)) << length;
    for (size_t at = 0; at < length; ++at) {
      block[at] = 0x80;
      EXPECT_TRUE(HasHighByte(block.data(), length)) << length << " at " << at;
      block[at] = 0x7F;
      EXPECT_FALSE(HasHighByte(block.data(), length)) << length << " at " << at;
      block[at] = 'A';
    }
  }
}

}  // namespace
}  // namespace zorva
