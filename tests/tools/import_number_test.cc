// The text import stores for a CSV value in a number field: the short way (a value already
// in the stored form, copied) and the digit-by-digit way give the same bytes and the same
// refusals, and both store what a reader of the field expects.
#include "tools/import_number.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorva::cli {
namespace {

struct TNumberField {
  int Width;
  int Decimals;
};

constexpr TNumberField kFields[] = {{1, 0}, {5, 0}, {10, 0}, {20, 0}, {4, 2},
                                    {6, 2}, {8, 2}, {9, 4}, {20, 15}, {18, 15}};

// Values near the edges of the stored form: signs, zeros, blanks, points, exponents,
// widths and decimals that do not fit, and text that is no number.
const char* const kValues[] = {
    "0", "1", "7", "-1", "+1", "-0", "+0", "00", "007", "-007", "0.0", "-0.00", "0.50",
    "-0.50", ".5", "-.5", "5.", "-5.", "1.5", "1.50", "1.500", "1.5000", "1.25", "1.125",
    "12.3456", "12.34560", "123", "1234", "12345", "123456", "99999", "-9999", "-99999",
    "100000", "1234567890", "12345678901", "-123456789", "12345678901234567890",
    "123456789012345678901", "0.123456789012345", "1.123456789012345", "0.1234567890123456",
    " 12", "12 ", "\t3.5", " ", "", "1e3", "1E-2", "1.5e0", "--1", "+-1", "1-", "1..2", "1.2.3",
    "0x10", "12a", "a", "-", "+", ".", "-.", "1,5", "\xD9\xA1\xD9\xA2", "1 2", "inf", "nan",
    "65535.00", "4095.0000", "1000000"};

TEST(ImportNumber, TheShortWayStoresWhatTheDigitByDigitWayStores) {
  for (const TNumberField& field : kFields) {
    for (const char* value : kValues) {
      SCOPED_TRACE("N(" + std::to_string(field.Width) + "," + std::to_string(field.Decimals) +
                   ") \"" + value + "\"");
      // A byte on each side that neither way may touch, and '#' where a refusal leaves the
      // field as it was.
      std::string fast(size_t(field.Width) + 2, '#');
      std::string general = fast;
      const TNumberRefusal fast_result =
          StoreNumberText(value, field.Width, field.Decimals, fast.data() + 1);
      const TNumberRefusal general_result =
          StoreNumberTextDigitByDigit(value, field.Width, field.Decimals, general.data() + 1);
      EXPECT_EQ(int(fast_result), int(general_result));
      EXPECT_EQ(fast, general);
      EXPECT_EQ(fast.front(), '#');
      EXPECT_EQ(fast.back(), '#');
      if (fast_result != TNumberRefusal::None) {
        EXPECT_EQ(fast, std::string(fast.size(), '#'));
      }
    }
  }
}

TEST(ImportNumber, StoresRightAlignedDigitsAndRefusesWhatDoesNotFit) {
  const struct {
    const char* value;
    TNumberField field;
    TNumberRefusal result;
    const char* stored;  // the field's bytes when stored
  } cases[] = {
      {"1.5", {6, 2}, TNumberRefusal::None, "  1.50"},
      {"+1.5", {6, 2}, TNumberRefusal::None, "  1.50"},
      {"-0.5", {6, 2}, TNumberRefusal::None, " -0.50"},
      {"-0", {4, 0}, TNumberRefusal::None, "   0"},
      {"-0.00", {6, 2}, TNumberRefusal::None, "  0.00"},
      {"007", {5, 0}, TNumberRefusal::None, "    7"},
      {".5", {4, 2}, TNumberRefusal::None, "0.50"},
      {"5.", {4, 0}, TNumberRefusal::None, "   5"},
      {"1.500", {6, 2}, TNumberRefusal::None, "  1.50"},
      {" 12 ", {4, 0}, TNumberRefusal::None, "  12"},
      {"", {4, 2}, TNumberRefusal::None, "    "},
      {" ", {4, 0}, TNumberRefusal::None, "    "},
      {"65535.00", {8, 2}, TNumberRefusal::None, "65535.00"},
      {"1000000", {10, 0}, TNumberRefusal::None, "   1000000"},
      {"1.125", {6, 2}, TNumberRefusal::TooManyDecimals, nullptr},
      {"1234.5", {6, 2}, TNumberRefusal::TooWide, nullptr},
      {"-999.5", {6, 2}, TNumberRefusal::TooWide, nullptr},
      {"123456", {5, 0}, TNumberRefusal::TooWide, nullptr},
      {"1e3", {8, 0}, TNumberRefusal::NoNumber, nullptr},
      {"12a", {8, 0}, TNumberRefusal::NoNumber, nullptr},
      {"1 2", {8, 0}, TNumberRefusal::NoNumber, nullptr},
      {"-", {8, 0}, TNumberRefusal::NoNumber, nullptr},
      {".", {8, 2}, TNumberRefusal::NoNumber, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out(size_t(c.field.Width), '#');
    EXPECT_EQ(int(StoreNumberText(c.value, c.field.Width, c.field.Decimals, out.data())),
              int(c.result));
    if (c.stored != nullptr) {
      EXPECT_EQ(out, c.stored);
    }
  }
}

}  // namespace
}  // namespace zorva::cli
