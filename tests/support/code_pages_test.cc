#include "support/code_pages.h"

#include <gtest/gtest.h>

#include <string>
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

// Each page a driver byte names is one the C library converts, and a new table's byte names
// its page again.
TEST(CodePages, DriverBytesNameConvertiblePages) {
  const struct {
    uint8_t driver;
    uint16_t code_page;
  } kCases[] = {{0x01, 437},  {0x02, 850},  {0x03, 1252}, {0x57, 1252}, {0x64, 852},
                {0x65, 866},  {0x26, 866},  {0xC8, 1250}, {0xC9, 1251}, {0xCB, 1253},
                {0x6A, 737},  {0x04, 10000}, {0x00, 0},   {0x4D, 0}};  // 0x4D: a multi-byte page
  for (const auto& c : kCases) {
    EXPECT_EQ(CodePageOfDriver(c.driver), c.code_page) << int(c.driver);
  }
  for (int driver = 1; driver < 256; ++driver) {
    const uint16_t page = CodePageOfDriver(uint8_t(driver));
    if (page == 0) continue;
    EXPECT_TRUE(CodePageSupported(page)) << page;
    EXPECT_EQ(CodePageOfDriver(DriverOfCodePage(page)), page) << page;
  }
  EXPECT_EQ(DriverOfCodePage(866), 0x65);
  EXPECT_EQ(DriverOfCodePage(1252), 0x03);
  EXPECT_EQ(DriverOfCodePage(12345), 0);
}

// Every byte of a page that maps to a character comes back through UTF-8 as itself.
TEST(CodePages, EveryByteRoundTripsThroughUtf8) {
  for (uint16_t page : {437, 850, 852, 866, 1250, 1251, 1252}) {
    for (int b = 1; b < 256; ++b) {
      const uint8_t byte = uint8_t(b);
      std::string utf8;
      AppendAsUtf8(page, &byte, 1, utf8);
      if (utf8 == "\xEF\xBF\xBD") continue;  // undefined in this page
      std::string back;
      char32_t unmappable = 0;
      ASSERT_TRUE(Utf8ToCodePage(page, utf8, back, unmappable)) << page << " " << b;
      EXPECT_EQ(back, std::string(1, char(byte))) << page << " " << b;
    }
  }
  std::string out;
  char32_t unmappable = 0;
  EXPECT_FALSE(Utf8ToCodePage(1252, "ok\xE2\x82", out, unmappable));  // cut short
  EXPECT_EQ(unmappable, char32_t(0xFFFD));
  EXPECT_EQ(out, "ok");
  out.clear();
  EXPECT_FALSE(Utf8ToCodePage(1252, "\xC0\xAF", out, unmappable));  // overlong '/'
  EXPECT_TRUE(Utf8ToCodePage(1252, "\xE2\x82\xAC", out, unmappable));  // the euro sign
  EXPECT_EQ(out, "\x80");
}

}  // namespace
}  // namespace zorva
